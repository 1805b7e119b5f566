// One part of an upload session travelling straight to object storage:
// a PUT of the part's bytes to the presigned URL the model service handed
// out. The URL carries its own authorisation, so no bearer token (and no
// header of the module's own) goes with it.
#pragma once

#include <memory>
#include <string>

#include "net/http_client.h"
#include "net/runtime.h"

namespace velto {

// The transfer itself; runs on any thread and touches no Python object.
// `body` is moved into the request and handed back afterwards, also on a
// failure, so the part is never copied. Returns the ETag: the first
// "etag" header with every double quote taken off both ends. Throws
// RuntimeError:
//   "Part upload request failed: {}"   no answer (the HTTP client's text)
//   "Part upload failed with HTTP {}"  a status outside 2xx; body unread
//   "Object storage did not return an ETag for the uploaded part"
//                                      no etag, or one holding a byte that
//                                      is neither a tab nor 32..126
std::string upload_part(const HttpClient& http, const std::string& url, std::string& body);

// upload_part on a worker of `runtime` with the interpreter lock released
// for the transfer and taken back before the result is handed over. The
// caller holds the lock.
std::string block_on_part_upload_without_gil(Runtime& runtime, std::shared_ptr<HttpClient> http, const std::string& url,
                                             std::string& body);

}  // namespace velto
