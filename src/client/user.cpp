/*
 * Implements User's readers and copy as wrappers over the generic record readers, which follow
 * User::fields(), and builds the Python classes of the three records from their field tables.
 */
#include "client/user.h"

#include "binding/bindings.h"

namespace velto {

User User::from_json_text(std::string_view text) { return read_from_text<User>(text); }

User User::from_json_text(JsonTextCursor& cursor) { return read_from_text<User>(cursor); }

User User::from_json_value(const JsonValue& value) { return read_from_value<User>(value); }

User User::clone() const { return *this; }

ClassDecl UserTypeDetails::python_class() { return ClassDef<UserTypeDetails>(); }
ClassDecl OrgDetails::python_class() { return ClassDef<OrgDetails>(); }
ClassDecl User::python_class() { return ClassDef<User>(); }

}  // namespace velto
