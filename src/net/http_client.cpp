#include "net/http_client.h"

#include <curl/curl.h>
#include <openssl/crypto.h>
#include <openssl/ssl.h>
#include <poll.h>

#include <algorithm>
#include <charconv>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <initializer_list>
#include <iterator>
#include <mutex>
#include <type_traits>

#include "core/error.h"
#include "core/strfmt.h"
#include "core/text_rules.h"
#include "net/url.h"

namespace velto {

namespace {

constexpr long kSinkReceiveBuffer = 512 * 1024;  // curl's largest

using Clock = std::chrono::steady_clock;

constexpr long kConnectTimeoutMs = 30000;
// A pooled connection idle this long is closed rather than reused.
constexpr std::chrono::seconds kIdleConnectionMaxAge{90};
// A request that changes state goes out once, so it fails when the server
// closes its connection just as it is reused; it is kept off connections
// idle long enough for a server to be closing them. Servers close idle
// connections early (gunicorn after 2 s by default, uvicorn and Node.js
// after 5, nginx after 75). Under a second is a second short of gunicorn's
// time-out, while calls made one after the other still share their
// connection. The idle time is measured here (take_handle), not left to
// CURLOPT_MAXAGE_CONN: curl 7.88 compares whole seconds with that option,
// where 0 meant "under 1 s", and 8.x compares milliseconds, where 0 turns
// the check off.
constexpr std::chrono::seconds kStateChangingIdleBound{1};
constexpr char kAllowedProtocols[] = "http,https";

// The stall bound from the environment, or the default for a value that is
// not a positive number of seconds.
double stall_seconds_from_environment() {
  const char* text = std::getenv(kStallTimeoutVariable);
  if (text == nullptr || text[0] == '\0') return kDefaultStallSeconds;
  char* end = nullptr;
  double seconds = std::strtod(text, &end);
  while (end != nullptr && (*end == ' ' || *end == '\t')) ++end;
  if (end == text || end == nullptr || *end != '\0' || !std::isfinite(seconds) || seconds <= 0)
    return kDefaultStallSeconds;
  // A bound beyond a year means none; it must still fit a clock duration.
  return std::min(seconds, 366.0 * 24 * 3600);
}

// "120" or "0.5": as written by a person, not "120.000000".
std::string seconds_text(double seconds) {
  char buffer[32];
  std::snprintf(buffer, sizeof buffer, "%g", seconds);
  return buffer;
}

// The one place a CURLcode becomes an error: curl's text for the code, and
// the detail curl wrote to the error buffer when there is one. The detail
// often ends in that same text already; then it stands alone.
Error curl_error(ErrorKind kind, CURLcode code, const char* detail = nullptr) {
  std::string text = curl_easy_strerror(code);
  if (detail != nullptr && detail[0] != '\0') {
    std::string_view more = detail;
    if (more.find(text) != std::string_view::npos) return Error(kind, std::string(more));
    text += ": ";
    text += more;
  }
  return Error(kind, std::move(text));
}

Error curl_share_error(ErrorKind kind, CURLSHcode code) { return Error(kind, curl_share_strerror(code)); }

Error curl_multi_error(ErrorKind kind, CURLMcode code) { return Error(kind, curl_multi_strerror(code)); }

struct EasyCleanup {
  void operator()(CURL* handle) const noexcept { curl_easy_cleanup(handle); }
};
using EasyHandle = std::unique_ptr<CURL, EasyCleanup>;

struct MultiCleanup {
  void operator()(CURLM* handle) const noexcept { curl_multi_cleanup(handle); }
};
using MultiHandle = std::unique_ptr<CURLM, MultiCleanup>;

struct SlistFree {
  void operator()(curl_slist* list) const noexcept { curl_slist_free_all(list); }
};
using HeaderList = std::unique_ptr<curl_slist, SlistFree>;

void ensure_curl_initialised() {
  // Once per process, at the first client and not at import: the import
  // must neither start threads nor read files. A failed attempt leaves the
  // flag unset, so a later client tries again.
  static std::once_flag once;
  std::call_once(once, [] {
    CURLcode code = curl_global_init(CURL_GLOBAL_DEFAULT);
    if (code != CURLE_OK) throw curl_error(ErrorKind::RuntimeError, code);
  });
}

char ascii_lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

bool iequals(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i)
    if (ascii_lower(a[i]) != ascii_lower(b[i])) return false;
  return true;
}

bool is_token(std::string_view s) {
  if (s.empty()) return false;
  for (char c : s) {
    bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
              std::strchr("!#$%&'*+-.^_`|~", c) != nullptr;
    if (!ok || c == '\0') return false;
  }
  return true;
}

// Field values may hold visible characters, spaces, tabs and bytes from
// 0x80 up; a CR or LF would let the value start a header of its own.
bool is_valid_header_value(std::string_view s) {
  for (char ch : s) {
    auto c = static_cast<unsigned char>(ch);
    if ((c < 0x20 && c != '\t') || c == 0x7f) return false;
  }
  return true;
}

bool is_blank(std::string_view s) { return s.find_first_not_of(" \t") == std::string_view::npos; }

std::string_view trim_ows(std::string_view s) {
  std::size_t begin = s.find_first_not_of(" \t");
  if (begin == std::string_view::npos) return {};
  std::size_t end = s.find_last_not_of(" \t");
  return s.substr(begin, end - begin + 1);
}

// The largest length curl can hold (curl_off_t), in decimal.
static_assert(sizeof(curl_off_t) == 8 && std::is_signed_v<curl_off_t>);
constexpr std::string_view kLargestLength = "9223372036854775807";

// Whether `digits` (decimal digits without leading zeros) is past
// kLargestLength.
bool past_largest_length(std::string_view digits) {
  if (digits.size() != kLargestLength.size()) return digits.size() > kLargestLength.size();
  return digits > kLargestLength;
}

// Nothing when the reply's Content-Length headers give one length that
// curl can hold (or there are none), else the transport failure's
// description. A client must not read a reply whose lengths disagree
// (RFC 9112, 6.3): curl would take the last of two headers and the first
// number of a list, so the body would end wherever its pick said. One
// length given again, as a second header or as a list ("5, 5"), is that
// length. A length past curl_off_t is no length to curl either: it reads
// such a body until the connection closes, so a reply cut short would
// pass for a whole one.
std::optional<std::string> content_length_failure(const HttpHeaders& headers) {
  std::vector<std::string_view> values;
  std::optional<std::string_view> length;
  bool one_length = true;
  for (const HttpHeader& header : headers) {
    if (!iequals(header.name, "Content-Length")) continue;
    values.push_back(header.value);
    std::string_view rest = header.value;
    while (one_length) {
      std::size_t comma = rest.find(',');
      std::string_view item = trim_ows(rest.substr(0, comma));
      // Leading zeros do not change the length.
      while (item.size() > 1 && item.front() == '0') item.remove_prefix(1);
      one_length = !item.empty() && item.find_first_not_of("0123456789") == std::string_view::npos &&
                   (!length || *length == item);
      if (one_length && past_largest_length(item))
        return strfmt("the response's Content-Length is larger than any length that can be read ({} bytes): {}",
                      kLargestLength, quote_text(header.value));
      length = item;
      if (comma == std::string_view::npos) break;
      rest.remove_prefix(comma + 1);
    }
  }
  if (one_length) return std::nullopt;
  return strfmt("the response's Content-Length does not give one length: {}", quote_list(values));
}

// The length the reply's Content-Length gives, once content_length_failure
// has found it to be one length that curl can hold; nothing without one.
std::optional<std::uint64_t> declared_length(const HttpHeaders& headers) {
  const std::string* value = find_header(headers, "Content-Length");
  if (value == nullptr) return std::nullopt;
  std::string_view item = trim_ows(std::string_view(*value).substr(0, value->find(',')));
  std::uint64_t length = 0;
  auto [end, error] = std::from_chars(item.data(), item.data() + item.size(), length);
  if (error != std::errc() || end != item.data() + item.size()) return std::nullopt;
  return length;
}

void remove_headers(HttpHeaders& headers, std::initializer_list<std::string_view> names) {
  std::erase_if(headers, [&](const HttpHeader& h) {
    for (std::string_view name : names)
      if (iequals(h.name, name)) return true;
    return false;
  });
}

template <class T>
void set_option(CURL* handle, CURLoption option, T value) {
  CURLcode code = curl_easy_setopt(handle, option, value);
  if (code != CURLE_OK) throw curl_error(ErrorKind::ConnectionError, code);
}

void append_line(HeaderList& list, const std::string& line) {
  curl_slist* head = curl_slist_append(list.get(), line.c_str());
  if (head == nullptr) throw curl_error(ErrorKind::ConnectionError, CURLE_OUT_OF_MEMORY);
  list.release();
  list.reset(head);
}

// Throws the transport failure for a URL curl must not be given: curl would
// guess a scheme for "example.com/x" and read "ftp://" happily.
void check_request_url(const std::string& url) {
  std::optional<UrlOrigin> origin = split_origin(url);
  if (!origin)
    throw Error(ErrorKind::ConnectionError, strfmt("invalid URL \"{}\": an absolute http or https URL with a host "
                                                   "is needed",
                                                   url));
  if (origin->scheme != "http" && origin->scheme != "https")
    throw Error(ErrorKind::ConnectionError,
                strfmt("unsupported URL scheme \"{}\": only http and https are allowed", origin->scheme));
}

// One hop of a request as it goes out; the body points into the caller's
// HttpRequest.
struct Outgoing {
  std::string method;
  std::string url;
  HttpHeaders headers;
  const std::string* bytes = nullptr;
  const StreamedBody* stream = nullptr;
  const ResponseSink* sink = nullptr;
};

bool has_body(const Outgoing& out) { return out.bytes != nullptr || out.stream != nullptr; }

bool is_followed_redirect(long status) {
  return status == 301 || status == 302 || status == 303 || status == 307 || status == 308;
}

// Where a reply to a request for `url` sends the client next; nothing when
// it is the final reply. The sink is offered exactly the replies for which
// this gives nothing, so it must be the one test perform() follows by.
std::optional<std::string> redirect_target(const std::string& url, const HttpResponse& response) {
  if (!is_followed_redirect(response.status)) return std::nullopt;
  const std::string* location = response.header("Location");
  if (location == nullptr) return std::nullopt;
  return resolve_redirect(url, *location);
}

// What the curl callbacks of one hop fill in. curl holds its address
// for the whole hop, so it stays where it was made.
struct Transfer {
  Transfer(const Outgoing& hop, std::size_t limit, const InterruptCheck& client_check, double stall_seconds)
      : body_limit(limit),
        stall_limit(std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(stall_seconds))),
        check(&client_check),
        stream(hop.stream),
        out(&hop) {}
  Transfer(const Transfer&) = delete;
  Transfer& operator=(const Transfer&) = delete;

