/*
 * Tests of HttpClient against two FakeServer instances on loopback. The servers are scripted with
 * JSON replies, and recorded() hands back each request they received, so a test can check both
 * what went out on the wire and what perform() returned. The servers live for the whole suite and
 * are reset before each test, while each test gets a fresh client, and bypass_proxies runs first.
 * Tables of cases cover declared lengths, stall settings, redirects and resending after a dropped
 * connection. The last group checks Runtime, the worker pool that runs callables and spawned
 * tasks, partly by counting the process's threads.
 */
#include "net/http_client.h"

#include <dirent.h>
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <future>
#include <memory>
#include <optional>
#include <ostream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "core/error.h"
#include "fake_server.h"
#include "net/runtime.h"
#include "test_fixtures.h"

namespace velto {
namespace {

// ---------------------------------------------------------------------------
// Helpers

std::size_t task_count() {
  // Counts the entries of /proc/self/task other than "." and "..", one entry per thread of this
  // process.
  std::size_t n = 0;
  DIR* dir = opendir("/proc/self/task");
  while (dirent* entry = readdir(dir))
    if (entry->d_name[0] != '.') ++n;
  closedir(dir);
  return n;
}

// A thread that has been joined may linger in /proc for a moment while the
// kernel finishes its exit, so the count is awaited rather than read once.
bool task_count_reaches(std::size_t expected) {
  // Polls every 2 ms for up to 5 seconds and gives false if the count never settles at `expected`.
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
  while (task_count() != expected) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  return true;
}

// A streamed body of `total` bytes with a repeating pattern, recording the
// largest piece it was asked for and the threads it ran on.
struct PatternSource {
  std::size_t total;
  // Bytes handed out so far; each read gives min(capacity, total - sent), so reads return 0 once
  // total is reached, which ends the body.
  std::size_t sent = 0;
  // Largest capacity any read was offered, compared with kStreamChunkSize to show the client never
  // asks for bigger pieces.
  std::size_t largest_capacity = 0;
  int calls = 0;
  // Stays true only while every read runs on a Runtime worker thread.
  bool all_on_workers = true;

  static std::string expected(std::size_t total) {
    std::string s;
    // Byte i is 'a' + i % 26, and the read callback writes the same pattern starting at `sent`, so
    // a lost, repeated or misplaced piece changes the string.
    for (std::size_t i = 0; i < total; ++i) s += static_cast<char>('a' + i % 26);
    return s;
  }
  StreamedBody body() {
    // The callback captures `this`, so the PatternSource must outlive any request that holds its
    // body.
    return StreamedBody{[this](char* buffer, std::size_t capacity) {
      ++calls;
      largest_capacity = std::max(largest_capacity, capacity);
      all_on_workers = all_on_workers && Runtime::on_worker_thread();
      std::size_t n = std::min(capacity, total - sent);
      for (std::size_t i = 0; i < n; ++i) buffer[i] = static_cast<char>('a' + (sent + i) % 26);
      sent += n;
      return n;
    }};
  }
};

HttpRequest get(const std::string& url, HttpHeaders headers = {}) {
  return HttpRequest{"GET", url, std::move(headers), {}};
}

// Three headers that carry credentials and one that does not, to see which ones survive a change
// of origin.
const HttpHeaders kCredentials = {{"Authorization", "Bearer tok"},
                                  {"Cookie", "session=1"},
                                  {"Proxy-Authorization", "Basic cHJveHk="},
                                  {"X-Other", "kept"}};

class HttpClientTest : public ::testing::Test {
 protected:
  // Both servers are made once per suite; SetUp's reset clears their scripts and records, so no
  // test sees another's requests.
  static void SetUpTestSuite() {
    bypass_proxies();
    first_ = new FakeServer();
    second_ = new FakeServer();
  }
  static void TearDownTestSuite() {
    delete first_;
    delete second_;
  }
  void SetUp() override {
    first_->reset();
    second_->reset();
    // A new client for each test, so nothing a client keeps from earlier requests carries into the
    // next test.
    http_ = HttpClient::create();
  }

  static FakeServer* first_;
  static FakeServer* second_;
  std::shared_ptr<HttpClient> http_;
};

FakeServer* HttpClientTest::first_ = nullptr;
FakeServer* HttpClientTest::second_ = nullptr;

// ---------------------------------------------------------------------------
// Headers and bodies on the wire

TEST_F(HttpClientTest, PlainGetCarriesDefaultAcceptAndNothingCurlWouldAdd) {
  // The script names the path it answers and the body to send; the status is not given and comes
  // back as 200.
  first_->script(R"({"path": "/plain", "body": "hi"})");
  HttpResponse response = http_->perform(get(first_->url() + "/plain"));
  EXPECT_EQ(response.status, 200);
  EXPECT_EQ(response.body, "hi");
  EXPECT_FALSE(response.body_error);

  auto requests = recorded(*first_);
  ASSERT_EQ(requests.size(), 1u);
  const Recorded& r = requests[0];
  EXPECT_EQ(r.method, "GET");
  EXPECT_EQ(r.count("accept"), 1);
  ASSERT_NE(r.header("accept"), nullptr);
  EXPECT_EQ(*r.header("accept"), "*/*");
  // Each name here would be a header the caller never asked for; none may appear.
  for (const char* absent :
       {"User-Agent", "Expect", "Accept-Encoding", "Cookie", "Content-Type", "Content-Length", "Transfer-Encoding"})
    EXPECT_EQ(r.header(absent), nullptr) << absent;
}

TEST_F(HttpClientTest, OwnHeadersGoOutInOrderAndReplaceTheAcceptDefault) {
  first_->script(R"({"path": "/own"})");
  // Mixed-case names, an empty value, a value that ends in a blank and non-ASCII bytes, to show
  // each is sent as given and in the caller's order.
  http_->perform(get(first_->url() + "/own", {{"X-First", "1"},
                                              {"ACCEPT", "application/json"},
                                              {"X-Empty", ""},
                                              {"Authorization", "Bearer "},
                                              {"X-Last", "caf\xC3\xA9"}}));
  auto requests = recorded(*first_);
  ASSERT_EQ(requests.size(), 1u);
  const Recorded& r = requests[0];
  EXPECT_EQ(r.count("accept"), 1);
  EXPECT_EQ(*r.header("accept"), "application/json");
  std::vector<std::string> names;
  // Only the caller's own headers are picked out, so headers the client adds do not disturb the
  // order check.
  for (const HttpHeader& h : r.headers)
    if (h.name.rfind("X-", 0) == 0 || h.name == "ACCEPT" || h.name == "Authorization") names.push_back(h.name);
  EXPECT_EQ(names, (std::vector<std::string>{"X-First", "ACCEPT", "X-Empty", "Authorization", "X-Last"}));
  ASSERT_NE(r.header("X-Empty"), nullptr);
  EXPECT_EQ(*r.header("X-Empty"), "");
  // The server strips trailing whitespace; the header must be there.
  ASSERT_NE(r.header("Authorization"), nullptr);
  EXPECT_EQ(*r.header("Authorization"), "Bearer");
}

TEST_F(HttpClientTest, BytesBodyArrivesWholeWithLengthAndNoFormLabel) {
  first_->script(R"({"method": "PUT", "path": "/bytes"})");
  std::string payload = PatternSource::expected(200000);
  // A NUL at byte 5 shows the body is sent by its length, not cut short at the first zero byte.
  payload[5] = '\0';
  HttpRequest request{"PUT", first_->url() + "/bytes", {}, payload};
  EXPECT_EQ(http_->perform(request).status, 200);
  auto requests = recorded(*first_);
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].method, "PUT");
  EXPECT_EQ(requests[0].body, payload);
  EXPECT_FALSE(requests[0].chunked);
  ASSERT_NE(requests[0].header("Content-Length"), nullptr);
  // 200000 bytes go out with one stated length instead of chunked.
  EXPECT_EQ(*requests[0].header("Content-Length"), "200000");
  EXPECT_EQ(requests[0].header("Content-Type"), nullptr);
  EXPECT_EQ(requests[0].header("Expect"), nullptr);
}

