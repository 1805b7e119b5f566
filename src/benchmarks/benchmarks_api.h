// The benchmark service's REST methods of VeltoRynClient: benchmark
// records, search and remarks; review, report and expert actions; the
// evaluation-set download into the cache. Every method converts its
// arguments, runs its own checks, builds the path and only then checks
// the session, so a bad argument is reported even without a login.
// Benchmark ids go into paths exactly as given (not encoded, not trimmed).
//
// The functions below are also the entry points of the Benchmarks
// workflow (details, evaluation set, submission).
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>

#include "binding/pyref.h"
#include "binding/types.h"
#include "client/client.h"

namespace velto {

inline constexpr const char* kBenchmarksPath = "/model-micro-services/v2/benchmarks";

// GET {benchmarks}/{benchmark_id}: the decoded details.
PyRef get_benchmark(const ClientValue& client, const std::string& benchmark_id);

// POST {benchmarks}/inferences/{benchmark_id}/{model_version_id}: links a
// model version's inference results to the benchmark.
PyRef complete_benchmark_inference(const ClientValue& client, const std::string& benchmark_id,
                                   int32_t model_version_id);

// GET {benchmarks}/datasets/{benchmark_id}/package: the evaluation set's
// package manifest through the benchmark proxy.
PyRef get_benchmark_dataset_package_manifest(const ClientValue& client, const std::string& benchmark_id);

// Places the benchmark's evaluation set in the folder
// <cache>/velto-framework/benchmarks/<sanitised id> (or <dataset_path>/<id>)
// and returns the folder's path. A complete folder is returned at once,
// without a request. Otherwise the data service's version package is
// tried first (with the given ids, else those of the benchmark's details),
// and the benchmark proxy when that is refused or missing.
std::filesystem::path fetch_evaluation_set(const ClientValue& client, const std::string& benchmark_id,
                                           std::optional<int32_t> dataset_id, std::optional<std::string> version_no,
                                           const std::optional<std::string>& dataset_path);

// The rows of VeltoRynClient's method table, one list per file.
MethodRows benchmark_record_methods();    // benchmarks/benchmarks_api.cpp
MethodRows benchmark_review_methods();    // benchmarks/benchmark_review.cpp
MethodRows evaluation_set_methods();      // benchmarks/evaluation_set.cpp
MethodRows benchmark_workflow_methods();  // benchmarks/benchmarks.cpp: load_benchmark

// Every list above, joined; src/client_class.cpp hands it to the client.
MethodRows benchmark_client_methods();

}  // namespace velto