  HttpResponse response;
  bool in_header_block = false;
  long block_status = 0;
  bool status_arrived = false;
  bool body_too_large = false;   // no memory for it
  bool body_over_limit = false;  // past memory_body_limit
  std::size_t body_limit;
  // The stall bound: when anything last moved, and what had moved by then.
  Clock::duration stall_limit;
  Clock::time_point last_activity = Clock::now();
  curl_off_t downloaded = 0;
  curl_off_t uploaded = 0;
  bool stalled = false;
  // The client's transfer check, and what it threw.
  const InterruptCheck* check = nullptr;
  std::exception_ptr check_exception;
  const StreamedBody* stream = nullptr;
  std::optional<Error> reader_failure;
  std::exception_ptr reader_exception;
  // How often curl was about to send the request in this hop: more than
  // once is a resend, on a new connection, of a request whose reused one
  // closed before any of the answer came.
  int sends = 0;
  bool resend_refused = false;
  // Set when the hop's reply is the final one and its head went to the
  // sink; from then on the body goes there too.
  const Outgoing* out = nullptr;
  bool sink_open = false;
  std::exception_ptr sink_exception;
  // A reply whose framing cannot be trusted, stopped at the end of its head.
  std::optional<std::string> framing_failure;
  // The hop's easy handle, and the TLS connection its reply came over.
  CURL* easy = nullptr;
  SSL* tls = nullptr;
  // What curl says about a failure beyond its code.
  char error_buffer[CURL_ERROR_SIZE] = {};
};

