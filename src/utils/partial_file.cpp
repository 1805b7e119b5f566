#include "utils/partial_file.h"

#include <fcntl.h>
#include <sys/random.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <string>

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

int PartialFile::create_in(const fs::path& folder, std::string_view prefix, std::string_view suffix) {
  for (int attempt = 0; attempt < kTempNameAttempts; ++attempt) {
    unsigned char random[8];
    if (::getrandom(random, sizeof random, 0) != sizeof random) {
      return errno != 0 ? errno : EIO;
    }
    char hex[17];
    std::snprintf(hex, sizeof hex, "%02x%02x%02x%02x%02x%02x%02x%02x", random[0], random[1], random[2],
                  random[3], random[4], random[5], random[6], random[7]);
    std::string name(prefix);
    name += hex;
    name += suffix;
    fs::path path = folder / name;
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

std::optional<PartialFile::CommitFailure> PartialFile::commit(const fs::path& destination) {
  // The rename must not publish a file whose data is not yet on disk: a
  // crash would then leave a good name over a torn file.
  if (::fsync(fd_.get()) != 0) return CommitFailure{CommitFailure::Step::Sync, errno};
  if (int err = fd_.close(); err != 0) return CommitFailure{CommitFailure::Step::Close, err};
  if (::rename(path_.c_str(), destination.c_str()) != 0) return CommitFailure{CommitFailure::Step::Rename, errno};
  path_.clear();
  return std::nullopt;
}

}  // namespace velto
