// The client methods on a dataset's labels. Reading them does not trust the
// shape of the service's answer: the list may stand at the top level or
// under a wrapper key, and its elements may be plain strings, whole label
// records, or objects that spell their fields differently.
#include <optional>

#include "binding/bindings.h"
#include "client/request.h"
#include "core/json_reader.h"
#include "core/json_writer.h"
#include "core/record_fields.h"
#include "core/strfmt.h"
#include "core/text_rules.h"
#include "datasets/client_methods.h"
#include "datasets/dataset_records.h"
#include "datasets/dataset_requests.h"

namespace velto {
namespace {

std::string labels_path(int32_t dataset_id) { return strfmt("{}/labels/{}", kDatasetsApi, dataset_id); }

// The camelCase key when present (whatever it holds), else the snake_case one.
const JsonValue* paired_member(const JsonValue& object, std::string_view camel, std::string_view snake) {
  const JsonValue* member = object.find(camel);
  return member ? member : object.find(snake);
}

// The lowest 32 bits of an integer in the signed 64-bit range, as a signed
// value; nothing for any other value.
std::optional<int32_t> low_32_bits(const JsonValue* value) {
  if (!value) return std::nullopt;
  if (value->is_int()) return static_cast<int32_t>(static_cast<uint32_t>(static_cast<uint64_t>(value->as_int())));
  if (value->is_uint() && value->as_uint() <= static_cast<uint64_t>(INT64_MAX)) {
    return static_cast<int32_t>(static_cast<uint32_t>(value->as_uint()));
  }
  return std::nullopt;
}

std::optional<std::string> text_member(const JsonValue* value) {
  const std::string* text = value ? value->if_string() : nullptr;
  return text ? std::optional<std::string>(*text) : std::nullopt;
}

// The label list: the answer itself, or the array under the first wrapper
// key that holds one (one level deeper for a wrapper object).
const JsonArray& find_label_list(const JsonValue& answer) {
  if (const JsonArray* list = answer.if_array()) return *list;
  for (std::string_view outer : {"data", "labels", "items", "result"}) {
    const JsonValue* member = answer.find(outer);
    if (!member) continue;
    if (const JsonArray* list = member->if_array()) return *list;
    if (member->is_object()) {
      for (std::string_view inner : {"data", "labels", "items"}) {
        const JsonValue* nested = member->find(inner);
        if (const JsonArray* list = nested ? nested->if_array() : nullptr) return *list;
      }
    }
  }
  throw_value_error("Expected array response for dataset labels");
}

// An object element in another spelling; nothing when it names no label.
std::optional<DatasetLabel> read_loose_label(const JsonValue& element, int32_t dataset_id) {
  std::optional<std::string> text;
  for (std::string_view key : {"label", "name", "labelName", "label_name"}) {
    if ((text = text_member(element.find(key)))) break;
  }
  if (!text) return std::nullopt;
  // The first string decides: a blank "label" is not rescued by "name".
  std::string_view trimmed = trim_white_space(*text);
  if (trimmed.empty()) return std::nullopt;
  DatasetLabel label;
  label.label = std::string(trimmed);
  label.label_id = low_32_bits(paired_member(element, "labelId", "label_id")).value_or(0);
  label.dataset_id = low_32_bits(paired_member(element, "datasetId", "dataset_id")).value_or(dataset_id);
  label.created_on = text_member(paired_member(element, "createdOn", "created_on"));
  label.modified_on = text_member(paired_member(element, "modifiedOn", "modified_on"));
  return label;
}

// The labels of an answer, in list order; elements that are not usable
// labels are skipped. `dataset_id` stands in where an element gives none.
std::vector<DatasetLabel> read_dataset_labels(const JsonValue& answer, int32_t dataset_id) {
  std::vector<DatasetLabel> labels;
  for (const JsonValue& element : find_label_list(answer)) {
    if (const std::string* text = element.if_string()) {
      std::string_view trimmed = trim_white_space(*text);
      if (trimmed.empty()) continue;
      DatasetLabel label;
      label.label = std::string(trimmed);
      label.dataset_id = dataset_id;
      labels.push_back(std::move(label));
      continue;
    }
    if (!element.is_object()) continue;
    try {
      DatasetLabel label = read_from_value<DatasetLabel>(element);
      if (!trim_white_space(label.label).empty()) {
        if (label.dataset_id == 0) label.dataset_id = dataset_id;
        labels.push_back(std::move(label));  // the text as sent, blanks included
        continue;
      }
    } catch (const JsonParseError&) {
      // Not a whole record: read it field by field below.
    }
    if (std::optional<DatasetLabel> label = read_loose_label(element, dataset_id)) labels.push_back(std::move(*label));
  }
  return labels;
}

// The label fetch, which get_dataset_label_names shares.
std::vector<DatasetLabel> get_dataset_labels(const ClientValue& client, int32_t dataset_id) {
  std::string endpoint = labels_path(dataset_id);
  std::string token = require_token(client);
  return read_dataset_labels(fetch<JsonValue>(client, "GET", endpoint, std::nullopt, token, "labels"), dataset_id);
}

PyRef add_dataset_labels(const ClientValue& client, int32_t dataset_id, std::vector<std::string> labels) {
  // Sent as given: no trimming, duplicates and empty texts included.
  std::string body;
  append_json(body, labels);
  return session_request(client, "POST", labels_path(dataset_id), std::move(body));
}

std::vector<std::string> get_dataset_label_names(const ClientValue& client, int32_t dataset_id) {
  std::vector<std::string> names;
  for (DatasetLabel& label : get_dataset_labels(client, dataset_id)) {
    if (!trim_white_space(label.label).empty()) names.push_back(std::move(label.label));
  }
  return names;
}

PyRef update_dataset_label(const ClientValue& client, int32_t dataset_id, int32_t label_id, std::string label) {
  std::string body;
  JsonObjectWriter(body).member("label", label).member("labelId", label_id).close();
  return session_request(client, "PUT", labels_path(dataset_id), std::move(body));
}

}  // namespace

MethodRows label_client_methods() {
  return {
      method<&add_dataset_labels>("add_dataset_labels", "($self, dataset_id, labels)",
                                  "Add one or more label strings to a dataset."),
      method<&get_dataset_labels>("get_dataset_labels", "($self, dataset_id)",
                                  "List all labels for a dataset as typed `DatasetLabel` objects."),
      method<&get_dataset_label_names>(
          "get_dataset_label_names", "($self, dataset_id)",
          "List label strings for a dataset in API order (convenience for training scripts)."),
      method<&update_dataset_label>("update_dataset_label", "($self, dataset_id, label_id, label)",
                                    "Rename an existing label by ID."),
  };
}

}  // namespace velto
