/*
 * Holds the non-template half of the record reader: describing and type-checking JSON tokens,
 * reading the scalar member types, and walking a record's field table in object or array form.
 * Each entry exists twice, once streaming from a JsonTextCursor and once over a parsed JsonValue.
 * The codec templates reach the record walkers through the FieldInfo function pointers, with the
 * record passed as void*. Text-mode failures are reported through the cursor, while value-mode
 * failures throw JsonParseError directly. Which fields an object has shown is tracked in one
 * 64-bit mask, so make_record_info refuses larger tables.
 */
#include "core/record_fields.h"

#include <cmath>
#include <optional>

#include "core/error.h"
#include "core/json_writer.h"
#include "core/strfmt.h"

namespace velto::record_detail {

namespace {

constexpr std::string_view kExpectedString = "a string";
constexpr std::string_view kExpectedBool = "a boolean";
constexpr std::string_view kExpectedMap = "a map";
constexpr std::string_view kExpectedFloat = "f64";
// Stands in for the expected text when an array holds more elements than the record has fields.
constexpr std::string_view kFewerElements = "fewer elements in array";
// One bit per field records which keys an object has shown.
constexpr std::size_t kMaxFields = 64;

// Takes int so that peek's -1 at end of input is simply not a number start.
bool starts_number(int c) { return c == '-' || (c >= '0' && c <= '9'); }

// For example, found "boolean `true`" and expected "a string" give "invalid type: boolean `true`,
// expected a string".
std::string invalid_type(std::string_view found, std::string_view expected) {
  return strfmt("invalid type: {}, expected {}", found, expected);
}

// The text is re-quoted and escaped by append_json, so x becomes: string "x".
std::string describe_string(std::string_view s) {
  std::string out = "string ";
  append_json(out, s);
  return out;
}

// NaN and the infinities are spelled out here because append_json would write them as null; 7
// becomes "floating point `7.0`".
std::string describe_float(double d) {
  std::string out = "floating point `";
  if (std::isnan(d)) {
    out += "NaN";
  } else if (std::isinf(d)) {
    out += d < 0 ? "-inf" : "inf";
  } else {
    append_json(out, d);
  }
  out += '`';
  return out;
}

// Returns nullopt when the value fits. A UInt is compared only with range.max and an Int only with
// range.min; a non-integer gives an invalid type. For example, 300 read as u8 gives "invalid
// value: integer `300`, expected u8".
std::optional<std::string> integer_problem(const JsonValue& n, const IntegerRange& range, std::string_view null_text) {
  if (n.is_uint()) {
    if (n.as_uint() <= range.max) return std::nullopt;
    return strfmt("invalid value: integer `{}`, expected {}", n.as_uint(), range.name);
  }
  if (n.is_int()) {
    if (n.as_int() >= range.min) return std::nullopt;
    return strfmt("invalid value: integer `{}`, expected {}", n.as_int(), range.name);
  }
  return invalid_type(describe_value(n, null_text), range.name);
}

// Failures found by the record itself (repeated or missing field, short
// array) are reported after the closing bracket when that comes next, so
// "{}" reports its missing field at column 2.
[[noreturn]] void fail_at_record_end(JsonTextCursor& cursor, char closer, std::string problem) {
  // Consuming the closer first moves the reported position past it.
  if (cursor.peek() == closer) cursor.bump();
  cursor.fail(std::move(problem));
}

// Linear search that returns fields.size() for a key the record does not read, and callers test
// for exactly that.
std::size_t find_field(const RecordInfo& info, std::string_view key) {
  for (std::size_t i = 0; i < info.fields.size(); ++i) {
    if (info.fields[i].key == key) return i;
  }
  return info.fields.size();
}

std::string missing_field(std::string_view key) { return strfmt("missing field `{}`", key); }

std::string invalid_length(std::size_t length, std::string_view expected) {
  return strfmt("invalid length {}, expected {}", length, expected);
}

// Unknown keys still need their colon and value consumed so the cursor stays in step. Bit i of
// seen marks field i, which catches a repeated key as it arrives and a missing required key after
// the loop.
void read_object_form_text(void* record, JsonTextCursor& cursor, const RecordInfo& info) {
  cursor.enter();
  uint64_t seen = 0;
  bool first = true;
  std::string scratch;
  std::string_view key;
  while (cursor.next_key(first, key, scratch)) {
    const std::size_t index = find_field(info, key);
    if (index == info.fields.size()) {
      cursor.read_colon();
      cursor.skip_value();
      continue;
    }
    // index is below 64 because make_record_info refuses larger tables.
    const uint64_t bit = uint64_t{1} << index;
    if (seen & bit) {
      fail_at_record_end(cursor, '}', strfmt("duplicate field `{}`", key));
    }
    seen |= bit;
    cursor.read_colon();
    // The colon must be consumed first, because read_text starts at the value.
    info.fields[index].read_text(record, cursor, info.null_text);
  }
  for (std::size_t i = 0; i < info.fields.size(); ++i) {
    if (info.fields[i].required && !(seen & (uint64_t{1} << i))) {
      fail_at_record_end(cursor, '}', missing_field(info.fields[i].key));
    }
  }
  cursor.end_object();
  cursor.leave();
}

void read_array_form_text(void* record, JsonTextCursor& cursor, const RecordInfo& info) {
  cursor.enter();
  bool first = true;
  bool ended = false;
  // Once next_element reports the end, ended stops further calls on the closed array. For a
  // 3-field record given [1] whose second field is required_in_array, the read fails with "invalid
  // length 1, expected struct X with 3 elements".
  for (std::size_t i = 0; i < info.fields.size(); ++i) {
    if (!ended && cursor.next_element(first)) {
      info.fields[i].read_text(record, cursor, info.null_text);
      continue;
    }
    ended = true;
    if (info.fields[i].required_in_array) {
      fail_at_record_end(cursor, ']', invalid_length(i, info.expected_with_length));
    }
  }
  // Extra elements: "trailing characters" (or "trailing comma").
  cursor.end_array();
  cursor.leave();
}

}  // namespace

RecordInfo make_record_info(std::string_view name, std::vector<FieldInfo> fields, std::string_view null_text) {
  // The seen masks give each field one bit of a uint64_t.
  if (fields.size() > kMaxFields) {
    throw_internal_fault(strfmt("record {} declares more than {} fields", name, kMaxFields));
  }
  RecordInfo info;
  info.expected = strfmt("struct {}", name);
  // A one-field table reads "with 1 element", and any other count reads "elements".
  info.expected_with_length = strfmt("struct {} with {} element{}", name, fields.size(), fields.size() == 1 ? "" : "s");
  info.null_text = std::string(null_text);
  info.fields = std::move(fields);
  return info;
}

std::string describe_value(const JsonValue& value, std::string_view null_text) {
  switch (value.type()) {
    case JsonValue::Type::Null: return std::string(null_text);
    case JsonValue::Type::Bool: return value.as_bool() ? "boolean `true`" : "boolean `false`";
    case JsonValue::Type::UInt: return strfmt("integer `{}`", value.as_uint());
    case JsonValue::Type::Int: return strfmt("integer `{}`", value.as_int());
    case JsonValue::Type::Double: return describe_float(value.as_double());
    case JsonValue::Type::String: return describe_string(value.as_string());
    case JsonValue::Type::Array: return "sequence";
    case JsonValue::Type::Object: return "map";
  }
  // Reached only for a type value outside the enumerators listed above.
  return "map";
}

void fail_invalid_type_text(JsonTextCursor& cursor, std::string_view expected, std::string_view null_text) {
  const int next = cursor.peek();
  std::string found;
  switch (next) {
    // peek returns -1 at end of input.
    case -1: cursor.fail_at_next("EOF while parsing a value");
    case 'n':
      cursor.read_null();
      found = null_text;
      break;
    case 't':
    case 'f': found = cursor.read_bool() ? "boolean `true`" : "boolean `false`"; break;
    case '"': {
      std::string scratch;
      found = describe_string(cursor.read_string(scratch));
      break;
    }
    // An array or object is described without being read: the report
    // points just before it.
    case '[': found = "sequence"; break;
    case '{': found = "map"; break;
    default:
      // Anything that cannot start a value is a syntax error rather than a type error.
      if (!starts_number(next)) cursor.fail_at_next("expected value");
      // The number is read in full so that its value appears in the message.
      found = describe_value(cursor.read_number(), null_text);
  }
  cursor.fail(invalid_type(found, expected));
}

void fail_invalid_type(const JsonValue& value, std::string_view expected, std::string_view null_text) {
  throw JsonParseError(invalid_type(describe_value(value, null_text), expected));
}

JsonValue read_integer_text(JsonTextCursor& cursor, const IntegerRange& range, std::string_view null_text) {
  if (!starts_number(cursor.peek())) {
    fail_invalid_type_text(cursor, range.name, null_text);
  }
  // read_number may return a double, which integer_problem then rejects as an invalid type.
  JsonValue number = cursor.read_number();
  if (auto problem = integer_problem(number, range, null_text)) {
    cursor.fail(std::move(*problem));
  }
  return number;
}

const JsonValue& check_integer_value(const JsonValue& value, const IntegerRange& range, std::string_view null_text) {
  if (auto problem = integer_problem(value, range, null_text)) {
    throw JsonParseError(std::move(*problem));
  }
  return value;
}

double read_double_text(JsonTextCursor& cursor, std::string_view null_text) {
  if (!starts_number(cursor.peek())) {
    fail_invalid_type_text(cursor, kExpectedFloat, null_text);
  }
  // Integers are accepted too and converted to double.
  return cursor.read_number().number_as_double();
}

double read_double_value(const JsonValue& value, std::string_view null_text) {
  if (!value.is_number()) fail_invalid_type(value, kExpectedFloat, null_text);
  return value.number_as_double();
}

bool read_bool_text(JsonTextCursor& cursor, std::string_view null_text) {
  const int next = cursor.peek();
  if (next != 't' && next != 'f') {
    fail_invalid_type_text(cursor, kExpectedBool, null_text);
  }
  return cursor.read_bool();
}

bool read_bool_value(const JsonValue& value, std::string_view null_text) {
  if (!value.is_bool()) fail_invalid_type(value, kExpectedBool, null_text);
  return value.as_bool();
}

std::string read_string_text(JsonTextCursor& cursor, std::string_view null_text) {
  if (cursor.peek() != '"') {
    fail_invalid_type_text(cursor, kExpectedString, null_text);
  }
  std::string scratch;
  const std::string_view s = cursor.read_string(scratch);
  // When the view points into scratch, scratch itself is returned instead of being copied again.
  if (s.data() == scratch.data()) return scratch;
  return std::string(s);
}

std::string read_string_value(const JsonValue& value, std::string_view null_text) {
  const std::string* s = value.if_string();
  if (!s) fail_invalid_type(value, kExpectedString, null_text);
  return *s;
}

JsonObject read_object_text(JsonTextCursor& cursor, std::string_view null_text) {
  if (cursor.peek() != '{') {
    fail_invalid_type_text(cursor, kExpectedMap, null_text);
  }
  // The whole object is parsed into a JsonValue and its object is moved out.
  return std::move(cursor.read_value().as_object());
}

JsonObject read_object_value(const JsonValue& value, std::string_view null_text) {
  const JsonObject* obj = value.if_object();
  if (!obj) fail_invalid_type(value, kExpectedMap, null_text);
  return *obj;
}

// The next character picks the form; any other value fails against "struct Name".
void read_record_text(void* record, JsonTextCursor& cursor, const RecordInfo& info, std::string_view null_text) {
  const int next = cursor.peek();
  if (next == '{') {
    read_object_form_text(record, cursor, info);
  } else if (next == '[') {
    read_array_form_text(record, cursor, info);
  } else {
    fail_invalid_type_text(cursor, info.expected, null_text);
  }
}

void read_record_value(void* record, const JsonValue& value, const RecordInfo& info, std::string_view null_text) {
  // Members are visited in the object's own order, and keys the record does not read are ignored.
  if (const JsonObject* obj = value.if_object()) {
    // A parsed object holds each key once, so no key repeats here.
    uint64_t seen = 0;
    for (const auto& [key, member] : *obj) {
      const std::size_t index = find_field(info, key);
      if (index == info.fields.size()) continue;
      seen |= uint64_t{1} << index;
      info.fields[index].read_value(record, member, info.null_text);
    }
    for (std::size_t i = 0; i < info.fields.size(); ++i) {
      if (info.fields[i].required && !(seen & (uint64_t{1} << i))) {
        throw JsonParseError(missing_field(info.fields[i].key));
      }
    }
    return;
  }
  if (const JsonArray* items = value.if_array()) {
    for (std::size_t i = 0; i < info.fields.size(); ++i) {
      if (i < items->size()) {
        info.fields[i].read_value(record, (*items)[i], info.null_text);
      } else if (info.fields[i].required_in_array) {
        throw JsonParseError(invalid_length(i, info.expected_with_length));
      }
    }
    // This is checked after the fields are read, so a field's own error is reported first. For
    // example, 4 elements for 3 fields give "invalid length 4, expected fewer elements in array".
    if (items->size() > info.fields.size()) {
      throw JsonParseError(invalid_length(items->size(), kFewerElements));
    }
    return;
  }
  // Neither object nor array: fails against "struct Name".
  fail_invalid_type(value, info.expected, null_text);
}

}  // namespace velto::record_detail