TEST_F(HttpClientTest, BodilessPostSaysLengthZeroAndDeleteSaysNothing) {
  // A JSON array scripts several replies at once, used in order by the requests that follow.
  first_->script(R"([{"method": "POST", "path": "/p"}, {"method": "DELETE", "path": "/d"}])");
  http_->perform(HttpRequest{"POST", first_->url() + "/p", {{"Content-Type", "application/json"}}, {}});
  http_->perform(HttpRequest{"DELETE", first_->url() + "/d", {}, {}});
  auto requests = recorded(*first_);
  ASSERT_EQ(requests.size(), 2u);
  EXPECT_EQ(requests[0].method, "POST");
  ASSERT_NE(requests[0].header("Content-Length"), nullptr);
  // A POST without a body still states a length of 0, while a DELETE without one sends no
  // Content-Length at all.
  EXPECT_EQ(*requests[0].header("Content-Length"), "0");
  EXPECT_EQ(*requests[0].header("Content-Type"), "application/json");
  EXPECT_EQ(requests[1].method, "DELETE");
  EXPECT_EQ(requests[1].header("Content-Length"), nullptr);
}

TEST_F(HttpClientTest, RawSpacesAndFragmentsAreHandledBeforeCurlSeesTheUrl) {
  first_->script(R"({"path": "/a%20b/caf%C3%A9"})");
  // The blanks and quotes come out percent-encoded, the UTF-8 bytes of the path become %C3%A9, and
  // the fragment after # never reaches the server.
  HttpResponse response = http_->perform(get(first_->url() + "/a b/caf\xC3\xA9?q=x y&r=\"s\"#frag"));
  EXPECT_EQ(response.status, 200);
  auto requests = recorded(*first_);
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].target, "/a%20b/caf%C3%A9?q=x%20y&r=%22s%22");
}

TEST_F(HttpClientTest, StreamedBodyIsChunkedWithoutLengthAndArrivesWhole) {
  first_->script(R"({"method": "POST", "path": "/stream", "json": {"ok": true}})");
  // 7 * 10000 + 13 = 70013 bytes; in pieces of at most 4096 that takes at least 18 reads, the last
  // one short.
  PatternSource source{10000 * 7 + 13};
  auto runtime = Runtime::create();
  HttpRequest request{"POST", first_->url() + "/stream", {{"Content-Type", "application/octet-stream"}}, source.body()};
  // perform runs inside runtime->run, so the body's reads happen on a worker; all_on_workers
  // confirms that each of them did.
  HttpResponse response = runtime->run([&] { return http_->perform(request); });
  EXPECT_EQ(response.status, 200);
  EXPECT_EQ(response.body, R"({"ok":true})");
  EXPECT_LE(source.largest_capacity, kStreamChunkSize);
  EXPECT_GT(source.calls, 17);  // 70013 bytes in pieces of at most 4096
  EXPECT_TRUE(source.all_on_workers);

  auto requests = recorded(*first_);
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_TRUE(requests[0].chunked);
  EXPECT_EQ(requests[0].header("Content-Length"), nullptr);
  EXPECT_EQ(requests[0].header("Expect"), nullptr);
  EXPECT_EQ(requests[0].body, PatternSource::expected(source.total));
}

TEST_F(HttpClientTest, EmptyStreamedBodySendsAnEmptyChunkedBody) {
  first_->script(R"({"method": "POST", "path": "/empty"})");
  PatternSource source{0};
  // A source with total 0 returns 0 on its first read, so the body goes out chunked with no data
  // at all.
  EXPECT_EQ(http_->perform({"POST", first_->url() + "/empty", {}, source.body()}).status, 200);
  auto requests = recorded(*first_);
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_TRUE(requests[0].chunked);
  EXPECT_EQ(requests[0].body, "");
}

TEST_F(HttpClientTest, FailingStreamIsAConnectionErrorCarryingTheCause) {
  int calls = 0;
  // Fills the whole buffer on the first two reads and throws an OSError on the third.
  StreamedBody failing{[&](char* buffer, std::size_t capacity) -> std::size_t {
    if (++calls == 3) throw Error(ErrorKind::OSError, "disk on fire");
    std::fill(buffer, buffer + capacity, 'x');
    return capacity;
  }};
  Error e = error_of([&] { http_->perform({"POST", first_->url() + "/fail", {}, failing}); });
  // The stream's error comes out wrapped: a ConnectionError whose message includes the cause's
  // text and whose cause() keeps the original OSError.
  EXPECT_EQ(e.kind(), ErrorKind::ConnectionError);
  EXPECT_NE(e.message().find("disk on fire"), std::string::npos) << e.message();
  ASSERT_NE(e.cause(), nullptr);
  EXPECT_EQ(e.cause()->kind(), ErrorKind::OSError);
  // No read was made after the one that threw.
  EXPECT_EQ(calls, 3);
}

// ---------------------------------------------------------------------------
// Replies

