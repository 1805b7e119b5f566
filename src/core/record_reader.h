// Declarative reading of record structs from JSON, in two modes:
//   - from text, streaming over it with JsonTextCursor: object members are
//     taken in the order written, a repeated field key is refused, and every
//     failure carries " at line L column C";
//   - from a parsed JsonValue: members are taken in the object's ascending
//     key order and failures carry no position.
//
// A record type declares its fields once:
//
//   struct OrgDetails {
//     int32_t org_id = 0;
//     std::optional<std::string> org_name;
//     static const RecordFields<OrgDetails>& json_fields();
//   };
//   const RecordFields<OrgDetails>& OrgDetails::json_fields() {
//     static const RecordFields<OrgDetails> fields(
//         "OrgDetails", {field<&OrgDetails::org_id>("orgId"),
//                        field<&OrgDetails::org_name>("orgName")});
//     return fields;
//   }
//
// A plain member is required; a std::optional member is optional (an absent
// key or null leaves it empty); field_default_when_absent() makes a plain
// member optional, keeping the value the record was constructed with when
// the key is absent (null is still a type error);
// field_required_in_array() makes a std::optional member optional in the
// object form only, so an array too short to hold it fails. The array form
// takes the fields by position in declared order.
//
// Member types: std::string, bool, double, the integer types (range
// checked), JsonValue (anything), JsonObject (any object), std::vector<T>,
// std::optional<T> and other records.
//
// Failures throw JsonParseError with these problems: "missing field `{}`",
// "duplicate field `{}`", "invalid type: {}, expected {}", "invalid value:
// {}, expected {}", "invalid length {}, expected {}", or the reader's own
// syntax problems (text mode).
#pragma once

#include <concepts>
#include <cstdint>
#include <initializer_list>
#include <limits>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include "core/json_reader.h"
#include "core/json_value.h"

namespace velto {

template <class R>
class RecordFields;

template <class T>
concept JsonRecord = requires {
  { T::json_fields() } -> std::same_as<const RecordFields<T>&>;
};

namespace record_detail {

struct FieldInfo {
  std::string_view key;
  bool required;           // object form: an absent key fails the read
  bool required_in_array;  // array form: running out before it fails
  void (*read_text)(void* record, JsonTextCursor& cursor,
                    std::string_view null_text);
  void (*read_value)(void* record, const JsonValue& value,
                     std::string_view null_text);
};

struct RecordInfo {
  std::string expected;              // "struct User"
  std::string expected_with_length;  // "struct User with 13 elements"
  std::string null_text;             // how this record's fields describe null
  std::vector<FieldInfo> fields;
};

RecordInfo make_record_info(std::string_view name,
                            std::vector<FieldInfo> fields,
                            std::string_view null_text);

void read_record_text(void* record, JsonTextCursor& cursor,
                      const RecordInfo& info, std::string_view null_text);
void read_record_value(void* record, const JsonValue& value,
                       const RecordInfo& info, std::string_view null_text);

// "null" (or the record's own word), "boolean `true`", "integer `5`",
// "floating point `7.0`", "string \"x\"", "sequence", "map".
std::string describe_value(const JsonValue& value, std::string_view null_text);

// Reads the token at the cursor far enough to describe it, then fails with
// "invalid type: {found}, expected {expected}".
[[noreturn]] void fail_invalid_type_text(JsonTextCursor& cursor,
                                         std::string_view expected,
                                         std::string_view null_text);
[[noreturn]] void fail_invalid_type(const JsonValue& value,
                                    std::string_view expected,
                                    std::string_view null_text);

struct IntegerRange {
  int64_t min;
  uint64_t max;
  std::string_view name;  // "i32", "u64", ...
};
// Both return an integer JsonValue (UInt or Int) inside the range.
JsonValue read_integer_text(JsonTextCursor& cursor, const IntegerRange& range,
                            std::string_view null_text);
const JsonValue& check_integer_value(const JsonValue& value,
                                     const IntegerRange& range,
                                     std::string_view null_text);

double read_double_text(JsonTextCursor& cursor, std::string_view null_text);
double read_double_value(const JsonValue& value, std::string_view null_text);
bool read_bool_text(JsonTextCursor& cursor, std::string_view null_text);
bool read_bool_value(const JsonValue& value, std::string_view null_text);
std::string read_string_text(JsonTextCursor& cursor,
                             std::string_view null_text);
std::string read_string_value(const JsonValue& value,
                              std::string_view null_text);
JsonObject read_object_text(JsonTextCursor& cursor,
                            std::string_view null_text);
JsonObject read_object_value(const JsonValue& value,
                             std::string_view null_text);

inline constexpr std::string_view kExpectedSequence = "a sequence";

template <class T>
struct is_optional : std::false_type {};
template <class T>
struct is_optional<std::optional<T>> : std::true_type {};

template <class M>
struct member_pointer_traits;
template <class R, class T>
struct member_pointer_traits<T R::*> {
  using record = R;
  using type = T;
};

}  // namespace record_detail

// How each member type is read. Specialised below for every supported type.
template <class T>
struct JsonCodec;

namespace record_detail {
template <class T>
constexpr std::string_view integer_type_name() {
  constexpr bool s = std::is_signed_v<T>;
  switch (sizeof(T)) {
    case 1: return s ? "i8" : "u8";
    case 2: return s ? "i16" : "u16";
    case 4: return s ? "i32" : "u32";
    default: return s ? "i64" : "u64";
  }
}
}  // namespace record_detail

template <class T>
  requires(std::integral<T> && !std::same_as<T, bool>)
struct JsonCodec<T> {
  static constexpr record_detail::IntegerRange kRange{
      static_cast<int64_t>(std::numeric_limits<T>::min()),
      static_cast<uint64_t>(std::numeric_limits<T>::max()),
      record_detail::integer_type_name<T>()};

