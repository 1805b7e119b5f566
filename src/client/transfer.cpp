#include "client/transfer.h"

#include "client/runtime.h"
#include "core/error.h"

namespace velto {

HttpResponse perform_described(const HttpClient& http, const HttpRequest& request, const TransportMessage& message) {
  try {
    return http.perform(request);
  } catch (const Error& e) {
    if (e.kind() != ErrorKind::ConnectionError) throw;
    throw Error(ErrorKind::ConnectionError, message(e.message()));
  }
}

HttpResponse send_request_described(const ClientValue& client, const HttpRequest& request,
                                    const TransportMessage& message) {
  // The caller waits for this exchange; on one of the runtime's own
  // workers that wait could never end.
  if (Runtime::on_worker_thread()) throw_internal_fault(kRuntimeReentryMessage);
  return perform_described(*client.http, request, message);
}

}  // namespace velto
