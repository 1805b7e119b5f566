/*
 * Keeps each JsonObject as a vector of members sorted by key bytes with one entry per key, and
 * converts numbers held in any of JsonValue's three numeric forms. from_members sets up that order
 * once, and find, insert_or_assign and erase keep it by binary search through lower_bound with
 * key_less. JsonValue::find hands over to the object lookup only when the value holds an object.
 */
#include "core/json_value.h"

#include <algorithm>
#include <limits>

namespace velto {

namespace {

// Compares a member's key with a string_view so that lower_bound can search by a view without
// building a std::string; string_view ordering is by bytes, the same order that std::string's <
// gives in from_members.
bool key_less(const JsonObject::Member& m, std::string_view key) { return std::string_view(m.first) < key; }

}  // namespace

JsonObject::JsonObject() noexcept = default;
JsonObject::JsonObject(const JsonObject&) = default;
JsonObject::JsonObject(JsonObject&&) noexcept = default;
JsonObject& JsonObject::operator=(const JsonObject&) = default;
JsonObject& JsonObject::operator=(JsonObject&&) noexcept = default;
JsonObject::~JsonObject() = default;

JsonObject::JsonObject(std::initializer_list<Member> members)
    : JsonObject(from_members(std::vector<Member>(members))) {}

JsonObject JsonObject::from_members(std::vector<Member> members) {
  JsonObject out;
  // Replies usually arrive with unique keys, often already sorted; only
  // sort when needed.
  bool sorted_unique = true;
  // Equal neighbours count as unsorted, so that duplicates reach the removal below: keys
  // "a","b","b" fail at i = 2. An empty or one-member vector skips the loop and is kept as given.
  for (std::size_t i = 1; i < members.size(); ++i) {
    if (!(members[i - 1].first < members[i].first)) {
      sorted_unique = false;
      break;
    }
  }
  if (!sorted_unique) {
    // A stable sort keeps members with equal keys in input order, so the last of each run is the
    // key's last occurrence.
    std::stable_sort(members.begin(), members.end(),
                     [](const Member& a, const Member& b) { return a.first < b.first; });
    // Keep the last of each run of equal keys: a repeated key in a text
    // takes the value of its last occurrence.
    std::size_t w = 0;
    // Worked case: after sorting, a(1), b(2), b(3). At i = 1 the next key is also b, so it is
    // skipped; i = 2 is moved to w = 1; w ends at 2 and the tail is erased, leaving a(1), b(3).
    for (std::size_t i = 0; i < members.size(); ++i) {
      if (i + 1 < members.size() && members[i].first == members[i + 1].first) {
        continue;
      }
      // The check avoids moving a member onto itself while nothing has been dropped yet.
      if (w != i) members[w] = std::move(members[i]);
      ++w;
    }
    members.erase(members.begin() + static_cast<std::ptrdiff_t>(w), members.end());
  }
  out.members_ = std::move(members);
  return out;
}

std::size_t JsonObject::size() const noexcept { return members_.size(); }
bool JsonObject::empty() const noexcept { return members_.empty(); }
JsonObject::iterator JsonObject::begin() noexcept { return members_.begin(); }
JsonObject::iterator JsonObject::end() noexcept { return members_.end(); }
JsonObject::const_iterator JsonObject::begin() const noexcept { return members_.begin(); }
JsonObject::const_iterator JsonObject::end() const noexcept { return members_.end(); }

const JsonValue* JsonObject::find(std::string_view key) const noexcept {
  // lower_bound needs members_ sorted; it yields the first key not less than `key`, so the
  // equality test tells a hit from an insertion point.
  auto it = std::lower_bound(members_.begin(), members_.end(), key, key_less);
  if (it == members_.end() || it->first != key) return nullptr;
  return &it->second;
}

JsonValue* JsonObject::find(std::string_view key) noexcept {
  // The object is non-const here, so removing const from the shared lookup's result only restores
  // access the caller already has.
  return const_cast<JsonValue*>(std::as_const(*this).find(key));
}

bool JsonObject::contains(std::string_view key) const noexcept { return find(key) != nullptr; }

JsonValue& JsonObject::insert_or_assign(std::string key, JsonValue value) {
  // Inserting at the lower_bound position keeps the order; emplace shifts later members and may
  // reallocate, so pointers returned by find before this call can dangle.
  auto it = std::lower_bound(members_.begin(), members_.end(), std::string_view(key), key_less);
  if (it != members_.end() && it->first == key) {
    it->second = std::move(value);
    return it->second;
  }
  it = members_.emplace(it, std::move(key), std::move(value));
  return it->second;
}

bool JsonObject::erase(std::string_view key) {
  auto it = std::lower_bound(members_.begin(), members_.end(), key, key_less);
  if (it == members_.end() || it->first != key) return false;
  members_.erase(it);
  return true;
}

// Both sides are sorted with unique keys, so objects built from the same members in different
// orders compare equal.
bool operator==(const JsonObject& a, const JsonObject& b) { return a.members_ == b.members_; }

double JsonValue::number_as_double() const noexcept {
  switch (type()) {
    // Integers above 2^53 round: 9007199254740993 becomes 9007199254740992.0.
    case Type::UInt: return static_cast<double>(std::get<uint64_t>(v_));
    case Type::Int: return static_cast<double>(std::get<int64_t>(v_));
    case Type::Double: return std::get<double>(v_);
    default: return 0.0;
  }
}

const JsonValue* JsonValue::find(std::string_view key) const noexcept {
  const JsonObject* obj = if_object();
  return obj ? obj->find(key) : nullptr;
}

JsonValue* JsonValue::find(std::string_view key) noexcept {
  JsonObject* obj = if_object();
  return obj ? obj->find(key) : nullptr;
}

// Only integer forms are accepted; a Double such as 1.0 gives nullopt. UInt 2147483648 is refused,
// Int -2147483648 is returned.
std::optional<int32_t> json_int32(const JsonValue& value) noexcept {
  constexpr int32_t kMin = std::numeric_limits<int32_t>::min();
  constexpr int32_t kMax = std::numeric_limits<int32_t>::max();
  if (value.is_uint()) {
    // kMax is widened to uint64_t so the comparison does not mix signed and unsigned.
    if (value.as_uint() <= static_cast<uint64_t>(kMax)) return static_cast<int32_t>(value.as_uint());
  } else if (value.is_int()) {
    if (value.as_int() >= kMin && value.as_int() <= kMax) return static_cast<int32_t>(value.as_int());
  }
  return std::nullopt;
}

}  // namespace velto
