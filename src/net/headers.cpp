/*
 * Attaches an optional bearer token to a request's header list.
 */
#include "net/headers.h"

namespace velto {

void add_bearer_token(HttpHeaders& headers, const std::optional<std::string>& token) {
  if (token) headers.push_back({"Authorization", "Bearer " + *token});
}

}  // namespace velto
