// Folders, files, environment variables, ZIP archives and caught errors
// for the C++ tests.
#pragma once

#include <fcntl.h>
#include <grp.h>
#include <gtest/gtest.h>
#include <pthread.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <concepts>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <map>
#include <optional>
#include <ostream>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "core/error.h"
#include "utils/file_utils.h"

namespace velto {

// Runs `f` and gives back the velto::Error it throws. When it throws
// nothing the test fails here, and the placeholder returned fails the
// caller's checks on kind and message as well.
template <class F>
requires std::invocable<F&> Error error_of(F&& f) {
  try {
    f();
  } catch (const Error& e) {
    return e;
  }
  ADD_FAILURE() << "no error was thrown";
  return Error(ErrorKind::SystemError, "<no error>");
}

// One row of a table of text rules: a text in, the text it should give;
// a failing row is shown by its input.
struct TextCase {
  std::string in;
  std::string out;
};
inline void PrintTo(const TextCase& c, std::ostream* os) { *os << '"' << c.in << '"'; }

// A fresh folder under the system's temporary folder, removed with
// everything in it when dropped. The prefix tells whose leftovers a
// crashed run left behind.
class TempDir {
 public:
  explicit TempDir(const std::string& prefix = "velto-test") {
    std::string pattern = (std::filesystem::temp_directory_path() / (prefix + "-XXXXXX"));
    char* made = ::mkdtemp(pattern.data());
    if (made == nullptr) throw std::runtime_error("mkdtemp failed");
    path_ = made;
  }
  ~TempDir() {
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
  }
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const std::filesystem::path& path() const { return path_; }

 private:
  std::filesystem::path path_;
};

// Sets (or, given nullopt, clears) one environment variable for the life of
// the guard and puts the old value back afterwards.
class EnvGuard {
 public:
  EnvGuard(std::string name, const std::optional<std::string>& value) : name_(std::move(name)) {
    if (const char* old = std::getenv(name_.c_str())) old_ = old;
    set(value);
  }
  ~EnvGuard() { set(old_); }
  EnvGuard(const EnvGuard&) = delete;
  EnvGuard& operator=(const EnvGuard&) = delete;

 private:
  void set(const std::optional<std::string>& value) const {
    if (value) {
      ::setenv(name_.c_str(), value->c_str(), 1);
    } else {
      ::unsetenv(name_.c_str());
    }
  }

