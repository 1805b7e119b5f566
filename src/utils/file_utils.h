// File facts shared by the storage code (owned descriptors, errno texts,
// what a path names) and the sampling of a project's source files.
#pragma once

#include <dirent.h>
#include <sys/statvfs.h>
#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.h"
#include "core/interrupt_check.h"

namespace velto {

// Owns one file descriptor and closes it when dropped.
class UniqueFd {
 public:
  UniqueFd() noexcept = default;
  explicit UniqueFd(int fd) noexcept : fd_(fd) {}
  UniqueFd(UniqueFd&& other) noexcept : fd_(other.release()) {}
  UniqueFd& operator=(UniqueFd&& other) noexcept {
    if (this != &other) reset(other.release());
    return *this;
  }
  UniqueFd(const UniqueFd&) = delete;
  UniqueFd& operator=(const UniqueFd&) = delete;
  ~UniqueFd() { reset(); }

  int get() const noexcept { return fd_; }
  explicit operator bool() const noexcept { return fd_ >= 0; }
  int release() noexcept {
    int fd = fd_;
    fd_ = -1;
    return fd;
  }
  void reset(int fd = -1) noexcept;
  // Closes now and returns 0 or the errno of close(). A file that was just
  // written needs this: on some file systems a failed close is the only
  // sign that its data never reached the disk.
  int close() noexcept;

 private:
  int fd_ = -1;
};

// Owns one open directory listing and closes it when dropped.
class UniqueDir {
 public:
  UniqueDir() noexcept = default;
  explicit UniqueDir(DIR* dir) noexcept : dir_(dir) {}
  UniqueDir(UniqueDir&& other) noexcept : dir_(other.release()) {}
  UniqueDir& operator=(UniqueDir&& other) noexcept {
    if (this != &other) reset(other.release());
    return *this;
  }
  UniqueDir(const UniqueDir&) = delete;
  UniqueDir& operator=(const UniqueDir&) = delete;
  ~UniqueDir() { reset(); }

  DIR* get() const noexcept { return dir_; }
  explicit operator bool() const noexcept { return dir_ != nullptr; }
  DIR* release() noexcept {
    DIR* dir = dir_;
    dir_ = nullptr;
    return dir;
  }
  void reset(DIR* dir = nullptr) noexcept {
    if (dir_ != nullptr) ::closedir(dir_);
    dir_ = dir;
  }

 private:
  DIR* dir_ = nullptr;
};

// The system's text for an errno value. Every errno that the storage code
// meets goes through here, so the texts are the same everywhere.
std::string os_error_text(int errnum);
// An IOError (OSError) whose message is that text alone.
Error os_error(int errnum);

// The system's temporary folder: $TMPDIR when it is set and not empty,
// else /tmp. Neither checked nor made here.
std::filesystem::path system_temp_folder();

// The bytes a user without privileges may still write on the disk that
// `info` (from statvfs) describes, as df shows them under "Avail": the
// blocks the file system keeps back for root are not theirs to count on.
// Nothing when the figure passes 64 bits, as a file system that knows no
// real limit may report.
std::optional<std::uint64_t> available_bytes(const struct statvfs& info) noexcept;

// Whether the path names a regular file / a directory, links followed.
// An unreadable path is neither.
bool path_is_regular_file(const std::filesystem::path& path) noexcept;
bool path_is_directory(const std::filesystem::path& path) noexcept;

// Why a file to be sent whole cannot be, given its type (st_mode):
// nothing for a regular file, the system's text of EISDIR for a folder,
// and "Not a regular file" for the rest: the reader of a FIFO waits for a
// writer for good, and a device such as /dev/zero reports no size and
// never ends.
std::optional<std::string> unsendable_file_text(mode_t mode);

// Writes all of `data` to `fd`, retrying short writes and EINTR; returns 0
// or the errno of the failing write (EIO for a write that took no bytes).
int write_all(int fd, std::string_view data) noexcept;

// write_all, running `on_interrupt` at each EINTR before writing again:
// what it throws ends the wait. A pipe that nobody reads would otherwise
// hold Ctrl-C off for good, since the signal only cuts the write short.
int write_all(int fd, std::string_view data, const InterruptCheck& on_interrupt);

// Appends everything left to read from `fd` to `out`, retrying EINTR;
// returns 0 or the errno of the failing read.
int read_all(int fd, std::string& out);

// One source file chosen by sample_project_files.
struct SampledFile {
  std::string name;            // the file's own name, "unknown" when not UTF-8
  std::filesystem::path path;  // walked folder / sub-folders / name
  std::string language;        // "Python", "C++", "Header", ...

  bool operator==(const SampledFile&) const = default;
};

// The text after the last "." of the path's last component, empty when
// there is none (also for a name whose only "." is its first character,
// such as ".zip", and for a name that ends in ".").
std::string_view file_extension(std::string_view path) noexcept;

// The language named by a file extension (compared in lower case), or
// nothing for an extension that is not a kept source extension.
std::optional<std::string_view> source_language(std::string_view extension);

// Up to `count` distinct source files drawn uniformly at random from the
// tree below `source_dir` (or `project_dir` when no source folder is
// given), in random order. Throws OSError with "Directory does not exist:
// {}", "Path is not a directory: {}" or the system's text of a listing
// failure below.
std::vector<SampledFile> sample_project_files(const std::filesystem::path& project_dir,
                                              const std::optional<std::filesystem::path>& source_dir,
                                              std::size_t count);

// Appends every kept source file below `dir`, depth first in listing
// order. Hidden folders and dist, build, target, __pycache__ and
// node_modules are not entered; links to folders are followed, but each
// folder (by device and inode) is walked once, so a link loop ends.
// Throws OSError with the system's text when a folder cannot be listed.
void walk_source_files(const std::filesystem::path& dir, std::vector<SampledFile>& files);

}  // namespace velto
