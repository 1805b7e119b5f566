/*
 * Reads and writes AnnotationValue, a variant chosen by the shape of the JSON, and exposes
 * DatasetItem to Python. try_read tries the shapes in a fixed order (text, 32-bit integer, other
 * number, bool, uniform array, object of annotations) and returns nothing when none fits. The
 * public readers turn that nothing into JsonParseError with the kNoVariant message. Writing goes
 * back through append_json over the stored alternative. The Python getters write annotations and
 * entity info as JSON text and convert it with json_to_py.
 */
#include "datasets/dataset_item.h"

#include "binding/json_bridge.h"

#include "binding/bindings.h"
#include "binding/pyerror.h"
#include "core/json_reader.h"
#include "core/json_writer.h"
#include "core/record_fields.h"
#include "core/text_rules.h"

namespace velto {
namespace {

// The same message serves for every shape that matches no variant, whether at the top or nested
// inside a map.
constexpr const char* kNoVariant = "data did not match any variant of untagged enum AnnotationValue";

// A number that json_int32 reads as a 32-bit integer takes the integer variant; any other number
// falls through to the double variant.
bool is_int32(const JsonValue& v) { return json_int32(v).has_value(); }

int32_t to_int32(const JsonValue& v) { return *json_int32(v); }

template <class Pred>
bool all_of(const JsonArray& items, Pred pred) {
  for (const JsonValue& item : items) {
    if (!pred(item)) return false;
  }
  return true;
}

template <class T, class Convert>
std::vector<T> convert_all(const JsonArray& items, Convert convert) {
  std::vector<T> out;
  out.reserve(items.size());
  for (const JsonValue& item : items) out.push_back(convert(item));
  return out;
}

// Declared ahead because try_read_object and try_read call each other for nested objects.
std::optional<AnnotationValue> try_read(const JsonValue& v);

// Keys keep the object's order through emplace_back; one member that fits no variant rejects the
// whole map.
std::optional<AnnotationMap> try_read_object(const JsonObject& object) {
  AnnotationMap map;
  map.reserve(object.size());
  for (const auto& [key, member] : object) {
    std::optional<AnnotationValue> value = try_read(member);
    if (!value) return std::nullopt;
    map.emplace_back(key, std::move(*value));
  }
  return map;
}

std::optional<AnnotationValue> try_read(const JsonValue& v) {
  using S = AnnotationValue::Storage;
  if (const std::string* s = v.if_string()) return AnnotationValue(S(*s));
  if (is_int32(v)) return AnnotationValue(S(to_int32(v)));
  if (v.is_number()) return AnnotationValue(S(v.number_as_double()));
  if (v.is_bool()) return AnnotationValue(S(v.as_bool()));
  if (const JsonArray* items = v.if_array()) {
    // The order of these tests decides the variant: [] passes the first test and becomes an empty
    // text list, [1,2] becomes an int32 list, and [1,2.5] becomes a double list. Mixed arrays such
    // as [true,1], and arrays of arrays or objects, fit none.
    if (all_of(*items, [](const JsonValue& e) { return e.is_string(); })) {
      return AnnotationValue(S(convert_all<std::string>(*items, [](const JsonValue& e) { return e.as_string(); })));
    }
    if (all_of(*items, is_int32)) {
      return AnnotationValue(S(convert_all<int32_t>(*items, to_int32)));
    }
    if (all_of(*items, [](const JsonValue& e) { return e.is_number(); })) {
      return AnnotationValue(S(convert_all<double>(*items, [](const JsonValue& e) { return e.number_as_double(); })));
    }
    if (all_of(*items, [](const JsonValue& e) { return e.is_bool(); })) {
      std::vector<bool> flags;
      flags.reserve(items->size());
      for (const JsonValue& e : *items) flags.push_back(e.as_bool());
      return AnnotationValue(S(std::move(flags)));
    }
    return std::nullopt;
  }
  if (const JsonObject* object = v.if_object()) {
    std::optional<AnnotationMap> map = try_read_object(*object);
    if (!map) return std::nullopt;
    return AnnotationValue(S(std::move(*map)));
  }
  // Null, and any other value kind not handled above, fits no variant.
  return std::nullopt;
}

}  // namespace

AnnotationValue AnnotationValue::from_json_value(const JsonValue& value) {
  std::optional<AnnotationValue> read = try_read(value);
  if (!read) throw JsonParseError(kNoVariant);
  return std::move(*read);
}

void AnnotationValue::write_json(std::string& out) const {
  // std::visit picks the append_json overload for whichever alternative is held.
  std::visit([&out](const auto& v) { append_json(out, v); }, value_);
}

void append_json(std::string& out, const AnnotationValue& value) { value.write_json(out); }

AnnotationMap read_annotation_map(const JsonValue& value) {
  const JsonObject* object = value.if_object();
  // A value that is not an object fails as an invalid type before any member is read.
  if (!object) record_detail::fail_invalid_type(value, "a map", "null");
  std::optional<AnnotationMap> map = try_read_object(*object);
  if (!map) throw JsonParseError(kNoVariant);
  return std::move(*map);
}

std::vector<AnnotationMap> read_annotation_list(const JsonValue& value) {
  const JsonArray* items = value.if_array();
  // Each item must be an annotation map; the first item that is not stops the read with its error.
  if (!items) record_detail::fail_invalid_type(value, record_detail::kExpectedSequence, "null");
  std::vector<AnnotationMap> maps;
  maps.reserve(items->size());
  for (const JsonValue& item : *items) maps.push_back(read_annotation_map(item));
  return maps;
}

void append_json(std::string& out, const AnnotationMap& map) {
  JsonObjectWriter writer(out);
  // Members are written in their stored order, which is the order they were read in.
  for (const auto& [key, value] : map) writer.member(key, value);
  writer.close();
}

std::string write_annotation_list(const std::vector<AnnotationMap>& maps) {
  std::string out;
  append_json(out, maps);
  return out;
}

// Gives "train" when entity_info is absent, has no "split", holds a non-text split, or holds one
// that is blank after trimming; otherwise the trimmed text, so " test " gives "test".
std::string read_entity_split(const std::optional<JsonObject>& entity_info) {
  if (!entity_info) return "train";
  const JsonValue* split = entity_info->find("split");
  if (!split) return "train";
  const std::string* text = split->if_string();
  if (!text) return "train";
  const std::string_view trimmed = trim_white_space(*text);
  if (trimmed.empty()) return "train";
  return std::string(trimmed);
}

// ClassRef checks obj and wraps it; the result is returned by value, a DatasetItem of its own.
DatasetItem copy_dataset_item(PyObject* obj) {
  auto item = ClassRef<DatasetItem>::borrow(obj);
  return item.value();
}

// ---- Python surface ----------------------------------------------------------

PyRef item_annotations(const DatasetItem& item) {
  // Only an absent list gives None; an empty list is still converted and reaches Python as an
  // empty list.
  if (!item.annotations) return PyRef::borrow(Py_None);
  return json_to_py(JsonText{write_annotation_list(*item.annotations)});
}

namespace {

PyRef item_entity_info(const DatasetItem& item) {
  if (!item.entity_info) return PyRef::borrow(Py_None);
  std::string text;
  append_json(text, *item.entity_info);
  return json_to_py(JsonText{text});
}

constexpr const char* kAnnotationsDoc =
    "Get the annotations for this dataset item as a Python object.\n\n"
    "# Returns\n\n"
    "A Python object containing the annotations, or None if no annotations exist.";
constexpr const char* kSplitDoc =
    "Entity split from `dsEntityInfo.split` (defaults to `\"train\"` when absent).\n\n"
    "Common values: `train`, `validation`, `test` (custom schemas may allow more).";

}  // namespace

ClassDecl DatasetItem::python_class() {
  using I = DatasetItem;
  return ClassDef<I>()
      .getter<&I::entity_id>("entity_id", "Get the entity ID for this dataset item.")
      .getter<&I::files>("files", "Get the files associated with this dataset item.")
      .getter<&item_annotations>("annotations", kAnnotationsDoc)
      .getter<&item_entity_info>("entity_info",
                                 "Get the full entity info payload (excluding file paths) as a Python object.")
      .getter<&I::split>("split", kSplitDoc);
}

}  // namespace velto
