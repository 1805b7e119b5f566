#include "utils/git_utils.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <memory>
#include <utility>

#include "core/error.h"
#include "core/strfmt.h"
#include "utils/digest.h"
#include "utils/file_utils.h"

extern char** environ;

namespace velto {

namespace fs = std::filesystem;

namespace {

constexpr std::size_t kHashBlock = 8192;
// A blob id is 41 bytes with its line end; anything much longer is not
// one, so only this much of git's output is kept.
constexpr std::size_t kOutputCap = 4096;

class SpawnFileActions {
 public:
  SpawnFileActions() { ok_ = ::posix_spawn_file_actions_init(&actions_) == 0; }
  ~SpawnFileActions() {
    if (ok_) ::posix_spawn_file_actions_destroy(&actions_);
  }
  SpawnFileActions(const SpawnFileActions&) = delete;
  SpawnFileActions& operator=(const SpawnFileActions&) = delete;
  bool ok() const { return ok_; }
  posix_spawn_file_actions_t* get() { return &actions_; }

 private:
  posix_spawn_file_actions_t actions_;
  bool ok_ = false;
};

class SpawnAttributes {
 public:
  SpawnAttributes() { ok_ = ::posix_spawnattr_init(&attributes_) == 0; }
  ~SpawnAttributes() {
    if (ok_) ::posix_spawnattr_destroy(&attributes_);
  }
  SpawnAttributes(const SpawnAttributes&) = delete;
  SpawnAttributes& operator=(const SpawnAttributes&) = delete;
  bool ok() const { return ok_; }
  posix_spawnattr_t* get() { return &attributes_; }

 private:
  posix_spawnattr_t attributes_;
  bool ok_ = false;
};

bool is_blob_id(std::string_view text) {
  if (text.size() != 40) return false;
  for (char c : text) {
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  }
  return true;
}

std::string_view trim_ascii_space(std::string_view text) {
  constexpr std::string_view kSpace = " \t\n\r\f\v";
  auto start = text.find_first_not_of(kSpace);
  if (start == std::string_view::npos) return {};
  auto end = text.find_last_not_of(kSpace);
  return text.substr(start, end - start + 1);
}

pid_t wait_for_child(pid_t pid, int& status) {
  for (;;) {
    pid_t rc = ::waitpid(pid, &status, 0);
    if (rc >= 0 || errno != EINTR) return rc;
  }
}

// A started git, reaped however the call ends: one still running when the
// caller's check threw (Ctrl-C while git hashes a large file) is killed
// first, so it neither outlives the call nor becomes a zombie.
class StartedChild {
 public:
  explicit StartedChild(pid_t pid) noexcept : pid_(pid) {}
  StartedChild(const StartedChild&) = delete;
  StartedChild& operator=(const StartedChild&) = delete;
  ~StartedChild() {
    if (pid_ <= 0) return;
    ::kill(pid_, SIGKILL);
    int status = 0;
    wait_for_child(pid_, status);
  }

  // Waits for its exit; see wait_for_child.
  pid_t wait(int& status) noexcept { return wait_for_child(std::exchange(pid_, 0), status); }

 private:
  pid_t pid_;
};

// Whether git's output can be read now; else `check` runs. git prints
// nothing until it has read the whole file, which may take long.
bool wait_for_output(int fd, const InterruptCheck& check) {
  if (!check) return true;
  struct pollfd ready {
    fd, POLLIN, 0
  };
  int rc = ::poll(&ready, 1, static_cast<int>(kInterruptCheckInterval.count()));
  if (rc > 0 || (rc < 0 && errno != EINTR)) return true;  // a failing poll leaves it to read()
  check();
  return false;
}

}  // namespace

std::optional<std::string> git_hash_object_cli(const fs::path& path, const InterruptCheck& check) {
  // git would read a path starting with "-" as an option.
  std::string argument = path.native();
  if (argument.starts_with('-')) argument = "./" + argument;

  int pipe_fds[2];
  if (::pipe2(pipe_fds, O_CLOEXEC) != 0) return std::nullopt;
  UniqueFd read_end(pipe_fds[0]);
  UniqueFd write_end(pipe_fds[1]);

  SpawnFileActions actions;
  SpawnAttributes attributes;
  if (!actions.ok() || !attributes.ok()) return std::nullopt;
  if (::posix_spawn_file_actions_addopen(actions.get(), 0, "/dev/null", O_RDONLY, 0) != 0 ||
      ::posix_spawn_file_actions_adddup2(actions.get(), write_end.get(), 1) != 0 ||
      ::posix_spawn_file_actions_addopen(actions.get(), 2, "/dev/null", O_WRONLY, 0) != 0) {
    return std::nullopt;
  }
  // The embedding interpreter ignores SIGPIPE and the calling thread may
  // block signals; git gets the ordinary dispositions and an empty mask.
  sigset_t defaults;
  sigset_t empty_mask;
  sigemptyset(&defaults);
  sigaddset(&defaults, SIGPIPE);
  sigaddset(&defaults, SIGXFSZ);
  sigemptyset(&empty_mask);
  if (::posix_spawnattr_setsigdefault(attributes.get(), &defaults) != 0 ||
      ::posix_spawnattr_setsigmask(attributes.get(), &empty_mask) != 0 ||
      ::posix_spawnattr_setflags(attributes.get(), POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK) != 0) {
    return std::nullopt;
  }

  char program[] = "git";
  char subcommand[] = "hash-object";
  char* argv[] = {program, subcommand, argument.data(), nullptr};
  pid_t pid = 0;
  int rc = ::posix_spawnp(&pid, program, actions.get(), attributes.get(), argv, environ);
  write_end.reset();
  if (rc != 0) return std::nullopt;
  StartedChild child(pid);

  std::string output;
  char buffer[512];
  for (;;) {
    if (!wait_for_output(read_end.get(), check)) continue;
    ssize_t n = ::read(read_end.get(), buffer, sizeof buffer);
    if (n < 0) {
      if (errno == EINTR) continue;
      break;
    }
    if (n == 0) break;
    // Keep draining past the cap so git never blocks on a full pipe.
    if (output.size() < kOutputCap) output.append(buffer, std::size_t(n));
  }
  read_end.reset();

  int status = 0;
  if (child.wait(status) < 0) return std::nullopt;
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) return std::nullopt;
  // Only a real blob id is trusted: a git wrapper, an alias or a filter
  // that prints anything else would otherwise become the file's hash.
  std::string_view id = trim_ascii_space(output);
  if (!is_blob_id(id)) return std::nullopt;
  return std::string(id);
}

std::string git_blob_sha1(const fs::path& path, const InterruptCheck& check) {
  UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd) throw os_error(errno);
  struct stat st;
  if (::fstat(fd.get(), &st) != 0) throw os_error(errno);

  Digest digest = Digest::sha1();
  std::string header = strfmt("blob {}", static_cast<unsigned long long>(st.st_size));
  header.push_back('\0');
  digest.update(header);

  if (int err = digest.update_from_file(fd.get(), kHashBlock, check); err != 0) throw os_error(err);
  return digest.hex();
}

std::string git_blob_id(const fs::path& path, const InterruptCheck& check) {
  if (!path_is_regular_file(path)) {
    throw Error(ErrorKind::OSError, strfmt("Not a file: {}", path.string()));
  }
  if (auto id = git_hash_object_cli(path, check)) return *std::move(id);
  return git_blob_sha1(path, check);
}

}  // namespace velto