// Hands the head of a final reply to the sink; false when the sink threw
// (kept for perform() to rethrow) and the transfer must stop.
bool open_sink(Transfer& transfer) {
  const ResponseSink* sink = transfer.out->sink;
  if (sink == nullptr || transfer.sink_open) return true;
  if (redirect_target(transfer.out->url, transfer.response)) return true;
  transfer.sink_open = true;
  try {
    if (sink->on_head) sink->on_head(transfer.response);
  } catch (...) {
    transfer.sink_exception = std::current_exception();
    return false;
  }
  return true;
}

// Whether curl's TLS is the OpenSSL this module is linked with, so that
// what curl hands over as that library's connection may be asked about.
bool curl_uses_our_openssl() {
  const curl_version_info_data* curl = curl_version_info(CURLVERSION_NOW);
  return curl != nullptr && curl->ssl_version != nullptr &&
         std::string_view(curl->ssl_version) == std::string("OpenSSL/") + OpenSSL_version(OPENSSL_VERSION_STRING);
}

// The OpenSSL connection a reply is coming over, or nullptr (plain HTTP,
// another TLS library). Asked while the transfer runs: curl tells it only
// then.
SSL* openssl_connection(CURL* easy) {
  static const bool ours = curl_uses_our_openssl();
  curl_tlssessioninfo* info = nullptr;
  if (!ours || curl_easy_getinfo(easy, CURLINFO_TLS_SSL_PTR, &info) != CURLE_OK || info == nullptr ||
      info->backend != CURLSSLBACKEND_OPENSSL)
    return nullptr;
  return static_cast<SSL*>(info->internals);
}

// Whether the head of a reply whose body is to be held in memory already
// says that the body is past the bound: it is refused then, rather than
// read up to the bound first (a GiB, and the time to receive it). A reply
// to HEAD, a 204 or a 304 has no body whatever its Content-Length says,
// and with Transfer-Encoding the chunks say where the body ends, not the
// length.
bool declared_past_limit(const Transfer& transfer) {
  const long status = transfer.response.status;
  if (transfer.sink_open || transfer.out->method == "HEAD" || status == 204 || status == 304) return false;
  const HttpHeaders& headers = transfer.response.headers;
  if (find_header(headers, "Transfer-Encoding") != nullptr) return false;
  std::optional<std::uint64_t> length = declared_length(headers);
  return length && *length > transfer.body_limit;
}

// curl hands over each header line; the lines of interim (1xx) replies
// come first and are dropped when the next status line arrives, and lines
// after the final block (trailers) are not headers of the reply.
std::size_t on_header(char* data, std::size_t size, std::size_t count, void* user) {
  auto* transfer = static_cast<Transfer*>(user);
  const std::size_t length = size * count;
  transfer->last_activity = Clock::now();
  try {
    std::string_view line(data, length);
    while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.remove_suffix(1);
    HttpHeaders& headers = transfer->response.headers;
    if (line.substr(0, 5) == "HTTP/") {
      headers.clear();
      transfer->in_header_block = true;
      transfer->block_status = 0;
      std::size_t space = line.find(' ');
      if (space != std::string_view::npos) {
        for (std::size_t i = space + 1; i < line.size() && i < space + 4; ++i) {
          if (line[i] < '0' || line[i] > '9') break;
          transfer->block_status = transfer->block_status * 10 + (line[i] - '0');
        }
      }
    } else if (line.empty()) {
      const bool final_block = transfer->in_header_block && transfer->block_status >= 200;
      transfer->in_header_block = false;
      if (final_block) {
        transfer->framing_failure = content_length_failure(headers);
        if (transfer->framing_failure) return 0;
        transfer->status_arrived = true;
        transfer->response.status = transfer->block_status;
        transfer->tls = openssl_connection(transfer->easy);
        if (!open_sink(*transfer)) return 0;
        if (declared_past_limit(*transfer)) {
          transfer->body_over_limit = true;
          return 0;
        }
      }
    } else if (transfer->in_header_block) {
      if ((line[0] == ' ' || line[0] == '\t') && !headers.empty()) {
        // An obsolete folded line continues the previous value.
        std::string_view more = trim_ows(line);
        if (!more.empty()) {
          headers.back().value += ' ';
          headers.back().value += more;
        }
      } else if (std::size_t colon = line.find(':'); colon != std::string_view::npos) {
        headers.push_back(
            HttpHeader{std::string(line.substr(0, colon)), std::string(trim_ows(line.substr(colon + 1)))});
      }
    }
  } catch (...) {
    return 0;  // out of memory: curl ends the transfer
  }
  return length;
}

