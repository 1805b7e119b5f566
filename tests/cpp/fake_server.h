// The fake platform server (tests/fake_platform/server.py) for the C++
// tests: one child process per FakeServer, driven through its /__control/
// routes.
//
// The child gets a pipe as stdin that we never write to; closing it (or our
// own death) ends the server, so no test run leaves one behind.
#pragma once

#include <curl/curl.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <memory>
#include <stdexcept>
#include <string>
#include <thread>

#ifndef VELTO_SOURCE_DIR
#error "VELTO_SOURCE_DIR must name the project root"
#endif

extern char** environ;

namespace velto {

class FakeServer {
 public:
  FakeServer() {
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
  // Base URL without a trailing slash: "http://127.0.0.1:<port>".
  std::string url() const { return "http://127.0.0.1:" + std::to_string(port_); }

  // Queues one script object or a JSON list of them; throws when refused.
  void script(const std::string& json_script) const {
    control("script", &json_script);
  }
  // The JSON list of every request recorded since the last reset.
  std::string requests_json() const { return control("requests", nullptr); }
  void reset() const {
    static const std::string kEmpty;
    control("reset", &kEmpty);
  }

 private:
  static constexpr const char* kPython = "/usr/bin/python3";
  static constexpr int kStartTimeoutMs = 15000;
  static constexpr long kControlTimeoutMs = 15000;

  [[noreturn]] static void fail(const std::string& what) {
    throw std::runtime_error("fake server: " + what);
  }
  [[noreturn]] static void fail_errno(const std::string& what, int err) {
    fail(what + ": " + std::strerror(err));
  }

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
    posix_spawnattr_setflags(
        &attr, static_cast<short>(POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF));

    std::string python = kPython;
    std::string script = VELTO_SOURCE_DIR "/tests/fake_platform/server.py";
    char* argv[] = {python.data(), script.data(), nullptr};
    int rc = posix_spawn(&pid_, kPython, &actions, &attr, argv, environ);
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
    auto deadline = std::chrono::steady_clock::now() +
                    std::chrono::milliseconds(kStartTimeoutMs);
    while (line.find('\n') == std::string::npos) {
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                      deadline - std::chrono::steady_clock::now())
                      .count();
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
    std::unique_ptr<CURL, decltype(&curl_easy_cleanup)> curl(curl_easy_init(),
                                                             &curl_easy_cleanup);
    if (!curl) fail("curl_easy_init failed");
    std::unique_ptr<curl_slist, decltype(&curl_slist_free_all)> headers(
        nullptr, &curl_slist_free_all);
    CURL* h = curl.get();
    const std::string target = url() + "/__control/" + route;
    std::string reply;
    curl_easy_setopt(h, CURLOPT_URL, target.c_str());
    curl_easy_setopt(h, CURLOPT_NOPROXY, "*");
    curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(h, CURLOPT_TIMEOUT_MS, kControlTimeoutMs);
    curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, &FakeServer::collect);
    curl_easy_setopt(h, CURLOPT_WRITEDATA, &reply);
    if (body != nullptr) {
      headers.reset(curl_slist_append(nullptr, "Content-Type: application/json"));
      curl_easy_setopt(h, CURLOPT_HTTPHEADER, headers.get());
      curl_easy_setopt(h, CURLOPT_POSTFIELDS, body->c_str());
      curl_easy_setopt(h, CURLOPT_POSTFIELDSIZE_LARGE,
                       static_cast<curl_off_t>(body->size()));
    }
    CURLcode rc = curl_easy_perform(h);
    if (rc != CURLE_OK) {
      fail("control call " + route + " failed: " + curl_easy_strerror(rc));
    }
    long status = 0;
    curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &status);
    if (status != 200) {
      fail("control call " + route + " answered " + std::to_string(status) +
           ": " + reply);
    }
    return reply;
  }

  pid_t pid_ = -1;
  int stdin_fd_ = -1;
  int stdout_fd_ = -1;
  int port_ = 0;
};

}  // namespace velto
