// Reading one folder's entries as the file system lists them (not
// sorted), one at a time, so a caller that needs only some of them holds
// no listing in memory.
#pragma once

#include <filesystem>
#include <optional>
#include <string>

#include "utils/file_utils.h"

namespace velto {

class FolderReader {
 public:
  // Opens the folder; check ok(), and error() for the errno of a failure.
  explicit FolderReader(const std::filesystem::path& folder);

  bool ok() const noexcept { return static_cast<bool>(dir_); }
  int error() const noexcept { return error_; }

  // The next entry's name ("." and ".." left out), or nothing at the end of
  // the listing or when it breaks off (an entry that cannot be read ends
  // nothing but itself).
  std::optional<std::string> next();

 private:
  UniqueDir dir_;
  int error_ = 0;
};

}  // namespace velto
