#include "models_api/model_service.h"

#include "client/request.h"

namespace velto {

PyRef model_service_request(const ClientValue& client, std::string_view method, const std::string& endpoint,
                            const std::optional<std::string>& body) {
  std::string token = require_token(client);
  return make_json_request(client, method, endpoint, body, token);
}

MethodRows models_api_client_methods() {
  MethodRows rows;
  for (MethodRows list : {model_methods(), inference_methods(), pipeline_methods(), prediction_file_methods()}) {
    for (MemberDef& row : list) rows.push_back(std::move(row));
  }
  return rows;
}

}  // namespace velto
