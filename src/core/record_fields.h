// One field table per record, declared beside its members:
//
//   struct NewDatasetVersion {
//     int32_t version_availability = 1;
//     std::optional<std::string> version_type;
//     static constexpr auto fields() {
//       using R = NewDatasetVersion;
//       return field_table("NewDatasetVersion",
//                          field<&R::version_availability>("versionAvailability", "version_availability"),
//                          field<&R::version_type>("versionType", "version_type"));
//     }
//   };
//
// Each field names its member, its JSON key and its Python attribute name
// (either may be left out: attribute<&R::m>("name") is a Python attribute
// only, field<&R::m>("key") a JSON field only). The table gives:
//   - reading from JSON (read_from_text, read_from_value), in two modes:
//     from text, streaming over it with JsonTextCursor: object members are
//     taken in the order written, a repeated field key is refused, and every
//     failure carries " at line L column C"; from a parsed JsonValue: members
//     are taken in the object's ascending key order and failures carry no
//     position. The array form takes the JSON fields by position in declared
//     order;
//   - writing in declared order (write_record_json), leaving out unset
//     optional members and members marked omit_when_zero() that hold 0;
//   - the Python attributes (ClassDef::read_only / read_write in
//     binding/bindings.h) and the constructor of a record Python builds
//     (ClassDef::constructor_from), whose catalogue signature lists the
//     Python names.
//
// A plain member is required; a std::optional member is optional (an absent
// key or null leaves it empty); .default_when_absent() makes a plain member
// optional, keeping the value the record was constructed with when the key
// is absent (null is still a type error); .required_in_array() makes a
// std::optional member optional in the object form only, so an array too
// short to hold it fails.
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
#include <limits>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <utility>
#include <vector>

#include "core/json_reader.h"
#include "core/json_value.h"
#include "core/json_writer.h"

