/*
 * Builds the client's dataset listing and lookup methods. The raw list and the filter build a
 * query on the filter route and return what session_request gives back. The typed list and the two
 * detail lookups fetch with the client's token and decode the reply into Dataset or
 * DatasetVersionDetails records. A version lookup by name first goes through get_dataset_details
 * to get the dataset id. Then it either GETs the version by number or POSTs a one-id list.
 * dataset_lookup_methods gathers the five functions as method rows with their Python signatures
 * and docstrings.
 */
#include "datasets/dataset_lookup.h"

#include "binding/bindings.h"
#include "binding/json_bridge.h"
#include "client/request.h"
#include "core/json_reader.h"
#include "core/record_fields.h"
#include "core/strfmt.h"
#include "datasets/client_methods.h"
#include "datasets/dataset_requests.h"
#include "net/query.h"

namespace velto {
namespace {

// Label passed to fetch and decode_reply for every dataset-list reply, so their errors name
// "datasets".
constexpr const char* kDatasetsLabel = "datasets";

// "items", or "data" only when "items" is absent; neither gives no list.
std::vector<Dataset> dataset_list(const JsonValue& reply) {
  const JsonValue* list = reply.find("items");
  if (!list) list = reply.find("data");
  // An empty vector rather than an error lets get_dataset_details report "No record found." for a
  // reply without a list.
  if (!list) return {};
  return decode_reply<std::vector<Dataset>>(*list, kDatasetsLabel);
}

// The list, filter and single-dataset lookups all use this route,
// "/data-micro-services/v2/datasets/filter".
std::string filter_path() { return strfmt("{}/filter", kDatasetsApi); }

// Adds page, size, orderBy and orderKeyword in that order; filter_datasets appends its own filters
// after these four.
UrlQuery list_query(int32_t page, int32_t size, const std::string& order_by, const std::string& order_keyword) {
  UrlQuery query;
  query.add("page", page).add("size", size).add("orderBy", order_by).add("orderKeyword", order_keyword);
  return query;
}

std::string list_datasets_query(std::optional<int32_t> page, std::optional<int32_t> size,
                                const std::optional<std::string>& order_by,
                                const std::optional<std::string>& order_keyword) {
  // Defaults for the listing: with no arguments the query asks for page 1, size 200, orderBy
  // datasetId, orderKeyword DESC.
  return list_query(page.value_or(1), size.value_or(200), order_by.value_or("datasetId"),
                    order_keyword.value_or("DESC"))
      .after(filter_path());
}

}  // namespace

// Reuses the filter route with a one-entry page, so at most one dataset is expected back. An id
// wins when both an id and a name are given.
Dataset get_dataset_details(const ClientValue& client, std::optional<int32_t> dataset_id,
                            std::optional<std::string> dataset_name) {
  UrlQuery query;
  query.add("page", 1).add("size", 1);
  if (dataset_id) {
    query.add("datasetId", *dataset_id);
  } else if (dataset_name) {
    query.add("datasetName", *dataset_name);
  } else {
    throw_value_error("dataset_id or dataset_name is required.");
  }
  // Ordered by modifiedOn descending with size 1, so only the first match in that order is
  // returned.
  const std::string endpoint = query.add("orderBy", "modifiedOn").add("orderKeyword", "DESC").after(filter_path());
  std::string token = require_token(client);
  std::vector<Dataset> datasets =
      dataset_list(fetch<JsonValue>(client, "GET", endpoint, std::nullopt, token, kDatasetsLabel));
  // An empty list, either from the service or from a reply without "items" or "data", ends here as
  // ValueError.
  if (datasets.empty()) throw_value_error("No record found.");
  return std::move(datasets.front());
}

DatasetVersionDetails get_dataset_version_details(const ClientValue& client, std::optional<int32_t> dataset_id,
                                                  std::optional<std::string> dataset_name,
                                                  std::optional<int32_t> version_id,
                                                  std::optional<std::string> version_no) {
  // A given dataset id is used as is. Only a name costs the extra get_dataset_details request.
  int32_t resolved_id;
  if (dataset_id) {
    resolved_id = *dataset_id;
  } else if (dataset_name) {
    resolved_id = get_dataset_details(client, std::nullopt, dataset_name).dataset_id;
  } else {
    throw_value_error("dataset_id or dataset_name is required.");
  }
  const std::string number = version_no.value_or(std::string());
  const int32_t id = version_id.value_or(0);
  // A non-empty number wins over an id. For example, version_id=7 with version_no="v2" requests
  // ".../versions/{id}/v2" and ignores 7, while version_id=0 with no number raises before any
  // request.
  bool by_number = !number.empty();
  if (!by_number && id == 0) throw_value_error("version_id or version_no is required.");
  std::string token = require_token(client);
  constexpr const char* kLabel = "datasets version details";
  JsonValue value;
  if (by_number) {
    // The number goes into the path as it is: a "/" in it adds a segment.
    std::string endpoint = strfmt("{}/versions/{}/{}", kDatasetsApi, resolved_id, number);
    value = fetch<JsonValue>(client, "GET", endpoint, std::nullopt, token, kLabel);
  } else {
    // The body is a JSON array holding the single id, for example "[7]". The reply must be an
    // array, and only its first element is decoded.
    JsonValue list = fetch<JsonValue>(client, "POST", strfmt("{}/versions/details/list", kDatasetsApi),
                                      strfmt("[{}]", id), token, kLabel);
    const JsonArray* items = list.if_array();
    if (!items) throw_value_error("Expected array response for version details");
    if (items->empty()) throw_value_error("No record found.");
    // Safe to move out of the list, because it is not read again after its first element is taken.
    value = std::move(list.as_array().front());
  }
  return decode_reply<DatasetVersionDetails>(value, kLabel);
}

namespace {

PyRef list_datasets(const ClientValue& client, std::optional<int32_t> page, std::optional<int32_t> size,
                    std::optional<std::string> order_by, std::optional<std::string> order_keyword) {
  // Goes straight to session_request, with no token check here and no decoding into records.
  return session_request(client, "GET", list_datasets_query(page, size, order_by, order_keyword));
}

PyRef list_datasets_typed(const ClientValue& client, std::optional<int32_t> page, std::optional<int32_t> size,
                          std::optional<std::string> order_by, std::optional<std::string> order_keyword) {
  std::string token = require_token(client);
  // Same query and defaults as list_datasets, but the reply is decoded into Dataset records before
  // being wrapped.
  std::vector<Dataset> datasets = dataset_list(fetch<JsonValue>(
      client, "GET", list_datasets_query(page, size, order_by, order_keyword), std::nullopt, token, kDatasetsLabel));
  try {
    return wrap_list(std::move(datasets));
  } catch (PythonErrorPending& pending) {
    PyRef text = PyRef::steal(PyObject_Str(pending.value()));
    const char* message = text ? PyUnicode_AsUTF8(text.get()) : nullptr;
    // If str() of the exception or its UTF-8 view fails, that second error is cleared. The message
    // is left empty, so only the ValueError remains pending.
    if (!message) PyErr_Clear();
    throw_value_error(strfmt("Failed to create Python Dataset objects: {}", message ? message : ""));
  }
}

PyRef filter_datasets(const ClientValue& client, std::optional<std::string> search, std::optional<int32_t> dataset_id,
                      std::optional<std::string> dataset_name, std::optional<int32_t> dataset_type,
                      std::optional<std::string> dataset_tags, std::optional<int32_t> dataset_status,
                      std::optional<int32_t> publish_type, std::optional<int32_t> page, std::optional<int32_t> size,
                      std::optional<std::string> order_by, std::optional<std::string> order_keyword,
                      std::optional<bool> query_all, std::optional<std::string> start_date,
                      std::optional<std::string> end_date, std::optional<int32_t> selected_version_id,
                      std::optional<std::string> selected_version_no) {
  // Any page below 2 becomes 1: page=0 or page=-3 give 1, and page=3 stays 3.
  int32_t first_page = page && *page > 1 ? *page : 1;
  // These defaults differ from list_datasets: size 20 instead of 200, and modifiedOn instead of
  // datasetId order.
  UrlQuery query =
      list_query(first_page, size.value_or(20), order_by.value_or("modifiedOn"), order_keyword.value_or("DESC"));
  query.add("search", search)
      .add("datasetId", dataset_id)
      .add("datasetName", dataset_name)
      .add("datasetType", dataset_type)
      .add("datasetTags", dataset_tags)
      .add("datasetStatus", dataset_status)
      .add("publishType", publish_type)
      .add("queryAll", query_all)
      .add("startDate", start_date)
      .add("endDate", end_date)
      .add("versionId", selected_version_id)
      .add("versionNo", selected_version_no);
  return session_request(client, "GET", query.after(filter_path()));
}

constexpr const char* kFilterDatasetsDoc =
    "Filter / search datasets with rich query params.\n\n"
    "All parameters are optional; omit any you don't need. Pages are **1-based**;\n"
    "the response is `{items, total, page, size, pages}`.\n"
    "`dataset_tags` is a comma-separated tag string (e.g. `\"vision,classification\"`).\n"
    "`publish_type`: 0 Not Published, 1 Private, 2 Open Source, 3 Public on Demand, 4 Purchase.\n"
    "`query_all=False` limits results to datasets you own, are assigned to, or that are\n"
    "shared with you; the backend default (`True`) also lists the public catalogue.\n"
    "`selected_version_id` / `selected_version_no` add `selectedVersionNo` and\n"
    "`selectedVersionBuildStatus` to each item \u2014 handy to check `ready` before download.";

}  // namespace

// Each row pairs a function with its Python name, the signature text shown to Python and its
// docstring.
MethodRows dataset_lookup_methods() {
  return {
      method<&list_datasets>("list_datasets", "($self, page=None, size=None, order_by=None, order_keyword=None)",
                             "List datasets for the current user (paginated, raw JSON dict)."),
      method<&list_datasets_typed>("list_datasets_typed",
                                   "($self, page=None, size=None, order_by=None, order_keyword=None)",
                                   "List datasets as typed `Dataset` objects."),
      method<&get_dataset_version_details>(
          "get_dataset_version_details",
          "($self, dataset_id=None, dataset_name=None, version_id=None, version_no=None)",
          "Get dataset version details."),
      method<&get_dataset_details>("get_dataset_details", "($self, dataset_id=None, dataset_name=None)",
                                   "Get full metadata for a dataset by ID or name."),
      method<&filter_datasets>(
          "filter_datasets",
          "($self, search=None, dataset_id=None, dataset_name=None, dataset_type=None, dataset_tags=None, "
          "dataset_status=None, publish_type=None, page=None, size=None, order_by=None, order_keyword=None, "
          "query_all=None, start_date=None, end_date=None, selected_version_id=None, selected_version_no=None)",
          kFilterDatasetsDoc),
  };
}

}  // namespace velto