TEST_F(HttpClientTest, ReplyHeadersKeepOrderAndNamesAndDecodeTheCharset) {
  // The charset comes in a lower-case content-type header, and the body is bytes that are not
  // UTF-8 until decoded by that charset.
  first_->script(R"({"path": "/reply", "status": 418,
                     "headers": {"X-B": "2", "content-type": "text/plain; charset=ISO-8859-1", "X-A": "1"},
                     "body_b64": "Y2Fm6Q=="})");
  HttpResponse response = http_->perform(get(first_->url() + "/reply"));
  EXPECT_EQ(response.status, 418);
  // body keeps the bytes as they were sent; text() decodes them by the charset, so the single \xE9
  // byte comes back as two UTF-8 bytes.
  EXPECT_EQ(response.body, "caf\xE9");
  EXPECT_EQ(response.text(), "caf\xC3\xA9");
  std::vector<std::string> names;
  for (const HttpHeader& h : response.headers)
    if (h.name.rfind("X-", 0) == 0 || h.name == "content-type") names.push_back(h.name);
  EXPECT_EQ(names, (std::vector<std::string>{"X-B", "content-type", "X-A"}));
  // Lookup by name ignores case, while the header list keeps the names and order the server sent.
  ASSERT_NE(response.header("CONTENT-TYPE"), nullptr);
  EXPECT_EQ(*response.header("x-a"), "1");
  EXPECT_EQ(response.header("X-Missing"), nullptr);
}

TEST_F(HttpClientTest, ChunkedRepliesAreJoinedAndEncodedOnesLeftAsSent) {
  // Not gzip at all: a client that decompressed would fail or alter it.
  first_->script(R"([{"path": "/chunks", "body": "0123456789abcdef", "chunked": true, "chunk_size": 3},
                     {"path": "/zipped", "headers": {"Content-Encoding": "gzip"}, "body_b64": "H4sIAP8="}])");
  // Sixteen bytes sent in chunks of 3 come back joined into one body.
  EXPECT_EQ(http_->perform(get(first_->url() + "/chunks")).body, "0123456789abcdef");
  HttpResponse zipped = http_->perform(get(first_->url() + "/zipped"));
  // The five bytes come back exactly as sent, not decoded by Content-Encoding, and with no
  // body_error.
  EXPECT_EQ(zipped.body, std::string("\x1f\x8b\x08\x00\xff", 5));
  EXPECT_FALSE(zipped.body_error);
}

TEST_F(HttpClientTest, BodyCutShortAfterTheStatusIsReportedOnTheResponse) {
  // Content-Length promises 100 bytes but only 9 are sent before the server closes.
  first_->script(R"({"path": "/cut", "headers": {"Content-Length": "100"},
                     "body": "only this", "close": true})");
  HttpResponse response = http_->perform(get(first_->url() + "/cut"));
  EXPECT_EQ(response.status, 200);
  // Status and headers are still returned; the shortfall shows as a non-empty body_error instead
  // of a throw.
  ASSERT_TRUE(response.body_error.has_value());
  EXPECT_FALSE(response.body_error->empty());
  // What did arrive is no text to report.
  EXPECT_EQ(response.text(), "");
}

struct LengthCase {
  const char* length;
  bool held;  // a length curl can hold: the reply is read as cut short (through a sink, past the memory bound)
};
void PrintTo(const LengthCase& c, std::ostream* os) { *os << c.length; }

class UnholdableLength : public HttpClientTest, public ::testing::WithParamInterface<LengthCase> {};

TEST_P(UnholdableLength, IsATransportFailureLikeTwoLengths) {
  // Six bytes and a close: read by a length curl cannot hold, they would
  // pass for the whole body.
  const LengthCase& c = GetParam();
  // c.length is pasted into the Content-Length value exactly as written, leading zeros included.
  first_->script(R"({"path": "/big", "headers": {"Content-Length": ")" + std::string(c.length) +
                 R"("}, "body": "abcdef", "close": true})");
  // Lengths up to 2^63 - 1, leading zeros allowed, are taken as real lengths, so the six bytes
  // before the close count as a body cut short; a sink receives them because no in-memory bound
  // applies to it.
  if (c.held) {
    std::string body;
    HttpRequest sunk = get(first_->url() + "/big");
    sunk.sink = ResponseSink{{}, [&](std::string_view chunk) { body += chunk; }};
    HttpResponse response = http_->perform(sunk);
    EXPECT_EQ(response.status, 200);
    EXPECT_TRUE(response.body_error.has_value());
    EXPECT_EQ(body, "abcdef");
    return;
  }
  // A length past 2^63 - 1 is refused as a ConnectionError whose message states the limit and
  // quotes the header as sent.
  Error e = error_of([&] { http_->perform(get(first_->url() + "/big")); });
  EXPECT_EQ(e.kind(), ErrorKind::ConnectionError);
  EXPECT_EQ(e.message(),
            "the response's Content-Length is larger than any length that can be read (9223372036854775807 bytes): \"" +
                std::string(c.length) + "\"");
  // Nor does it reach a sink.
  first_->script(R"({"path": "/big", "headers": {"Content-Length": ")" + std::string(c.length) +
                 R"("}, "body": "abcdef", "close": true})");
  // head_seen stays false: the refusal comes before the sink's head callback, so nothing of the
  // reply reaches the caller.
  bool head_seen = false;
  HttpRequest sunk = get(first_->url() + "/big");
  sunk.sink = ResponseSink{[&](const HttpResponse&) { head_seen = true; }, [](std::string_view) {}};
  EXPECT_EQ(error_of([&] { http_->perform(sunk); }).kind(), ErrorKind::ConnectionError);
  EXPECT_FALSE(head_seen);
}

// clang-format off
INSTANTIATE_TEST_SUITE_P(Table, UnholdableLength,
                         ::testing::Values(LengthCase{"9223372036854775808", false},      // 2^63
                                           LengthCase{"18446744073709551622", false},     // 2^64 + 6
                                           LengthCase{"99999999999999999999999", false},
                                           LengthCase{"09223372036854775808", false},
                                           LengthCase{"9223372036854775807", true},       // 2^63 - 1
                                           LengthCase{"0009223372036854775807", true},
                                           LengthCase{"1000000000000000000", true}));
// clang-format on

