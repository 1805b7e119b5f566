// The fake platform server (tests/fake_platform/server.py) for the C++
// tests: one child process per FakeServer, driven through its /__control/
// routes.
//
// The child gets a pipe as stdin that we never write to; closing it (or our
// own death) ends the server, so no test run leaves one behind.
//
// Below the server: what the tests share to script it and to read back the
// requests it recorded.
#pragma once

#include <curl/curl.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "core/json_reader.h"
#include "core/json_value.h"
#include "net/http_client.h"

#ifndef VELTO_SOURCE_DIR
#error "VELTO_SOURCE_DIR must name the project root"
#endif

extern char** environ;

namespace velto {

// A certificate and its key, for a server that speaks TLS.
struct TlsFiles {
  std::string cert;
  std::string key;
};

class FakeServer {
 public:
  // Plain HTTP, or TLS with `tls`; the control calls trust its certificate.
  explicit FakeServer(std::optional<TlsFiles> tls = std::nullopt) : tls_(std::move(tls)) {
    try {
      spawn();
      port_ = read_port();
    } catch (...) {
      stop();
      throw;
    }
  }
  ~FakeServer() { stop(); }
  FakeServer(const FakeServer&) = delete;
  FakeServer& operator=(const FakeServer&) = delete;

  int port() const { return port_; }
  // Base URL without a trailing slash: "http://127.0.0.1:<port>" (https
  // for a TLS server).
  std::string url() const { return (tls_ ? "https" : "http") + std::string("://127.0.0.1:") + std::to_string(port_); }

  // Queues one script object or a JSON list of them; throws when refused.
  void script(const std::string& json_script) const { control("script", &json_script); }
  // The JSON list of every request recorded since the last reset.
  std::string requests_json() const { return control("requests", nullptr); }
  // The JSON list of every request head that arrived since the last reset,
  // with its place on its connection ("nth").
  std::string arrivals_json() const { return control("arrivals", nullptr); }
  void reset() const {
    static const std::string kEmpty;
    control("reset", &kEmpty);
  }

 private:
  static constexpr const char* kPython = "/usr/bin/python3";
  static constexpr int kStartTimeoutMs = 15000;
  static constexpr long kControlTimeoutMs = 15000;

  [[noreturn]] static void fail(const std::string& what) { throw std::runtime_error("fake server: " + what); }
  [[noreturn]] static void fail_errno(const std::string& what, int err) { fail(what + ": " + std::strerror(err)); }

  void spawn() {
    int in[2], out[2];
    if (pipe2(in, O_CLOEXEC) != 0) fail_errno("pipe", errno);
    if (pipe2(out, O_CLOEXEC) != 0) {
      int err = errno;
      close(in[0]);
      close(in[1]);
      fail_errno("pipe", err);
    }
    stdin_fd_ = in[1];
    stdout_fd_ = out[0];

    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, in[0], 0);
    posix_spawn_file_actions_adddup2(&actions, out[1], 1);
    // A test binary may block or ignore signals; the server must still stop
    // on SIGTERM.
    posix_spawnattr_t attr;
    posix_spawnattr_init(&attr);
    sigset_t none, defaults;
    sigemptyset(&none);
    sigemptyset(&defaults);
    sigaddset(&defaults, SIGTERM);
    sigaddset(&defaults, SIGINT);
    sigaddset(&defaults, SIGPIPE);
    posix_spawnattr_setsigmask(&attr, &none);
    posix_spawnattr_setsigdefault(&attr, &defaults);
    posix_spawnattr_setflags(&attr, static_cast<short>(POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF));

    std::string python = kPython;
    std::string script = VELTO_SOURCE_DIR "/tests/fake_platform/server.py";
    std::string tls_flag = "--tls";
    std::vector<char*> argv = {python.data(), script.data()};
    if (tls_) argv.insert(argv.end(), {tls_flag.data(), tls_->cert.data(), tls_->key.data()});
    argv.push_back(nullptr);
    int rc = posix_spawn(&pid_, kPython, &actions, &attr, argv.data(), environ);
    posix_spawnattr_destroy(&attr);
    posix_spawn_file_actions_destroy(&actions);
    close(in[0]);
    close(out[1]);
    if (rc != 0) {
      pid_ = -1;
      fail_errno(std::string("cannot start ") + kPython, rc);
    }
  }

