// The native JSON value. Numbers keep the three forms the reader produces
// (unsigned 64-bit, signed 64-bit, double) so that integers survive a round
// trip exactly. Objects keep their members sorted by the bytes of the UTF-8
// keys, which is also Python's code-point order of `str`, so every dict built
// from a written value iterates its keys in ascending order.
#pragma once

#include <concepts>
#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

namespace velto {

class JsonValue;

using JsonArray = std::vector<JsonValue>;

// Members sorted by key bytes, one entry per key. Storage is a sorted vector:
// parsed objects are built in one go (sorted once), and lookups on the small
// objects of REST replies are cheaper than in a node-based map.
class JsonObject {
 public:
  using Member = std::pair<std::string, JsonValue>;
  using iterator = std::vector<Member>::iterator;
  using const_iterator = std::vector<Member>::const_iterator;

  JsonObject() noexcept;
  JsonObject(std::initializer_list<Member> members);
  JsonObject(const JsonObject&);
  JsonObject(JsonObject&&) noexcept;
  JsonObject& operator=(const JsonObject&);
  JsonObject& operator=(JsonObject&&) noexcept;
  ~JsonObject();

  // Members in any order; for a repeated key the last one wins.
  static JsonObject from_members(std::vector<Member> members);

  std::size_t size() const noexcept;
  bool empty() const noexcept;
  iterator begin() noexcept;
  iterator end() noexcept;
  const_iterator begin() const noexcept;
  const_iterator end() const noexcept;

  const JsonValue* find(std::string_view key) const noexcept;
  JsonValue* find(std::string_view key) noexcept;
  bool contains(std::string_view key) const noexcept;

  // Inserts the member, replacing the value of a key that is present.
  JsonValue& insert_or_assign(std::string key, JsonValue value);
  // Returns whether a member was removed.
  bool erase(std::string_view key);

  friend bool operator==(const JsonObject& a, const JsonObject& b);

 private:
  std::vector<Member> members_;
};

class JsonValue {
 public:
  enum class Type { Null, Bool, UInt, Int, Double, String, Array, Object };

  JsonValue() noexcept : v_(nullptr) {}
  JsonValue(std::nullptr_t) noexcept : v_(nullptr) {}
  JsonValue(bool b) noexcept : v_(b) {}
  // Integers are normalised: never-negative values are held as UInt and
  // negative ones as Int, so equal numbers compare equal.
  template <class T>
  requires(std::integral<T> && !std::same_as<T, bool> && !std::same_as<T, char>) JsonValue(T n)
  noexcept {
    if constexpr (std::is_signed_v<T>) {
      if (n < 0) {
        v_ = static_cast<int64_t>(n);
        return;
      }
    }
    v_ = static_cast<uint64_t>(n);
  }
  JsonValue(double d) noexcept : v_(d) {}
  JsonValue(std::string s) noexcept : v_(std::move(s)) {}
  JsonValue(std::string_view s) : v_(std::string(s)) {}
  JsonValue(const char* s) : v_(std::string(s)) {}
  JsonValue(JsonArray a) noexcept : v_(std::move(a)) {}
  JsonValue(JsonObject o) noexcept : v_(std::move(o)) {}

  Type type() const noexcept { return static_cast<Type>(v_.index()); }
  bool is_null() const noexcept { return type() == Type::Null; }
  bool is_bool() const noexcept { return type() == Type::Bool; }
  bool is_uint() const noexcept { return type() == Type::UInt; }
  bool is_int() const noexcept { return type() == Type::Int; }
  bool is_integer() const noexcept { return is_uint() || is_int(); }
  bool is_double() const noexcept { return type() == Type::Double; }
  bool is_number() const noexcept { return is_integer() || is_double(); }
  bool is_string() const noexcept { return type() == Type::String; }
  bool is_array() const noexcept { return type() == Type::Array; }
  bool is_object() const noexcept { return type() == Type::Object; }

  // Checked accessors: a value of another type throws std::bad_variant_access
  // (a programming error, reported as the internal fault at the boundary).
  bool as_bool() const { return std::get<bool>(v_); }
  uint64_t as_uint() const { return std::get<uint64_t>(v_); }
  int64_t as_int() const { return std::get<int64_t>(v_); }
  double as_double() const { return std::get<double>(v_); }
  const std::string& as_string() const { return std::get<std::string>(v_); }
  std::string& as_string() { return std::get<std::string>(v_); }
  const JsonArray& as_array() const { return std::get<JsonArray>(v_); }
  JsonArray& as_array() { return std::get<JsonArray>(v_); }
  const JsonObject& as_object() const { return std::get<JsonObject>(v_); }
  JsonObject& as_object() { return std::get<JsonObject>(v_); }

  // Unchecked-by-exception views: nullptr when the value has another type.
  const std::string* if_string() const noexcept { return std::get_if<std::string>(&v_); }
  const JsonArray* if_array() const noexcept { return std::get_if<JsonArray>(&v_); }
  const JsonObject* if_object() const noexcept { return std::get_if<JsonObject>(&v_); }
  JsonObject* if_object() noexcept { return std::get_if<JsonObject>(&v_); }

  // Any number as a double (integers to the nearest double); 0.0 for others.
  double number_as_double() const noexcept;

  // Member lookup; nullptr when this is not an object or the key is absent.
  const JsonValue* find(std::string_view key) const noexcept;
  JsonValue* find(std::string_view key) noexcept;

  friend bool operator==(const JsonValue& a, const JsonValue& b) { return a.v_ == b.v_; }

 private:
  // The order of the alternatives is the order of Type.
  std::variant<std::nullptr_t, bool, uint64_t, int64_t, double, std::string, JsonArray, JsonObject> v_;
};

// The integer when it lies in the signed 32-bit range (an id, a count);
// nothing for an integer outside it and for any other value (a float such
// as 1.0, a text of digits). Never wrapped.
std::optional<int32_t> json_int32(const JsonValue& value) noexcept;

}  // namespace velto
