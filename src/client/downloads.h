// Request functions that hand back a response body as raw bytes.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "client/client.h"
#include "net/http_client.h"

namespace velto {

// GET of `endpoint` under the base URL with "accept: */*" and the bearer
// token when given; the whole 2xx body, byte for byte (empty allowed).
// Transport failure: ConnectionError "Download failed: {}"; a 2xx body cut
// short: ValueError "Failed to read download body: {}"; other statuses:
// the failure mapping. Keeps the interpreter lock while it waits.
std::string request_bytes(const ClientValue& client, std::string_view endpoint,
                          const std::optional<std::string>& token);

// The same GET, with the body of a 2xx reply streamed rather than held:
// `into.on_head` runs once its head is in, then `into.on_body_chunk` for
// each piece of the body as it arrives. A refusal's body is read for its
// message and raised through the failure mapping, and `into` sees none of
// it. Failures as request_bytes's; an Error that `into` throws comes out
// unchanged, never taken for a transport failure. The caller's own work
// on what arrived (putting a file in place) comes after a clean return.
void stream_bytes(const ClientValue& client, std::string_view endpoint, const std::optional<std::string>& token,
                  const ResponseSink& into);

// GET of the absolute `url`, as given, with no header of its own and never
// a credential (the client's session plays no part). Transport failure:
// ConnectionError "Failed to fetch URL {url}: {}"; any status outside 2xx:
// ValueError "URL returned HTTP {status text}: {url}"; a 2xx body cut
// short: ValueError "Failed to read response body from {url}: {}". Keeps
// the interpreter lock while it waits.
std::string fetch_url_body(const ClientValue& client, const std::string& url);

}  // namespace velto
