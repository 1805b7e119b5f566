#include "utils/partial_file.h"

#include <fcntl.h>
#include <limits.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <limits>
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
// The pointers to data blocks that a block-mapped inode holds itself.
constexpr std::uint64_t kDirectPointers = 12;
// A block number in a block of pointers: 32 bits.
constexpr std::uint64_t kPointerSize = 4;
// A block size below a sector's is not believed.
constexpr std::uint64_t kSmallestBlock = 512;
// The stretch of a file looked at for a hole: no file system has smaller
// blocks.
constexpr std::size_t kZeroStretch = kSmallestBlock;

std::uint64_t ceil_div(std::uint64_t a, std::uint64_t b) { return a / b + (a % b != 0); }

// The blocks of pointers a block-mapped file (ext2, ext3, ext4 without
// extents) of `data_blocks` blocks needs to reach them: past the inode's
// own pointers, one block of pointers, then a block of such blocks, then
// one level deeper. They come out of the same free space as the data,
// about 0.4% of it at 1 KiB blocks: a check that left them out would pass
// a copy that then meets a full disk near its end. File systems that keep
// track otherwise (extents, a server's own layout) need fewer, so the
// count errs on the safe side there.
std::uint64_t pointer_blocks(std::uint64_t data_blocks, std::uint64_t block_size) {
  if (data_blocks <= kDirectPointers) return 0;
  const std::uint64_t per_block = block_size / kPointerSize;
  std::uint64_t left = data_blocks - kDirectPointers;
  std::uint64_t blocks = 1;
  if (left <= per_block) return blocks;
  left -= per_block;
  const std::uint64_t per_double = per_block * per_block;
  blocks += 1 + ceil_div(std::min(left, per_double), per_block);
  if (left <= per_double) return blocks;
  left -= per_double;
  return blocks + 1 + ceil_div(left, per_double) + ceil_div(left, per_block);
}

// The storage a file of `length` bytes with no holes takes, in bytes.
std::uint64_t storage_for(std::uint64_t length, std::uint64_t block_size) {
  const std::uint64_t data = ceil_div(length, block_size);
  std::uint64_t bytes;
  if (__builtin_mul_overflow(data + pointer_blocks(data, block_size), block_size, &bytes)) {
    return std::numeric_limits<std::uint64_t>::max();
  }
  return bytes;
}

}  // namespace

RoomCheck check_room_for(std::uint64_t old_length, std::uint64_t held_bytes, std::uint64_t new_length,
                         std::uint64_t block_size, std::uint64_t free_bytes) noexcept {
  const std::uint64_t unit = std::max(block_size, kSmallestBlock);
  const std::uint64_t new_storage = storage_for(new_length, unit);
  // The storage the file holds lies somewhere in its first `old_length`
  // bytes. Where the new content is no shorter, all of it is written over
  // and counts. Where it is shorter, what lies past its end stays until
  // the file is cut at the end of the copy: at most the storage of the
  // old length less that of the new one, so what counts is at least the
  // rest. A file without holes then needs nothing; one all holes, the
  // whole of the new storage.
  // What the file holds beyond what its length can use is no part of its
  // content: the block of its extended attributes on ext2, say, which
  // st_blocks counts too.
  const std::uint64_t held = std::min(held_bytes, storage_for(old_length, unit));
  const std::uint64_t widest = storage_for(std::max(old_length, new_length), unit);
  const std::uint64_t needed = widest > held ? std::min(widest - held, new_storage) : 0;
  return RoomCheck{needed, free_bytes};
}

