#include "utils/cache_paths.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <thread>

#include "core/error.h"
#include "core/strfmt.h"
#include "core/text_rules.h"
#include "utils/file_utils.h"

namespace velto {

namespace fs = std::filesystem;

namespace {

constexpr char kResolveFailed[] = "Could not resolve a cache or temp directory: {}";
constexpr int kCreationAttempts = 8;
constexpr auto kCreationBackoff = std::chrono::milliseconds(20);

const char* non_empty_env(const char* name) {
  const char* value = std::getenv(name);
  return (value != nullptr && value[0] != '\0') ? value : nullptr;
}

fs::path strip_trailing_separators(const fs::path& path) {
  std::string text = path.native();
  while (text.size() > 1 && text.back() == '/') text.pop_back();
  return fs::path(text);
}

// mkdir -p with the errno of the step that failed. A non-directory in the
// way is EEXIST, as mkdir itself reports it.
int make_dirs(const fs::path& raw) {
  fs::path path = strip_trailing_separators(raw);
  if (path.empty()) return ENOENT;
  if (::mkdir(path.c_str(), 0777) == 0) return 0;
  int err = errno;
  if (err == EEXIST) return path_is_directory(path) ? 0 : EEXIST;
  if (err != ENOENT) return err;
  fs::path parent = path.parent_path();
  if (parent.empty() || parent == path) return err;
  if (int parent_err = make_dirs(parent); parent_err != 0) return parent_err;
  if (::mkdir(path.c_str(), 0777) == 0) return 0;
  err = errno;
  if (err == EEXIST && path_is_directory(path)) return 0;
  return err;
}

// The fallback root: a folder of this user alone in the temporary folder.
// A shared temporary folder lets anyone create names in it, so a folder of
// our name that someone else made, or a link, is refused rather than used.
fs::path private_temp_root() {
  fs::path base = system_temp_folder();
  if (int err = make_dirs(base); err != 0) {
    throw Error(ErrorKind::OSError, strfmt(kResolveFailed, os_error_text(err)));
  }
  const uid_t uid = ::getuid();
  fs::path root = base / strfmt("velto-{}", static_cast<unsigned long>(uid));
  if (::mkdir(root.c_str(), 0700) != 0 && errno != EEXIST) {
    throw Error(ErrorKind::OSError, strfmt(kResolveFailed, os_error_text(errno)));
  }
  struct stat st;
  if (::lstat(root.c_str(), &st) != 0) {
    throw Error(ErrorKind::OSError, strfmt(kResolveFailed, os_error_text(errno)));
  }
  if (!S_ISDIR(st.st_mode)) {
    throw Error(ErrorKind::OSError, strfmt(kResolveFailed, strfmt("{} is not a directory", root.string())));
  }
  if (st.st_uid != uid) {
    throw Error(ErrorKind::OSError, strfmt(kResolveFailed, strfmt("{} belongs to another user", root.string())));
  }
  return root;
}

fs::path join_package(fs::path root, const std::vector<std::string>& components, std::string_view folder_name) {
  root /= kCacheFolderName;
  for (const std::string& component : components) root /= component;
  root /= folder_name;
  return root;
}

// A folder's identity, to tell that ".." still leads where we came from.
struct FolderId {
  dev_t device = 0;
  ino_t inode = 0;
  bool operator==(const FolderId&) const = default;
};

int folder_id(int fd, FolderId& out) {
  struct stat st;
  if (::fstat(fd, &st) != 0) return errno;
  out = FolderId{st.st_dev, st.st_ino};
  return 0;
}

// Unlinks everything in the open folder `dir_fd` that is not a folder and
// lists the folders in `subfolders`. Returns 0 or the errno of the first
// failure; a name that vanished meanwhile is no failure.
int clear_files_at(int dir_fd, std::vector<std::string>& subfolders) {
  std::vector<std::pair<std::string, unsigned char>> names;
  {
    int listing_fd = ::fcntl(dir_fd, F_DUPFD_CLOEXEC, 0);
    if (listing_fd < 0) return errno;
    UniqueDir dir(::fdopendir(listing_fd));
    if (!dir) {
      int err = errno;
      ::close(listing_fd);
      return err;
    }
    errno = 0;
    while (const dirent* entry = ::readdir(dir.get())) {
      std::string_view name(entry->d_name);
      if (name != "." && name != "..") names.emplace_back(name, entry->d_type);
      errno = 0;
    }
    int err = errno;
    dir.reset();
    if (err != 0) return err;
  }
  for (auto& [name, type] : names) {
    if (type != DT_DIR) {
      if (::unlinkat(dir_fd, name.c_str(), 0) == 0 || errno == ENOENT) continue;
      // A file system that gives no type says EISDIR (or EPERM) here.
      if (errno != EISDIR && errno != EPERM) return errno;
    }
    subfolders.push_back(std::move(name));
  }
  return 0;
}

// Removes everything inside the open folder `root_fd`, depth first without
// recursion, so no depth of tree can exhaust the stack, and with at most
// three descriptors open at a time (a folder, its child and the child's
// listing), however deep it goes. Nothing is reached through a link: links
// are unlinked, folders opened with O_NOFOLLOW relative to their parent.
// The way back up is "..", checked against the folder we came from, so a
// folder moved away meanwhile stops the wipe instead of leading it
// elsewhere. Returns 0 or the errno of the first failure (ESTALE for a
// moved folder); the wipe stops there.
int clear_folder_at(int root_fd) {
  struct Level {
    FolderId id;
    std::string name;                     // in the parent folder
    std::vector<std::string> subfolders;  // still to be removed
  };
  std::vector<Level> path(1);
  UniqueFd current(::fcntl(root_fd, F_DUPFD_CLOEXEC, 0));
  if (!current) return errno;
  if (int err = folder_id(current.get(), path[0].id); err != 0) return err;
  if (int err = clear_files_at(current.get(), path[0].subfolders); err != 0) return err;

  while (true) {
    Level& level = path.back();
    if (!level.subfolders.empty()) {
      std::string name = std::move(level.subfolders.back());
      level.subfolders.pop_back();
      UniqueFd child(::openat(current.get(), name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
      if (!child) {
        if (errno == ENOENT) continue;
        return errno;
      }
      Level next;
      next.name = std::move(name);
      if (int err = folder_id(child.get(), next.id); err != 0) return err;
      if (int err = clear_files_at(child.get(), next.subfolders); err != 0) return err;
      current = std::move(child);
      path.push_back(std::move(next));
      continue;
    }
    if (path.size() == 1) return 0;
    UniqueFd parent(::openat(current.get(), "..", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!parent) return errno;
    FolderId parent_id;
    if (int err = folder_id(parent.get(), parent_id); err != 0) return err;
    if (!(parent_id == path[path.size() - 2].id)) return ESTALE;
    current = std::move(parent);
    const std::string name = std::move(level.name);
    path.pop_back();
    if (::unlinkat(current.get(), name.c_str(), AT_REMOVEDIR) != 0 && errno != ENOENT) {
      return errno;
    }
  }
}

// What remove_at takes away of what stands at a path.
enum class Removal {
  kFolder,            // a folder alone
  kUnfinishedFolder,  // a folder or a link; a regular file (or anything else) is left alone
  kAnything,          // whatever stands there
};

// Wipes what stands at `path`, as far as `removal` takes it, never
// following a link: a folder with everything below it, anything else
// unlinked itself. Nothing there is no failure. Throws OSError when the
// wipe cannot finish: a download must not go on over a half-removed tree
// and then call it complete.
void remove_at(const fs::path& path, Removal removal) {
  auto failed = [&](int err) {
    return Error(ErrorKind::OSError,
                 strfmt("could not remove the unfinished download in {}: {}", path.string(), os_error_text(err)));
  };
  struct stat st;
  if (::lstat(path.c_str(), &st) != 0) return;
  if (!S_ISDIR(st.st_mode)) {
    if (removal == Removal::kFolder || (removal == Removal::kUnfinishedFolder && !S_ISLNK(st.st_mode))) return;
    if (::unlink(path.c_str()) != 0 && errno != ENOENT) throw failed(errno);
    return;
  }
  UniqueFd dir(::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (!dir) {
    // Gone meanwhile, or no longer a folder: what stands there now is
    // someone else's.
    if (errno == ENOENT || errno == ENOTDIR || errno == ELOOP) return;
    throw failed(errno);
  }
  if (int err = clear_folder_at(dir.get()); err != 0) throw failed(err);
  dir.reset();
  // rmdir takes nothing but an empty folder, so whatever came to stand at
  // the path meanwhile stays.
  if (::rmdir(path.c_str()) != 0 && errno != ENOENT && errno != ENOTDIR) throw failed(errno);
}

}  // namespace

fs::path cache_root() {
  // A relative XDG_CACHE_HOME is invalid by the XDG rules and is ignored.
  if (const char* xdg = non_empty_env("XDG_CACHE_HOME"); xdg && xdg[0] == '/') {
    return fs::path(xdg);
  }
  if (const char* home = non_empty_env("HOME")) {
    return fs::path(home) / ".cache";
  }
  return private_temp_root();
}

std::string dataset_folder_name(std::string_view dataset_name, std::string_view version_no) {
  return strfmt("{}_{}", sanitize_path_component(dataset_name), sanitize_path_component(version_no));
}

fs::path resolve_cache_dir(const std::optional<std::string>& dataset_path, const std::vector<std::string>& components,
                           std::string_view folder_name) {
  if (dataset_path) {
    // The system stops reading a path at a NUL, so the folders would be
    // made, locked and wiped under a shorter path than the one given.
    if (dataset_path->find('\0') != std::string::npos) {
      throw Error(ErrorKind::OSError, strfmt(kResolveFailed, os_error_text(EINVAL)));
    }
    std::string_view trimmed = trim_white_space(*dataset_path);
    if (!trimmed.empty()) return fs::path(std::string(trimmed)) / folder_name;
  }
  fs::path primary = join_package(cache_root(), components, folder_name);
  if (const char* home = non_empty_env("HOME")) {
    fs::path legacy = join_package(fs::path(home) / "cache", components, folder_name);
    if (is_cache_complete(legacy)) return legacy;
  }
  return primary;
}

fs::path dataset_cache_dir(const std::optional<std::string>& dataset_path, std::string_view dataset_name,
                           std::string_view version_no) {
  return resolve_cache_dir(dataset_path, {std::string(kDatasetsComponent)},
                           dataset_folder_name(dataset_name, version_no));
}

bool is_cache_complete(const fs::path& dir) noexcept {
  return path_is_directory(dir) && path_is_regular_file(dir / kCacheCompleteMarker);
}

int run_with_creation_retries(const std::function<int()>& attempt) {
  int err = 0;
  for (int n = 1; n <= kCreationAttempts; ++n) {
    err = attempt();
    if (err == 0) return 0;
    std::this_thread::sleep_for(n * kCreationBackoff);
  }
  return err;
}

void create_dir_all_with_retry(const fs::path& dir) {
  int err = run_with_creation_retries([&] { return make_dirs(dir); });
  if (err != 0) throw os_error(err);
}

void prepare_cache_dir(const fs::path& dir) {
  struct stat st;
  if (::lstat(dir.c_str(), &st) == 0 && !is_cache_complete(dir)) {
    remove_at(dir, Removal::kUnfinishedFolder);
  }
  create_dir_all_with_retry(dir);
}

void remove_leftover(const fs::path& path) { remove_at(path, Removal::kAnything); }

void remove_leftover_folder(const fs::path& path) { remove_at(path, Removal::kFolder); }

void mark_cache_complete_at(int dir_fd) {
  // The marker promises whole files: without this, a crash could leave it
  // on disk over files whose data never got there. One syncfs covers the
  // files and the folders that hold their names, and on a file system
  // that lives in memory it costs nothing.
  if (::syncfs(dir_fd) != 0) throw os_error(errno);
  const std::string marker(kCacheCompleteMarker);
  UniqueFd fd(::openat(dir_fd, marker.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0666));
  if (!fd) throw os_error(errno);
  if (int err = write_all(fd.get(), kCacheCompleteContent); err != 0) {
    throw os_error(err);
  }
  if (int err = fd.close(); err != 0) throw os_error(err);
}

}  // namespace velto
