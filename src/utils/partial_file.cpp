#include "utils/partial_file.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <string>

#include "core/system_random.h"
#include "core/text_rules.h"

namespace velto {

namespace fs = std::filesystem;

namespace {
constexpr int kTempNameAttempts = 16;
}  // namespace

PartialFile::~PartialFile() {
  if (!path_.empty()) {
    fd_.reset();
    ::unlink(path_.c_str());
  }
}

namespace {

// "<prefix><16 random hex digits><suffix>" in `folder`, or the errno of
// the random source.
int fresh_name(const fs::path& folder, std::string_view prefix, std::string_view suffix,
               fs::path& out) {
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
    int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666);
    if (fd >= 0) {
      fd_.reset(fd);
      path_ = std::move(path);
      return 0;
    }
    if (errno != EEXIST) return errno;
  }
  return EEXIST;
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
  if (::rename(path_.c_str(), destination.c_str()) != 0) return CommitFailure{CommitFailure::Step::Rename, errno};
  path_.clear();
  return std::nullopt;
}

}  // namespace velto