  static T from_number(const JsonValue& n) {
    return n.is_uint() ? static_cast<T>(n.as_uint())
                       : static_cast<T>(n.as_int());
  }
  static T read_text(JsonTextCursor& cursor, std::string_view null_text) {
    return from_number(
        record_detail::read_integer_text(cursor, kRange, null_text));
  }
  static T read_value(const JsonValue& value, std::string_view null_text) {
    return from_number(
        record_detail::check_integer_value(value, kRange, null_text));
  }
};

template <>
struct JsonCodec<double> {
  static double read_text(JsonTextCursor& c, std::string_view null_text) {
    return record_detail::read_double_text(c, null_text);
  }
  static double read_value(const JsonValue& v, std::string_view null_text) {
    return record_detail::read_double_value(v, null_text);
  }
};

template <>
struct JsonCodec<bool> {
  static bool read_text(JsonTextCursor& c, std::string_view null_text) {
    return record_detail::read_bool_text(c, null_text);
  }
  static bool read_value(const JsonValue& v, std::string_view null_text) {
    return record_detail::read_bool_value(v, null_text);
  }
};

template <>
struct JsonCodec<std::string> {
  static std::string read_text(JsonTextCursor& c,
                               std::string_view null_text) {
    return record_detail::read_string_text(c, null_text);
  }
  static std::string read_value(const JsonValue& v,
                                std::string_view null_text) {
    return record_detail::read_string_value(v, null_text);
  }
};

template <>
struct JsonCodec<JsonValue> {
  static JsonValue read_text(JsonTextCursor& c, std::string_view) {
    return c.read_value();
  }
  static JsonValue read_value(const JsonValue& v, std::string_view) {
    return v;
  }
};

template <>
struct JsonCodec<JsonObject> {
  static JsonObject read_text(JsonTextCursor& c, std::string_view null_text) {
    return record_detail::read_object_text(c, null_text);
  }
  static JsonObject read_value(const JsonValue& v,
                               std::string_view null_text) {
    return record_detail::read_object_value(v, null_text);
  }
};

template <class T>
struct JsonCodec<std::optional<T>> {
  static std::optional<T> read_text(JsonTextCursor& c,
                                    std::string_view null_text) {
    if (c.peek() == 'n') {
      c.read_null();
      return std::nullopt;
    }
    return JsonCodec<T>::read_text(c, null_text);
  }
  static std::optional<T> read_value(const JsonValue& v,
                                     std::string_view null_text) {
    if (v.is_null()) return std::nullopt;
    return JsonCodec<T>::read_value(v, null_text);
  }
};

template <class T>
struct JsonCodec<std::vector<T>> {
  static std::vector<T> read_text(JsonTextCursor& c,
                                  std::string_view null_text) {
    if (c.peek() != '[') {
      record_detail::fail_invalid_type_text(
          c, record_detail::kExpectedSequence, null_text);
    }
    c.enter();
    std::vector<T> out;
    bool first = true;
    while (c.next_element(first)) {
      out.push_back(JsonCodec<T>::read_text(c, null_text));
    }
    c.end_array();
    c.leave();
    return out;
  }
  static std::vector<T> read_value(const JsonValue& v,
                                   std::string_view null_text) {
    const JsonArray* items = v.if_array();
    if (!items) {
      record_detail::fail_invalid_type(v, record_detail::kExpectedSequence,
                                       null_text);
    }
    std::vector<T> out;
    out.reserve(items->size());
    for (const JsonValue& item : *items) {
      out.push_back(JsonCodec<T>::read_value(item, null_text));
    }
    return out;
  }
};

template <JsonRecord R>
struct JsonCodec<R> {
  static R read_text(JsonTextCursor& c, std::string_view null_text) {
    R record{};
    record_detail::read_record_text(&record, c, R::json_fields().info(),
                                    null_text);
    return record;
  }
  static R read_value(const JsonValue& v, std::string_view null_text) {
    R record{};
    record_detail::read_record_value(&record, v, R::json_fields().info(),
                                     null_text);
    return record;
  }
};

// One declared field of record R; made by field() or
// field_default_when_absent().
template <class R>
struct RecordField {
  record_detail::FieldInfo info;
};

namespace record_detail {

template <auto Member>
void read_member_text(void* record, JsonTextCursor& cursor,
                      std::string_view null_text) {
  using Traits = member_pointer_traits<decltype(Member)>;
  static_cast<typename Traits::record*>(record)->*Member =
      JsonCodec<typename Traits::type>::read_text(cursor, null_text);
}

template <auto Member>
void read_member_value(void* record, const JsonValue& value,
                       std::string_view null_text) {
  using Traits = member_pointer_traits<decltype(Member)>;
  static_cast<typename Traits::record*>(record)->*Member =
      JsonCodec<typename Traits::type>::read_value(value, null_text);
}

template <auto Member>
RecordField<typename member_pointer_traits<decltype(Member)>::record>
make_field(std::string_view key, bool required, bool required_in_array) {
  return {FieldInfo{key, required, required_in_array,
                    &read_member_text<Member>, &read_member_value<Member>}};
}

}  // namespace record_detail

// A field read from `key`: required for a plain member, optional for a
// std::optional member.
template <auto Member>
auto field(std::string_view key) {
  using Type =
      typename record_detail::member_pointer_traits<decltype(Member)>::type;
  constexpr bool required = !record_detail::is_optional<Type>::value;
  return record_detail::make_field<Member>(key, required, required);
}

// A plain member that keeps its constructed value when `key` is absent.
template <auto Member>
auto field_default_when_absent(std::string_view key) {
  return record_detail::make_field<Member>(key, false, false);
}

// A std::optional member that an object may leave out (or hold as null)
// but that the array form must hold.
template <auto Member>
auto field_required_in_array(std::string_view key) {
  using Type =
      typename record_detail::member_pointer_traits<decltype(Member)>::type;
  static_assert(record_detail::is_optional<Type>::value,
                "field_required_in_array is for std::optional members");
  return record_detail::make_field<Member>(key, false, true);
}

template <class R>
class RecordFields {
 public:
  // `name` gives the expected texts "struct {name}" and "struct {name} with
  // N elements"; `null_text` is how values of this record's fields describe
  // a JSON null in "invalid type" messages.
  RecordFields(std::string_view name,
               std::initializer_list<RecordField<R>> fields,
               std::string_view null_text = "null")
      : info_(record_detail::make_record_info(name, field_infos(fields),
                                              null_text)) {}