PartialFile::~PartialFile() {
  fd_.reset();
  if (!path_.empty()) ::unlink(path_.c_str());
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

// A file under a fresh name in `folder`, made with O_EXCL | O_NOFOLLOW so
// that a name someone else holds (or a link planted there) is never
// written through: another name is drawn instead. 0 or the errno of the
// failed creation.
int create_fresh(const fs::path& folder, std::string_view prefix, std::string_view suffix, mode_t mode, UniqueFd& fd,
                 fs::path& path) {
  for (int attempt = 0; attempt < kTempNameAttempts; ++attempt) {
    if (int err = fresh_name(folder, prefix, suffix, path); err != 0) return err;
    int made = ::open(path.c_str(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode);
    if (made >= 0) {
      fd.reset(made);
      return 0;
    }
    if (errno != EEXIST) return errno;
  }
  return EEXIST;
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
  UniqueFd fd;
  fs::path path;
  if (int err = create_fresh(folder, prefix, suffix, 0666, fd, path); err != 0) return err;
  fd_ = std::move(fd);
  path_ = std::move(path);
  return 0;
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

// A file that no name leads to, in `folder`: nothing of it is left when
// its download is killed. 0 or the errno of the open.
int open_unnamed(const fs::path& folder, UniqueFd& out) {
  int fd = ::open(folder.c_str(), O_TMPFILE | O_RDWR | O_CLOEXEC, 0600);
  if (fd < 0) return errno;
  out.reset(fd);
  return 0;
}

// Where the body bound for a file with more links waits until it is
// whole. It is copied, never renamed, so any file system will do. First
// beside the file, on the disk the user chose for it. A folder that takes
// no new file (the user may write the file but not its folder, or the
// folder is read-only) or a file system without unnamed files sends it to
// the system's temporary folder: unnamed there too, else under a fresh
// name that is removed at once, private to the user for that moment.
// Returns 0 or, when every place refuses, the errno met beside the file;
// `elsewhere` names the temporary folder when the body waits there.
int open_scratch(const fs::path& folder, UniqueFd& out, fs::path& elsewhere) {
  const int beside = open_unnamed(folder, out);
  if (beside == 0) return 0;
  const fs::path temp = system_temp_folder();
  if (open_unnamed(temp, out) != 0) {
    UniqueFd fd;
    fs::path path;
    if (create_fresh(temp, ".velto-download-", ".part", 0600, fd, path) != 0) return beside;
    if (::unlink(path.c_str()) != 0) return beside;
    out = std::move(fd);
  }
  elsewhere = temp;
  return 0;
}

// What the file must grow by against what its disk has free for a user
// without privileges, for the message when taking the room runs out.
// Measured before any of it is taken; nothing when the disk cannot tell
// its free space.
std::optional<RoomCheck> estimate_room(int fd, const struct stat& before, off_t length) {
  struct statvfs disk;
  if (::fstatvfs(fd, &disk) != 0) return std::nullopt;
  std::optional<std::uint64_t> free_bytes = available_bytes(disk);
  if (!free_bytes) return std::nullopt;
  return check_room_for(static_cast<std::uint64_t>(before.st_size), static_cast<std::uint64_t>(before.st_blocks) * 512,
                        static_cast<std::uint64_t>(length), disk.f_frsize, *free_bytes);
}

// `length` zero bytes written at `offset`. 0 or the errno of the failed
// write.
int write_zeros(int fd, off_t offset, off_t length, std::string_view zeros, const InterruptCheck& on_interrupt) {
  if (::lseek(fd, offset, SEEK_SET) < 0) return errno;
  while (length > 0) {
    const auto n = static_cast<std::size_t>(std::min<off_t>(length, static_cast<off_t>(zeros.size())));
    if (int err = write_all(fd, zeros.substr(0, n), on_interrupt); err != 0) return err;
    length -= static_cast<off_t>(n);
  }
  return 0;
}

// Gives storage to every block of the file's first `end` bytes without
// changing what they read as: whatever reads as zeros may be a hole, which
// holds no block, and is written with zeros. Read rather than asked for:
// not every file system tells its holes (SEEK_HOLE), and ext4 without
// extents tells data not yet written out as a hole, which zeros would then
// overwrite. The stretches are as small as any file system's blocks, so a
// hole beside data is not missed. 0 or the errno of the failed step.
int fill_holes(int fd, off_t end, std::string_view zeros, const InterruptCheck& on_interrupt) {
  std::vector<char> buffer(kCopyBufferSize);
  off_t offset = 0;
  while (offset < end) {
    const auto want = static_cast<std::size_t>(std::min<off_t>(end - offset, kCopyBufferSize));
    ssize_t n = ::pread(fd, buffer.data(), want, offset);
    if (n < 0) {
      if (errno != EINTR) return errno;
      if (on_interrupt) on_interrupt();
      continue;
    }
    // Cut short meanwhile by another writer: nothing past its end to fill.
    if (n == 0) break;
    const auto got = static_cast<std::size_t>(n);
    auto reads_zero = [&](std::size_t at) {
      return std::memcmp(buffer.data() + at, zeros.data(), std::min(kZeroStretch, got - at)) == 0;
    };
    for (std::size_t at = 0; at < got;) {
      if (!reads_zero(at)) {
        at += kZeroStretch;
        continue;
      }
      std::size_t run_end = at;
      while (run_end < got && reads_zero(run_end)) run_end += kZeroStretch;
      run_end = std::min(run_end, got);
      if (int err =
              write_zeros(fd, offset + static_cast<off_t>(at), static_cast<off_t>(run_end - at), zeros, on_interrupt);
          err != 0) {
        return err;
      }
      at = run_end;
    }
    offset += n;
  }
  return 0;
}

// Where the file system cannot reserve room (ext2, ext3, ext4 without
// extents, NFSv3, many FUSE file systems): the room is taken by writing.
// The holes of the part the new content writes over are filled with
// zeros, the file is extended with zeros to the new length, and both are
// synced, since ext4 and NFS give the blocks only then. Writing the
// content over blocks the file holds takes no more, so the copy cannot
// meet a full disk half way, whoever else writes to the disk meanwhile.
// An estimate would not do: what a file holds and what its disk has free
// are only told roughly (an attribute's block, the blocks another file's
// delayed writes will take). A file that cannot be read cannot have its
// holes told from its zeros: it is held to the estimate instead, and its
// extension written. A zero written where a zero was read overwrites
// whatever another program wrote there in between; the copy that follows
// overwrites all of it anyway. 0 or the errno of the refusal, with the
// figures in `shortfall` when the estimate, too, has the disk short.
int take_room_by_writing(int fd, bool readable, const struct stat& before, off_t length,
                         const InterruptCheck& on_interrupt, std::optional<RoomCheck>& shortfall) {
  const std::optional<RoomCheck> estimate = estimate_room(fd, before, length);
  const bool short_by_estimate = estimate && !estimate->fits();
  const std::string zeros(kCopyBufferSize, '\0');
  int err = 0;
  if (!readable && short_by_estimate) err = ENOSPC;
  if (err == 0 && readable) err = fill_holes(fd, std::min(before.st_size, length), zeros, on_interrupt);
  if (err == 0 && length > before.st_size) {
    err = write_zeros(fd, before.st_size, length - before.st_size, zeros, on_interrupt);
  }
  if (err == 0 && ::fsync(fd) != 0) err = errno;
  if (err == ENOSPC && short_by_estimate) shortfall = estimate;
  return err;
}

// fallocate itself, not posix_fallocate: where the file system has none,
// its stand-in writes into the file a byte a block, with no way to stop
// it at an interrupt and no sync to make the file system give the blocks;
// take_room_by_writing does that work here. 0 or the errno of the refusal.
int allocate(int fd, off_t length, const InterruptCheck& on_interrupt) {
  while (::fallocate(fd, 0, 0, length) != 0) {
    if (errno != EINTR) return errno;
    if (on_interrupt) on_interrupt();
  }
  return 0;
}

// Takes the blocks for the first `length` bytes of the file before any of
// them is written over: once the file system has granted them, writing
// the content cannot meet a full disk or quota half way, which would leave
// every name of the file half old and half new. A file system without
// fallocate (a sandbox that filters the call answers ENOSYS for the same)
// has them taken by writing instead. A refusal of any kind leaves the old
// content whole, and a file that grew on the way to the refusal (ext4 may
// extend it part of the way, and the writing does) is cut back to its old
// length; holes filled on the way stay filled, reading as before. 0 or the
// errno of the refusal, with the figures in `shortfall` where they show
// the disk short.
int reserve_room(int fd, bool readable, off_t length, const InterruptCheck& on_interrupt,
                 std::optional<RoomCheck>& shortfall) {
  // An empty content needs no room, and fallocate refuses an empty range.
  if (length == 0) return 0;
  struct stat before;
  if (::fstat(fd, &before) != 0) return errno;
  auto cut_back = [&] {
    struct stat now;
    if (::fstat(fd, &now) == 0 && now.st_size > before.st_size) {
      int ignored = ::ftruncate(fd, before.st_size);
      (void)ignored;
    }
  };
  int err;
  try {
    err = allocate(fd, length, on_interrupt);
    if (err == EOPNOTSUPP || err == ENOSYS) {
      err = take_room_by_writing(fd, readable, before, length, on_interrupt, shortfall);
    }
  } catch (...) {
    cut_back();
    throw;
  }
  if (err != 0) cut_back();
  return err;
}

}  // namespace

int DestinationFile::open(const fs::path& destination, InterruptCheck on_interrupt) {
  on_interrupt_ = std::move(on_interrupt);
  struct stat st;
  bool exists = false;
  if (int err = follow_links(destination, target_, st, exists); err != 0) return err;
  if (!exists || S_ISREG(st.st_mode)) {
    fs::path folder = target_.parent_path();
    if (folder.empty()) folder = ".";
    if (exists && st.st_nlink > 1) {
      // Opened now, so a file that cannot be written fails the download
      // before its body is fetched, and the file found here is the one
      // that gets the content. Nothing here makes a file: what stood there
      // a moment ago must still stand there.
      // For reading too where the user may, so that where the file system
      // cannot reserve room its holes can be told from its zeros.
      constexpr int kFlags = O_NOFOLLOW | O_NOCTTY | O_CLOEXEC;
      int fd = ::open(target_.c_str(), O_RDWR | kFlags);
      linked_readable_ = fd >= 0;
      if (fd < 0 && errno == EACCES) fd = ::open(target_.c_str(), O_WRONLY | kFlags);
      if (fd < 0) return errno;
      linked_.reset(fd);
      return open_scratch(folder, scratch_, waiting_elsewhere_);
    }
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
  const int fd = in_place_ ? in_place_.get() : scratch_ ? scratch_.get() : partial_.fd();
  return write_all(fd, chunk, on_interrupt_);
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
  const int from = scratch_.get();
  const int to = linked_.get();
  struct stat body;
  if (::fstat(from, &body) != 0) return Failure{Failure::Step::Copy, errno};
  std::optional<RoomCheck> shortfall;
  if (int err = reserve_room(to, linked_readable_, body.st_size, on_interrupt_, shortfall); err != 0) {
    return Failure{Failure::Step::Reserve, err, shortfall};
  }
  if (::lseek(to, 0, SEEK_SET) < 0) return Failure{Failure::Step::Copy, errno};
  // Written over from the start, then cut to the new length: the blocks
  // the file holds are reused, so less room is asked for than if it were
  // emptied and filled again.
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
  scratch_.reset();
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
