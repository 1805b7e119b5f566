// Dataset versions: create, list, delete, recover, publish and refresh.
// Creating or refreshing a version queues its archive build, which the
// version build job methods follow.
#include "binding/bindings.h"
#include "client/request.h"
#include "core/strfmt.h"
#include "datasets/client_methods.h"
#include "datasets/dataset_requests.h"
#include "datasets/record_body.h"
#include "datasets/request_records.h"
#include "net/query.h"

namespace velto {
namespace {

// The tail follows "/versions" directly, so it must start with "/" or be empty: "/new/5" gives the
// datasets API prefix followed by /versions/new/5.
std::string versions_path(std::string_view tail) { return strfmt("{}/versions{}", kDatasetsApi, tail); }

// Only a NewDatasetVersion, or an object of a subclass, is written by its own to_api_json; a dict
// or any other value goes through json.dumps, and a record being changed during the call falls
// back the same way.
PyRef create_dataset_version(const ClientValue& client, int32_t dataset_id, PyObject* version) {
  // A NewDatasetVersion goes as its own record (its writer has no failure
  // to report), anything else as json.dumps writes it.
  std::string body = record_or_python_json<NewDatasetVersion>(version);
  // A failure from json.dumps raises before any request is made.
  return session_request(client, "POST", versions_path(strfmt("/new/{}", dataset_id)), std::move(body));
}

PyRef list_dataset_versions(const ClientValue& client, int32_t dataset_id,
                            std::optional<int32_t> version_availability) {
  // The filter is the only query parameter; the dataset id goes in the path.
  std::string path =
      UrlQuery().add("version_availability", version_availability).after(versions_path(strfmt("/{}", dataset_id)));
  return session_request(client, "GET", path);
}

// Version numbers go into the paths as they are: a "/" in one adds a
// segment.
PyRef delete_dataset_version(const ClientValue& client, int32_t dataset_id, std::string version_no) {
  return session_request(client, "DELETE", versions_path(strfmt("/{}/{}", dataset_id, version_no)));
}

// The same path as the deletion, told apart only by the PUT method.
PyRef recover_dataset_version(const ClientValue& client, int32_t dataset_id, std::string version_no) {
  return session_request(client, "PUT", versions_path(strfmt("/{}/{}", dataset_id, version_no)));
}

PyRef publish_dataset_version(const ClientValue& client, int32_t dataset_id, std::string version_no,
                              int32_t publish_type) {
  // publish_type is sent as given; the codes listed in kPublishDoc are not range-checked here.
  std::string path = UrlQuery()
                         .add("publish_type", publish_type)
                         .after(versions_path(strfmt("/publish/{}/{}", dataset_id, version_no)));
  return session_request(client, "POST", path);
}

PyRef refresh_dataset_version(const ClientValue& client, int32_t dataset_id, std::string version_no) {
  // Refresh takes the version number in the path and sends no body.
  return session_request(client, "PATCH", versions_path(strfmt("/refresh/{}/{}", dataset_id, version_no)));
}

// Doc strings shown to Python; they describe server behaviour that these methods do not check
// themselves.
constexpr const char* kCreateDoc =
    "Create a new dataset version (accepts `NewDatasetVersion` or a plain dict).\n\n"
    "On Velto \u2265 2.11 the response includes `jobId` / `buildStatus`; wait with\n"
    "`wait_for_version_build_job` before publishing or downloading the version.";
constexpr const char* kPublishDoc =
    "Publish a dataset version.\n\n"
    "`publish_type`: 0 Not Published, 1 Private, 2 Open Source, 3 Public on Demand, 4 Purchase.\n"
    "On Velto \u2265 2.11 the archive must be `buildStatus=ready` or the API returns 409.";

}  // namespace

// Each row binds one function of this file to a Python method name and its signature text; a
// function left out of the table is not reachable from Python.
MethodRows version_methods() {
  return {
      method<&create_dataset_version>("create_dataset_version", "($self, dataset_id, version)", kCreateDoc),
      method<&list_dataset_versions>("list_dataset_versions", "($self, dataset_id, version_availability=None)",
                                     "List all versions for a dataset, optionally filtered by `version_availability`."),
      method<&delete_dataset_version>("delete_dataset_version", "($self, dataset_id, version_no)",
                                      "Delete a specific dataset version by version number string."),
      method<&publish_dataset_version>("publish_dataset_version", "($self, dataset_id, version_no, publish_type)",
                                       kPublishDoc),
      method<&recover_dataset_version>("recover_dataset_version", "($self, dataset_id, version_no)",
                                       "Recover a soft-deleted dataset version."),
      method<&refresh_dataset_version>(
          "refresh_dataset_version", "($self, dataset_id, version_no)",
          "Patch-release / refresh a version (enqueues archive build on Velto \u2265 2.11)."),
  };
}

}  // namespace velto
