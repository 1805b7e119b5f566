// The client object: base URL, credentials, the logged-in user record and
// the HTTP client and runtime that every request of this client runs on.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "binding/types.h"
#include "client/user.h"
#include "core/secret.h"
#include "net/http_client.h"
#include "net/runtime.h"

namespace velto {

struct ClientValue {
  std::string base_url;
  std::string login_id;
  SecretString passwd;
  std::optional<User> user;
  std::shared_ptr<HttpClient> http;
  std::shared_ptr<Runtime> runtime;

  ClientValue() = default;
  ClientValue(ClientValue&&) noexcept = default;
  ClientValue& operator=(ClientValue&&) noexcept = default;
  // Gives up the HTTP client first, then the runtime (the last share joins
  // its threads), then the texts; the password is wiped on the way.
  ~ClientValue();

  // VeltoRynClient: src/client_class.cpp joins the method rows of every
  // subsystem through client_class_decl.
  static ClassDecl python_class();
};

// The Python constructor `VeltoRynClient(base_url, login_id, passwd)`.
ClientValue make_client(std::string base_url, std::string login_id, SecretString passwd);

// The method rows of the client layer itself.
MethodRows session_methods();  // client/session.cpp: connect, close, __enter__, __exit__
MethodRows account_methods();  // client/account.cpp: make_request, tokens, profile, permissions, config

// VeltoRynClient's declaration: the constructor and the rows of every
// subsystem, put in the order of the client's method table whatever list
// they came in. A row whose name the method table does not hold, or that
// comes twice, fails the class build with the internal fault.
ClassDecl client_class_decl(std::vector<MethodRows> subsystems);

}  // namespace velto
