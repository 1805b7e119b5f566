// The client methods on a dataset's entities: adding and updating them with
// their files, reading, listing, filtering and counting them, soft-deleting
// and recovering them, marking them labeled, and adding, deleting and
// downloading their files.
#include "binding/bindings.h"
#include "binding/pyerror.h"
#include "binding/python_calls.h"
#include "client/downloads.h"
#include "client/request.h"
#include "client/uploads.h"
#include "core/json_writer.h"
#include "core/strfmt.h"
#include "datasets/client_methods.h"
#include "datasets/entity_files.h"
#include "datasets/entity_payload.h"
#include "datasets/entity_records.h"
#include "datasets/record_body.h"
#include "datasets/write_permission.h"
#include "net/query.h"
#include "utils/path_download.h"

namespace velto {

namespace {

using OptionalText = std::optional<std::string>;
using OptionalId = std::optional<int32_t>;
using OptionalTexts = std::optional<std::vector<std::string>>;

// Base path of every entity endpoint; each method appends its own segment and the dataset id, e.g.
// dataset 7 gives .../datasetEntities/filter/7.
constexpr const char* kEntitiesPath = "/data-micro-services/v2/datasets/datasetEntities";
constexpr const char* kDeprecatedListWarning =
    "list_dataset_entities uses a deprecated unpaginated API; prefer filter_dataset_entities";

// Path of one entity, e.g. dataset 7 and id "abc" give kEntitiesPath followed by "/7/abc"; used by
// get and update.
std::string entity_path(int32_t dataset_id, const std::string& entity_id) {
  // Entity ids go in as given: one holding "/" or "?" changes the path.
  return strfmt("{}/{}/{}", kEntitiesPath, dataset_id, entity_id);
}

// Appends the optional version_id query to an endpoint; used by get, list and recover, whereas
// entity deletion sends versionId in its body.
std::string with_version_id(std::string endpoint, const OptionalId& version_id) {
  return UrlQuery().add("version_id", version_id).after(endpoint);
}

// Serializes a list of ids as a bare JSON array, the body that recovery and file deletion send,
// e.g. ids a and b give ["a","b"].
std::string json_array(const std::vector<std::string>& texts) {
  std::string out;
  append_json(out, texts);
  return out;
}

// Absent passes; a given value must match one of the two words exactly, so "Assigned" or "
// assigned" is refused because nothing here trims or lower-cases it.
void check_assignment_filter(const OptionalText& assignment_filter) {
  if (assignment_filter && *assignment_filter != "assigned" && *assignment_filter != "not_assigned") {
    throw_value_error("assignment_filter must be 'assigned' or 'not_assigned'");
  }
}

// Borrowed references to the caller's optional arguments, built in place in the call to
// add_entity_filters; it must not outlive the arguments it points at.
struct EntityFilters {
  const OptionalText& entity_name;
  const OptionalId& entity_status;
  const OptionalId& version_id;
  const OptionalText& entity_id;
  const OptionalId& location_id;
  const OptionalText& assignment_filter;
  const OptionalText& start_date;
  const OptionalText& end_date;
};

// The filters shared by the entity search and count, in the service's
// order; an empty text counts as given. The assignment filter is the one
// value that goes in unencoded.
void add_entity_filters(UrlQuery& query, const EntityFilters& f) {
  query.add("dsEntityName", f.entity_name)
      .add("entityStatus", f.entity_status)
      .add("versionId", f.version_id)
      .add("dsEntityId", f.entity_id)
      .add("locationId", f.location_id);
  // The value can go in raw only because both callers ran check_assignment_filter first, so it is
  // one of two plain words.
  if (f.assignment_filter) query.add_raw("assignmentFilter", *f.assignment_filter);
  query.add("startDate", f.start_date).add("endDate", f.end_date);
}

// The multipart request of both entity writes, once the entity rules have
// passed: session, files, sizes, payload, then the request.
PyRef send_entity(const ClientValue& client, const char* method, const std::string& endpoint, const char* part_name,
                  const std::string& entity_json, const OptionalTexts& file_paths, const OptionalText& file_category,
                  const OptionalText& split) {
  // Session checked before any file is read or fetched, so a missing login fails without touching
  // the disk or the network.
  std::string token = require_token(client);
  // No file_paths means no files: the entity is sent with an empty file list, and
  // build_entity_payload still validates a given file_category.
  std::vector<EntityFile> files = build_entity_file_parts(client, file_paths.value_or(std::vector<std::string>()));
  // Sizes are checked on the whole set before the payload is built, so one empty or oversized file
  // stops the request with nothing sent.
  check_entity_file_sizes(files);
  // Names are copied out before take_parts moves the parts away; they become the keys of
  // filesCategory, and two files with the same name share one key.
  std::vector<std::string> names;
  names.reserve(files.size());
  for (const EntityFile& file : files) names.push_back(file.part.file_name);
  std::string payload = build_entity_payload(entity_json, names, file_category, split);
  // Method, endpoint and part name are what tell creation and update apart; the token is the one
  // checked at the start.
  return entity_request(client, method, endpoint, part_name, payload, take_parts(std::move(files)), token);
}

// warnings.warn(text, DeprecationWarning) on every call; a filter that makes
// it an error ends the call here, before any request.
void warn_deprecated_entity_list() {
  PyRef warnings = import_module("warnings");
  PyRef text = to_py_string(kDeprecatedListWarning);
  call_method(warnings.get(), "warn", {text.get(), PyExc_DeprecationWarning});
}

constexpr const char* kAddEntityDoc =
    "Add a dataset entity with optional file attachments.\n"
    "\n"
    "`file_category`: ``\"input\"`` (default) or ``\"output\"`` when attaching files \u2014 builds\n"
    "`filesCategory` for resolved filenames unless the entity already sets it.\n"
    "`split`: optional train/validation/test (or schema-allowed) value for `dsEntityInfo.split`.";

constexpr const char* kUpdateEntityDoc =
    "Update a dataset entity with optional file attachments.\n"
    "\n"
    "`file_category` and `split` work as in `add_dataset_entity`.";

constexpr const char* kListEntitiesDoc =
    "List all entities (samples) in a dataset version.\n"
    "\n"
    ".. deprecated::\n"
    "   Backend unpaginated ``GET .../datasetEntities/{id}`` is deprecated (2.9).\n"
    "   Prefer :meth:`filter_dataset_entities`.";

constexpr const char* kFilterEntitiesDoc =
    "Paginated entity search with optional name / status / version filters.\n"
    "\n"
    "Pages are **1-based** (default `page=1`), matching the backend's\n"
    "`offset = (page - 1) * size`. Sort direction is `order` here (dataset filters use\n"
    "`order_keyword`). `assignment_filter` is `\"assigned\"` or `\"not_assigned\"` (default).\n"
    "There is no server-side `split` filter \u2014 read `dsEntityInfo.split` from each item.";

constexpr const char* kCountEntitiesDoc =
    "Cheap filtered entity count (`GET \u2026/datasetEntities/count/{id}`, Velto \u2265 2.13).\n"
    "\n"
    "Same filters as `filter_dataset_entities`, without pagination; returns an object holding `total`.";

constexpr const char* kUploadFilesDoc =
    "Upload additional files onto an existing entity.\n"
    "\n"
    "`file_category`: ``\"input\"`` (default) or ``\"output\"``. Max 2\u202fGB per file.";

constexpr const char* kMarkLabeledDoc =
    "Mark default-algorithm entities as labeled.\n"
    "\n"
    "Pass entity IDs or `all_eligible=True`. **Poll only if the response has `jobId`:**\n"
    "that covers Velto 2.11\u20132.12 (any size) and 2.13 multi-ID / `allEligible` (`202`).\n"
    "Velto \u2265 2.13 with **one** ID may return a sync `200` result (no `jobId`) or `422`.";

PyRef add_dataset_entity(const ClientValue& client, int32_t dataset_id, PyObject* entity, OptionalTexts file_paths,
                         OptionalText file_category, OptionalText split) {
  // The entity rules come before the session check: a bad entity fails the
  // same way whether or not anyone is logged in.
  std::string entity_json = record_or_python_json<NewDatasetEntity>(entity);
  // Parsed here for the checks only; build_entity_payload parses the same text again to build what
  // is sent.
  JsonValue parsed = parse_entity_json(entity_json);
  // Only creation enforces labelingAlgo; update checks the source alone.
  check_entity_labeling_algo(parsed);
  check_entity_source(parsed);
  // Creation posts to .../new/{dataset_id}, with the JSON under the part name new_dataset_entity.
  return send_entity(client, "POST", strfmt("{}/new/{}", kEntitiesPath, dataset_id), "new_dataset_entity", entity_json,
                     file_paths, file_category, split);
}

PyRef update_dataset_entity(const ClientValue& client, int32_t dataset_id, std::string entity_id, PyObject* update,
                            OptionalTexts file_paths, OptionalText file_category, OptionalText split) {
  std::string entity_json = record_or_python_json<UpdateDatasetEntity>(update);
  // Only the source rule applies to updates, so a missing or "none" labelingAlgo is allowed here.
  check_entity_source(parse_entity_json(entity_json));
  return send_entity(client, "PUT", entity_path(dataset_id, entity_id), "update_dataset_entity", entity_json,
                     file_paths, file_category, split);
}

PyRef get_dataset_entity(const ClientValue& client, int32_t dataset_id, std::string entity_id, OptionalId version_id) {
  // No client-side checks: the id and version go straight into the path and query.
  return session_request(client, "GET", with_version_id(entity_path(dataset_id, entity_id), version_id));
}

PyRef list_dataset_entities(const ClientValue& client, int32_t dataset_id, OptionalId version_id) {
  // The warning comes before the request, so it is issued even when the request then fails.
  warn_deprecated_entity_list();
  return session_request(client, "GET", with_version_id(strfmt("{}/{}", kEntitiesPath, dataset_id), version_id));
}

PyRef filter_dataset_entities(const ClientValue& client, int32_t dataset_id, OptionalText entity_name,
                              OptionalId entity_status, OptionalId version_id, OptionalId page, OptionalId size,
                              OptionalText order_by, OptionalText order, OptionalText entity_id, OptionalId location_id,
                              OptionalText assignment_filter, OptionalText start_date, OptionalText end_date) {
  // Validated before the query is built, since the value is later added unencoded.
  check_assignment_filter(assignment_filter);
  // Pages are 1-based; the size is the caller's, 0 and negatives included.
  UrlQuery query;
  // page absent, 0, 1 or negative all become 1, and 5 stays 5; size defaults to 10, orderBy to
  // modifiedOn and order to DESC, none of them checked.
  query.add("page", page && *page >= 2 ? *page : 1)
      .add("size", size.value_or(10))
      .add("orderBy", order_by.value_or("modifiedOn"))
      .add("order", order.value_or("DESC"));
  add_entity_filters(
      query, {entity_name, entity_status, version_id, entity_id, location_id, assignment_filter, start_date, end_date});
  // Paging and sort keys come first in the query, then the shared filters.
  return session_request(client, "GET", query.after(strfmt("{}/filter/{}", kEntitiesPath, dataset_id)));
}

PyRef count_dataset_entities(const ClientValue& client, int32_t dataset_id, OptionalText entity_name,
                             OptionalId entity_status, OptionalId version_id, OptionalText entity_id,
                             OptionalId location_id, OptionalText assignment_filter, OptionalText start_date,
                             OptionalText end_date) {
  // Same validation and filters as the search, but with no paging or sort keys.
  check_assignment_filter(assignment_filter);
  UrlQuery query;
  add_entity_filters(
      query, {entity_name, entity_status, version_id, entity_id, location_id, assignment_filter, start_date, end_date});
  return session_request(client, "GET", query.after(strfmt("{}/count/{}", kEntitiesPath, dataset_id)));
}

PyRef delete_dataset_entities(const ClientValue& client, std::vector<std::string> dataset_entity_ids,
                              std::string remark, OptionalId version_id) {
  // Body is an object holding datasetEntityIds, remark (always, even when empty) and versionId
  // only when a version is given.
  std::string body;
  JsonObjectWriter writer(body);
  writer.member("datasetEntityIds", dataset_entity_ids).member("remark", remark);
  if (version_id) writer.member("versionId", *version_id);
  writer.close();
  // DELETE with a JSON body; the version travels in the body here, not in the query as it does for
  // recovery.
  return session_request(client, "DELETE", kEntitiesPath, std::move(body));
}

PyRef recover_dataset_entities(const ClientValue& client, std::vector<std::string> dataset_entity_ids,
                               OptionalId version_id) {
  // The ids go as a bare JSON array body and the version as a query parameter.
  return session_request(client, "POST", with_version_id(strfmt("{}/recover", kEntitiesPath), version_id),
                         json_array(dataset_entity_ids));
}

PyRef upload_dataset_entity_files(const ClientValue& client, int32_t dataset_id, std::string entity_id,
                                  std::vector<std::string> file_paths, OptionalText file_category,
                                  std::optional<bool> check_permission) {
  // The permission check is opt-in and runs first, before the session token and before any file is
  // read.
  if (check_permission.value_or(false)) require_dataset_write(client, dataset_id);
  std::string token = require_token(client);
  // Category normalized before any file is read, so "Output " is sent as output and a bad value
  // fails early; absent means input.
  std::string category = file_category ? normalize_file_category(*file_category) : std::string("input");
  // The entity id goes in as given, as in every other entity path.
  std::string endpoint =
      UrlQuery().add("file_category", category).after(strfmt("{}/files/{}/{}", kEntitiesPath, dataset_id, entity_id));
  std::vector<EntityFile> files = build_entity_file_parts(client, file_paths);
  // Unlike entity creation and update, attaching needs at least one file: entries that are all
  // blank, or a folder with no regular files, end here.
  if (files.empty()) throw_value_error("file_paths must resolve to at least one file");
  check_entity_file_sizes(files);
  // Files go as a multipart upload with no JSON part, unlike send_entity.
  return upload_multipart_files(client, "POST", endpoint, take_parts(std::move(files)), token);
}

PyRef delete_dataset_entity_files(const ClientValue& client, std::vector<std::string> entity_file_ids) {
  // File deletion takes only file ids as a bare JSON array; no dataset or entity is named.
  return session_request(client, "DELETE", strfmt("{}/files", kEntitiesPath), json_array(entity_file_ids));
}

std::string download_dataset_entity_file(const ClientValue& client, int32_t dataset_id, std::string file_id,
                                         std::string dest_path, std::optional<bool> as_attachment) {
  // Token fetched before PathDownload is constructed, so a missing session fails first.
  std::string token = require_token(client);
  std::string endpoint = strfmt("{}/files/{}/{}", kEntitiesPath, dataset_id, file_id);
  // The only query on this path, so "?" starts it; the flag is sent only when as_attachment is
  // true.
  if (as_attachment.value_or(false)) endpoint += "?download=true";
  PathDownload file(dest_path, check_pending_signals);
  stream_bytes(client, endpoint, token, file.sink());
  // commit runs only after stream_bytes has returned; a throw from the stream skips it.
  file.commit();
  // Returns the destination exactly as passed, not a resolved path.
  return dest_path;
}

PyRef mark_dataset_entities_labeled(const ClientValue& client, int32_t dataset_id, OptionalTexts dataset_entity_ids,
                                    OptionalText remark, std::optional<bool> all_eligible) {
  // all_eligible wins: when true the ids are ignored even if given, and the body holds allEligible
  // instead.
  const bool everything = all_eligible.value_or(false);
  std::vector<std::string> ids = dataset_entity_ids.value_or(std::vector<std::string>());
  // With all_eligible false or absent, an absent or empty id list is refused before any request.
  if (!everything && ids.empty()) throw_value_error("Provide dataset_entity_ids or set all_eligible=True");
  std::string body;
  JsonObjectWriter writer(body);
  if (everything) {
    writer.member("allEligible", true);
  } else {
    writer.member("datasetEntityIds", ids);
  }
  // remark only appears in the body when given.
  if (remark) writer.member("remark", *remark);
  writer.close();
  return session_request(client, "POST", strfmt("{}/mark-labeled/{}", kEntitiesPath, dataset_id), std::move(body));
}

PyRef get_mark_labeled_stats(const ClientValue& client, int32_t dataset_id) {
  // No checks; the dataset id goes straight into the path.
  return session_request(client, "GET", strfmt("{}/mark-labeled-stats/{}", kEntitiesPath, dataset_id));
}

}  // namespace

// Each signature text lists the function's parameters after the client, in the same order, with
// =None or =False on those taken as optionals.
MethodRows entity_client_methods() {
  return {
      method<&add_dataset_entity>("add_dataset_entity",
                                  "($self, dataset_id, entity, file_paths=None, file_category=None, split=None)",
                                  kAddEntityDoc),
      method<&update_dataset_entity>(
          "update_dataset_entity",
          "($self, dataset_id, entity_id, update, file_paths=None, file_category=None, split=None)", kUpdateEntityDoc),
      method<&get_dataset_entity>("get_dataset_entity", "($self, dataset_id, entity_id, version_id=None)",
                                  "Get a single entity by ID."),
      method<&list_dataset_entities>("list_dataset_entities", "($self, dataset_id, version_id=None)", kListEntitiesDoc),
      method<&filter_dataset_entities>(
          "filter_dataset_entities",
          "($self, dataset_id, entity_name=None, entity_status=None, version_id=None, page=None, size=None, "
          "order_by=None, order=None, entity_id=None, location_id=None, assignment_filter=None, start_date=None, "
          "end_date=None)",
          kFilterEntitiesDoc),
      method<&count_dataset_entities>(
          "count_dataset_entities",
          "($self, dataset_id, entity_name=None, entity_status=None, version_id=None, entity_id=None, "
          "location_id=None, assignment_filter=None, start_date=None, end_date=None)",
          kCountEntitiesDoc),
      method<&delete_dataset_entities>(
          "delete_dataset_entities", "($self, dataset_entity_ids, remark, version_id=None)",
          "Bulk soft-delete entities by their string IDs (async job on Velto \u2265 2.11 \u2014 returns `jobId`)."),
      method<&recover_dataset_entities>(
          "recover_dataset_entities", "($self, dataset_entity_ids, version_id=None)",
          "Recover soft-deleted entities (async job on Velto \u2265 2.11 \u2014 returns `jobId`)."),
      method<&upload_dataset_entity_files>(
          "upload_dataset_entity_files",
          "($self, dataset_id, entity_id, file_paths, file_category=None, check_permission=False)", kUploadFilesDoc),
      method<&delete_dataset_entity_files>(
          "delete_dataset_entity_files", "($self, entity_file_ids)",
          "Soft-delete entity files by file ID list (async job on Velto \u2265 2.11 \u2014 returns `jobId`)."),
      method<&download_dataset_entity_file>("download_dataset_entity_file",
                                            "($self, dataset_id, file_id, dest_path, as_attachment=False)",
                                            "Download an entity file to `dest_path`."),
      method<&mark_dataset_entities_labeled>(
          "mark_dataset_entities_labeled",
          "($self, dataset_id, dataset_entity_ids=None, remark=None, all_eligible=None)", kMarkLabeledDoc),
      method<&get_mark_labeled_stats>("get_mark_labeled_stats", "($self, dataset_id)",
                                      "Eligible entity count for mark-labeled (`GET \u2026/mark-labeled-stats/{id}`)."),
  };
}

}  // namespace velto
