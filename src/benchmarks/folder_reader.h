// Reading one folder's entries as the file system lists them (not
// sorted), one at a time, so a caller that needs only some of them holds
// no listing in memory.
#pragma once

#include <dirent.h>

#include <filesystem>
#include <optional>
#include <string>

namespace velto {

class FolderReader {
 public:
  // Opens the folder; check ok(), and error() for the errno of a failure.
  explicit FolderReader(const std::filesystem::path& folder);
  ~FolderReader();
  FolderReader(const FolderReader&) = delete;
  FolderReader& operator=(const FolderReader&) = delete;

  bool ok() const noexcept { return dir_ != nullptr; }
  int error() const noexcept { return error_; }

  // The next entry's name ("." and ".." left out), or nothing at the end of
  // the listing or when it breaks off (an entry that cannot be read ends
  // nothing but itself).
  std::optional<std::string> next();

 private:
  DIR* dir_ = nullptr;
  int error_ = 0;
};

}  // namespace velto
