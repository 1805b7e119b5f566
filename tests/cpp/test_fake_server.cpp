/*
 * Checks a scripted local HTTP server through real libcurl requests. The test queues a reply with
 * script(), and one request matching its method and path consumes it. After that, the same request
 * gets 404. requests_json() lists every request in order with its seq number, raw target and
 * headers. reset() empties that list, script() rejects replies lacking method and path or text
 * that is not JSON, and destroying the server closes its port.
 */
#include "fake_server.h"

#include <gtest/gtest.h>

#include <curl/curl.h>

#include <memory>
#include <string>

namespace velto {
namespace {

// Outcome of one request: the libcurl result code, the HTTP status (left at 0 when no response
// arrives) and the collected body.
struct Fetched {
  CURLcode code = CURLE_OK;
  long status = 0;
  std::string body;
};

// libcurl write callback that appends each chunk to the std::string passed as WRITEDATA. It must
// return size * count, because any other count makes libcurl abort the transfer with a write
// error.
size_t append_to(char* data, size_t size, size_t count, void* sink) {
  static_cast<std::string*>(sink)->append(data, size * count);
  return size * count;
}

// Performs one blocking GET with an optional single extra header. Both the handle and the header
// list are owned by unique_ptrs, so they are freed on return. With no header the list is null,
// which sets no extra headers.
Fetched get(const std::string& url, const char* extra_header = nullptr) {
  std::unique_ptr<CURL, decltype(&curl_easy_cleanup)> curl(curl_easy_init(), &curl_easy_cleanup);
  std::unique_ptr<curl_slist, decltype(&curl_slist_free_all)> headers(
      extra_header ? curl_slist_append(nullptr, extra_header) : nullptr, &curl_slist_free_all);
  Fetched result;
  CURL* h = curl.get();
  curl_easy_setopt(h, CURLOPT_URL, url.c_str());
  // Bypasses any proxy from the environment, so the request reaches the local server directly; the
  // 10 s timeout keeps a hung server from stalling the suite.
  curl_easy_setopt(h, CURLOPT_NOPROXY, "*");
  curl_easy_setopt(h, CURLOPT_TIMEOUT_MS, 10000L);
  curl_easy_setopt(h, CURLOPT_HTTPHEADER, headers.get());
  curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, &append_to);
  curl_easy_setopt(h, CURLOPT_WRITEDATA, &result.body);
  result.code = curl_easy_perform(h);
  // Read even after a failed transfer; with no response the status stays 0, so callers check code
  // before status where a connection may fail.
  curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &result.status);
  return result;
}

bool contains(const std::string& text, const std::string& part) { return text.find(part) != std::string::npos; }

TEST(FakeServer, AnswersFromTheScriptAndRecordsTheRequest) {
  FakeServer server;
  server.script(R"({"method": "GET", "path": "/models/m1", "status": 201,
                    "json": {"ok": true}})");

  // The query string is sent still percent-encoded, and the recording below expects the target
  // exactly as sent, space escape included.
  Fetched first = get(server.url() + "/models/m1?rev=a%20b", "X-Probe: yes");
  ASSERT_EQ(first.code, CURLE_OK);
  EXPECT_EQ(first.status, 201);
  EXPECT_EQ(first.body, R"({"ok":true})");
  // The script is used up, so the same request now finds nothing.
  EXPECT_EQ(get(server.url() + "/models/m1").status, 404);

  const std::string recorded = server.requests_json();
  EXPECT_TRUE(contains(recorded, R"("seq": 0, "method": "GET", "target": "/models/m1?rev=a%20b")")) << recorded;
  EXPECT_TRUE(contains(recorded, R"(["X-Probe", "yes"])")) << recorded;
  EXPECT_TRUE(contains(recorded, R"("seq": 1, "method": "GET", "target": "/models/m1")")) << recorded;

  // reset() clears the recorded requests, leaving a JSON empty array.
  server.reset();
  EXPECT_EQ(server.requests_json(), "[]");
}

TEST(FakeServer, RefusedScriptThrows) {
  FakeServer server;
  // A reply without method and path, and text that is not JSON at all, are both refused with
  // std::runtime_error.
  EXPECT_THROW(server.script(R"({"status": 200})"), std::runtime_error);
  EXPECT_THROW(server.script("not json"), std::runtime_error);
}

TEST(FakeServer, DestructorStopsTheServer) {
  std::string url;
  {
    FakeServer server;
    url = server.url();
    EXPECT_EQ(get(url + "/anything").status, 404);
  }
  // Once the scope ends, the destructor has closed the listener, so the same URL now fails at
  // connect rather than answering 404.
  EXPECT_EQ(get(url + "/anything").code, CURLE_COULDNT_CONNECT);
}

}  // namespace
}  // namespace velto
