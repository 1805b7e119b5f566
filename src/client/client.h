// The client object: base URL, credentials, the logged-in user record and
// the HTTP client and runtime that every request of this client runs on.
#pragma once

#include <memory>
#include <optional>
#include <string>

#include "net/http_client.h"
#include "net/runtime.h"
#include "client/user.h"
#include "binding/class_object.h"
#include "core/secret.h"
#include "binding/types.h"

namespace velto {

struct ClientValue {
  std::string base_url;
  std::string login_id;
  SecretString passwd;
  std::optional<User> user;
  std::shared_ptr<HttpClient> http;
  std::shared_ptr<Runtime> runtime;

  ClientValue() = default;
  ClientValue(ClientValue&&) noexcept = default;
  ClientValue& operator=(ClientValue&&) noexcept = default;
  // Gives up the HTTP client first, then the runtime (the last share joins
  // its threads), then the texts; the password is wiped on the way.
  ~ClientValue();
};

VELTO_CLASS(ClientValue, ClassId::VeltoRynClient);
VELTO_CLASS(User, ClassId::User);
VELTO_CLASS(UserTypeDetails, ClassId::UserTypeDetails);
VELTO_CLASS(OrgDetails, ClassId::OrgDetails);

// The Python constructor `VeltoRynClient(base_url, login_id, passwd)`.
ClientValue make_client(std::string base_url, std::string login_id, SecretString passwd);

ClassDecl client_class_decl();
ClassDecl user_class_decl(ClassId id);

}  // namespace velto
