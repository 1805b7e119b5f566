#include "datasets/entity_files.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdio>

#include "client/downloads.h"
#include "core/error.h"
#include "core/strfmt.h"
#include "core/text_rules.h"
#include "utils/file_utils.h"

namespace velto {

namespace fs = std::filesystem;

namespace {

constexpr std::uint64_t kMiB = 1048576ULL;
constexpr std::uint64_t kGiB = 1073741824ULL;

// The last component of a local path, "." components ignored; "file" when
// there is none ("..", a root) or it is not UTF-8.
std::string local_file_name(std::string_view path) {
  std::optional<std::string_view> last = last_path_component(path);
  if (!last || !is_valid_utf8(*last)) return "file";
  return std::string(*last);
}

// The text after the last "/" of a web address, cut at its first "?"; only
// "?" cuts, so "page#top" stays whole.
std::string url_file_name(std::string_view url) {
  std::string_view name = url.substr(url.rfind('/') + 1);
  name = name.substr(0, name.find('?'));
  return name.empty() ? std::string("download") : std::string(name);
}

[[noreturn]] void throw_read_failure(std::string_view path, int err) {
  throw_value_error(strfmt("Failed to read {}: {}", path, os_error_text(err)));
}

// The whole file, or only its size when that is above the limit.
EntityFile read_local_file(const std::string& path, std::string name) {
  // O_NONBLOCK: should a FIFO have taken the file's place, the read fails
  // rather than hangs.
  UniqueFd fd(::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC));
  if (!fd) throw_read_failure(path, errno);
  struct stat facts {};
  if (::fstat(fd.get(), &facts) != 0) throw_read_failure(path, errno);
  EntityFile file;
  file.part.file_name = std::move(name);
  const auto measured = static_cast<std::uint64_t>(facts.st_size);
  if (measured > kMaxEntityFileBytes) {
    file.size = measured;
    return file;
  }
  std::string& content = file.part.content;
  content.reserve(static_cast<std::size_t>(measured));
  if (int err = read_all(fd.get(), content); err != 0) throw_read_failure(path, err);
  file.size = content.size();
  return file;
}

// A path as the entity request sees it, NUL bytes refused like the system
// would refuse them if it could see them.
bool stat_path(const std::string& path, struct stat& facts, int& err) {
  if (path.find('\0') != std::string::npos) {
    err = EINVAL;
    return false;
  }
  if (::stat(path.c_str(), &facts) != 0) {
    err = errno;
    return false;
  }
  return true;
}

void collect_entry(const ClientValue& client, std::string_view entry, std::vector<EntityFile>& files) {
  const std::string path(entry);
  if (entry.starts_with("http://") || entry.starts_with("https://")) {
    EntityFile file;
    file.part.content = fetch_url_body(client, path);
    file.part.file_name = url_file_name(entry);
    file.size = file.part.content.size();
    files.push_back(std::move(file));
    return;
  }
  struct stat facts {};
  int err = 0;
  if (!stat_path(path, facts, err)) {
    throw_value_error(strfmt("Invalid file or directory {}: {}", path, os_error_text(err)));
  }
  if (S_ISDIR(facts.st_mode)) {
    std::vector<fs::path> listed;
    try {
      listed = list_directory_files(path);
    } catch (const Error& e) {
      throw_value_error(strfmt("Cannot read directory {}: {}", path, e.message()));
    }
    // All in one folder: comparing the names' bytes is path order.
    std::sort(listed.begin(), listed.end(),
              [](const fs::path& a, const fs::path& b) { return a.filename().native() < b.filename().native(); });
    for (const fs::path& file_path : listed) {
      files.push_back(read_local_file(file_path.native(), local_file_name(file_path.filename().native())));
    }
    return;
  }
  if (S_ISREG(facts.st_mode)) {
    files.push_back(read_local_file(path, local_file_name(path)));
    return;
  }
  throw_value_error(strfmt("Not a file or directory: {}", path));
}

}  // namespace

std::vector<fs::path> list_directory_files(const fs::path& folder) {
  UniqueDir dir(::opendir(folder.c_str()));
  if (!dir) throw os_error(errno);
  std::vector<fs::path> files;
  while (const dirent* entry = ::readdir(dir.get())) {
    const std::string_view name = entry->d_name;
    if (name == "." || name == "..") continue;
    fs::path path = folder / entry->d_name;
    struct stat facts {};
    if (::stat(path.c_str(), &facts) == 0 && S_ISREG(facts.st_mode)) files.push_back(std::move(path));
  }
  return files;
}

std::vector<EntityFile> build_entity_file_parts(const ClientValue& client, const std::vector<std::string>& file_paths) {
  std::vector<EntityFile> files;
  for (const std::string& raw : file_paths) {
    const std::string_view entry = trim_white_space(raw);
    if (!entry.empty()) collect_entry(client, entry, files);
  }
  return files;
}

std::string format_bytes(std::uint64_t bytes) {
  // "%.0f" rounds half to even, as the messages want.
  char text[32];
  if (bytes < kMiB) return strfmt("{} bytes", bytes);
  if (bytes < kGiB) {
    std::snprintf(text, sizeof text, "%.0f MB", static_cast<double>(bytes) / static_cast<double>(kMiB));
  } else {
    std::snprintf(text, sizeof text, "%.0f GB", static_cast<double>(bytes) / static_cast<double>(kGiB));
  }
  return text;
}

void check_entity_file_sizes(const std::vector<EntityFile>& files) {
  for (const EntityFile& file : files) {
    if (file.size == 0) throw_value_error(strfmt("entity file is empty: {}", file.part.file_name));
    if (file.size > kMaxEntityFileBytes) {
      throw_value_error(strfmt("entity file '{}' exceeds maximum upload size ({}). Max is {}.", file.part.file_name,
                               format_bytes(file.size), format_bytes(kMaxEntityFileBytes)));
    }
  }
}

std::string normalize_file_category(std::string_view category) {
  std::string normalized = ascii_lower(trim_white_space(category));
  if (normalized != "input" && normalized != "output") {
    throw_value_error("file_category must be 'input' or 'output'");
  }
  return normalized;
}

std::vector<EntityFilePart> take_parts(std::vector<EntityFile> files) {
  std::vector<EntityFilePart> parts;
  parts.reserve(files.size());
  for (EntityFile& file : files) parts.push_back(std::move(file.part));
  return parts;
}

}  // namespace velto
