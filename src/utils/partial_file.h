// A file written under a temporary name beside its destination and moved
// into place only once it is whole and on disk, so a reader (or a crash)
// never meets a torn file under the destination's name.
#pragma once

#include <filesystem>
#include <optional>
#include <string_view>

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
  std::optional<CommitFailure> commit(const std::filesystem::path& destination,
                                      bool durable = true);

 private:
  UniqueFd fd_;
  std::filesystem::path path_;
  bool taken_over_ = false;
};

}  // namespace velto
