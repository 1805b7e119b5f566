#include "client/client.h"

#include "binding/bindings.h"
#include "core/strfmt.h"

namespace velto {

ClientValue::~ClientValue() {
  http.reset();
  runtime.reset();
  base_url.clear();
  login_id.clear();
  passwd.wipe();
  user.reset();
}

ClientValue make_client(std::string base_url, std::string login_id, SecretString passwd) {
  ClientValue client;
  client.base_url = std::move(base_url);
  client.login_id = std::move(login_id);
  client.passwd = std::move(passwd);
  try {
    client.http = HttpClient::create();
  } catch (const Error& e) {
    throw_runtime_error(strfmt("Failed to create HTTP client: {}", e.message()));
  }
  try {
    client.runtime = Runtime::create();
  } catch (const Error& e) {
    throw_runtime_error(strfmt("Failed to create async runtime: {}", e.message()));
  }
  return client;
}

ClassDecl user_class_decl(ClassId id) {
  switch (id) {
    case ClassId::User:
      return make_class_decl<User>({}, {});
    case ClassId::UserTypeDetails:
      return make_class_decl<UserTypeDetails>({}, {});
    default:
      return make_class_decl<OrgDetails>({}, {});
  }
}

}  // namespace velto
