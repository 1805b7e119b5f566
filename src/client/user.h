// The user record of the user service: the login reply, and again the reply
// of "/user-micro-services/v2/users/me". The session keeps one while logged
// in; its token is the bearer token of every later request.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "binding/types.h"
#include "core/json_reader.h"
#include "core/json_value.h"
#include "core/record_fields.h"

namespace velto {

struct UserTypeDetails {
  int32_t user_type_id = 0;
  std::optional<std::string> user_type;

  static constexpr auto fields() {
    using R = UserTypeDetails;
    return field_table("UserTypeDetails", field<&R::user_type_id>("userTypeId"), field<&R::user_type>("userType"));
  }
  static ClassDecl python_class();  // no members
  friend bool operator==(const UserTypeDetails&, const UserTypeDetails&) = default;
};

struct OrgDetails {
  int32_t org_id = 0;
  std::optional<std::string> org_name;

  static constexpr auto fields() {
    using R = OrgDetails;
    return field_table("OrgDetails", field<&R::org_id>("orgId"), field<&R::org_name>("orgName"));
  }
  static ClassDecl python_class();  // no members
  friend bool operator==(const OrgDetails&, const OrgDetails&) = default;
};

// Fields in declared order; the array form takes them by this position.
struct User {
  int32_t user_id = 0;
  std::optional<std::string> user_name;
  std::optional<std::string> first_name;
  std::optional<std::string> middle_name;
  std::optional<std::string> last_name;
  std::optional<std::string> email;
  int32_t user_type_id = 0;
  std::optional<int32_t> org_id;
  UserTypeDetails user_type_details;
  std::optional<OrgDetails> org_details;
  std::optional<std::string> profile_pic;
  std::optional<std::string> token;
  std::optional<std::string> token_expiry_date;

  // Reads one User from the first value of `text` and does not look at what
  // follows it. Throws JsonParseError, positioned ("... at line L column C").
  static User from_json_text(std::string_view text);
  // The same, leaving `cursor` just after the record, so that a caller can
  // refuse trailing text with cursor.finish().
  static User from_json_text(JsonTextCursor& cursor);
  // Reads one User from a parsed value (members in ascending key order).
  // Throws JsonParseError without a position.
  static User from_json_value(const JsonValue& value);
  // An independent deep copy.
  User clone() const;

  static constexpr auto fields() {
    using R = User;
    return field_table("User", field<&R::user_id>("userId"), field<&R::user_name>("userName"),
                       field<&R::first_name>("firstName"), field<&R::middle_name>("middleName"),
                       field<&R::last_name>("lastName"), field<&R::email>("email"),
                       field<&R::user_type_id>("userTypeId"), field<&R::org_id>("orgId"),
                       field<&R::user_type_details>("userTypeDetails"), field<&R::org_details>("orgDetails"),
                       field<&R::profile_pic>("profilePic"), field<&R::token>("token"),
                       field<&R::token_expiry_date>("tokenExpiryDate"));
  }
  static ClassDecl python_class();  // no members
  friend bool operator==(const User&, const User&) = default;
};

}  // namespace velto