// Smallest buffer a body held in memory starts with: enough for most
// replies, and past the few bytes a string holds without an allocation.
constexpr std::size_t kFirstBodyCapacity = 4096;

// Makes room for `needed` bytes of a body bounded by `limit` (needed <=
// limit). The buffer doubles as appending would, but through the sizes
// of the bound halved again and again, so its last step lands on the
// bound itself: appending alone would grow it from just under the bound
// to nearly twice the bound, copying the whole body, and a body refused
// at the bound would cost about twice the bound on the way. The body
// moves into a new string rather than through reserve(), which may round
// a request up past the bound.
void reserve_within(std::string& body, std::size_t needed, std::size_t limit) {
  if (needed <= body.capacity()) return;
  std::size_t capacity = limit;
  while (capacity / 2 >= needed && capacity / 2 >= kFirstBodyCapacity) capacity /= 2;
  std::string grown;
  grown.reserve(capacity);
  grown.append(body);
  body.swap(grown);
}

std::size_t on_body(char* data, std::size_t size, std::size_t count, void* user) {
  auto* transfer = static_cast<Transfer*>(user);
  const std::size_t length = size * count;
  transfer->last_activity = Clock::now();
  if (transfer->sink_open) {
    try {
      transfer->out->sink->on_body_chunk(std::string_view(data, length));
    } catch (...) {
      transfer->sink_exception = std::current_exception();
      return 0;
    }
    return length;
  }
  if (length > transfer->body_limit - transfer->response.body.size()) {
    transfer->body_over_limit = true;
    return 0;
  }
  try {
    reserve_within(transfer->response.body, transfer->response.body.size() + length, transfer->body_limit);
    transfer->response.body.append(data, length);
  } catch (...) {
    transfer->body_too_large = true;
    return 0;
  }
  return length;
}

// The stall bound and the client's check: true when the transfer must end,
// with the reason kept in `transfer`. The one place where a silent peer and
// a pending signal are noticed; run from curl's progress callback and
// between the polls of run_transfer.
bool must_stop(Transfer& transfer) {
  if (transfer.stalled || transfer.check_exception) return true;
  if (Clock::now() - transfer.last_activity >= transfer.stall_limit) {
    transfer.stalled = true;
    return true;
  }
  if (transfer.check != nullptr && *transfer.check) {
    try {
      (*transfer.check)();
    } catch (...) {
      transfer.check_exception = std::current_exception();
      return true;
    }
  }
  return false;
}

// curl calls this whenever the transfer is driven, so often while data
// flows. Returning non-zero aborts the transfer.
int on_progress(void* user, curl_off_t, curl_off_t downloaded, curl_off_t, curl_off_t uploaded) {
  auto* transfer = static_cast<Transfer*>(user);
  // Bytes handed to the network count as activity: an upload that the
  // server keeps reading is not a stall, though nothing arrives meanwhile.
  if (downloaded != transfer->downloaded || uploaded != transfer->uploaded) {
    transfer->downloaded = downloaded;
    transfer->uploaded = uploaded;
    transfer->last_activity = Clock::now();
  }
  return must_stop(*transfer) ? 1 : 0;
}

std::size_t on_read(char* buffer, std::size_t size, std::size_t count, void* user) {
  auto* transfer = static_cast<Transfer*>(user);
  const std::size_t capacity = std::min(size * count, kStreamChunkSize);
  try {
    transfer->last_activity = Clock::now();
    std::size_t produced = transfer->stream->read(buffer, capacity);
    if (produced > capacity)
      throw Error(ErrorKind::InternalFault,
                  strfmt("the body reader produced {} bytes where at most {} were asked for", produced, capacity));
    return produced;
  } catch (const Error& e) {
    transfer->reader_failure.emplace(ErrorKind::ConnectionError,
                                     strfmt("reading the request body failed: {}", e.message()), e);
  } catch (...) {
    transfer->reader_exception = std::current_exception();
  }
  return CURL_READFUNC_ABORT;
}

// Methods that change nothing on the server, so a copy sent again does no
// harm.
bool may_go_again(std::string_view method) {
  return method == "GET" || method == "HEAD" || method == "OPTIONS" || method == "TRACE";
}

// curl calls this each time it is about to send the request: once, and
// again when a reused connection closed before any of the answer came and
// it resends the request on a new one. The server may have acted on the
// first copy, so only a request that changes nothing goes again.
int on_prereq(void* user, char*, char*, int, int) {
  auto* transfer = static_cast<Transfer*>(user);
  ++transfer->sends;
  if (transfer->sends > 1 && !may_go_again(transfer->out->method)) {
    transfer->resend_refused = true;
    return CURL_PREREQFUNC_ABORT;
  }
  return CURL_PREREQFUNC_OK;
}

// Before such a resend curl asks for the start of a streamed body again
// (before on_prereq, and for nothing else: we never ask it to resume an
// upload part-way). A streamed body is read once, so the resend is refused
// here, whatever the method.
int on_seek(void* user, curl_off_t, int) {
  static_cast<Transfer*>(user)->resend_refused = true;
  return CURL_SEEKFUNC_FAIL;
}

// The HTTP/1 connection that a hop left open in its handle's pool.
// Whatever arrives on it while it is idle (bytes past the reply it
// declared, or its end) is none of the next request's business.
struct IdleConnection {
  curl_socket_t socket = CURL_SOCKET_BAD;
  // With TLS, what OpenSSL read past the reply waits in its own buffer,
  // where no look at the socket finds it. Valid while the connection
  // lives, which it does while its handle is not driven.
  SSL* tls = nullptr;
};