namespace velto {

template <class T>
concept JsonRecord = requires {
  T::fields();
};

namespace record_detail {

struct FieldInfo {
  std::string_view key;
  bool required;           // object form: an absent key fails the read
  bool required_in_array;  // array form: running out before it fails
  void (*read_text)(void* record, JsonTextCursor& cursor, std::string_view null_text);
  void (*read_value)(void* record, const JsonValue& value, std::string_view null_text);
};

struct RecordInfo {
  std::string expected;              // "struct User"
  std::string expected_with_length;  // "struct User with 13 elements"
  std::string null_text;             // how this record's fields describe null
  std::vector<FieldInfo> fields;
};

RecordInfo make_record_info(std::string_view name, std::vector<FieldInfo> fields, std::string_view null_text);

void read_record_text(void* record, JsonTextCursor& cursor, const RecordInfo& info, std::string_view null_text);
void read_record_value(void* record, const JsonValue& value, const RecordInfo& info, std::string_view null_text);

// "null" (or the record's own word), "boolean `true`", "integer `5`",
// "floating point `7.0`", "string \"x\"", "sequence", "map".
std::string describe_value(const JsonValue& value, std::string_view null_text);

// Reads the token at the cursor far enough to describe it, then fails with
// "invalid type: {found}, expected {expected}".
[[noreturn]] void fail_invalid_type_text(JsonTextCursor& cursor, std::string_view expected, std::string_view null_text);
[[noreturn]] void fail_invalid_type(const JsonValue& value, std::string_view expected, std::string_view null_text);

struct IntegerRange {
  int64_t min;
  uint64_t max;
  std::string_view name;  // "i32", "u64", ...
};
// Both return an integer JsonValue (UInt or Int) inside the range.
JsonValue read_integer_text(JsonTextCursor& cursor, const IntegerRange& range, std::string_view null_text);
const JsonValue& check_integer_value(const JsonValue& value, const IntegerRange& range, std::string_view null_text);

double read_double_text(JsonTextCursor& cursor, std::string_view null_text);
double read_double_value(const JsonValue& value, std::string_view null_text);
bool read_bool_text(JsonTextCursor& cursor, std::string_view null_text);
bool read_bool_value(const JsonValue& value, std::string_view null_text);
std::string read_string_text(JsonTextCursor& cursor, std::string_view null_text);
std::string read_string_value(const JsonValue& value, std::string_view null_text);
JsonObject read_object_text(JsonTextCursor& cursor, std::string_view null_text);
JsonObject read_object_value(const JsonValue& value, std::string_view null_text);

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
requires(std::integral<T> && !std::same_as<T, bool>) struct JsonCodec<T> {
  static constexpr record_detail::IntegerRange kRange{static_cast<int64_t>(std::numeric_limits<T>::min()),
                                                      static_cast<uint64_t>(std::numeric_limits<T>::max()),
                                                      record_detail::integer_type_name<T>()};

  static T from_number(const JsonValue& n) {
    return n.is_uint() ? static_cast<T>(n.as_uint()) : static_cast<T>(n.as_int());
  }
  static T read_text(JsonTextCursor& cursor, std::string_view null_text) {
    return from_number(record_detail::read_integer_text(cursor, kRange, null_text));
  }
  static T read_value(const JsonValue& value, std::string_view null_text) {
    return from_number(record_detail::check_integer_value(value, kRange, null_text));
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
  static std::string read_text(JsonTextCursor& c, std::string_view null_text) {
    return record_detail::read_string_text(c, null_text);
  }
  static std::string read_value(const JsonValue& v, std::string_view null_text) {
    return record_detail::read_string_value(v, null_text);
  }
};

template <>
struct JsonCodec<JsonValue> {
  static JsonValue read_text(JsonTextCursor& c, std::string_view) { return c.read_value(); }
  static JsonValue read_value(const JsonValue& v, std::string_view) { return v; }
};

template <>
struct JsonCodec<JsonObject> {
  static JsonObject read_text(JsonTextCursor& c, std::string_view null_text) {
    return record_detail::read_object_text(c, null_text);
  }
  static JsonObject read_value(const JsonValue& v, std::string_view null_text) {
    return record_detail::read_object_value(v, null_text);
  }
};

template <class T>
struct JsonCodec<std::optional<T>> {
  static std::optional<T> read_text(JsonTextCursor& c, std::string_view null_text) {
    if (c.peek() == 'n') {
      c.read_null();
      return std::nullopt;
    }
    return JsonCodec<T>::read_text(c, null_text);
  }
  static std::optional<T> read_value(const JsonValue& v, std::string_view null_text) {
    if (v.is_null()) return std::nullopt;
    return JsonCodec<T>::read_value(v, null_text);
  }
};

template <class T>
struct JsonCodec<std::vector<T>> {
  static std::vector<T> read_text(JsonTextCursor& c, std::string_view null_text) {
    if (c.peek() != '[') {
      record_detail::fail_invalid_type_text(c, record_detail::kExpectedSequence, null_text);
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
  static std::vector<T> read_value(const JsonValue& v, std::string_view null_text) {
    const JsonArray* items = v.if_array();
    if (!items) {
      record_detail::fail_invalid_type(v, record_detail::kExpectedSequence, null_text);
    }
    std::vector<T> out;
    out.reserve(items->size());
    for (const JsonValue& item : *items) {
      out.push_back(JsonCodec<T>::read_value(item, null_text));
    }
    return out;
  }
};

namespace record_detail {
template <JsonRecord R>
const RecordInfo& record_info();
}  // namespace record_detail

template <JsonRecord R>
struct JsonCodec<R> {
  static R read_text(JsonTextCursor& c, std::string_view null_text) {
    R record{};
    record_detail::read_record_text(&record, c, record_detail::record_info<R>(), null_text);
    return record;
  }
  static R read_value(const JsonValue& v, std::string_view null_text) {
    R record{};
    record_detail::read_record_value(&record, v, record_detail::record_info<R>(), null_text);
    return record;
  }
};

namespace record_detail {

template <auto Member>
void read_member_text(void* record, JsonTextCursor& cursor, std::string_view null_text) {
  using Traits = member_pointer_traits<decltype(Member)>;
  static_cast<typename Traits::record*>(record)->*Member =
      JsonCodec<typename Traits::type>::read_text(cursor, null_text);
}

template <auto Member>
void read_member_value(void* record, const JsonValue& value, std::string_view null_text) {
  using Traits = member_pointer_traits<decltype(Member)>;
  static_cast<typename Traits::record*>(record)->*Member =
      JsonCodec<typename Traits::type>::read_value(value, null_text);
}

}  // namespace record_detail

// One field of a record's table.
template <auto Member>
struct Field {
  using Record = typename record_detail::member_pointer_traits<decltype(Member)>::record;
  using Type = typename record_detail::member_pointer_traits<decltype(Member)>::type;
  static constexpr auto member = Member;
  static constexpr bool kOptional = record_detail::is_optional<Type>::value;

  std::string_view key;                      // JSON key; empty: not a JSON field
  const char* python_name;                   // attribute name; nullptr: none
  bool required = !kOptional;                // object form: an absent key fails
  bool required_in_array_form = !kOptional;  // array form: running out fails
  bool omit_zero = false;                    // writing: left out while it holds 0

  // A plain member that keeps its constructed value when the key is absent.
  constexpr Field default_when_absent() const {
    Field f = *this;
    f.required = f.required_in_array_form = false;
    return f;
  }
  // A std::optional member that an object may leave out (or hold as null)
  // but that the array form must hold.
  constexpr Field required_in_array() const {
    static_assert(kOptional, "required_in_array is for std::optional members");
    Field f = *this;
    f.required_in_array_form = true;
    return f;
  }
  // Written only when it is not 0.
  constexpr Field omit_when_zero() const {
    static_assert(std::is_arithmetic_v<Type>, "omit_when_zero is for numbers");
    Field f = *this;
    f.omit_zero = true;
    return f;
  }
};

// A field read from and written to `key`; a Python attribute too when
// `python_name` is given.
template <auto Member>
constexpr Field<Member> field(std::string_view key, const char* python_name = nullptr) {
  return Field<Member>{key, python_name};
}

// A Python attribute only.
template <auto Member>
constexpr Field<Member> attribute(const char* python_name) {
  return Field<Member>{{}, python_name};
}

template <class R, class... F>
struct FieldTable {
  // "struct {name}" and "struct {name} with N elements" in reader messages.
  std::string_view name;
  std::tuple<F...> fields;
  // How values of this record's fields describe a JSON null in "invalid
  // type" messages.
  std::string_view null_text = "null";

  constexpr FieldTable with_null_text(std::string_view text) const {
    FieldTable t = *this;
    t.null_text = text;
    return t;
  }
  // Calls fn(field) for each field, in declared order.
  template <class Fn>
  constexpr void for_each(Fn&& fn) const {
    std::apply([&](const auto&... f) { (fn(f), ...); }, fields);
  }
};

template <class First, class... Rest>
constexpr auto field_table(std::string_view name, First first, Rest... rest) {
  using R = typename First::Record;
  static_assert((std::is_same_v<typename Rest::Record, R> && ...), "every field belongs to the same record");
  return FieldTable<R, First, Rest...>{name, std::tuple<First, Rest...>{first, rest...}};
}

namespace record_detail {

// The reader's view of a record's table, made once.
template <JsonRecord R>
const RecordInfo& record_info() {
  static const RecordInfo info = [] {
    constexpr auto table = R::fields();
    std::vector<FieldInfo> fields;
    table.for_each([&](const auto& f) {
      using F = std::remove_cvref_t<decltype(f)>;
      if (f.key.empty()) return;
      fields.push_back(FieldInfo{f.key, f.required, f.required_in_array_form, &read_member_text<F::member>,
                                 &read_member_value<F::member>});
    });
    return make_record_info(table.name, std::move(fields), table.null_text);
  }();
  return info;
}

template <class T>
bool is_zero(const T& value) {
  if constexpr (std::is_arithmetic_v<T>) {
    return value == T{};
  } else {
    return false;
  }
}

}  // namespace record_detail

// The record's JSON fields as one object, in declared order; unset
// optional members and omit_when_zero() members holding 0 are left out.
template <JsonRecord R>
void append_record_json(std::string& out, const R& record) {
  JsonObjectWriter writer(out);
  R::fields().for_each([&](const auto& f) {
    using F = std::remove_cvref_t<decltype(f)>;
    if (f.key.empty()) return;
    const auto& value = record.*(F::member);
    if constexpr (F::kOptional) {
      if (value) writer.member(f.key, *value);
    } else {
      if (!(f.omit_zero && record_detail::is_zero(value))) writer.member(f.key, value);
    }
  });
  writer.close();
}

// A record inside another record or a list is written in its own
// declared order.
template <JsonRecord R>
void append_json(std::string& out, const R& record) {
  append_record_json(out, record);
}

template <JsonRecord R>
std::string write_record_json(const R& record) {
  std::string out;
  append_record_json(out, record);
  return out;
}

namespace record_detail {
template <class T>
std::string_view top_level_null_text() {
  if constexpr (JsonRecord<T>) {
    return record_info<T>().null_text;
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
  return JsonCodec<T>::read_text(cursor, record_detail::top_level_null_text<T>());
}

// Reads a T from the first value of `text`, ignoring what follows it.
template <class T>
T read_from_text(std::string_view text) {
  JsonTextCursor cursor(text);
  return read_from_text<T>(cursor);
}

template <class T>
T read_from_value(const JsonValue& value) {
  return JsonCodec<T>::read_value(value, record_detail::top_level_null_text<T>());
}

}  // namespace velto