TEST_F(HttpClientTest, BodyPastTheMemoryBoundIsATransportFailureSinksAreNotBounded) {
  // Twenty chunks of 100 bytes against a bound of 1000.
  const std::string piece(100, 'x');
  // repeat lets this one reply answer all three requests below; each body is 20 × 100 = 2000 bytes
  // sent in chunks.
  const std::string script =
      R"({"path": "/big", "body": ")" + piece + R"(", "body_repeat": 20, "chunked": true, "repeat": true})";
  first_->script(script);
  HttpRequest bounded = get(first_->url() + "/big");
  bounded.memory_body_limit = 1000;
  Error e = error_of([&] { http_->perform(bounded); });
  EXPECT_EQ(e.kind(), ErrorKind::ConnectionError);
  // 2000 bytes against a bound of 1000 fail the request with a ConnectionError rather than being
  // returned with body_error set.
  EXPECT_EQ(e.message(), "the response body is larger than 1000 bytes, the most that is held in memory");

  // Exactly at the bound is fine, and the buffer never grew past it.
  HttpRequest exact = get(first_->url() + "/big");
  // A bound of 2000 equals the body's size, and a body of exactly the bound is accepted.
  exact.memory_body_limit = 2000;
  HttpResponse whole = http_->perform(exact);
  EXPECT_EQ(whole.body.size(), 2000u);
  // Capacity of at most 2000 shows the buffer was not grown past the bound on the way there.
  EXPECT_LE(whole.body.capacity(), 2000u);

  // What a sink does with the body is its own affair.
  std::size_t streamed = 0;
  HttpRequest sunk = get(first_->url() + "/big");
  sunk.memory_body_limit = 1000;
  sunk.sink = ResponseSink{{}, [&](std::string_view chunk) { streamed += chunk.size(); }};
  // With a sink, the bound of 1000 does not apply and all 2000 bytes arrive.
  EXPECT_FALSE(http_->perform(sunk).body_error);
  EXPECT_EQ(streamed, 2000u);
  // The default bound is 2^30 bytes, 1 GiB.
  EXPECT_EQ(kMaxInMemoryBody, std::size_t{1} << 30);
}

struct DeclaredCase {
  const char* name;
  const char* method;
  int status;
  const char* length;  // the Content-Length declared; three bytes are sent, then the server closes
  bool chunked;        // the body goes in chunks, whatever the length says
  bool sink;           // the body goes to a sink, not into memory
  bool refused;        // at the head, against a bound of 1000 bytes
};
void PrintTo(const DeclaredCase& c, std::ostream* os) { *os << c.name; }

class DeclaredLength : public HttpClientTest, public ::testing::WithParamInterface<DeclaredCase> {};

TEST_P(DeclaredLength, PastTheMemoryBoundIsRefusedAtTheHeadOnlyWhenABodyIsToBeHeld) {
  const DeclaredCase& c = GetParam();
  std::string headers = std::string(R"("Content-Length": ")") + c.length + "\"";
  // With chunked encoding the declared length no longer sets the size, so a Content-Length of 5000
  // is not refused at the head.
  if (c.chunked) headers += R"(, "Transfer-Encoding": "chunked")";
  // Whatever length is declared, the server sends three body bytes and then closes.
  first_->script(R"({"path": "/declared", "status": )" + std::to_string(c.status) + R"(, "headers": {)" + headers +
                 R"(}, "body": "abc", "chunked": )" + (c.chunked ? "true" : "false") + R"(, "close": true})");
  HttpRequest request{c.method, first_->url() + "/declared", {}, {}};
  request.memory_body_limit = 1000;
  std::string sunk;
  if (c.sink) request.sink = ResponseSink{{}, [&](std::string_view chunk) { sunk += chunk; }};
  if (c.refused) {
    // Refused before a byte of the body was taken: the server would send
    // only three of them before it closes, which would read as a body
    // cut short.
    Error e = error_of([&] { http_->perform(request); });
    EXPECT_EQ(e.kind(), ErrorKind::ConnectionError);
    EXPECT_EQ(e.message(), "the response body is larger than 1000 bytes, the most that is held in memory");
    return;
  }
  HttpResponse response = http_->perform(request);
  EXPECT_EQ(response.status, c.status);
  // HEAD, 204 and 304 replies carry no body whatever Content-Length says; every other accepted
  // case gives the three bytes, in memory or through the sink.
  EXPECT_EQ(response.body + sunk, c.method == std::string("HEAD") || c.status == 204 || c.status == 304 ? "" : "abc");
}

// clang-format off
INSTANTIATE_TEST_SUITE_P(Table, DeclaredLength, ::testing::Values(
    DeclaredCase{"past_the_bound",       "GET",  200, "1001", false, false, true},
    DeclaredCase{"far_past_the_bound",   "GET",  200, "4294967296", false, false, true},
    DeclaredCase{"an_error_reply",       "GET",  404, "5000", false, false, true},
    DeclaredCase{"at_the_bound",         "GET",  200, "1000", false, false, false},
    DeclaredCase{"to_a_sink",            "GET",  200, "5000", false, true,  false},
    DeclaredCase{"head",                 "HEAD", 200, "5000", false, false, false},
    DeclaredCase{"no_content",           "GET",  204, "5000", false, false, false},
    DeclaredCase{"not_modified",         "GET",  304, "5000", false, false, false},
    DeclaredCase{"chunks_decide",        "GET",  200, "5000", true,  false, false}),
    [](const ::testing::TestParamInfo<DeclaredCase>& info) { return std::string(info.param.name); });
// clang-format on

TEST_F(HttpClientTest, WhatTheInterruptCheckThrowsAbortsTheWaitAndComesOutUnchanged) {
  // Neither a velto::Error nor a std::exception, so the test shows the check's exception passes
  // through the client without being wrapped.
  struct Stop {
    int calls;
  };
  // The server would keep silent for a minute; the check ends the wait on
  // its third call.
  first_->script(R"({"path": "/silent", "delay": 60})");
  int calls = 0;
  // The check given to create is called while perform waits; throwing on its third call ends a
  // wait the server would stretch to 60 seconds.
  auto http = HttpClient::create([&] {
    if (++calls == 3) throw Stop{calls};
  });
  try {
    http->perform(get(first_->url() + "/silent"));
    ADD_FAILURE() << "the transfer was not aborted";
  } catch (const Stop& stop) {
    // The Stop that comes out still holds 3, the value it was thrown with.
    EXPECT_EQ(stop.calls, 3);
  }
  // A check that throws nothing leaves the transfer alone.
  first_->script(R"({"path": "/quick", "body": "fine"})");
  // calls goes on counting from where the first client left it; this check only adds to it and
  // throws nothing.
  auto quiet = HttpClient::create([&] { ++calls; });
  EXPECT_EQ(quiet->perform(get(first_->url() + "/quick")).body, "fine");
}

// append_bounded appends unless the result would go past the bound; then it throws a
// ConnectionError and leaves the string as it was.
TEST(AppendBounded, GrowsUpToTheBoundAndNoFurther) {
  std::string body = "abc";
  append_bounded(body, "de", 5);
  EXPECT_EQ(body, "abcde");
  // Appending nothing at the bound is allowed: 5 + 0 is not past 5.
  append_bounded(body, "", 5);
  Error e = error_of([&] { append_bounded(body, "f", 5); });
  EXPECT_EQ(e.kind(), ErrorKind::ConnectionError);
  EXPECT_EQ(body, "abcde");

  // Gathered piece by piece, the buffer ends at the bound, not past it.
  std::string gathered;
  const std::string piece(1000, 'x');
  // 100 pieces of 1000 bytes fill exactly the bound of 100000.
  for (int i = 0; i < 100; ++i) append_bounded(gathered, piece, 100000);
  EXPECT_EQ(gathered.size(), 100000u);
  // Capacity of at most 100000 shows growth was capped at the bound instead of overshooting it.
  EXPECT_LE(gathered.capacity(), 100000u);
}