// Whether anything arrived on an idle connection: then it carries no other
// request.
bool has_arrivals(const IdleConnection& connection) {
  if (connection.socket == CURL_SOCKET_BAD) return false;
  if (connection.tls != nullptr && SSL_has_pending(connection.tls) != 0) return true;
  pollfd ready{connection.socket, POLLIN, 0};
  return ::poll(&ready, 1, 0) != 0;
}

// An easy handle and the multi handle that runs its transfers
// (run_transfer). The multi handle keeps the live connections, so the two
// are pooled together; the easy handle goes first. A handle serves one
// origin, so the connections it keeps are those of that origin, which it
// used when it was last given back: their idle time is that of the handle
// (in practice one connection, which curl keeps reusing while it lives).
struct PooledHandle {
  MultiHandle multi;
  EasyHandle easy;
  UrlOrigin origin;
  Clock::time_point given_back{};
  IdleConnection connection;
};

// The HTTP/1 connection that the finished transfer left in the pool, if
// any. Read before the easy handle leaves the multi handle, which is where
// curl finds the connection again. On an HTTP/2 connection frames of the
// protocol's own may arrive at any time, and none of them passes for a
// reply.
IdleConnection kept_http1_connection(CURL* easy, SSL* tls) {
  long version = 0;
  curl_socket_t socket = CURL_SOCKET_BAD;
  if (curl_easy_getinfo(easy, CURLINFO_HTTP_VERSION, &version) != CURLE_OK || version >= CURL_HTTP_VERSION_2_0 ||
      curl_easy_getinfo(easy, CURLINFO_ACTIVESOCKET, &socket) != CURLE_OK || socket == CURL_SOCKET_BAD)
    return {};
  return IdleConnection{socket, tls};
}

// Runs one hop on the multi handle that the easy handle lives with, rather
// than through curl_easy_perform: that one lets curl sleep up to a second
// while nothing moves, so the stall bound and the client's check would be
// looked at only that often. Here no poll waits longer than
// kInterruptCheckInterval, and must_stop runs after each. A transfer
// stopped here ends as if the progress callback had stopped it; taking the
// easy handle off the multi handle closes its connection, which cannot be
// reused half-way through.
CURLcode run_transfer(PooledHandle& handle, Transfer& transfer) {
  CURLM* multi = handle.multi.get();
  CURL* easy = handle.easy.get();
  handle.connection = {};
  if (CURLMcode code = curl_multi_add_handle(multi, easy); code != CURLM_OK)
    throw curl_multi_error(ErrorKind::ConnectionError, code);
  struct Detach {
    CURLM* multi;
    CURL* easy;
    ~Detach() { curl_multi_remove_handle(multi, easy); }
  } detach{multi, easy};
  constexpr int kPollMs = static_cast<int>(kInterruptCheckInterval.count());
  for (;;) {
    int running = 0;
    if (CURLMcode code = curl_multi_perform(multi, &running); code != CURLM_OK)
      throw curl_multi_error(ErrorKind::ConnectionError, code);
    if (running == 0) break;
    if (must_stop(transfer)) return CURLE_ABORTED_BY_CALLBACK;
    if (CURLMcode code = curl_multi_poll(multi, nullptr, 0, kPollMs, nullptr); code != CURLM_OK)
      throw curl_multi_error(ErrorKind::ConnectionError, code);
  }
  int left = 0;
  while (CURLMsg* message = curl_multi_info_read(multi, &left)) {
    if (message->msg == CURLMSG_DONE && message->easy_handle == easy) {
      handle.connection = kept_http1_connection(easy, transfer.tls);
      return message->data.result;
    }
  }
  throw_internal_fault("curl ended a transfer without reporting its outcome");
}

}  // namespace

Error body_limit_exceeded(std::size_t limit) {
  return Error(ErrorKind::ConnectionError, strfmt("the response body is larger than {} bytes, the most that is held in "
                                                  "memory",
                                                  limit));
}

void append_bounded(std::string& body, std::string_view chunk, std::size_t limit) {
  if (body.size() > limit || chunk.size() > limit - body.size()) throw body_limit_exceeded(limit);
  reserve_within(body, body.size() + chunk.size(), limit);
  body.append(chunk);
}

const std::string* find_header(const HttpHeaders& headers, std::string_view name) {
  for (const HttpHeader& header : headers)
    if (iequals(header.name, name)) return &header.value;
  return nullptr;
}

std::string HttpResponse::text() const {
  if (body_error) return {};
  const std::string* content_type = header("Content-Type");
  return decode_body_text(body, content_type ? std::string_view(*content_type) : std::string_view());
}

// ---------------------------------------------------------------------------

struct detail::HttpClientState {
  // DNS answers and TLS sessions are shared between the easy handles under
  // these locks. Connections are not put in the share: libcurl of this
  // generation does not support a shared connection cache used by several
  // threads at once. Each pooled handle keeps its own live connections
  // instead, and handles are reused from `idle`, which is the pool.
  CURLSH* share = nullptr;
  std::mutex share_locks[CURL_LOCK_DATA_LAST];

  std::mutex pool_mutex;
  std::vector<PooledHandle> idle;

  double stall_seconds = kDefaultStallSeconds;
  InterruptCheck check;

  ~HttpClientState() {
    // Handles first: a share still in use by a handle cannot be cleaned up.
    idle.clear();
    if (share != nullptr) curl_share_cleanup(share);
  }

  static void lock(CURL*, curl_lock_data data, curl_lock_access, void* user) {
    static_cast<HttpClientState*>(user)->share_locks[data].lock();
  }
  static void unlock(CURL*, curl_lock_data data, void* user) {
    static_cast<HttpClientState*>(user)->share_locks[data].unlock();
  }