  int read_port() const {
    std::string line;
    auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(kStartTimeoutMs);
    while (line.find('\n') == std::string::npos) {
      auto left =
          std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now()).count();
      if (left <= 0) fail("no PORT line within the start timeout");
      pollfd pfd{stdout_fd_, POLLIN, 0};
      int ready = poll(&pfd, 1, static_cast<int>(left));
      if (ready < 0) {
        if (errno == EINTR) continue;
        fail_errno("poll", errno);
      }
      if (ready == 0) continue;
      char buffer[256];
      ssize_t n = read(stdout_fd_, buffer, sizeof buffer);
      if (n < 0) {
        if (errno == EINTR) continue;
        fail_errno("read", errno);
      }
      if (n == 0) fail("server exited before reporting its port");
      line.append(buffer, static_cast<size_t>(n));
    }
    line.resize(line.find('\n'));
    if (line.rfind("PORT ", 0) != 0) fail("unexpected first line: " + line);
    try {
      return std::stoi(line.substr(5));
    } catch (const std::exception&) {
      fail("unexpected first line: " + line);
    }
  }

  void stop() noexcept {
    if (stdin_fd_ >= 0) {
      close(stdin_fd_);
      stdin_fd_ = -1;
    }
    if (pid_ > 0) {
      kill(pid_, SIGTERM);
      auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
      bool reaped = false;
      while (!reaped && std::chrono::steady_clock::now() < deadline) {
        pid_t r = waitpid(pid_, nullptr, WNOHANG);
        if (r == pid_ || (r < 0 && errno != EINTR)) {
          reaped = true;
        } else {
          std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
      }
      if (!reaped) {
        kill(pid_, SIGKILL);
        while (waitpid(pid_, nullptr, 0) < 0 && errno == EINTR) {
        }
      }
      pid_ = -1;
    }
    if (stdout_fd_ >= 0) {
      close(stdout_fd_);
      stdout_fd_ = -1;
    }
  }

  static size_t collect(char* data, size_t size, size_t count, void* sink) {
    static_cast<std::string*>(sink)->append(data, size * count);
    return size * count;
  }

  // POST with `body`, or GET when `body` is null. Returns the response body
  // of a 200 answer and throws on anything else.
  std::string control(const std::string& route, const std::string* body) const {
    std::unique_ptr<CURL, decltype(&curl_easy_cleanup)> curl(curl_easy_init(), &curl_easy_cleanup);
    if (!curl) fail("curl_easy_init failed");
    std::unique_ptr<curl_slist, decltype(&curl_slist_free_all)> headers(nullptr, &curl_slist_free_all);
    CURL* h = curl.get();
    const std::string target = url() + "/__control/" + route;
    std::string reply;
    curl_easy_setopt(h, CURLOPT_URL, target.c_str());
    curl_easy_setopt(h, CURLOPT_NOPROXY, "*");
    curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(h, CURLOPT_TIMEOUT_MS, kControlTimeoutMs);
    curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, &FakeServer::collect);
    curl_easy_setopt(h, CURLOPT_WRITEDATA, &reply);
    if (tls_) curl_easy_setopt(h, CURLOPT_CAINFO, tls_->cert.c_str());
    if (body != nullptr) {
      headers.reset(curl_slist_append(nullptr, "Content-Type: application/json"));
      curl_easy_setopt(h, CURLOPT_HTTPHEADER, headers.get());
      curl_easy_setopt(h, CURLOPT_POSTFIELDS, body->c_str());
      curl_easy_setopt(h, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body->size()));
    }
    CURLcode rc = curl_easy_perform(h);
    if (rc != CURLE_OK) {
      fail("control call " + route + " failed: " + curl_easy_strerror(rc));
    }
    long status = 0;
    curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &status);
    if (status != 200) {
      fail("control call " + route + " answered " + std::to_string(status) + ": " + reply);
    }
    return reply;
  }

  std::optional<TlsFiles> tls_;
  pid_t pid_ = -1;
  int stdin_fd_ = -1;
  int stdout_fd_ = -1;
  int port_ = 0;
};

// The control routes carry bodies as base64 ("body_b64"), so any bytes pass
// through JSON.
inline std::string base64_encode(const std::string& bytes) {
  static constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  std::size_t i = 0;
  for (; i + 2 < bytes.size(); i += 3) {
    unsigned v = static_cast<unsigned char>(bytes[i]) << 16 | static_cast<unsigned char>(bytes[i + 1]) << 8 |
                 static_cast<unsigned char>(bytes[i + 2]);
    for (int shift = 18; shift >= 0; shift -= 6) out += kAlphabet[(v >> shift) & 63];
  }
  if (i < bytes.size()) {
    unsigned v = static_cast<unsigned char>(bytes[i]) << 16;
    if (i + 1 < bytes.size()) v |= static_cast<unsigned char>(bytes[i + 1]) << 8;
    out += kAlphabet[(v >> 18) & 63];
    out += kAlphabet[(v >> 12) & 63];
    out += i + 1 < bytes.size() ? kAlphabet[(v >> 6) & 63] : '=';
    out += '=';
  }
  return out;
}