struct StallCase {
  std::optional<std::string> value;
  double seconds;
};
void PrintTo(const StallCase& c, std::ostream* os) { *os << '"' << c.value.value_or("<unset>") << '"'; }

class StallBound : public ::testing::TestWithParam<StallCase> {};

TEST_P(StallBound, ComesFromTheEnvironmentWhenItIsAPositiveNumber) {
  // Sets or clears the variable named by kStallTimeoutVariable for this test only.
  EnvGuard guard(kStallTimeoutVariable, GetParam().value);
  // Unset, empty, zero, negative, NaN, infinite or non-numeric values and trailing units give the
  // default of 120 seconds; surrounding blanks and exponents are accepted, and 1e12 is capped at
  // 366 × 24 × 3600 = 31622400 seconds.
  EXPECT_EQ(HttpClient::create()->stall_seconds(), GetParam().seconds);
}

// clang-format off
INSTANTIATE_TEST_SUITE_P(
    Values, StallBound,
    ::testing::Values(StallCase{std::nullopt, 120}, StallCase{"", 120}, StallCase{"5", 5},
                      StallCase{" 0.25 ", 0.25}, StallCase{"1e1", 10}, StallCase{"0", 120},
                      StallCase{"-3", 120}, StallCase{"soon", 120}, StallCase{"5s", 120},
                      StallCase{"nan", 120}, StallCase{"inf", 120},
                      StallCase{"1e12", 366.0 * 24 * 3600}));
// clang-format on

// ---------------------------------------------------------------------------
// Redirects

TEST_F(HttpClientTest, LeavingTheFirstOriginDropsCredentialsForTheRestOfTheChain) {
  // The chain runs from the first server's /start to the second server's /hop and back to the
  // first server's /end; the scripts for the first server are used in the order they were queued.
  first_->script(R"({"path": "/start", "status": 302,
                     "headers": {"Location": ")" +
                 second_->url() + R"(/hop"}})");
  second_->script(R"({"path": "/hop", "status": 307,
                      "headers": {"Location": ")" +
                  first_->url() + R"(/end"}})");
  first_->script(R"({"path": "/end", "body": "landed"})");

  HttpResponse response = http_->perform(get(first_->url() + "/start", kCredentials));
  EXPECT_EQ(response.status, 200);
  EXPECT_EQ(response.body, "landed");

  auto on_first = recorded(*first_);
  auto on_second = recorded(*second_);
  ASSERT_EQ(on_first.size(), 2u);
  ASSERT_EQ(on_second.size(), 1u);
  for (const char* name : {"Authorization", "Cookie", "Proxy-Authorization"}) {
    // The first request carries all three credentials; the hop to the second origin carries none.
    EXPECT_NE(on_first[0].header(name), nullptr) << name;
    EXPECT_EQ(on_second[0].header(name), nullptr) << name;
    // Coming back to the first origin does not bring them back.
    EXPECT_EQ(on_first[1].header(name), nullptr) << name;
  }
  // A header without credentials is kept on every hop of the chain.
  EXPECT_EQ(*on_second[0].header("X-Other"), "kept");
  EXPECT_EQ(*on_first[1].header("X-Other"), "kept");
}

TEST_F(HttpClientTest, SameOriginRedirectsKeepCredentials) {
  // A relative Location followed by an absolute one with the same host and port, so every hop
  // stays on one origin.
  first_->script(R"({"path": "/start", "status": 301, "headers": {"Location": "/next"}})");
  first_->script(R"({"path": "/next", "status": 308,
                     "headers": {"Location": "http://127.0.0.1:)" +
                 std::to_string(first_->port()) + R"(/last"}})");
  first_->script(R"({"path": "/last"})");
  EXPECT_EQ(http_->perform(get(first_->url() + "/start", kCredentials)).status, 200);
  auto requests = recorded(*first_);
  ASSERT_EQ(requests.size(), 3u);
  EXPECT_EQ(requests[2].target, "/last");
  for (const Recorded& r : requests)
    for (const char* name : {"Authorization", "Cookie", "Proxy-Authorization"})
      EXPECT_NE(r.header(name), nullptr) << r.target << " " << name;
}

struct MethodCase {
  int status;
  const char* method;
  const char* followed_method;
  bool keeps_body;
};
void PrintTo(const MethodCase& c, std::ostream* os) { *os << c.status << ' ' << c.method; }

class RedirectMethod : public HttpClientTest, public ::testing::WithParamInterface<MethodCase> {};

TEST_P(RedirectMethod, RewritesOrKeepsMethodAndBody) {
  const MethodCase& c = GetParam();
  // Each case redirects /from to /to with the given status; 301, 302 and 303 turn the request into
  // a GET without a body, while 307 and 308 keep the method and the body.
  first_->script(R"({"path": "/from", "status": )" + std::to_string(c.status) + R"(, "headers": {"Location": "/to"}})");
  first_->script(R"({"path": "/to"})");
  HttpRequest request{c.method, first_->url() + "/from", {{"Content-Type", "text/plain"}}, std::string("payload")};
  EXPECT_EQ(http_->perform(request).status, 200);
  auto requests = recorded(*first_);
  ASSERT_EQ(requests.size(), 2u);
  EXPECT_EQ(requests[1].method, c.followed_method);
  EXPECT_EQ(requests[1].body, c.keeps_body ? "payload" : "");
  // Content-Type goes with the body: dropped when the body is dropped, kept when it is kept.
  EXPECT_EQ(requests[1].header("Content-Type") != nullptr, c.keeps_body);
}

// clang-format off
INSTANTIATE_TEST_SUITE_P(Table, RedirectMethod,
                         ::testing::Values(MethodCase{301, "POST", "GET", false},
                                           MethodCase{302, "PATCH", "GET", false},
                                           MethodCase{303, "PUT", "GET", false},
                                           MethodCase{307, "POST", "POST", true},
                                           MethodCase{308, "PUT", "PUT", true}));
// clang-format on

