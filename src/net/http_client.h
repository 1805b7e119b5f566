// The HTTP client of a VeltoRynClient, over libcurl.
//
// One instance per client, shared by std::shared_ptr with every object the
// client hands out. perform() is blocking and may be called from several
// threads at once: requests call it on the calling thread, the uploads
// that let go of the interpreter lock on a Runtime worker.
//
// Settings: 30 s connect time-out (TCP and TLS), no overall time-out, but
// a transfer during which nothing arrives or leaves for the stall bound
// (kDefaultStallSeconds, or VELTO_RYN_STALL_TIMEOUT) is aborted; reply
// bodies held in memory are bounded (kMaxInMemoryBody); redirects followed
// by our own loop (curl compares every hop with the previous one, but
// credentials must stop at the first change of origin); only http and
// https; TLS verification on with the system CA
// bundle; proxies from the environment; no user agent, no cookie engine,
// no decompression, no "Expect: 100-continue"; "accept: */*" unless the
// request brings its own accept header; idle pooled connections are not
// reused after 90 s, and for a request that changes state (any method but
// GET, HEAD, OPTIONS and TRACE) not after 1 s; a connection that brought
// more bytes than its reply declared is closed, never reused, since those
// bytes are no answer to the next request (RFC 9112, 6.3).
//
// A request that changes state goes out once. When a reused connection
// closes before any of the answer came, curl would send the request again
// on a new connection, and a server that acted on the first copy would act
// twice; such a request fails instead (see perform()). GET, HEAD, OPTIONS
// and TRACE may go once more, as curl does it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "core/error.h"
#include "core/interrupt_check.h"
#include "net/body_text.h"

namespace velto {

namespace detail {
struct HttpClientState;
}

struct HttpHeader {
  std::string name;
  std::string value;
};
using HttpHeaders = std::vector<HttpHeader>;

// The value of the first header called `name` (ASCII case-insensitive), or
// nullptr.
const std::string* find_header(const HttpHeaders& headers, std::string_view name);

// Largest piece a streamed body is asked for at a time.
inline constexpr std::size_t kStreamChunkSize = 4096;

// Redirects followed in a row; one more is a transport failure.
inline constexpr int kMaxRedirects = 9;

// Largest reply body held in memory (1 GiB): far beyond any JSON or text
// reply of the platform, and small enough that a reply without end cannot
// take the process's memory. Bodies that go to a file through a sink are
// not bounded by it.
inline constexpr std::size_t kMaxInMemoryBody = std::size_t{1} << 30;

// Seconds a transfer may go without a byte arriving or leaving before it
// is aborted. The environment variable VELTO_RYN_STALL_TIMEOUT (seconds, a
// positive number, fractions allowed) replaces it for the clients made
// while it is set; any other value leaves the default.
inline constexpr double kDefaultStallSeconds = 120.0;
inline constexpr char kStallTimeoutVariable[] = "VELTO_RYN_STALL_TIMEOUT";

// The transport failure of a reply body past `limit` bytes.
Error body_limit_exceeded(std::size_t limit);

// Appends `chunk` to a body gathered in memory, or throws
// body_limit_exceeded(limit) when it would grow past `limit`; for sinks
// that keep what they receive. The buffer's capacity never goes past
// `limit` either, so refusing a body costs about the bound, not twice it.
void append_bounded(std::string& body, std::string_view chunk, std::size_t limit);

// A request body produced while it is sent: each call fills `buffer` with
// 1 to `capacity` bytes (capacity <= kStreamChunkSize) and returns the
// count, or returns 0 at the end. Throwing (a velto::Error, say) aborts the
// transfer; perform() then reports it as a ConnectionError with the thrown
// error as its cause. Called on the thread that runs perform().
using BodyReader = std::function<std::size_t(char* buffer, std::size_t capacity)>;

// Sent with "Transfer-Encoding: chunked" and no Content-Length (on HTTP/2
// as plain data frames), or, when `length` is given, with that
// Content-Length; the reader must then produce exactly that many bytes.
// It is read once: a request that would send it again (a 307 or 308
// redirect, or a resend on a new connection) is a transport failure.
struct StreamedBody {
  BodyReader read;
  std::optional<std::uint64_t> length;
};

// No body, bytes held in memory, or a streamed body.
using HttpBody = std::variant<std::monostate, std::string, StreamedBody>;

struct HttpResponse;

// Takes the final reply (the one after all redirects) as it arrives, so a
// large body can go to disk without being held in memory. Redirect replies
// never reach it; their bodies are dropped.
//
// on_head gets the status and headers once, before any body byte has been
// read, and may be empty. on_body_chunk then gets every piece of the body
// in order, as the network delivers it. Anything either of them throws
// aborts the transfer at once and leaves perform() unchanged (it is not
// turned into a transport failure), so a caller that must tell its own
// failures apart from perform()'s throws a type of its own. Both run on
// the thread that runs perform().
struct ResponseSink {
  std::function<void(const HttpResponse& head)> on_head;
  std::function<void(std::string_view chunk)> on_body_chunk;
};

struct HttpRequest {
  std::string method;   // sent as given (callers upper-case)
  std::string url;      // absolute; perform() applies encode_given_url
  HttpHeaders headers;  // sent in this order
  HttpBody body;
  // When set, the final reply's body goes to the sink instead of into
  // HttpResponse::body.
  std::optional<ResponseSink> sink;
  // Bound of HttpResponse::body; a longer reply stops the transfer with
  // body_limit_exceeded, thrown as a transport failure, and one whose
  // Content-Length says it is longer stops as soon as its head is in.
  std::size_t memory_body_limit = kMaxInMemoryBody;
  // A request whose body or headers must reach no other server (the login:
  // its body holds the password). A redirect that would leave the first
  // origin is then not followed but thrown as a transport failure naming
  // it, whatever its status.
  bool stay_on_first_origin = false;
};

struct HttpResponse {
  long status = 0;
  HttpHeaders headers;  // of the final reply, in received order, names as received
  std::string body;     // the whole body; empty when a sink took it
  // Set when the status arrived but the body could not be read to its end
  // (the connection broke, say): the description of that failure. `body`
  // then holds the part that did arrive, which callers discard.
  std::optional<std::string> body_error;

