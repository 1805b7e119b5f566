#include "utils/partial_file.h"

#include <fcntl.h>
#include <limits.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <string>
#include <utility>

#include "core/system_random.h"
#include "core/text_rules.h"

namespace velto {

namespace fs = std::filesystem;

namespace {
constexpr int kTempNameAttempts = 16;
// What a copy into a file with more links reads and writes at a time.
constexpr std::size_t kCopyBufferSize = 1 << 20;
// Links followed in a row before giving up, as the system does for a path.
constexpr int kMaxLinkHops = 40;
}  // namespace

PartialFile::~PartialFile() { discard(); }

void PartialFile::discard() noexcept {
  fd_.reset();
  if (!path_.empty()) ::unlink(path_.c_str());
  path_.clear();
}

namespace {

// "<prefix><16 random hex digits><suffix>" in `folder`, or the errno of
// the random source.
int fresh_name(const fs::path& folder, std::string_view prefix, std::string_view suffix, fs::path& out) {
  unsigned char random[8];
  if (int err = read_system_random(random, sizeof random); err != 0) return err;
  std::string name(prefix);
  append_hex(name, random);
  name += suffix;
  out = folder / name;
  return 0;
}

}  // namespace

int PartialFile::take_over(const fs::path& existing, const fs::path& folder, std::string_view prefix,
                           std::string_view suffix) {
  for (int attempt = 0; attempt < kTempNameAttempts; ++attempt) {
    fs::path path;
    if (int err = fresh_name(folder, prefix, suffix, path); err != 0) return err;
    if (::renameat2(AT_FDCWD, existing.c_str(), AT_FDCWD, path.c_str(), RENAME_NOREPLACE) != 0) {
      if (errno == EEXIST) continue;
      return errno;
    }
    int fd = ::open(path.c_str(), O_WRONLY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) {
      int err = errno;
      ::unlink(path.c_str());
      return err;
    }
    fd_.reset(fd);
    path_ = std::move(path);
    taken_over_ = true;
    return 0;
  }
  return EEXIST;
}

int PartialFile::create_in(const fs::path& folder, std::string_view prefix, std::string_view suffix) {
  for (int attempt = 0; attempt < kTempNameAttempts; ++attempt) {
    fs::path path;
    if (int err = fresh_name(folder, prefix, suffix, path); err != 0) return err;
    int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666);
    if (fd >= 0) {
      fd_.reset(fd);
      path_ = std::move(path);
      return 0;
    }
    if (errno != EEXIST) return errno;
  }
  return EEXIST;
}

int PartialFile::create_at(const fs::path& path) {
  if (::unlink(path.c_str()) != 0 && errno != ENOENT) return errno;
  int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666);
  if (fd < 0) return errno;
  fd_.reset(fd);
  path_ = path;
  return 0;
}

std::optional<PartialFile::CommitFailure> PartialFile::commit(const fs::path& destination, bool durable) {
  if (taken_over_) {
    // What the file held beyond the new content goes; the writes went
    // front to back, so the offset is where the content ends.
    off_t end = ::lseek(fd_.get(), 0, SEEK_CUR);
    if (end < 0 || ::ftruncate(fd_.get(), end) != 0) {
      return CommitFailure{CommitFailure::Step::Truncate, errno};
    }
  }
  // The rename must not publish a file whose data is not yet on disk: a
  // crash would then leave a good name over a torn file.
  if (durable && ::fsync(fd_.get()) != 0) return CommitFailure{CommitFailure::Step::Sync, errno};
  if (int err = fd_.close(); err != 0) return CommitFailure{CommitFailure::Step::Close, err};
  // A file made at its destination (create_at) is in place already.
  if (path_ != destination && ::rename(path_.c_str(), destination.c_str()) != 0) {
    return CommitFailure{CommitFailure::Step::Rename, errno};
  }
  path_.clear();
  return std::nullopt;
}

namespace {

// The file at `path` with the symbolic links of its last component
// followed to their end, and what stands there (`exists` false when
// nothing does, as at the end of a dangling link). 0 or the errno of the
// failed step; ELOOP for a chain longer than the system would follow.
int follow_links(const fs::path& path, fs::path& target, struct stat& st, bool& exists) {
  target = path;
  for (int hop = 0; hop <= kMaxLinkHops; ++hop) {
    if (::lstat(target.c_str(), &st) != 0) {
      if (errno != ENOENT) return errno;
      exists = false;
      return 0;
    }
    if (!S_ISLNK(st.st_mode)) {
      exists = true;
      return 0;
    }
    char buffer[PATH_MAX];
    ssize_t length = ::readlink(target.c_str(), buffer, sizeof buffer);
    if (length < 0) return errno;
    if (static_cast<std::size_t>(length) == sizeof buffer) return ENAMETOOLONG;
    // A relative link is read from the folder that holds it.
    target = target.parent_path() / fs::path(std::string(buffer, static_cast<std::size_t>(length)));
  }
  return ELOOP;
}

}  // namespace

