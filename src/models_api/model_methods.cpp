// Models and model versions.
#include "binding/argument_converters.h"
#include "binding/bindings.h"
#include "client/request.h"
#include "core/strfmt.h"
#include "datasets/ml_tag_checks.h"
#include "models_api/model_service.h"
#include "net/query.h"

namespace velto {
namespace {

// Single-model route: "m1" gives {models}/m1, shared by get, update and delete.
std::string model_path(const std::string& model_id) { return strfmt("{}/{}", kModelsPath, model_id); }
// Versions sit under a "versions" segment placed before the id: "m1" gives {models}/versions/m1.
std::string versions_path(const std::string& model_id) { return strfmt("{}/versions/{}", kModelsPath, model_id); }
// Adds the version id after versions_path's form: "m1" and 2 give {models}/versions/m1/2.
std::string version_path(const std::string& model_id, int32_t version_id) {
  return strfmt("{}/versions/{}/{}", kModelsPath, model_id, version_id);
}

// Where a model body names its type and its tags, tried in this order.
constexpr std::string_view kModelTypeKeys[] = {"mlModelType", "modelType", "ml_model_type", "model_type"};
constexpr std::string_view kModelTagKeys[] = {"mlModelTags", "modelTags", "ml_model_tags", "model_tags"};

// The body that goes through the tag check is the body that is sent.
PyRef create_model(const ClientValue& client, DumpedJson model, bool check_tags) {
  // When check_tags is true the tag check reads the type and tags from the same text and runs
  // before the POST; when false the body is sent without it.
  if (check_tags) check_body_ml_tags(client, model.text, kModelTypeKeys, kModelTagKeys);
  return session_request(client, "POST", kModelsPath, model.text);
}

// The docstring attached to create_model in the method table below.
constexpr const char* kCreateModelDoc =
    "Create a model. When ``check_tags`` is true (default), requires the first\n"
    "``mlModelTags`` / ``modelTags`` entry to be a predefined tag for ``mlModelType``\n"
    "(same ``dataset_tags_{type}`` catalog as datasets).";

PyRef get_model(const ClientValue& client, std::string model_id) {
  return session_request(client, "GET", model_path(model_id));
}

// The whole update text is the PUT body; nothing is merged with the current model.
PyRef update_model(const ClientValue& client, std::string model_id, DumpedJson update) {
  return session_request(client, "PUT", model_path(model_id), update.text);
}

// The remark is taken (the signature has it) but, as the service's delete
// route reads no body or query, not sent.
PyRef delete_model(const ClientValue& client, std::string model_id, std::optional<std::string> /*remark*/) {
  return session_request(client, "DELETE", model_path(model_id));
}

PyRef filter_models(const ClientValue& client, std::optional<int32_t> page, std::optional<int32_t> size,
                    std::optional<std::string> search) {
  UrlQuery query;
  // Page and size fall back to 1 and 20, so filter_models() asks {models}/filter for page=1 and
  // size=20; search is handed over as the optional it is.
  query.add("page", page.value_or(1)).add("size", size.value_or(20)).add("search", search);
  return session_request(client, "GET", query.after(strfmt("{}/filter", kModelsPath)));
}

// Here "history" comes before the model id, unlike the schema history at
// {models}/{id}/inference-schema/history.
PyRef get_model_history(const ClientValue& client, std::string model_id) {
  return session_request(client, "GET", strfmt("{}/history/{}", kModelsPath, model_id));
}

// Delegates to the exported list_model_versions so the Python method and other flows share one
// request.
PyRef list_model_versions_method(const ClientValue& client, std::string model_id) {
  return list_model_versions(client, model_id);
}

// Only the JSON text of the argument is passed on, as the POST body to
// {models}/versions/{model_id}.
PyRef create_model_version_method(const ClientValue& client, std::string model_id, DumpedJson version) {
  return create_model_version(client, model_id, version.text);
}

PyRef get_model_version(const ClientValue& client, std::string model_id, int32_t version_id) {
  return session_request(client, "GET", version_path(model_id, version_id));
}

// The update text goes unchanged as the PUT body on version_path.
PyRef update_model_version(const ClientValue& client, std::string model_id, int32_t version_id, DumpedJson update) {
  return session_request(client, "PUT", version_path(model_id, version_id), update.text);
}

PyRef delete_model_version(const ClientValue& client, std::string model_id, int32_t version_id) {
  // DELETE without a body on the same path as get and update.
  return session_request(client, "DELETE", version_path(model_id, version_id));
}

}  // namespace

PyRef list_model_versions(const ClientValue& client, const std::string& model_id) {
  return session_request(client, "GET", versions_path(model_id));
}

PyRef create_model_version(const ClientValue& client, const std::string& model_id, const std::string& version_json) {
  return session_request(client, "POST", versions_path(model_id), version_json);
}

// Defaults written in these signature strings (check_tags=True, page=None, remark=None) are what
// Python callers see; page and size None become 1 and 20 inside filter_models.
MethodRows model_methods() {
  return {
      method<&filter_models>("filter_models", "($self, page=None, size=None, search=None)"),
      method<&get_model>("get_model", "($self, model_id)"),
      method<&create_model>("create_model", "($self, model, check_tags=True)", kCreateModelDoc),
      method<&update_model>("update_model", "($self, model_id, update)"),
      method<&delete_model>("delete_model", "($self, model_id, remark=None)"),
      method<&get_model_history>("get_model_history", "($self, model_id)"),
      method<&create_model_version_method>("create_model_version", "($self, model_id, version)"),
      method<&list_model_versions_method>("list_model_versions", "($self, model_id)"),
      method<&get_model_version>("get_model_version", "($self, model_id, version_id)"),
      method<&update_model_version>("update_model_version", "($self, model_id, version_id, update)"),
      method<&delete_model_version>("delete_model_version", "($self, model_id, version_id)"),
  };
}

}  // namespace velto