  const std::string* header(std::string_view name) const { return find_header(headers, name); }
  // The body as UTF-8 text, decoded with the charset of Content-Type
  // (decode_body_text); empty when the body broke off (body_error), since
  // a part of a reply is no text to report.
  std::string text() const;
};

class HttpClient {
 public:
  // Initialises libcurl for the process on first use. Throws
  // velto::Error(RuntimeError, <curl's description>) when libcurl cannot
  // be initialised or the handles cannot be made. The stall bound is read
  // from the environment here.
  //
  // `check` runs while every transfer of the client waits, on the thread
  // that runs perform(): at least every kInterruptCheckInterval while
  // nothing moves (which also keeps the stall bound to that) and more often
  // while data flows. Whatever it throws aborts the transfer, and perform()
  // rethrows it unchanged. The client layer's check runs pending Python
  // signal handlers, so Ctrl-C ends a request that keeps the interpreter
  // lock (and, through a flag, one that a worker runs for a caller that
  // waits; see check_pending_signals).
  static std::shared_ptr<HttpClient> create(InterruptCheck check = {});
  ~HttpClient();

  HttpClient(const HttpClient&) = delete;
  HttpClient& operator=(const HttpClient&) = delete;

  // Sends the request, follows redirects and returns the final reply with
  // its whole body. The URL goes through encode_given_url first (which
  // changes nothing in a URL that request_url or encode_request_url already
  // encoded), so a '#' in an outside URL starts its fragment. Every failure before a final status arrives throws
  // velto::Error(ConnectionError, <description>): a URL that is not an
  // absolute http(s) URL with a host, a header name or value that cannot be
  // carried, name resolution, connection, the connect time-out, the stall
  // bound, TLS, a broken connection, a failed body reader, too many
  // redirects, a 307/308 redirect of a streamed body, a redirect that a
  // request bound to its first origin may not follow, a request that
  // changes state (or carries a streamed body) whose connection closed
  // before any answer came, which is not sent again, a reply whose
  // Content-Length headers do not give one length, or give one past the
  // largest signed 64-bit length (its head never reaches a sink). A reply
  // body held in memory past memory_body_limit is a transport failure too,
  // even after its status (at its head when its Content-Length says so).
  // The description carries no prefix; callers add their own.
  //
  // What the client's check (see create()) throws comes out unchanged.
  //
  // With a sink, the returned reply is the one whose head went to
  // on_head (always called before perform() returns a reply), and a body
  // that broke off is reported in body_error as without one.
  HttpResponse perform(const HttpRequest& request) const;

  // The stall bound this client works with, in seconds.
  double stall_seconds() const noexcept;

 private:
  explicit HttpClient(std::unique_ptr<detail::HttpClientState> state);
  std::unique_ptr<detail::HttpClientState> state_;
};

}  // namespace velto