int DestinationFile::open(const fs::path& destination, InterruptCheck on_interrupt) {
  on_interrupt_ = std::move(on_interrupt);
  struct stat st;
  bool exists = false;
  if (int err = follow_links(destination, target_, st, exists); err != 0) return err;
  if (!exists || S_ISREG(st.st_mode)) {
    if (exists && st.st_nlink > 1) {
      // Opened now, so a file that cannot be written fails the download
      // before its body is fetched, and the file found here is the one
      // that gets the content. Nothing here makes a file: what stood there
      // a moment ago must still stand there.
      int fd = ::open(target_.c_str(), O_WRONLY | O_NOFOLLOW | O_NOCTTY | O_CLOEXEC);
      if (fd < 0) return errno;
      linked_.reset(fd);
    }
    fs::path folder = target_.parent_path();
    if (folder.empty()) folder = ".";
    if (int err = partial_.create_in(folder); err != 0) return err;
    // Before any content is in it: a private file's content is never
    // readable under the temporary name either. Only the permission bits
    // pass on; set-id bits are not given to content that just arrived.
    if (exists && ::fchmod(partial_.fd(), st.st_mode & 0777) != 0) return errno;
    return 0;
  }
  // O_TRUNC leaves a pipe or device as it is. Nothing here makes a file.
  // A pipe's open waits for its reader, as long as it takes, unless a
  // signal ends the wait.
  int fd;
  while ((fd = ::open(target_.c_str(), O_WRONLY | O_TRUNC | O_NOFOLLOW | O_NOCTTY | O_CLOEXEC)) < 0) {
    if (errno != EINTR) return errno;
    if (on_interrupt_) on_interrupt_();
  }
  in_place_.reset(fd);
  struct stat opened;
  in_place_is_file_ = ::fstat(fd, &opened) == 0 && S_ISREG(opened.st_mode);
  return 0;
}

int DestinationFile::write(std::string_view chunk) {
  return write_all(in_place_ ? in_place_.get() : partial_.fd(), chunk, on_interrupt_);
}

std::optional<PartialFile::CommitFailure> DestinationFile::commit() {
  using Failure = PartialFile::CommitFailure;
  if (linked_) return copy_into_linked_file();
  if (!in_place_) return partial_.commit(target_);
  // Pipes and devices have nothing to sync.
  if (in_place_is_file_ && ::fsync(in_place_.get()) != 0) return Failure{Failure::Step::Sync, errno};
  if (int err = in_place_.close(); err != 0) return Failure{Failure::Step::Close, err};
  return std::nullopt;
}

std::optional<PartialFile::CommitFailure> DestinationFile::copy_into_linked_file() {
  using Failure = PartialFile::CommitFailure;
  const int from = partial_.fd();
  const int to = linked_.get();
  // Written over from the start, then cut to the new length: the blocks
  // the file holds are reused, so a full disk is met less often than if it
  // were emptied and filled again.
  std::vector<char> buffer(kCopyBufferSize);
  off_t offset = 0;
  for (;;) {
    ssize_t n = ::pread(from, buffer.data(), buffer.size(), offset);
    if (n < 0) {
      if (errno == EINTR) continue;
      return Failure{Failure::Step::Copy, errno};
    }
    if (n == 0) break;
    if (int err = write_all(to, std::string_view(buffer.data(), static_cast<std::size_t>(n)), on_interrupt_);
        err != 0) {
      return Failure{Failure::Step::Copy, err};
    }
    offset += n;
  }
  if (::ftruncate(to, offset) != 0) return Failure{Failure::Step::Truncate, errno};
  if (::fsync(to) != 0) return Failure{Failure::Step::Sync, errno};
  if (int err = linked_.close(); err != 0) return Failure{Failure::Step::Close, err};
  partial_.discard();
  return std::nullopt;
}

MadeFolders::~MadeFolders() {
  for (auto folder = made_.rbegin(); folder != made_.rend(); ++folder) ::rmdir(folder->c_str());
}

int MadeFolders::make(const fs::path& folder) {
  // The missing folders, deepest first, up to the first one that exists.
  std::vector<fs::path> missing;
  for (fs::path path = folder; !path.empty(); path = path.parent_path()) {
    struct stat st;
    if (::stat(path.c_str(), &st) == 0) {
      if (!S_ISDIR(st.st_mode)) return ENOTDIR;
      break;
    }
    if (errno != ENOENT) return errno;
    missing.push_back(path);
    if (path == path.parent_path()) break;
  }
  for (auto path = missing.rbegin(); path != missing.rend(); ++path) {
    if (::mkdir(path->c_str(), 0777) == 0) {
      made_.push_back(*path);
      continue;
    }
    // EEXIST for a folder someone else made meanwhile (or a "." or ".."
    // step of the path): it is not ours to remove.
    int err = errno;
    if (err != EEXIST) return err;
    if (!path_is_directory(*path)) return ENOTDIR;
  }
  return 0;
}

}  // namespace velto
