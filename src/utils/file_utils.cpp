#include "utils/file_utils.h"

#include <dirent.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <random>
#include <set>
#include <utility>

#include "core/chacha_rng.h"
#include "core/strfmt.h"
#include "core/text_rules.h"

namespace velto {

namespace fs = std::filesystem;

void UniqueFd::reset(int fd) noexcept {
  if (fd_ >= 0) {
    // Linux releases the descriptor even when close() reports EINTR, so a
    // retry could close a descriptor another thread has just opened.
    ::close(fd_);
  }
  fd_ = fd;
}

int UniqueFd::close() noexcept {
  if (fd_ < 0) return 0;
  int rc = ::close(fd_);
  fd_ = -1;
  return (rc == 0 || errno == EINTR) ? 0 : errno;
}

std::string os_error_text(int errnum) {
  char buffer[256];
  // The GNU strerror_r returns the text, which may or may not be `buffer`.
  const char* text = ::strerror_r(errnum, buffer, sizeof buffer);
  return text != nullptr ? std::string(text) : strfmt("errno {}", errnum);
}

Error os_error(int errnum) { return Error(ErrorKind::OSError, os_error_text(errnum)); }

fs::path system_temp_folder() {
  const char* tmpdir = std::getenv("TMPDIR");
  return (tmpdir != nullptr && tmpdir[0] != '\0') ? fs::path(tmpdir) : fs::path("/tmp");
}

std::optional<std::uint64_t> available_bytes(const struct statvfs& info) noexcept {
  std::uint64_t bytes;
  if (__builtin_mul_overflow(static_cast<std::uint64_t>(info.f_bavail), static_cast<std::uint64_t>(info.f_frsize),
                             &bytes)) {
    return std::nullopt;
  }
  return bytes;
}

bool path_is_regular_file(const fs::path& path) noexcept {
  struct stat st;
  return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

bool path_is_directory(const fs::path& path) noexcept {
  struct stat st;
  return ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

std::optional<std::string> unsendable_file_text(mode_t mode) {
  if (S_ISREG(mode)) return std::nullopt;
  if (S_ISDIR(mode)) return os_error_text(EISDIR);
  return "Not a regular file";
}

int write_all(int fd, std::string_view data) noexcept { return write_all(fd, data, InterruptCheck()); }

int write_all(int fd, std::string_view data, const InterruptCheck& on_interrupt) {
  const char* p = data.data();
  std::size_t left = data.size();
  while (left > 0) {
    ssize_t n = ::write(fd, p, left);
    if (n < 0) {
      if (errno != EINTR) return errno;
      if (on_interrupt) on_interrupt();
      continue;
    }
    if (n == 0) return EIO;
    p += n;
    left -= static_cast<std::size_t>(n);
  }
  return 0;
}

int read_all(int fd, std::string& out) {
  char buffer[16384];
  for (;;) {
    ssize_t n = ::read(fd, buffer, sizeof buffer);
    if (n < 0) {
      if (errno == EINTR) continue;
      return errno;
    }
    if (n == 0) return 0;
    out.append(buffer, static_cast<std::size_t>(n));
  }
}

namespace {

constexpr std::string_view kSkippedFolders[] = {"dist", "build", "target", "__pycache__", "node_modules"};

struct LanguageRow {
  std::string_view extension;
  std::string_view language;
};
constexpr LanguageRow kLanguages[] = {
    {"c", "C"},           {"h", "Header"},    {"r", "R"},        {"py", "Python"}, {"js", "JavaScript"},
    {"ts", "TypeScript"}, {"rs", "Rust"},     {"cs", "C#"},      {"rb", "Ruby"},   {"go", "Go"},
    {"kt", "Kotlin"},     {"cpp", "C++"},     {"hpp", "Header"}, {"php", "PHP"},   {"java", "Java"},
    {"swift", "Swift"},   {"scala", "Scala"},
};

// Full Unicode lower-casing turns only one non-ASCII character into a
// lone ASCII letter: the Kelvin sign becomes "k". Without it a file named
// x.\u212At would be missed while x.KT is kept.
std::string lower_extension(std::string_view extension) {
  std::string out;
  for (Utf8Char c : utf8_chars(extension)) {
    if (c.code_point == U'\u212A') {
      out += 'k';
    } else {
      out += ascii_lower(extension.substr(c.offset, c.length));
    }
  }
  return out;
}

bool is_skipped_folder(std::string_view name) {
  if (!is_valid_utf8(name) || name.starts_with('.')) return true;
  return std::find(std::begin(kSkippedFolders), std::end(kSkippedFolders), name) != std::end(kSkippedFolders);
}

struct DirIdentity {
  dev_t dev;
  ino_t ino;
  auto operator<=>(const DirIdentity&) const = default;
};

// The names in one folder, in listing order. The folder is closed before
// the caller descends, so a deep tree does not hold one descriptor per
// level.
std::vector<std::string> list_folder(const fs::path& dir) {
  UniqueDir handle(::opendir(dir.c_str()));
  if (!handle) throw os_error(errno);
  std::vector<std::string> names;
  for (;;) {
    errno = 0;
    const dirent* entry = ::readdir(handle.get());
    if (entry == nullptr) {
      if (errno != 0) throw os_error(errno);
      break;
    }
    std::string_view name(entry->d_name);
    if (name == "." || name == "..") continue;
    names.emplace_back(name);
  }
  return names;
}

void walk(const fs::path& dir, std::vector<SampledFile>& files, std::set<DirIdentity>& visited) {
  for (const std::string& name : list_folder(dir)) {
    fs::path full = dir / name;
    struct stat st;
    // An entry whose target cannot be examined (a dangling link, say) is
    // neither a folder nor a file, and is passed over.
    if (::stat(full.c_str(), &st) != 0) continue;
    if (S_ISDIR(st.st_mode)) {
      if (is_skipped_folder(name)) continue;
      if (!visited.insert(DirIdentity{st.st_dev, st.st_ino}).second) continue;
      walk(full, files, visited);
    } else if (S_ISREG(st.st_mode)) {
      std::string_view extension = file_extension(name);
      if (!is_valid_utf8(extension)) continue;
      auto language = source_language(extension);
      if (!language) continue;
      files.push_back(SampledFile{is_valid_utf8(name) ? name : "unknown", std::move(full), std::string(*language)});
    }
  }
}

}  // namespace

std::string_view file_extension(std::string_view path) noexcept {
  std::optional<std::string_view> name = last_path_component(path);
  if (!name) return {};
  std::size_t dot = name->rfind('.');
  if (dot == std::string_view::npos || dot == 0) return {};
  return name->substr(dot + 1);
}

std::optional<std::string_view> source_language(std::string_view extension) {
  std::string lower = lower_extension(extension);
  for (const LanguageRow& row : kLanguages) {
    if (row.extension == lower) return row.language;
  }
  return std::nullopt;
}

void walk_source_files(const fs::path& dir, std::vector<SampledFile>& files) {
  std::set<DirIdentity> visited;
  struct stat st;
  if (::stat(dir.c_str(), &st) == 0) visited.insert({st.st_dev, st.st_ino});
  walk(dir, files, visited);
}

std::vector<SampledFile> sample_project_files(const fs::path& project_dir, const std::optional<fs::path>& source_dir,
                                              std::size_t count) {
  const fs::path& dir = source_dir ? *source_dir : project_dir;
  struct stat st;
  if (::stat(dir.c_str(), &st) != 0) {
    throw Error(ErrorKind::OSError, strfmt("Directory does not exist: {}", dir.string()));
  }
  if (!S_ISDIR(st.st_mode)) {
    throw Error(ErrorKind::OSError, strfmt("Path is not a directory: {}", dir.string()));
  }
  std::vector<SampledFile> files;
  walk_source_files(dir, files);
  // A partial Fisher-Yates shuffle: the first `take` places end up holding
  // a uniform draw without replacement, in random order.
  std::size_t take = std::min(count, files.size());
  auto& generator = thread_rng();
  for (std::size_t i = 0; i < take; ++i) {
    std::uniform_int_distribution<std::size_t> pick(i, files.size() - 1);
    std::swap(files[i], files[pick(generator)]);
  }
  files.resize(take);
  return files;
}

}  // namespace velto
