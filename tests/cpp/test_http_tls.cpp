// The HTTP client over TLS, against the fake server with a self-signed
// certificate.
//
// The client trusts the system's roots and nothing else, and has no way to
// be told otherwise. So this executable puts a curl_easy_setopt of its own
// in front of libcurl's, for every caller in it (HttpClient included):
// each option goes on to libcurl as it came, and whenever certificate
// checks are turned on, the test certificate is named as the one to trust.
// The checks stay on. The other test executables meet libcurl as it is.
#include <curl/curl.h>
#include <dlfcn.h>
#include <gtest/gtest.h>

#include <chrono>
#include <cstdarg>
#include <memory>
#include <string>
#include <thread>
#include <tuple>
#include <utility>
#include <vector>

#include "core/json_reader.h"
#include "core/json_value.h"
#include "fake_server.h"
#include "net/http_client.h"
#include "test_fixtures.h"

namespace {

std::string trusted_certificate;

}  // namespace

#undef curl_easy_setopt
extern "C" CURLcode curl_easy_setopt(CURL* handle, CURLoption option, ...) {
  using Setopt = CURLcode (*)(CURL*, CURLoption, ...);
  static const auto libcurl = reinterpret_cast<Setopt>(dlsym(RTLD_NEXT, "curl_easy_setopt"));
  // The option's number says the type of its argument, as libcurl reads it.
  va_list args;
  va_start(args, option);
  CURLcode code;
  if (option < CURLOPTTYPE_OBJECTPOINT)
    code = libcurl(handle, option, va_arg(args, long));
  else if (option >= CURLOPTTYPE_OFF_T && option < CURLOPTTYPE_BLOB)
    code = libcurl(handle, option, va_arg(args, curl_off_t));
  else
    code = libcurl(handle, option, va_arg(args, void*));
  va_end(args);
  if (code == CURLE_OK && option == CURLOPT_SSL_VERIFYPEER && !trusted_certificate.empty())
    code = libcurl(handle, CURLOPT_CAINFO, trusted_certificate.c_str());
  return code;
}

namespace velto {
namespace {

HttpRequest get(const std::string& url) { return HttpRequest{"GET", url, {}, {}}; }

// (target, place on its connection) of every request head that arrived.
std::vector<std::tuple<std::string, int>> arrivals(const FakeServer& server) {
  std::vector<std::tuple<std::string, int>> out;
  const JsonValue all = parse_json(server.arrivals_json());
  for (const JsonValue& item : all.as_array())
    out.emplace_back(item.find("target")->as_string(), static_cast<int>(item.find("nth")->as_uint()));
  return out;
}

class HttpsTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    bypass_proxies();
    folder_ = new TempDir("velto-tls");
    TlsFiles files = make_self_signed_certificate(folder_->path().string());
    trusted_certificate = files.cert;
    server_ = new FakeServer(files);
  }
  static void TearDownTestSuite() {
    delete server_;
    delete folder_;
    trusted_certificate.clear();
  }
  void SetUp() override { server_->reset(); }

  static TempDir* folder_;
  static FakeServer* server_;
};

TempDir* HttpsTest::folder_ = nullptr;
FakeServer* HttpsTest::server_ = nullptr;

TEST_F(HttpsTest, TheCertificateIsCheckedAndTheConnectionKept) {
  server_->script(R"({"path": "/x", "body": "fine", "repeat": true})");
  auto http = HttpClient::create();
  EXPECT_EQ(http->perform(get(server_->url() + "/x")).body, "fine");
  EXPECT_EQ(http->perform(get(server_->url() + "/x")).body, "fine");
  EXPECT_EQ(arrivals(*server_), (std::vector<std::tuple<std::string, int>>{{"/x", 1}, {"/x", 2}}));
  // Without the test certificate named, a new client refuses the server.
  const std::string certificate = std::exchange(trusted_certificate, std::string());
  Error e = error_of([&] { HttpClient::create()->perform(get(server_->url() + "/x")); });
  trusted_certificate = certificate;
  EXPECT_EQ(e.kind(), ErrorKind::ConnectionError);
  EXPECT_NE(e.message().find("certificate"), std::string::npos) << e.message();
}

class CarriedReply : public HttpsTest, public ::testing::WithParamInterface<double> {};

TEST_P(CarriedReply, IsNeverTakenForTheNextReply) {
  // With the reply, the carried bytes share its last TLS record: OpenSSL
  // holds them, and the socket shows nothing. Later, they wait in the
  // socket. The reply is longer than curl's first read, so its end comes in
  // a read of its own, cut at its length.
  const double trailing_delay = GetParam();
  const std::string padding(100000, 'x');
  server_->script(R"({"path": "/a", "body": ")" + padding +
                  R"(", "trailing": "HTTP/1.1 200 OK\r\nContent-Length: 7\r\n\r\ncarried", "trailing_delay": )" +
                  std::to_string(trailing_delay) + "}");
  server_->script(R"({"path": "/b", "body": "b"})");
  server_->script(R"({"path": "/c", "body": "c"})");
  auto http = HttpClient::create();
  EXPECT_EQ(http->perform(get(server_->url() + "/a")).body, padding);
  if (trailing_delay > 0) std::this_thread::sleep_for(std::chrono::duration<double>(trailing_delay + 0.5));
  EXPECT_EQ(http->perform(get(server_->url() + "/b")).body, "b");
  EXPECT_EQ(http->perform(get(server_->url() + "/c")).body, "c");
  EXPECT_EQ(arrivals(*server_), (std::vector<std::tuple<std::string, int>>{{"/a", 1}, {"/b", 1}, {"/c", 2}}));
}

INSTANTIATE_TEST_SUITE_P(WhenTheBytesCome, CarriedReply, ::testing::Values(0.0, 0.3));

}  // namespace
}  // namespace velto
