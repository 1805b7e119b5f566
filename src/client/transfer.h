// What the transfer functions (downloads, uploads, the streamed bulk
// upload) share beyond the JSON request core: sending an exchange with
// their own wording of a transport failure.
#pragma once

#include <functional>
#include <string>

#include "client/client.h"
#include "client/http_client.h"

namespace velto {

// Turns the HTTP client's description of a transport failure into the
// caller's message.
using TransportMessage = std::function<std::string(const std::string& reason)>;

// HttpClient::perform, with a transport failure thrown as ConnectionError
// worded by `message`. Any thread; the caller decides where the exchange
// runs.
HttpResponse perform_described(const HttpClient& http, const HttpRequest& request, const TransportMessage& message);

// As send_request (refused with the internal fault on a runtime worker,
// sent on the calling thread), for the functions whose transport failures
// do not read "Request failed: {}".
HttpResponse send_request_described(const ClientValue& client, const HttpRequest& request,
                                    const TransportMessage& message);

}  // namespace velto
