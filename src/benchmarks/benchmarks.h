// The Benchmarks workflow object: one benchmark's work on the client side.
// A script gets it from load_benchmark, describes its project's source
// files (setup_project), saves predictions and metrics as a result
// (save_benchmark), may load the evaluation set (dataset) and sends the
// result (submit_benchmark).
//
// The object talks to the model service through a VeltoRynClient object of
// its own, made by load_benchmark: it shares the first client's HTTP
// client and runtime and holds a copy of its login, so later logins,
// logouts or base-URL changes on the first client do not reach it. No
// script can reach that second client.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "benchmarks/benchmark_records.h"
#include "binding/pyref.h"
#include "binding/types.h"
#include "client/client.h"
#include "datasets/dataset_item.h"

namespace velto {

struct Benchmarks {
  std::optional<Benchmark> cached_details;
  std::string benchmark_id;
  std::optional<std::vector<DatasetItem>> dataset_items;
  std::optional<BenchmarkResult> saved_result;
  std::optional<std::vector<BenchmarkFileInformation>> model_information;
  std::optional<std::vector<BenchmarkFileInformation>> project_files;
  std::optional<std::string> model_id_override;
  std::optional<std::string> model_path;
  PyRef client;  // the second VeltoRynClient object

  static ClassDecl python_class();
};

// The client copy load_benchmark hands to a Benchmarks object: the same
// HTTP client and runtime, copies of the base URL, the login id and the
// user record with its token, and no password.
ClientValue share_login(const ClientValue& client);

// The benchmark's details: the cached copy, or fetched through the
// object's client (PermissionError without a login there; ValueError
// "Failed to parse benchmarks JSON: {}" / "Failed to decode benchmarks:
// {}") and cached. A failure caches nothing.
Benchmark ensure_details(Benchmarks& benchmarks);

// The dataset method (benchmarks/benchmark_dataset.cpp).
std::vector<DatasetItem> benchmark_dataset(Benchmarks& benchmarks, std::optional<std::string> dataset_path);

// The submit_benchmark row of the class (benchmarks/benchmark_submission.cpp).
MemberDef submit_benchmark_row();

}  // namespace velto