TEST_F(HttpClientTest, NineRedirectsAreFollowedAndTheTenthFails) {
  // Queues `redirects` replies, each /hop/i pointing to /hop/i+1, then a final reply at
  // /hop/redirects.
  auto chain = [&](int redirects) {
    std::string scripts = "[";
    for (int i = 0; i < redirects; ++i)
      scripts += R"({"path": "/hop/)" + std::to_string(i) + R"(", "status": 302, "headers": {"Location": "/hop/)" +
                 std::to_string(i + 1) + R"("}},)";
    scripts += R"({"path": "/hop/)" + std::to_string(redirects) + R"(", "body": "end"}])";
    first_->script(scripts);
  };

  chain(9);
  HttpResponse response = http_->perform(get(first_->url() + "/hop/0"));
  EXPECT_EQ(response.status, 200);
  EXPECT_EQ(response.body, "end");
  // 9 redirects plus the final answer make 10 requests in all.
  EXPECT_EQ(recorded(*first_).size(), 10u);

  first_->reset();
  chain(10);
  Error e = error_of([&] { http_->perform(get(first_->url() + "/hop/0")); });
  EXPECT_EQ(e.kind(), ErrorKind::ConnectionError);
  EXPECT_NE(e.message().find("too many redirects"), std::string::npos) << e.message();
  // The tenth redirect reply ends it; its target is never asked for.
  EXPECT_EQ(recorded(*first_).size(), 10u);
}

TEST_F(HttpClientTest, RedirectWithoutUsableLocationIsTheFinalReply) {
  first_->script(R"([{"path": "/none", "status": 302, "body": "no location"},
                     {"path": "/bad", "status": 301, "headers": {"Location": "http://"}},
                     {"path": "/other", "status": 300, "headers": {"Location": "/x"}}])");
  // A 302 without Location, a 301 with an unusable Location and a 300 are each returned as the
  // final reply, with no further request: three requests in all.
  HttpResponse none = http_->perform(get(first_->url() + "/none"));
  EXPECT_EQ(none.status, 302);
  EXPECT_EQ(none.body, "no location");
  EXPECT_EQ(http_->perform(get(first_->url() + "/bad")).status, 301);
  EXPECT_EQ(http_->perform(get(first_->url() + "/other")).status, 300);
  EXPECT_EQ(recorded(*first_).size(), 3u);
}

TEST_F(HttpClientTest, StreamedBodyIsNotReplayedOnA307ButIsDroppedOnA303) {
  first_->script(R"({"method": "POST", "path": "/keep", "status": 307, "headers": {"Location": "/again"}})");
  PatternSource source{5000};
  // A 307 would repeat the POST with its body, but a streamed body has already been read once, so
  // perform throws a ConnectionError mentioning streaming instead of following.
  Error e = error_of([&] { http_->perform({"POST", first_->url() + "/keep", {}, source.body()}); });
  EXPECT_EQ(e.kind(), ErrorKind::ConnectionError);
  EXPECT_NE(e.message().find("streamed"), std::string::npos) << e.message();
  // Only the first request reached the server.
  EXPECT_EQ(recorded(*first_).size(), 1u);

  first_->reset();
  first_->script(R"([{"method": "POST", "path": "/see", "status": 303, "headers": {"Location": "/other"}},
                     {"method": "GET", "path": "/other", "body": "seen"}])");
  PatternSource again{5000};
  // A 303 turns into a GET without a body, so nothing needs replaying and the redirect is
  // followed.
  HttpResponse response = http_->perform({"POST", first_->url() + "/see", {}, again.body()});
  EXPECT_EQ(response.body, "seen");
  auto requests = recorded(*first_);
  ASSERT_EQ(requests.size(), 2u);
  EXPECT_EQ(requests[0].body.size(), 5000u);
  EXPECT_EQ(requests[1].method, "GET");
  EXPECT_EQ(requests[1].body, "");
}

// Bytes is a string body, Streamed has no known length, and StreamedWithLength pairs the read
// function with a declared length.
enum class BodyKind { None, Bytes, Streamed, StreamedWithLength };

struct ResendCase {
  const char* method;
  BodyKind body;
  // How the server drops the reused connection: "close_unanswered" (the
  // request read whole, then an orderly close) or "hang_up" (a reset, after
  // a pause that lets the whole request go out, so that the reset meets a
  // client waiting for the answer).
  const char* drop;
  // True when the dropped request is expected to go out again and be answered by the third
  // scripted reply.
  bool goes_again;
};
void PrintTo(const ResendCase& c, std::ostream* os) {
  *os << c.method << " body " << static_cast<int>(c.body) << ' ' << c.drop;
}

class ResendOnANewConnection : public HttpClientTest, public ::testing::WithParamInterface<ResendCase> {};

TEST_P(ResendOnANewConnection, OnlyARequestThatChangesNothingGoesAgain) {
  // The first request leaves its connection open; the server drops the
  // request that reuses it without answering, and curl would send that
  // request again on a new connection.
  const ResendCase& c = GetParam();
  const std::string method = c.method;
  const bool hang_up = std::string_view(c.drop) == "hang_up";
  // A hang_up also gets a 0.2-second pause, so the reset reaches a client already waiting for the
  // answer.
  const std::string drop = std::string("\"") + c.drop + "\": true" + (hang_up ? R"(, "delay": 0.2)" : "");
  first_->script(R"([{"path": "/open", "body": "open"},
                     {"method": ")" +
                 method + R"(", "path": "/lost", )" + drop + R"(},
                     {"method": ")" +
                 method + R"(", "path": "/lost", "body": "again"}])");
  // This request leaves its connection open for the next request to reuse.
  ASSERT_EQ(http_->perform(get(first_->url() + "/open")).body, "open");

  constexpr std::size_t kSize = 60000;
  PatternSource source{kSize};
  HttpRequest request{method, first_->url() + "/lost", {}, {}};
  if (c.body == BodyKind::Bytes) request.body = PatternSource::expected(kSize);
  if (c.body == BodyKind::Streamed) request.body = source.body();
  // The same source's read function paired with a declared length of kSize.
  if (c.body == BodyKind::StreamedWithLength) request.body = StreamedBody{source.body().read, kSize};

  std::vector<Recorded> requests;
  if (c.goes_again) {
    HttpResponse response = http_->perform(request);
    EXPECT_EQ(response.status, 200);
    requests = recorded(*first_);
    // After a hang_up the server never recorded the lost request, so it holds /open and the
    // resend, 2; after close_unanswered the lost request was recorded too, making 3.
    ASSERT_EQ(requests.size(), hang_up ? 2u : 3u);
  } else {
    Error e = error_of([&] { http_->perform(request); });
    EXPECT_EQ(e.kind(), ErrorKind::ConnectionError);
    // The message names the method and says why the request was not sent again.
    EXPECT_EQ(e.message(), "the connection closed before any response came, and the " + method +
                               " request was not sent again: the server may have acted on it already");
    requests = recorded(*first_);
    // Read whole by the server once, or not at all when it hung up.
    ASSERT_EQ(requests.size(), hang_up ? 1u : 2u);
  }
  // Starts at 1 to skip /open; each later request carries the case's method and, where there is a
  // body, all kSize bytes of it.
  for (std::size_t i = 1; i < requests.size(); ++i) {
    EXPECT_EQ(requests[i].method, method);
    if (c.body != BodyKind::None) {
      EXPECT_EQ(requests[i].body, PatternSource::expected(kSize));
    }
  }
}