inline std::string base64_decode(const std::string& in) {
  auto value = [](char c) -> int {
    if (c >= 'A' && c <= 'Z') return c - 'A';
    if (c >= 'a' && c <= 'z') return c - 'a' + 26;
    if (c >= '0' && c <= '9') return c - '0' + 52;
    if (c == '+') return 62;
    if (c == '/') return 63;
    return -1;
  };
  std::string out;
  unsigned bits = 0;
  int count = 0;
  for (char c : in) {
    int v = value(c);
    if (v < 0) continue;
    bits = (bits << 6) | static_cast<unsigned>(v);
    count += 6;
    if (count >= 8) {
      count -= 8;
      out += static_cast<char>((bits >> count) & 0xff);
    }
  }
  return out;
}

// One request as the fake server saw it.
struct Recorded {
  std::string method;
  std::string target;
  HttpHeaders headers;
  std::string body;
  bool chunked = false;

  const std::string* header(std::string_view name) const { return find_header(headers, name); }
  // How often a header came, its name matched without regard to case.
  int count(std::string_view name) const {
    auto lower = [](std::string_view s) {
      std::string out(s);
      for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
      return out;
    };
    int n = 0;
    for (const HttpHeader& h : headers) n += lower(h.name) == lower(name);
    return n;
  }
};

// Every request the server recorded since its last reset, oldest first.
inline std::vector<Recorded> recorded(const FakeServer& server) {
  std::vector<Recorded> out;
  const JsonValue all = parse_json(server.requests_json());
  for (const JsonValue& item : all.as_array()) {
    Recorded r;
    r.method = item.find("method")->as_string();
    r.target = item.find("target")->as_string();
    for (const JsonValue& pair : item.find("headers")->as_array())
      r.headers.push_back({pair.as_array()[0].as_string(), pair.as_array()[1].as_string()});
    r.body = base64_decode(item.find("body_b64")->as_string());
    r.chunked = item.find("chunked")->as_bool();
    out.push_back(std::move(r));
  }
  return out;
}

// Binds `fd` to a free port on 127.0.0.1 and gives back that port.
inline int bind_loopback(int fd) {
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (fd < 0 || bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0)
    throw std::runtime_error(std::string("cannot bind to 127.0.0.1: ") + std::strerror(errno));
  socklen_t len = sizeof addr;
  getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
  return ntohs(addr.sin_port);
}

// A port on 127.0.0.1 that nothing listens on.
inline int closed_port() {
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  int port = bind_loopback(fd);
  close(fd);
  return port;
}

// A self-signed certificate for 127.0.0.1 and its key, made by the openssl
// command in `folder` (as fake_platform/client.py does for the Python
// tests).
inline TlsFiles make_self_signed_certificate(const std::string& folder) {
  TlsFiles files{folder + "/cert.pem", folder + "/key.pem"};
  std::vector<std::string> args = {"openssl",
                                   "req",
                                   "-x509",
                                   "-newkey",
                                   "ec",
                                   "-pkeyopt",
                                   "ec_paramgen_curve:prime256v1",
                                   "-nodes",
                                   "-sha256",
                                   "-days",
                                   "2",
                                   "-subj",
                                   "/CN=127.0.0.1",
                                   "-addext",
                                   "subjectAltName=IP:127.0.0.1,DNS:localhost",
                                   "-keyout",
                                   files.key,
                                   "-out",
                                   files.cert};
  std::vector<char*> argv;
  for (std::string& arg : args) argv.push_back(arg.data());
  argv.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
  pid_t pid = -1;
  int rc = posix_spawnp(&pid, "openssl", &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  if (rc != 0) throw std::runtime_error(std::string("cannot start openssl: ") + std::strerror(rc));
  int status = 0;
  while (waitpid(pid, &status, 0) < 0)
    if (errno != EINTR) throw std::runtime_error(std::string("waitpid: ") + std::strerror(errno));
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) throw std::runtime_error("openssl could not make a certificate");
  return files;
}

// Nothing may stand between the tests and the fake servers. For a whole
// test suite: called from SetUpTestSuite, never undone.
inline void bypass_proxies() {
  for (const char* name : {"http_proxy", "https_proxy", "all_proxy", "HTTP_PROXY", "HTTPS_PROXY", "ALL_PROXY"})
    unsetenv(name);
  setenv("no_proxy", "*", 1);
}

}  // namespace velto
