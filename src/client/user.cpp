#include "client/user.h"

namespace velto {

const RecordSpec<UserTypeDetails>& UserTypeDetails::json_record_spec() {
  static const RecordSpec<UserTypeDetails> spec(
      "UserTypeDetails",
      {
          field<&UserTypeDetails::user_type_id>("userTypeId"),
          field<&UserTypeDetails::user_type>("userType"),
      });
  return spec;
}

const RecordSpec<OrgDetails>& OrgDetails::json_record_spec() {
  static const RecordSpec<OrgDetails> spec(
      "OrgDetails", {
                        field<&OrgDetails::org_id>("orgId"),
                        field<&OrgDetails::org_name>("orgName"),
                    });
  return spec;
}

const RecordSpec<User>& User::json_record_spec() {
  static const RecordSpec<User> spec(
      "User", {
                  field<&User::user_id>("userId"),
                  field<&User::user_name>("userName"),
                  field<&User::first_name>("firstName"),
                  field<&User::middle_name>("middleName"),
                  field<&User::last_name>("lastName"),
                  field<&User::email>("email"),
                  field<&User::user_type_id>("userTypeId"),
                  field<&User::org_id>("orgId"),
                  field<&User::user_type_details>("userTypeDetails"),
                  field<&User::org_details>("orgDetails"),
                  field<&User::profile_pic>("profilePic"),
                  field<&User::token>("token"),
                  field<&User::token_expiry_date>("tokenExpiryDate"),
              });
  return spec;
}

User User::from_json_text(std::string_view text) {
  return read_from_text<User>(text);
}

User User::from_json_text(JsonTextCursor& cursor) {
  return read_from_text<User>(cursor);
}

User User::from_json_value(const JsonValue& value) {
  return read_from_value<User>(value);
}

User User::clone() const { return *this; }

}  // namespace velto