// clang-format off
INSTANTIATE_TEST_SUITE_P(Table, ResendOnANewConnection,
                         ::testing::Values(ResendCase{"GET",     BodyKind::None,               "close_unanswered", true},
                                           ResendCase{"HEAD",    BodyKind::None,               "close_unanswered", true},
                                           ResendCase{"OPTIONS", BodyKind::None,               "close_unanswered", true},
                                           ResendCase{"GET",     BodyKind::None,               "hang_up",          true},
                                           ResendCase{"POST",    BodyKind::Bytes,              "close_unanswered", false},
                                           ResendCase{"PUT",     BodyKind::Bytes,              "close_unanswered", false},
                                           ResendCase{"PATCH",   BodyKind::None,               "close_unanswered", false},
                                           ResendCase{"DELETE",  BodyKind::None,               "close_unanswered", false},
                                           ResendCase{"POST",    BodyKind::Bytes,              "hang_up",          false},
                                           ResendCase{"POST",    BodyKind::Streamed,           "close_unanswered", false},
                                           ResendCase{"PUT",     BodyKind::StreamedWithLength, "close_unanswered", false},
                                           ResendCase{"POST",    BodyKind::Streamed,           "hang_up",          false},
                                           // A streamed body cannot go again whatever the method.
                                           ResendCase{"GET",     BodyKind::Streamed,           "close_unanswered", false}));
// clang-format on

