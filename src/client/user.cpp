#include "client/user.h"

#include "binding/bindings.h"

namespace velto {

const RecordFields<UserTypeDetails>& UserTypeDetails::json_fields() {
  static const RecordFields<UserTypeDetails> fields(
      "UserTypeDetails",
      {
          field<&UserTypeDetails::user_type_id>("userTypeId"),
          field<&UserTypeDetails::user_type>("userType"),
      });
  return fields;
}

const RecordFields<OrgDetails>& OrgDetails::json_fields() {
  static const RecordFields<OrgDetails> fields(
      "OrgDetails", {
                        field<&OrgDetails::org_id>("orgId"),
                        field<&OrgDetails::org_name>("orgName"),
                    });
  return fields;
}

const RecordFields<User>& User::json_fields() {
  static const RecordFields<User> fields(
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
  return fields;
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

ClassDecl UserTypeDetails::python_class() { return ClassDef<UserTypeDetails>(); }
ClassDecl OrgDetails::python_class() { return ClassDef<OrgDetails>(); }
ClassDecl User::python_class() { return ClassDef<User>(); }

}  // namespace velto