  // The newest handle given back for `origin`, unless it was given back
  // `max_idle` ago or more, or something arrived on its idle connection
  // since; such a handle is closed with its connections and a new one made.
  // Handles idle for the 90 s bound are closed on the way, so the pool
  // keeps no connection longer than it may be reused.
  PooledHandle take_handle(const UrlOrigin& origin, Clock::duration max_idle) {
    std::vector<PooledHandle> closing;  // closed once the lock is let go
    {
      std::lock_guard<std::mutex> guard(pool_mutex);
      const Clock::time_point now = Clock::now();
      // Given back in this order, so the expired ones come first.
      auto fresh = std::find_if(idle.begin(), idle.end(),
                                [&](const PooledHandle& h) { return now - h.given_back < kIdleConnectionMaxAge; });
      std::move(idle.begin(), fresh, std::back_inserter(closing));
      idle.erase(idle.begin(), fresh);
      for (auto newest = idle.rbegin(); newest != idle.rend(); ++newest) {
        if (!(newest->origin == origin)) continue;
        PooledHandle handle = std::move(*newest);
        idle.erase(std::next(newest).base());
        if (now - handle.given_back < max_idle && !has_arrivals(handle.connection)) return handle;
        closing.push_back(std::move(handle));
        break;
      }
    }
    PooledHandle handle{MultiHandle(curl_multi_init()), EasyHandle(curl_easy_init()), origin};
    if (!handle.multi || !handle.easy) throw curl_error(ErrorKind::ConnectionError, CURLE_OUT_OF_MEMORY);
    set_option(handle.easy.get(), CURLOPT_SHARE, share);
    return handle;
  }

  void give_back(PooledHandle handle) noexcept {
    // Bytes already waiting on the connection came after the reply it
    // declared: the connection closes here with its handle.
    if (has_arrivals(handle.connection)) return;
    // Reset drops every option of the finished request (pointers to its
    // buffers included) but keeps the share; the live connections stay
    // with the multi handle.
    curl_easy_reset(handle.easy.get());
    handle.given_back = Clock::now();
    try {
      std::lock_guard<std::mutex> guard(pool_mutex);
      idle.push_back(std::move(handle));
    } catch (...) {
      // Could not be pooled; the handle and its connections close here.
    }
  }
};

namespace {

// Keeps a pooled handle out of the pool for one hop and puts it back after.
class HandleLease {
 public:
  HandleLease(detail::HttpClientState& state, const UrlOrigin& origin, Clock::duration max_idle)
      : state_(state), handle_(state.take_handle(origin, max_idle)) {}
  ~HandleLease() { state_.give_back(std::move(handle_)); }
  CURL* get() const { return handle_.easy.get(); }
  PooledHandle& handle() { return handle_; }

