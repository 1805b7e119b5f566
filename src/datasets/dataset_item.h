// One entity of a downloaded dataset version held in memory, and the
// annotation values it carries. Items are built by the readers of
// downloaded folders (package reader, benchmark evaluation sets) and handed
// to Python as read-only `DatasetItem` objects.
#pragma once

#include <Python.h>

#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "binding/types.h"
#include "core/json_value.h"
#include "datasets/dataset_records.h"

namespace velto {

class AnnotationValue;

// One annotation: text keys to values, each key once. The order of the
// entries carries no meaning.
using AnnotationMap = std::vector<std::pair<std::string, AnnotationValue>>;

class AnnotationValue {
 public:
  // The kinds in the order a JSON value is tried against them.
  enum class Kind { String, Integer, Float, Boolean, StringList, IntegerList, FloatList, BooleanList, Object };
  using Storage = std::variant<std::string, int32_t, double, bool, std::vector<std::string>, std::vector<int32_t>,
                               std::vector<double>, std::vector<bool>, AnnotationMap>;

  explicit AnnotationValue(Storage value) : value_(std::move(value)) {}

  Kind kind() const noexcept { return static_cast<Kind>(value_.index()); }
  const Storage& value() const noexcept { return value_; }

  // Takes the first kind that accepts the value: a string; an integer in
  // the int32 range; any other number as a double; a boolean; an array of
  // strings (the empty array too), of int32 integers, of numbers (as
  // doubles) or of booleans; an object of annotation values. Anything else
  // (null, mixed or nested arrays, an object holding such a value at any
  // depth) throws JsonParseError "data did not match any variant of
  // untagged enum AnnotationValue".
  static AnnotationValue from_json_value(const JsonValue& value);

  // Compact JSON: floats always with a fraction or exponent ("2.0"),
  // non-finite floats as null; an object's entries in the map's order.
  void write_json(std::string& out) const;

  friend bool operator==(const AnnotationValue&, const AnnotationValue&) = default;

 private:
  Storage value_;
};

// A JSON object read as an annotation map; anything else throws
// JsonParseError "invalid type: {}, expected a map", and the first value
// that does not read fails the whole map with its message.
AnnotationMap read_annotation_map(const JsonValue& value);
// A JSON array of annotation maps; anything else throws "invalid type: {},
// expected a sequence".
std::vector<AnnotationMap> read_annotation_list(const JsonValue& value);

// A map as a JSON object in the map's order; a value as
// AnnotationValue::write_json writes it.
void append_json(std::string& out, const AnnotationMap& map);
void append_json(std::string& out, const AnnotationValue& value);
// The list as a JSON array of objects.
std::string write_annotation_list(const std::vector<AnnotationMap>& maps);

// The entity's split: the info's "split" when it is a string that is not
// empty after trimming Unicode White_Space (the trimmed text, case kept),
// otherwise "train".
std::string read_entity_split(const std::optional<JsonObject>& entity_info);

struct DatasetItem {
  std::string entity_id;
  std::optional<std::vector<ItemFile>> files;
  std::optional<std::vector<AnnotationMap>> annotations;
  // The entity's info payload without its file paths.
  std::optional<JsonObject> entity_info;

  std::string split() const { return read_entity_split(entity_info); }

  static ClassDecl python_class();

  friend bool operator==(const DatasetItem&, const DatasetItem&) = default;
};

// A copy of the item a Python object holds: TypeError "'{}' object cannot
// be converted to 'DatasetItem'" for an object of another class; the copy
// shares nothing with the object.
DatasetItem copy_dataset_item(PyObject* obj);

// The item's annotations as Python lists and dicts (through json.loads), or
// None: the `annotations` attribute and the samples of a VeltoDataset.
PyRef item_annotations(const DatasetItem& item);

}  // namespace velto