TEST_F(HttpClientTest, RedirectToAnotherSchemeIsATransportFailure) {
  // A redirect whose Location uses ftp.
  first_->script(R"({"path": "/ftp", "status": 302, "headers": {"Location": "ftp://127.0.0.1/x"}})");
  Error e = error_of([&] { http_->perform(get(first_->url() + "/ftp")); });
  EXPECT_EQ(e.kind(), ErrorKind::ConnectionError);
  EXPECT_NE(e.message().find("ftp"), std::string::npos) << e.message();
}

// ---------------------------------------------------------------------------
// Transport failures

TEST_F(HttpClientTest, RefusedConnectionIsAConnectionError) {
  // closed_port gives a loopback port with nothing listening on it.
  Error e = error_of([&] { http_->perform(get("http://127.0.0.1:" + std::to_string(closed_port()) + "/x")); });
  EXPECT_EQ(e.kind(), ErrorKind::ConnectionError);
  EXPECT_FALSE(e.message().empty());
}

TEST_F(HttpClientTest, UnusableRequestsFailBeforeAnythingIsSent) {
  const std::string base = first_->url();
  // Each case is refused before any connection: empty, relative, host-less, scheme-less and ftp
  // URLs, a value containing CR LF, a name with a blank, an empty name, a method with a blank, and
  // HEAD with a body.
  const HttpRequest cases[] = {
      get(""),
      get("/auth/login"),
      get("http://"),
      get("127.0.0.1:" + std::to_string(first_->port()) + "/x"),
      get("ftp://127.0.0.1:" + std::to_string(first_->port()) + "/x"),
      get(base + "/x", {{"Authorization", "Bearer a\r\nX-Injected: 1"}}),
      get(base + "/x", {{"Bad Name", "v"}}),
      get(base + "/x", {{"", "v"}}),
      HttpRequest{"GE T", base + "/x", {}, {}},
      HttpRequest{"HEAD", base + "/x", {}, std::string("body")},
  };
  for (const HttpRequest& request : cases) {
    try {
      http_->perform(request);
      ADD_FAILURE() << "accepted: " << request.method << " " << request.url;
    } catch (const Error& e) {
      EXPECT_EQ(e.kind(), ErrorKind::ConnectionError) << request.url;
      // The message must not repeat the raw value with its CR LF.
      EXPECT_EQ(e.message().find("a\r\n"), std::string::npos) << e.message();
    }
  }
  // Nothing from any of the cases reached the server.
  EXPECT_EQ(recorded(*first_).size(), 0u);
}

// A proxy that takes one CONNECT, gives `answer`, then sends bytes that are
// no TLS and hangs up: whatever it says is not the server's reply.
class OneShotTunnelProxy {
 public:
  explicit OneShotTunnelProxy(std::string answer) : answer_(std::move(answer)) {
    listener_ = socket(AF_INET, SOCK_STREAM, 0);
    // The port is bound before the thread starts, so url() can be used right after construction.
    port_ = bind_loopback(listener_);
    listen(listener_, 1);
    thread_ = std::thread([this] { serve(); });
  }
  ~OneShotTunnelProxy() {
    shutdown(listener_, SHUT_RDWR);
    thread_.join();
    close(listener_);
  }
  std::string url() const { return "http://127.0.0.1:" + std::to_string(port_); }

 private:
  void serve() {
    int fd = accept(listener_, nullptr, nullptr);
    if (fd < 0) return;
    std::string head;
    char c;
    while (head.find("\r\n\r\n") == std::string::npos && read(fd, &c, 1) == 1) head += c;
    // Whatever the answer, bytes that are no TLS handshake follow it, and then the connection
    // closes.
    std::string reply = answer_ + "this is not a TLS handshake\r\n\r\n";
    (void)!write(fd, reply.data(), reply.size());
    close(fd);
  }

  std::string answer_;
  int listener_ = -1;
  int port_ = 0;
  std::thread thread_;
};

TEST_F(HttpClientTest, TunnelProxyAnswersAreNeverTakenForTheServersStatus) {
  // A 200 that opens the tunnel and a 407 refusal must both end as a ConnectionError; neither
  // status comes from the server that was asked.
  for (const char* answer : {"HTTP/1.1 200 Connection established\r\n\r\n",
                             "HTTP/1.1 407 Proxy Authentication Required\r\nContent-Length: 0\r\n\r\n"}) {
    OneShotTunnelProxy proxy(answer);
    EnvGuard https_proxy("https_proxy", proxy.url());
    // Clears no_proxy so the request does go through the proxy.
    EnvGuard no_proxy("no_proxy", std::nullopt);
    try {
      HttpResponse response = http_->perform(get("https://platform.invalid/x"));
      ADD_FAILURE() << answer << "gave a reply with status " << response.status;
    } catch (const Error& e) {
      EXPECT_EQ(e.kind(), ErrorKind::ConnectionError) << answer;
    }
  }
}

TEST_F(HttpClientTest, OneClientServesManyThreadsAtOnce) {
  first_->script(R"({"path": "/many", "body": "same", "repeat": true})");
  std::atomic<int> good{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 6; ++t)
    threads.emplace_back([&] {
      for (int i = 0; i < 10; ++i) {
        HttpResponse r = http_->perform(get(first_->url() + "/many"));
        // 6 threads × 10 requests through the one shared client, and all 60 must succeed.
        good += r.status == 200 && r.body == "same";
      }
    });
  for (std::thread& t : threads) t.join();
  EXPECT_EQ(good.load(), 60);
}

// ---------------------------------------------------------------------------
// Runtime

TEST(Runtime, RunGivesBackValuesAndExceptions) {
  auto runtime = Runtime::create();
  // A pool of at least two workers.
  EXPECT_GE(runtime->thread_count(), 2u);
  EXPECT_EQ(runtime->run([] { return 41 + 1; }), 42);
  auto moved = runtime->run([] { return std::make_unique<std::string>("move-only"); });
  EXPECT_EQ(*moved, "move-only");
  bool ran = false;
  runtime->run([&] { ran = true; });
  EXPECT_TRUE(ran);
  int target = 0;
  // A reference result comes back referring to the very same object, not to a copy of it.
  int& ref = runtime->run([&]() -> int& { return target; });
  EXPECT_EQ(&ref, &target);

  // Errors and other exceptions thrown on a worker come out of run() with their type and content.
  Error e = error_of([&] { runtime->run([]() -> int { throw Error(ErrorKind::ValueError, "bad value"); }); });
  EXPECT_EQ(e.kind(), ErrorKind::ValueError);
  EXPECT_EQ(e.message(), "bad value");
  EXPECT_THROW(runtime->run([] { throw std::out_of_range("x"); }), std::out_of_range);
}

TEST(Runtime, RunsOnWorkersOnlyAndRefusesToStartFromOne) {
  auto runtime = Runtime::create();
  auto other = Runtime::create();
  EXPECT_FALSE(Runtime::on_worker_thread());
  EXPECT_TRUE(runtime->run([] { return Runtime::on_worker_thread(); }));
  // The callable runs on a worker, not on the calling thread.
  EXPECT_NE(runtime->run([] { return std::this_thread::get_id(); }), std::this_thread::get_id());

  for (Runtime* inner : {runtime.get(), other.get()}) {
    bool inner_ran = false;
    // Calling run from a worker throws InternalFault, whether into the same runtime or another
    // one, and the inner callable does not run.
    Error e = error_of([&] { runtime->run([&] { return inner->run([&] { inner_ran = true; }); }); });
    EXPECT_EQ(e.kind(), ErrorKind::InternalFault);
    EXPECT_STREQ(e.message().c_str(), kRuntimeReentryMessage);
    EXPECT_FALSE(inner_ran);
  }
  // The pool is still whole afterwards.
  EXPECT_EQ(runtime->run([] { return 7; }), 7);
}

TEST(Runtime, CallableIsReleasedBeforeTheCallerWakes) {
  // What the callable captured (a share of the runtime, say) must be gone
  // by the time run() returns, not let go later on the worker.
  auto runtime = Runtime::create();
  for (bool returns_value : {true, false}) {
    std::atomic<bool> dropped{false};
    // The deleter sleeps 20 ms before setting dropped, so a release that finished after run()
    // returned would show as false.
    std::shared_ptr<int> capture(new int(1), [&](int* p) {
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
      delete p;
      dropped = true;
    });
    if (returns_value)
      EXPECT_EQ(runtime->run([c = std::move(capture)] { return *c; }), 1);
    else
      runtime->run([c = std::move(capture)] {});
    EXPECT_TRUE(dropped) << (returns_value ? "value" : "void");
  }
}

TEST(Runtime, SpawnedTasksRunAndTheirFailuresStayInside) {
  auto runtime = Runtime::create();
  std::promise<void> done;
  // A spawned task's exception is not thrown back to anyone; the next spawn and a later run still
  // work.
  runtime->spawn([] { throw std::runtime_error("dropped"); });
  runtime->spawn([&] { done.set_value(); });
  // The wait is bounded by 10 seconds, so a spawn that never ran fails the test instead of hanging
  // it.
  EXPECT_EQ(done.get_future().wait_for(std::chrono::seconds(10)), std::future_status::ready);
  EXPECT_EQ(runtime->run([] { return 1; }), 1);
}

TEST(Runtime, ManyCallersAtOnceEachGetTheirOwnResult) {
  auto runtime = Runtime::create();
  std::atomic<int> good{0};
  std::vector<std::thread> callers;
  for (int t = 0; t < 8; ++t)
    callers.emplace_back([&, t] {
      // Each call returns t * 1000 + i, a distinct value per caller and iteration, so 8 × 100 =
      // 800 matches show no result went to the wrong caller.
      for (int i = 0; i < 100; ++i) good += runtime->run([=] { return t * 1000 + i; }) == t * 1000 + i;
    });
  for (std::thread& t : callers) t.join();
  EXPECT_EQ(good.load(), 800);
}

TEST(Runtime, LastShareJoinsTheWorkers) {
  const std::size_t baseline = task_count();
  auto runtime = Runtime::create();
  // Each worker adds one entry to /proc/self/task, so the count rises by thread_count().
  EXPECT_EQ(task_count(), baseline + runtime->thread_count());
  runtime->run([] {});
  auto second_share = runtime;
  runtime.reset();
  // Dropping one of two shares leaves the workers running.
  EXPECT_EQ(task_count(), baseline + second_share->thread_count());
  second_share.reset();
  // Dropping the last share joins the workers, and the count returns to the baseline.
  EXPECT_TRUE(task_count_reaches(baseline)) << task_count() << " threads, " << baseline << " before";
}

TEST(Runtime, LastShareDroppedOnItsOwnWorkerDoesNotSelfJoin) {
  const std::size_t baseline = task_count();
  auto runtime = Runtime::create();
  Runtime& pool = *runtime;
  std::promise<void> started;
  // The spawned closure holds the last share; destroying it on a worker must end all workers
  // without that worker joining itself.
  pool.spawn([keep = std::move(runtime), &started] { started.set_value(); });
  started.get_future().wait();
  // The closure, and with it the last share, goes on the worker that ran it.
  EXPECT_TRUE(task_count_reaches(baseline)) << task_count() << " threads, " << baseline << " before";
}

}  // namespace
}  // namespace velto
