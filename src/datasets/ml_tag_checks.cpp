#include "datasets/ml_tag_checks.h"

#include <optional>

#include "binding/bindings.h"
#include "client/account.h"
#include "core/json_reader.h"
#include "core/strfmt.h"
#include "core/text_rules.h"
#include "datasets/client_methods.h"
#include "ml_tags/ml_tags.h"

namespace velto {
namespace {

// Item `key` of a configuration row as text; a row that lacks it, or holds
// something other than a str there, gives nothing and leaves no error set.
std::optional<std::string> row_item_text(PyObject* row, const char* key, bool& found) {
  PyRef name = check(PyUnicode_FromString(key));
  PyRef value = PyRef::steal(PyObject_GetItem(row, name.get()));
  if (!value) {
    PyErr_Clear();
    found = false;
    return std::nullopt;
  }
  found = true;
  if (!PyUnicode_Check(value.get())) return std::nullopt;
  Py_ssize_t size = 0;
  const char* text = PyUnicode_AsUTF8AndSize(value.get(), &size);
  if (!text) {
    PyErr_Clear();  // a lone surrogate: no usable text
    return std::nullopt;
  }
  return std::string(text, static_cast<std::size_t>(size));
}

// "displayValue", else (only when that lookup raises) "display_value".
std::string row_display_value(PyObject* row) {
  bool found = false;
  std::optional<std::string> text = row_item_text(row, "displayValue", found);
  if (!found) text = row_item_text(row, "display_value", found);
  return text ? std::string(trim_white_space(*text)) : std::string();
}

// A decimal integer with an optional sign, nothing around it, in 32 bits.
std::optional<int32_t> parse_type_id_text(std::string_view text) {
  bool negative = false;
  if (!text.empty() && (text.front() == '+' || text.front() == '-')) {
    negative = text.front() == '-';
    text.remove_prefix(1);
  }
  if (text.empty()) return std::nullopt;
  long long magnitude = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    // Saturate: a long run of digits is out of range, not an overflow.
    if (magnitude <= 2147483648LL) magnitude = magnitude * 10 + (c - '0');
  }
  long long value = negative ? -magnitude : magnitude;
  if (value < INT32_MIN || value > INT32_MAX) return std::nullopt;
  return static_cast<int32_t>(value);
}

// The type id a body member gives: a decimal text, or an integer's lowest
// 32 bits (4294967297 gives 1); anything else gives none.
std::optional<int32_t> type_id_of(const JsonValue& value) {
  if (const std::string* text = value.if_string()) return parse_type_id_text(trim_white_space(*text));
  if (value.is_uint()) return static_cast<int32_t>(static_cast<uint32_t>(value.as_uint()));
  if (value.is_int()) return static_cast<int32_t>(static_cast<uint32_t>(static_cast<uint64_t>(value.as_int())));
  return std::nullopt;
}

constexpr const char* kListPredefinedDoc =
    "Display values of predefined ML tags for a dataset/model type id\n"
    "(`dataset_tags_{type_id}` \u2014 same catalog the React create dialogs use).";

}  // namespace

std::vector<std::string> list_predefined_ml_tags(const ClientValue& client, int32_t type_id) {
  if (type_id < 1) throw_value_error("type_id must be a positive dataset_type / model_type id");
  PyRef rows = get_system_config(client, strfmt("dataset_tags_{}", type_id));
  if (!PyList_Check(rows.get())) throw_type_error("system config response must be a list");
  std::vector<std::string> values;
  // The size is read again each time: a row's __getitem__ may change the list.
  for (Py_ssize_t i = 0; i < PyList_GET_SIZE(rows.get()); ++i) {
    PyRef row = PyRef::borrow(PyList_GET_ITEM(rows.get(), i));
    std::string value = row_display_value(row.get());
    if (!value.empty()) values.push_back(std::move(value));
  }
  return values;
}

void check_body_ml_tags(const ClientValue& client, std::string_view body, std::span<const std::string_view> type_keys,
                        std::span<const std::string_view> tag_keys) {
  JsonValue value;
  try {
    value = parse_json(body);
  } catch (const JsonParseError& e) {
    throw_value_error(strfmt("Invalid JSON body: {}", e.what()));
  }
  std::optional<int32_t> type_id;
  for (std::string_view key : type_keys) {
    if (const JsonValue* member = value.find(key)) type_id = type_id_of(*member);
    if (type_id) break;
  }
  if (!type_id) throw_value_error(strfmt("Missing type field (tried {}) for ML tag validation", quote_list(type_keys)));
  std::string_view tags;
  for (std::string_view key : tag_keys) {
    const JsonValue* member = value.find(key);
    if (const std::string* text = member ? member->if_string() : nullptr) {
      tags = *text;
      break;
    }
  }
  std::vector<std::string> catalog = list_predefined_ml_tags(client, *type_id);
  if (catalog.empty()) {
    throw_value_error(
        strfmt("No predefined ML tags found for type_id={} (system config dataset_tags_{})", *type_id, *type_id));
  }
  validate_ml_tag_list(tags, catalog, true);
}

MethodRows ml_tag_client_methods() {
  return {method<&list_predefined_ml_tags>("list_predefined_ml_tags", "($self, type_id)", kListPredefinedDoc)};
}

}  // namespace velto
