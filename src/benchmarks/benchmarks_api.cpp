/*
 * Provides the client's benchmark record methods as thin wrappers: each builds a path under
 * kBenchmarksPath and sends it through session_request with the given client. filter_benchmarks
 * turns its optional arguments into a query string with defaults for paging and order, and
 * list_benchmarks is that search with every argument absent. add_benchmark_remark checks the
 * message length before any request is made. benchmark_client_methods joins this file's rows with
 * the rows from the review, evaluation-set and workflow files into a single table.
 */
#include "benchmarks/benchmarks_api.h"

#include "binding/argument_converters.h"
#include "binding/bindings.h"
#include "client/request.h"
#include "core/json_writer.h"
#include "core/strfmt.h"
#include "core/text_rules.h"
#include "net/query.h"

namespace velto {
namespace {

// Upper bound for a remark, counted in Unicode scalar values.
constexpr std::size_t kRemarkMaxCharacters = 4000;

std::string benchmark_path(const std::string& benchmark_id) { return strfmt("{}/{}", kBenchmarksPath, benchmark_id); }

// The body is sent as already-dumped JSON text, unchanged.
PyRef create_benchmark(const ClientValue& client, DumpedJson benchmark) {
  return session_request(client, "POST", kBenchmarksPath, benchmark.text);
}

PyRef update_benchmark(const ClientValue& client, const std::string& benchmark_id, DumpedJson update) {
  return session_request(client, "PUT", benchmark_path(benchmark_id), update.text);
}

PyRef delete_benchmark(const ClientValue& client, const std::string& benchmark_id) {
  return session_request(client, "DELETE", benchmark_path(benchmark_id));
}

PyRef filter_benchmarks(const ClientValue& client, std::optional<std::string> benchmark_id,
                        std::optional<std::string> model_id, std::optional<int32_t> model_type,
                        std::optional<int32_t> dataset_id, std::optional<int32_t> dataset_version_id,
                        std::optional<int32_t> model_version_id, std::optional<int32_t> benchmark_status,
                        std::optional<int32_t> user_id, std::optional<int32_t> report_id,
                        std::optional<std::string> start_date, std::optional<std::string> end_date,
                        std::optional<std::string> order_by, std::optional<std::string> order,
                        std::optional<int32_t> page, std::optional<int32_t> size) {
  // Only absence brings a default back: an empty text or a 0 is sent.
  UrlQuery query;
  // A page that is absent, zero or negative becomes 0, so page=-3 sends 0; size, orderBy and order
  // fall back to 10, "modifiedOn" and "DESC" only when absent.
  query.add("page", page && *page > 0 ? *page : 0)
      .add("size", size.value_or(10))
      .add("orderBy", order_by.value_or("modifiedOn"))
      .add("order", order.value_or("DESC"))
      .add("benchmarkId", benchmark_id)
      .add("mlModelId", model_id)
      .add("mlModelType", model_type)
      .add("datasetId", dataset_id)
      .add("datasetVersionId", dataset_version_id)
      .add("mlmodelVersionId", model_version_id)
      .add("benchmarkStatus", benchmark_status)
      .add("userId", user_id)
      .add("reportId", report_id)
      .add("startDate", start_date)
      .add("endDate", end_date);
  // The query is attached after the benchmarks path to form the request target.
  return session_request(client, "GET", query.after(kBenchmarksPath));
}

PyRef list_benchmarks(const ClientValue& client) {
  // Every argument is absent, so this sends page 0, size 10, orderBy modifiedOn, order DESC.
  return filter_benchmarks(client, std::nullopt, std::nullopt, std::nullopt, std::nullopt, std::nullopt, std::nullopt,
                           std::nullopt, std::nullopt, std::nullopt, std::nullopt, std::nullopt, std::nullopt,
                           std::nullopt, std::nullopt, std::nullopt);
}

PyRef add_benchmark_remark(const ClientValue& client, const std::string& benchmark_id, const std::string& message) {
  // Counted in characters, not bytes: 4000 non-ASCII characters pass.
  const std::size_t length = count_scalar_values(message);
  // An empty message or one of 4001 characters is rejected here, before any session check or
  // request.
  if (length == 0 || length > kRemarkMaxCharacters) throw_value_error("message must be 1\u20134000 characters");
  std::string body;
  // The writer builds the body {"msg": ...} with the message as a JSON string.
  JsonObjectWriter(body).member("msg", message).close();
  return session_request(client, "POST", strfmt("{}/remarks", benchmark_path(benchmark_id)), body);
}

PyRef list_benchmark_remarks(const ClientValue& client, const std::string& benchmark_id) {
  return session_request(client, "GET", strfmt("{}/remarks", benchmark_path(benchmark_id)));
}

constexpr const char* kGetBenchmarkDoc =
    "Full benchmark detail as a dict (`datasetId`, `datasetVersionNo`, `benchmarkStatus`, \u2026).";
constexpr const char* kListBenchmarksDoc =
    "List benchmarks (unfiltered first page). Use [`Self::filter_benchmarks`] for queries.";
constexpr const char* kFilterBenchmarksDoc =
    "Paginated benchmark search. Sort direction is `order` (`\"ASC\"` / `\"DESC\"`).";
constexpr const char* kAddRemarkDoc = "Post a remark (1\u20134000 characters). Rejected once the benchmark is closed.";
constexpr const char* kListRemarksDoc = "Read the benchmark remark thread (owner, expert and admin chat).";

}  // namespace

// Kept outside the anonymous namespace because the header declares it for the workflow and the
// evaluation-set download.
PyRef get_benchmark(const ClientValue& client, const std::string& benchmark_id) {
  return session_request(client, "GET", benchmark_path(benchmark_id));
}

MethodRows benchmark_record_methods() {
  return {
      method<&list_benchmarks>("list_benchmarks", "($self)", kListBenchmarksDoc),
      method<&filter_benchmarks>(
          "filter_benchmarks",
          "($self, benchmark_id=None, model_id=None, model_type=None, dataset_id=None, dataset_version_id=None, "
          "model_version_id=None, benchmark_status=None, user_id=None, report_id=None, start_date=None, "
          "end_date=None, order_by=None, order=None, page=None, size=None)",
          kFilterBenchmarksDoc),
      method<&get_benchmark>("get_benchmark", "($self, benchmark_id)", kGetBenchmarkDoc),
      method<&create_benchmark>("create_benchmark", "($self, benchmark)"),
      method<&update_benchmark>("update_benchmark", "($self, benchmark_id, update)"),
      method<&delete_benchmark>("delete_benchmark", "($self, benchmark_id)"),
      method<&list_benchmark_remarks>("list_benchmark_remarks", "($self, benchmark_id)", kListRemarksDoc),
      method<&add_benchmark_remark>("add_benchmark_remark", "($self, benchmark_id, message)", kAddRemarkDoc),
  };
}

MethodRows benchmark_client_methods() {
  MethodRows rows;
  // The rows are appended in this order: records, review, evaluation set, then load_benchmark;
  // each list is a copy, so its rows are moved out.
  for (MethodRows list : {benchmark_record_methods(), benchmark_review_methods(), evaluation_set_methods(),
                          benchmark_workflow_methods()}) {
    for (MemberDef& row : list) rows.push_back(std::move(row));
  }
  return rows;
}

}  // namespace velto