 private:
  detail::HttpClientState& state_;
  PooledHandle handle_;
};

// A hop curl must not be given: a URL that is not absolute http or https,
// a method that is no token, a HEAD with a body.
void check_outgoing(const Outgoing& out) {
  check_request_url(out.url);
  if (!is_token(out.method)) throw Error(ErrorKind::ConnectionError, strfmt("invalid HTTP method \"{}\"", out.method));
  if (out.method == "HEAD" && has_body(out))
    throw Error(ErrorKind::ConnectionError, "a HEAD request cannot carry a body");
}

// The hop's header lines as curl takes them, with the few that keep curl
// from adding its own.
HeaderList header_lines(const Outgoing& out) {
  HeaderList lines;
  bool has_accept = false, has_expect = false, has_content_type = false;
  for (const HttpHeader& header : out.headers) {
    if (!is_token(header.name))
      throw Error(ErrorKind::ConnectionError, strfmt("invalid header name \"{}\"", header.name));
    // The value is left out of the message: it may be a credential.
    if (!is_valid_header_value(header.value))
      throw Error(ErrorKind::ConnectionError, strfmt("invalid value for header \"{}\": control characters are not "
                                                     "allowed",
                                                     header.name));
    has_accept = has_accept || iequals(header.name, "accept");
    has_expect = has_expect || iequals(header.name, "expect");
    has_content_type = has_content_type || iequals(header.name, "content-type");
    // curl reads "Name:" with nothing after it as "do not send Name";
    // "Name;" is its way of sending a header with an empty value.
    append_line(lines, is_blank(header.value) ? header.name + ";" : header.name + ": " + header.value);
  }
  if (!has_accept) append_line(lines, "accept: */*");
  // Without this curl asks large uploads for "100-continue" and waits a
  // second for servers that never answer it.
  if (!has_expect) append_line(lines, "Expect:");
  // curl would label a body it did not build as a form.
  if (has_body(out) && !has_content_type) append_line(lines, "Content-Type:");
  return lines;
}

// Where the hop goes and how: no redirect of curl's own (perform() follows
// them), http and https only, certificates and host names checked.
void set_connection_options(CURL* h, const Outgoing& out) {
  set_option(h, CURLOPT_URL, out.url.c_str());
  set_option(h, CURLOPT_NOSIGNAL, 1L);
  set_option(h, CURLOPT_CONNECTTIMEOUT_MS, kConnectTimeoutMs);
  set_option(h, CURLOPT_FOLLOWLOCATION, 0L);
  set_option(h, CURLOPT_PROTOCOLS_STR, kAllowedProtocols);
  set_option(h, CURLOPT_REDIR_PROTOCOLS_STR, kAllowedProtocols);
  set_option(h, CURLOPT_SSL_VERIFYPEER, 1L);
  set_option(h, CURLOPT_SSL_VERIFYHOST, 2L);
  // A proxy's answer to CONNECT would come through the header callback
  // like a reply of its own: its status would pass for the server's, and a
  // tunnel that then fails (TLS, say) for a body cut short after a status.
  set_option(h, CURLOPT_SUPPRESS_CONNECT_HEADERS, 1L);
}

// The reply's head and body go to the callbacks as they come, the body as
// the server sent it (no content decoding).
void set_reply_options(CURL* h, Transfer& transfer) {
  set_option(h, CURLOPT_HTTP_CONTENT_DECODING, 0L);
  set_option(h, CURLOPT_ERRORBUFFER, transfer.error_buffer);
  set_option(h, CURLOPT_HEADERFUNCTION, &on_header);
  set_option(h, CURLOPT_HEADERDATA, static_cast<void*>(&transfer));
  set_option(h, CURLOPT_WRITEFUNCTION, &on_body);
  set_option(h, CURLOPT_WRITEDATA, static_cast<void*>(&transfer));
  // A body that streams to disk is taken from the socket in large pieces:
  // with curl's 16 KiB default, receiving and writing a package costs
  // twice as many system calls as bytes need.
  if (transfer.out->sink != nullptr) set_option(h, CURLOPT_BUFFERSIZE, kSinkReceiveBuffer);
}

// The idle time past which the hop takes a fresh connection rather than a
// pooled one (take_handle measures it).
Clock::duration reuse_bound(const Outgoing& out) {
  return may_go_again(out.method) ? Clock::duration(kIdleConnectionMaxAge) : Clock::duration(kStateChangingIdleBound);
}

// Whether curl may send the hop again on a new connection when the reused
// one closes before the answer: only a request that changes nothing, and
// never a streamed body. Which connection it may reuse was settled when
// its handle was taken (reuse_bound).
void set_reuse_options(CURL* h, const Outgoing& out, Transfer& transfer) {
  set_option(h, CURLOPT_PREREQFUNCTION, &on_prereq);
  set_option(h, CURLOPT_PREREQDATA, static_cast<void*>(&transfer));
  if (out.stream != nullptr) {
    set_option(h, CURLOPT_SEEKFUNCTION, &on_seek);
    set_option(h, CURLOPT_SEEKDATA, static_cast<void*>(&transfer));
  }
}

// curl's progress callback, where the stall bound and the client's check
// are looked at while data flows.
void set_progress_options(CURL* h, Transfer& transfer) {
  set_option(h, CURLOPT_NOPROGRESS, 0L);
  set_option(h, CURLOPT_XFERINFOFUNCTION, &on_progress);
  set_option(h, CURLOPT_XFERINFODATA, static_cast<void*>(&transfer));
}

// POST, PUT and PATCH send a body even when they have none.
bool takes_body(const Outgoing& out) {
  return has_body(out) || out.method == "POST" || out.method == "PUT" || out.method == "PATCH";
}

// What is sent besides the request line: the header lines, and the body,
// streamed through on_read or handed over as the bytes themselves.
void set_request_options(CURL* h, const Outgoing& out, Transfer& transfer, const HeaderList& lines) {
  set_option(h, CURLOPT_HTTPHEADER, lines.get());
  static const std::string kNoBytes;
  if (out.stream != nullptr) {
    // An unknown size makes curl send chunks on HTTP/1.1 and plain data
    // frames on HTTP/2.
    set_option(h, CURLOPT_POST, 1L);
    set_option(h, CURLOPT_READFUNCTION, &on_read);
    set_option(h, CURLOPT_READDATA, static_cast<void*>(&transfer));
    set_option(h, CURLOPT_POSTFIELDSIZE_LARGE,
               out.stream->length ? static_cast<curl_off_t>(*out.stream->length) : static_cast<curl_off_t>(-1));
  } else if (takes_body(out)) {
    // Bodiless POST, PUT and PATCH say "Content-Length: 0", which some
    // servers and proxies insist on.
    const std::string& bytes = out.bytes != nullptr ? *out.bytes : kNoBytes;
    set_option(h, CURLOPT_POST, 1L);
    set_option(h, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(bytes.size()));
    set_option(h, CURLOPT_POSTFIELDS, bytes.data());
  }
}

// The method. A request with a body is a POST to curl already
// (set_request_options); one without is a HEAD or a GET. Any other method,
// and a GET that carries a body, is named to curl as it is.
void set_method(CURL* h, const Outgoing& out) {
  const bool with_body = takes_body(out);
  if (!with_body) set_option(h, out.method == "HEAD" ? CURLOPT_NOBODY : CURLOPT_HTTPGET, 1L);
  if (out.method != "GET" && out.method != "HEAD" && out.method != "POST")
    set_option(h, CURLOPT_CUSTOMREQUEST, out.method.c_str());
  else if (out.method == "GET" && with_body)
    set_option(h, CURLOPT_CUSTOMREQUEST, "GET");
}

// The hop's reply, or the failure that ended it. What a callback threw
// comes out as it was; a failure after the status line is the reply's
// body_error, so the caller still sees the status.
HttpResponse read_outcome(Transfer& transfer, CURLcode code, double stall_seconds) {
  if (transfer.check_exception) std::rethrow_exception(transfer.check_exception);
  if (transfer.reader_exception) std::rethrow_exception(transfer.reader_exception);
  if (transfer.sink_exception) std::rethrow_exception(transfer.sink_exception);
  if (transfer.resend_refused)
    throw Error(ErrorKind::ConnectionError,
                strfmt("the connection closed before any response came, and the {} request was not sent again: "
                       "the server may have acted on it already",
                       transfer.out->method));
  if (transfer.framing_failure) throw Error(ErrorKind::ConnectionError, std::move(*transfer.framing_failure));
  if (transfer.body_over_limit) throw body_limit_exceeded(transfer.body_limit);
  if (transfer.stalled) {
    std::string text = strfmt("nothing was received for {} s (the bound set by {})", seconds_text(stall_seconds),
                              kStallTimeoutVariable);
    if (!transfer.status_arrived) throw Error(ErrorKind::ConnectionError, std::move(text));
    transfer.response.body_error = std::move(text);
    return std::move(transfer.response);
  }
  if (code != CURLE_OK) {
    if (transfer.status_arrived) {
      if (transfer.body_too_large)
        transfer.response.body_error = "the response body does not fit in memory";
      else if (transfer.reader_failure)
        transfer.response.body_error = transfer.reader_failure->message();
      else
        transfer.response.body_error = curl_error(ErrorKind::ConnectionError, code, transfer.error_buffer).message();
      return std::move(transfer.response);
    }
    if (transfer.reader_failure) throw std::move(*transfer.reader_failure);
    throw curl_error(ErrorKind::ConnectionError, code, transfer.error_buffer);
  }
  if (!transfer.status_arrived) throw Error(ErrorKind::ConnectionError, "the server sent no response status");
  return std::move(transfer.response);
}

// One hop: one request and its reply, no redirect followed.
HttpResponse send_once(detail::HttpClientState& state, const Outgoing& out, std::size_t body_limit) {
  check_outgoing(out);
  const HeaderList lines = header_lines(out);
  HandleLease lease(state, *split_origin(out.url), reuse_bound(out));
  CURL* h = lease.get();
  Transfer transfer(out, body_limit, state.check, state.stall_seconds);
  transfer.easy = h;
  set_connection_options(h, out);
  set_reuse_options(h, out, transfer);
  set_reply_options(h, transfer);
  set_progress_options(h, transfer);
  set_request_options(h, out, transfer, lines);
  set_method(h, out);
  const CURLcode code = run_transfer(lease.handle(), transfer);
  return read_outcome(transfer, code, state.stall_seconds);
}

}  // namespace

