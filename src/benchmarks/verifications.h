// BenchmarkVerification: checks the files of an application or a model
// against a benchmark on a server the caller names. The server lists the
// benchmark's file names; the files of those names under a local folder
// are described (name, extension, size, git blob id) and posted back, and
// the server's verdict comes back as a bool.
//
// It stands apart from VeltoRynClient: no login, no token, no
// Authorization header, and an HTTP client of its own for each request
// (http and https only, the 30-second connect time-out of every client of
// the module, and its bound on a transfer that goes silent).
#pragma once

#include <string>

#include "binding/types.h"

namespace velto {

struct BenchmarkVerification {
  std::string server_url;
  std::string benchmark_id;
  std::string path;

  static ClassDecl python_class();
};

}  // namespace velto