  const record_detail::RecordInfo& info() const noexcept { return info_; }

 private:
  static std::vector<record_detail::FieldInfo> field_infos(
      std::initializer_list<RecordField<R>> fields) {
    std::vector<record_detail::FieldInfo> out;
    out.reserve(fields.size());
    for (const auto& f : fields) out.push_back(f.info);
    return out;
  }

  record_detail::RecordInfo info_;
};

namespace record_detail {
template <class T>
std::string_view top_level_null_text() {
  if constexpr (JsonRecord<T>) {
    return T::json_fields().info().null_text;
  } else {
    return "null";
  }
}
}  // namespace record_detail

// Reads a T starting at the cursor's next value and leaves the cursor just
// after it; what follows is not looked at (JsonTextCursor::finish() refuses
// trailing text).
template <class T>
T read_from_text(JsonTextCursor& cursor) {
  return JsonCodec<T>::read_text(cursor,
                                 record_detail::top_level_null_text<T>());
}

// Reads a T from the first value of `text`, ignoring what follows it.
template <class T>
T read_from_text(std::string_view text) {
  JsonTextCursor cursor(text);
  return read_from_text<T>(cursor);
}

template <class T>
T read_from_value(const JsonValue& value) {
  return JsonCodec<T>::read_value(value,
                                  record_detail::top_level_null_text<T>());
}

}  // namespace velto
