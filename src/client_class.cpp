// The declaration of VeltoRynClient: its constructor and the methods of
// every subsystem. It sits above the subsystems so that none of them has
// to include another to reach the client's table.
#include "binding/bindings.h"
#include "client/account.h"
#include "client/client.h"
#include "client/session.h"
#include "datasets/dataset_lookup.h"
#include "datasets/version_download.h"

namespace velto {

namespace {

constexpr const char* kConnectDoc =
    "Authenticate with the server and return user info with token.\n\n"
    "# Python Example\n\n"
    "```python\n"
    "response = client.connect()\n"
    "token = response[\"token\"]\n"
    "print(\"Logged in as:\", response[\"user_name\"])\n"
    "```";

constexpr const char* kCloseDoc =
    "Close the current session and logout.\n\n"
    "Clears the stored authentication state so `is_authenticated()` returns\n"
    "`False` after this call. The session token is also invalidated on the server.\n\n"
    "# Python Example\n\n"
    "```python\n"
    "client.close()\n"
    "```";

constexpr const char* kEnterDoc =
    "Context manager entry \u2014 automatically connects.\n\n"
    "# Python Example\n\n"
    "```python\n"
    "with VeltoRynClient(\"https://api.example.com\", \"user@example.com\", \"secret\") as client:\n"
    "    datasets = client.make_request(\"GET\", \"/data-micro-services/v2/datasets\", None, client.get_token())\n"
    "```";

constexpr const char* kMakeRequestDoc =
    "Make HTTP request with optional authentication.\n\n"
    "# Python Example\n\n"
    "```python\n"
    "import json\n\n"
    "token = client.get_token()\n"
    "datasets = client.make_request(\"GET\", \"/data-micro-services/v2/datasets\", None, token)\n"
    "created = client.make_request(\"POST\", \"/data-micro-services/v2/datasets/new\",\n"
    "                              json.dumps({\"datasetName\": \"demo\"}), token)\n"
    "```";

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

constexpr const char* kSystemConfigDoc =
    "System configuration rows (`GET /user-micro-services/v2/system/config/{tag}`).\n\n"
    "Examples: ``\"dataset_type\"``, ``\"dataset_tags_1\"`` (CV predefined ML tags).";

}  // namespace

ClassDecl client_class_decl() {
  ClassItems methods;
  methods.slots.push_back(constructor<&make_client>());
  methods.members = {
      method<&log_in>("connect", "($self)", kConnectDoc),
      method<&make_request>("make_request", "($self, method, endpoint, data, token)", kMakeRequestDoc),
      method<&get_base_url>("get_base_url", "($self)", "Get the current base URL."),
      method<&set_base_url>("set_base_url", "($self, new_url)", "Set a new base URL."),
      method<&log_out>("close", "($self)", kCloseDoc),
      method<&enter_context>("__enter__", "($self)", kEnterDoc),
      method<&exit_context>("__exit__", "($self, _exc_type, _exc_val, _exc_tb)",
                            "Context manager exit \u2014 automatically closes the session."),
      method<&get_token>("get_token", "($self)", "Get the current authentication token."),
      method<&is_authenticated>("is_authenticated", "($self)",
                                "Return `True` if the client has a valid session token."),
      method<&get_user_profile>("get_user_profile", "($self)",
                                "Get the authenticated user's profile (`GET /user-micro-services/v2/users/me`)."),
      method<&get_my_permissions>("get_my_permissions", "($self, dataset_id=None, org_id=None)",
                                  "Effective permissions (`GET /users/me/permissions`), optionally scoped."),
      method<&has_permission>("has_permission", "($self, code, dataset_id=None, org_id=None)",
                              "Whether `code` (e.g. ``dataset.write``) is granted for the optional scopes."),
      method<&get_system_config>("get_system_config", "($self, tag)", kSystemConfigDoc),
      method<&list_datasets>("list_datasets", "($self, page=None, size=None, order_by=None, order_keyword=None)",
                             "List datasets for the current user (paginated, raw JSON dict)."),
      method<&list_datasets_typed>("list_datasets_typed",
                                   "($self, page=None, size=None, order_by=None, order_keyword=None)",
                                   "List datasets as typed `Dataset` objects."),
      method<&get_dataset_version_details>(
          "get_dataset_version_details", "($self, dataset_id=None, dataset_name=None, version_id=None, version_no=None)",
          "Get dataset version details."),
      method<&download_dataset_version_archive>(
          "download_dataset_version_archive",
          "($self, dataset_id=None, dataset_name=None, version_id=None, version_no=None, dataset_path=None)",
          "Download and extract a dataset version archive to the local cache."),
      method<&get_dataset_details>("get_dataset_details", "($self, dataset_id=None, dataset_name=None)",
                                   "Get full metadata for a dataset by ID or name."),
      method<&filter_datasets>(
          "filter_datasets",
          "($self, search=None, dataset_id=None, dataset_name=None, dataset_type=None, dataset_tags=None, "
          "dataset_status=None, publish_type=None, page=None, size=None, order_by=None, order_keyword=None, "
          "query_all=None, start_date=None, end_date=None, selected_version_id=None, selected_version_no=None)",
          kFilterDatasetsDoc),
      method<&get_dataset_version_package_manifest>(
          "get_dataset_version_package_manifest", "($self, dataset_id, version_no)",
          "Fetch the sharded version package manifest (`GET \u2026/package`)."),
      method<&download_dataset_version_package>(
          "download_dataset_version_package",
          "($self, dataset_id=None, dataset_name=None, version_id=None, version_no=None, dataset_path=None)",
          "Download a sharded version package into the local cache (falls back to legacy zip)."),
  };
  return make_class_decl<ClientValue>({}, std::move(methods));
}

}  // namespace velto