HttpClient::HttpClient(std::unique_ptr<detail::HttpClientState> state) : state_(std::move(state)) {}

HttpClient::~HttpClient() = default;

std::shared_ptr<HttpClient> HttpClient::create(InterruptCheck check) {
  ensure_curl_initialised();
  auto state = std::make_unique<detail::HttpClientState>();
  state->share = curl_share_init();
  if (state->share == nullptr) throw curl_error(ErrorKind::RuntimeError, CURLE_OUT_OF_MEMORY);
  auto share_option = [&](CURLSHoption option, auto value) {
    CURLSHcode code = curl_share_setopt(state->share, option, value);
    if (code != CURLSHE_OK) throw curl_share_error(ErrorKind::RuntimeError, code);
  };
  share_option(CURLSHOPT_USERDATA, static_cast<void*>(state.get()));
  share_option(CURLSHOPT_LOCKFUNC, &detail::HttpClientState::lock);
  share_option(CURLSHOPT_UNLOCKFUNC, &detail::HttpClientState::unlock);
  share_option(CURLSHOPT_SHARE, CURL_LOCK_DATA_DNS);
  share_option(CURLSHOPT_SHARE, CURL_LOCK_DATA_SSL_SESSION);
  state->stall_seconds = stall_seconds_from_environment();
  state->check = std::move(check);
  return std::shared_ptr<HttpClient>(new HttpClient(std::move(state)));
}

double HttpClient::stall_seconds() const noexcept { return state_->stall_seconds; }

HttpResponse HttpClient::perform(const HttpRequest& request) const {
  Outgoing out{request.method, encode_given_url(request.url), request.headers};
  if (const auto* bytes = std::get_if<std::string>(&request.body)) out.bytes = bytes;
  if (const auto* stream = std::get_if<StreamedBody>(&request.body)) out.stream = stream;
  if (request.sink) {
    if (!request.sink->on_body_chunk) throw_internal_fault("a response sink needs a body receiver");
    out.sink = &*request.sink;
  }

  check_request_url(out.url);
  const UrlOrigin first_origin = *split_origin(out.url);

  for (int redirects = 0;; ++redirects) {
    HttpResponse response = send_once(*state_, out, request.memory_body_limit);
    std::optional<std::string> next = redirect_target(out.url, response);
    if (!next) return response;
    if (redirects == kMaxRedirects)
      throw Error(ErrorKind::ConnectionError, strfmt("too many redirects: more than {} in a row", kMaxRedirects));
    std::optional<UrlOrigin> origin = split_origin(*next);
    const bool leaves_origin = !origin || !(*origin == first_origin);
    if (leaves_origin && request.stay_on_first_origin)
      throw Error(ErrorKind::ConnectionError, strfmt("refused to follow the {} redirect to {}: this request is not "
                                                     "sent to another origin",
                                                     response.status, *next));

    if (response.status == 307 || response.status == 308) {
      if (out.stream != nullptr)
        throw Error(ErrorKind::ConnectionError, strfmt("cannot follow the {} redirect to {}: the streamed request "
                                                       "body cannot be sent again",
                                                       response.status, *next));
    } else {
      if (out.method != "GET" && out.method != "HEAD") out.method = "GET";
      out.bytes = nullptr;
      out.stream = nullptr;
      remove_headers(out.headers, {"Content-Type", "Content-Length", "Content-Encoding", "Transfer-Encoding"});
    }

    // Credentials go no further than the first origin. They are taken off
    // the hop's own header list, so a chain that comes back to the first
    // origin comes back without them.
    if (leaves_origin) remove_headers(out.headers, {"Authorization", "Cookie", "Proxy-Authorization"});
    out.url = std::move(*next);
  }
}

}  // namespace velto
