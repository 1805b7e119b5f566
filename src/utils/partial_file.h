// A file written under a temporary name beside its destination and moved
// into place only once it is whole and on disk, so a reader (or a crash)
// never meets a torn file under the destination's name.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string_view>
#include <vector>

#include "utils/file_utils.h"

namespace velto {

// Whether a file has room on its disk to take new content, as far as the
// figures the system gives tell: the bytes of storage the file needs
// beyond those it holds, and the bytes its disk has free for a user
// without privileges. An estimate: it names the shortfall when taking the
// room fails, and it is all there is for a file that cannot be read.
struct RoomCheck {
  std::uint64_t needed = 0;
  std::uint64_t free = 0;

  bool fits() const noexcept { return needed <= free; }
};

// The room a file of `old_length` bytes that holds `held_bytes` of storage
// (st_blocks * 512) needs to have `new_length` bytes written over it from
// its start and then be cut to that length, on a disk that allocates
// `block_size` bytes at a time and has `free_bytes` free. Storage held
// beyond what the old length can use (an attribute's block) saves none.
RoomCheck check_room_for(std::uint64_t old_length, std::uint64_t held_bytes, std::uint64_t new_length,
                         std::uint64_t block_size, std::uint64_t free_bytes) noexcept;

class PartialFile {
 public:
  PartialFile() = default;
  PartialFile(const PartialFile&) = delete;
  PartialFile& operator=(const PartialFile&) = delete;
  // Removes the temporary file unless commit() moved it into place.
  ~PartialFile();

  // Creates "<prefix><16 random hex digits><suffix>" in `folder` with
  // O_EXCL | O_NOFOLLOW, so a name someone else holds (or a link planted
  // there) is never written through; another name is drawn instead. Open
  // for reading too.
  // Returns 0 or the errno of the failed creation.
  int create_in(const std::filesystem::path& folder, std::string_view prefix = ".velto-download-",
                std::string_view suffix = ".part");

  // Creates the file at `path` itself rather than under a drawn name, for
  // a scratch file that only its own download reads and that a lock keeps
  // to one download at a time: a download killed on the way leaves it
  // under a name the next one knows, and removes. What stands at `path`
  // (such a leftover, or a link) is removed first, never written through.
  // commit() to the same path then renames nothing. Returns 0 or the errno
  // of the failed step.
  int create_at(const std::filesystem::path& path);

  // Takes over the file at `existing` instead of creating one: renames it
  // to a fresh name as create_in would draw it (never over a name that
  // someone else holds) and opens it for writing from its start, so its
  // storage is written over rather than given back and taken again.
  // commit() cuts it to what was written. Returns 0 or the errno of the
  // failed step; `existing` is then left where it was, or removed once
  // renamed.
  int take_over(const std::filesystem::path& existing, const std::filesystem::path& folder,
                std::string_view prefix = ".velto-download-", std::string_view suffix = ".part");

  int fd() const noexcept { return fd_.get(); }

  // The step of commit() that failed, with its errno (Reserve and Copy:
  // of DestinationFile's commit only). `room` holds the figures when the
  // file system could not reserve room and the disk had too little
  // (ENOSPC).
  struct CommitFailure {
    enum class Step { Truncate, Reserve, Copy, Sync, Close, Rename } step;
    int error;
    std::optional<RoomCheck> room = std::nullopt;
  };

  // Syncs (unless it is not `durable`: a scratch file that is deleted once
  // used need not survive a crash), closes and renames the file over
  // `destination` (a link standing there is replaced, not followed).
  // Nothing once the file is in place.
  std::optional<CommitFailure> commit(const std::filesystem::path& destination, bool durable = true);

 private:
  UniqueFd fd_;
  std::filesystem::path path_;
  bool taken_over_ = false;
};

// The content of the file at a path a caller named, replaced by what is
// written to it once commit() is called. What stands there stays what
// the caller made it:
// - no file, or a plain file (one link): a PartialFile beside it, renamed
//   over it, so a failure leaves the old file whole; the new file takes
//   the old one's permission bits (a private file stays private);
// - a file with more links: the body goes to a file without a name
//   (beside it, else in the system's temporary folder, so a folder the
//   user may not write to does not stop the download) and is copied into
//   the file only once it is whole, since a rename would split the links:
//   every name keeps seeing one file. Room for the new length is taken
//   before the first byte is written over, so a full disk or a quota
//   fails the download with the old content whole: reserved where the
//   file system can, and where it cannot (ext2, ext4 without extents,
//   NFSv3, many FUSE file systems) taken by writing zeros where the file
//   reads as zeros and past its end, which the content then writes over.
//   Only a failure after that leaves the content torn: an I/O error, a
//   copy-on-write file system that needs new blocks to write over old
//   ones, and where nothing can be reserved, a file the user may write
//   but not read, whose holes cannot be found: it is held to the estimate
//   of check_room_for, which can fall short;
// - a symbolic link: the above at the file it leads to (links followed to
//   the end), beside that file; the link stays;
// - anything else (a pipe, a device): written as the bytes come, since
//   there is nothing to keep and a rename would put a plain file where
//   the pipe or device was.
class DestinationFile {
 public:
  // Finds what stands at `destination` and opens where the content goes.
  // Returns 0 or the errno of the failed step. Opening a pipe waits for
  // its reader; a signal that cuts the wait short runs `on_interrupt`
  // (kept for write() too) before it goes on.
  int open(const std::filesystem::path& destination, InterruptCheck on_interrupt = {});

  // Writes all of `chunk`; 0 or the errno of the failed write.
  int write(std::string_view chunk);

  // For a file on disk: syncs, closes and renames it into place, or
  // reserves room in the file with more links and copies the content in.
  // For a pipe or device: closes it. Nothing once it is done.
  std::optional<PartialFile::CommitFailure> commit();

  // The folder the body waits in until it is whole when that is not the
  // file's own (the system's temporary folder), else empty: a write that
  // fails there says nothing about the disk of the file.
  const std::filesystem::path& waiting_elsewhere() const noexcept { return waiting_elsewhere_; }

 private:
  std::optional<PartialFile::CommitFailure> copy_into_linked_file();

  PartialFile partial_;
  std::filesystem::path target_;
  // The file with more links, open from open() on: its content is replaced
  // in commit().
  UniqueFd linked_;
  bool linked_readable_ = false;
  // Where the body for `linked_` gathers: a file without a name.
  UniqueFd scratch_;
  std::filesystem::path waiting_elsewhere_;
  // The pipe or device written in place.
  UniqueFd in_place_;
  bool in_place_is_file_ = false;
  InterruptCheck on_interrupt_;
};

// The folders a download made above its destination, removed again
// (deepest first, each only while empty) when it is dropped, unless
// keep() was called: a download that fails leaves no folders behind, and
// never takes one that was there before.
class MadeFolders {
 public:
  MadeFolders() = default;
  MadeFolders(const MadeFolders&) = delete;
  MadeFolders& operator=(const MadeFolders&) = delete;
  ~MadeFolders();

  // Makes `folder` and every missing folder above it, noting each one
  // made here. Returns 0 or the errno of the failed step (ENOTDIR when a
  // part of the path is something other than a folder).
  int make(const std::filesystem::path& folder);

  void keep() noexcept { made_.clear(); }

 private:
  std::vector<std::filesystem::path> made_;
};

}  // namespace velto