  std::string name_;
  std::optional<std::string> old_;
};

inline std::string read_file(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// Creates missing parent folders; a file that cannot be written fails the
// setup loudly instead of leaving the test to run on a tree it did not ask
// for.
inline void write_file(const std::filesystem::path& path, const std::string& data) {
  if (path.has_parent_path()) std::filesystem::create_directories(path.parent_path());
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << data;
  out.close();
  if (!out) throw std::runtime_error("could not write " + path.string());
}

// `n` binary bytes that change with the position and with `seed`, so
// neither a compressor nor an off-by-one in offsets gets an easy case.
inline std::string payload(std::size_t n, unsigned seed) {
  std::string out(n, '\0');
  for (std::size_t i = 0; i < n; ++i) {
    out[i] = static_cast<char>((i * seed + i / 7) % 256);
  }
  return out;
}

// Every file below `root` with its content, keyed by the path relative to
// root; folders appear with a trailing "/", links as "<symlink>".
inline std::map<std::string, std::string> tree_of(const std::filesystem::path& root) {
  std::map<std::string, std::string> out;
  for (const auto& entry : std::filesystem::recursive_directory_iterator(root)) {
    std::string rel = std::filesystem::relative(entry.path(), root).string();
    if (entry.is_symlink()) {
      out[rel] = "<symlink>";
    } else if (entry.is_directory()) {
      out[rel + "/"] = "";
    } else {
      out[rel] = read_file(entry.path());
    }
  }
  return out;
}

// Makes `depth` nested folders named "d" below `top`, each holding a file
// "f", working one descriptor at a time: the tree's paths run far past
// PATH_MAX, so nothing can reach its bottom by name.
inline void make_deep_tree(const std::filesystem::path& top, int depth) {
  std::filesystem::create_directories(top);
  UniqueFd current(::open(top.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  for (int i = 0; i < depth && current; ++i) {
    UniqueFd file(::openat(current.get(), "f", O_WRONLY | O_CREAT | O_CLOEXEC, 0600));
    if (!file || ::mkdirat(current.get(), "d", 0700) != 0) break;
    current.reset(::openat(current.get(), "d", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  }
  if (!current) throw std::runtime_error("could not build the deep tree below " + top.string());
}

// Runs `body` on a thread of its own with a stack of `stack_bytes` and at
// most `open_files` descriptors for the process (the soft limit, put back
// afterwards).
inline void run_constrained(std::size_t stack_bytes, rlim_t open_files, const std::function<void()>& body) {
  rlimit old{};
  ::getrlimit(RLIMIT_NOFILE, &old);
  rlimit low = old;
  low.rlim_cur = open_files;
  if (::setrlimit(RLIMIT_NOFILE, &low) != 0) throw std::runtime_error("setrlimit failed");
  pthread_attr_t attr;
  pthread_attr_init(&attr);
  pthread_attr_setstacksize(&attr, stack_bytes);
  pthread_t thread;
  auto run = [](void* arg) -> void* {
    (*static_cast<const std::function<void()>*>(arg))();
    return nullptr;
  };
  int rc = pthread_create(&thread, &attr, run, const_cast<std::function<void()>*>(&body));
  pthread_attr_destroy(&attr);
  if (rc == 0) pthread_join(thread, nullptr);
  ::setrlimit(RLIMIT_NOFILE, &old);
  if (rc != 0) throw std::runtime_error("pthread_create failed");
}

// Runs `body` in a child process and gives back the text it returned (or
// "exception: ..." for a C++ exception). When we are root, which passes
// every permission check, the child first becomes the unprivileged user
// 65534, so a folder without write permission really stops it; what it is
// to touch must be open to that user.
inline std::string in_unprivileged_child(const std::function<std::string()>& body) {
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) throw std::runtime_error("pipe failed");
  pid_t pid = ::fork();
  if (pid < 0) throw std::runtime_error("fork failed");
  if (pid == 0) {
    ::close(fds[0]);
    std::string result;
    if (::geteuid() == 0 && (::setgroups(0, nullptr) != 0 || ::setresgid(65534, 65534, 65534) != 0 ||
                             ::setresuid(65534, 65534, 65534) != 0)) {
      result = "exception: could not drop privileges";
    } else {
      try {
        result = body();
      } catch (const Error& e) {
        result = "exception: " + e.message();
      } catch (const std::exception& e) {
        result = std::string("exception: ") + e.what();
      }
    }
    ssize_t ignored = ::write(fds[1], result.data(), result.size());
    (void)ignored;
    ::_exit(0);
  }
  ::close(fds[1]);
  std::string out;
  char buffer[4096];
  ssize_t n;
  while ((n = ::read(fds[0], buffer, sizeof buffer)) > 0) out.append(buffer, static_cast<std::size_t>(n));
  ::close(fds[0]);
  int status = 0;
  ::waitpid(pid, &status, 0);
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) throw std::runtime_error("the child process failed");
  return out;
}

// Runs `script` with the system's Python and gives back std::system's
// status. Only paths of our own mkdtemp folders may be passed: they reach
// the shell quoted but unescaped.
inline int run_python(const std::filesystem::path& script, const std::vector<std::filesystem::path>& args) {
  std::string command = "/usr/bin/python3 '" + script.string() + "'";
  for (const auto& arg : args) command += " '" + arg.string() + "'";
  return std::system(command.c_str());
}

// Writes a deflated ZIP archive with Python's zipfile, entries in the order
// given (a name ending in "/" is a folder entry), and returns its bytes.
// Names are kept exactly as given, "../x" included.
inline std::string make_python_zip(const std::filesystem::path& archive,
                                   const std::vector<std::pair<std::string, std::string>>& entries) {
  static constexpr char kScript[] =
      "import sys, zipfile\n"
      "with open(sys.argv[2]) as spec, \\\n"
      "        zipfile.ZipFile(sys.argv[1], 'w', zipfile.ZIP_DEFLATED) as z:\n"
      "    for line in spec:\n"
      "        name, data = line.split(' ')\n"
      "        info = zipfile.ZipInfo(bytes.fromhex(name).decode('utf-8'))\n"
      "        info.compress_type = zipfile.ZIP_DEFLATED\n"
      "        z.writestr(info, bytes.fromhex(data))\n";
  auto hex = [](const std::string& bytes) {
    static constexpr char kDigits[] = "0123456789abcdef";
    std::string out;
    for (unsigned char c : bytes) {
      out += kDigits[c >> 4];
      out += kDigits[c & 15];
    }
    return out;
  };
  std::filesystem::path script = archive, spec = archive;
  script += ".make.py";
  spec += ".entries";
  write_file(script, kScript);
  // One line per entry, name and content in hex, so any bytes pass.
  std::string lines;
  for (const auto& [name, content] : entries) lines += hex(name) + ' ' + hex(content) + '\n';
  write_file(spec, lines);
  int rc = run_python(script, {archive, spec});
  std::filesystem::remove(script);
  std::filesystem::remove(spec);
  if (rc != 0) throw std::runtime_error("python3 could not write " + archive.string());
  return read_file(archive);
}

}  // namespace velto
