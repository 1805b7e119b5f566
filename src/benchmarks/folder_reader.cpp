/*
 * Opens a folder with opendir and hands out its entry names one readdir call at a time.
 */
#include "benchmarks/folder_reader.h"

#include <dirent.h>

#include <cerrno>
#include <cstring>

namespace velto {

FolderReader::FolderReader(const std::filesystem::path& folder) : dir_(::opendir(folder.c_str())) {
  // The errno is kept at once, before any later call can overwrite it.
  if (!dir_) error_ = errno;
}

std::optional<std::string> FolderReader::next() {
  if (!dir_) return std::nullopt;
  for (;;) {
    const dirent* entry = ::readdir(dir_.get());
    if (!entry) return std::nullopt;
    if (std::strcmp(entry->d_name, ".") == 0 || std::strcmp(entry->d_name, "..") == 0) continue;
    return std::string(entry->d_name);
  }
}

}  // namespace velto
