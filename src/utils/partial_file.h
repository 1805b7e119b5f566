// A file written under a temporary name beside its destination and moved
// into place only once it is whole and on disk, so a reader (or a crash)
// never meets a torn file under the destination's name.
#pragma once

#include <filesystem>
#include <optional>
#include <string_view>
#include <vector>

#include "utils/file_utils.h"

namespace velto {

class PartialFile {
 public:
  PartialFile() = default;
  PartialFile(const PartialFile&) = delete;
  PartialFile& operator=(const PartialFile&) = delete;
  // Removes the temporary file unless commit() moved it into place.
  ~PartialFile();

  // Creates "<prefix><16 random hex digits><suffix>" in `folder` with
  // O_EXCL | O_NOFOLLOW, so a name someone else holds (or a link planted
  // there) is never written through; another name is drawn instead.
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

  // The step of commit() that failed, with its errno.
  struct CommitFailure {
    enum class Step { Truncate, Sync, Close, Rename } step;
    int error;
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
// written to fd() once commit() is called. What stands there stays what
// the caller made it:
// - no file, or a plain file (one link): a PartialFile beside it, renamed
//   over it, so a failure leaves the old file whole; the new file takes
//   the old one's permission bits (a private file stays private);
// - a symbolic link: the same at the file it leads to (links followed to
//   the end), beside that file; the link stays;
// - anything else (a file with more links, a pipe, a device): written in
//   place, since a rename would split the links or put a plain file where
//   the pipe or device was. A failure there leaves what was written.
class DestinationFile {
 public:
  // Finds what stands at `destination` and opens where the content goes.
  // Returns 0 or the errno of the failed step. Opening a pipe waits for
  // its reader.
  int open(const std::filesystem::path& destination);

  int fd() const noexcept;

  // Syncs (a file on disk), closes and, for a new or plain file, renames
  // it into place. Nothing once it is done.
  std::optional<PartialFile::CommitFailure> commit();

 private:
  PartialFile partial_;
  std::filesystem::path target_;
  UniqueFd in_place_;
  bool in_place_is_file_ = false;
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
