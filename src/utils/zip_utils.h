// ZIP archives: a reader of the central directory (ZIP64 included) with
// stored, deflate, bzip2 and Zstandard entries, and the safe extraction
// of an archive into a package folder.
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "utils/file_utils.h"

namespace velto {

// One entry as the central directory describes it.
struct ZipEntry {
  std::string name;  // UTF-8 (decoded from code page 437 unless flagged)
  std::uint16_t flags = 0;
  std::uint16_t method = 0;
  std::uint32_t crc32 = 0;
  std::uint64_t compressed_size = 0;
  std::uint64_t uncompressed_size = 0;
  std::uint64_t local_header_offset = 0;  // from the start of the file
  std::uint64_t data_offset = 0;  // where the compressed data starts

  bool is_encrypted() const { return (flags & 0x0001) != 0; }
  // Only a trailing "/" marks a folder; "data\" is a file named data.
  bool is_directory() const { return name.ends_with('/'); }
};

// The uncompressed content of one entry, read piece by piece. Every byte
// is checked: more output than the declared size fails at once, and at
// the end the size and the CRC-32 must match. Borrows the archive's
// descriptor, so the ZipArchive must outlive it.
class ZipEntryReader {
 public:
  class Decoder;

  ZipEntryReader(ZipEntryReader&&) noexcept;
  ZipEntryReader& operator=(ZipEntryReader&&) noexcept;
  ~ZipEntryReader();

  // Fills up to `capacity` bytes and returns how many; 0 once the entry
  // is complete and verified. Throws ValueError for corrupt data (with
  // the decompressor's text) and OSError for a failed read.
  std::size_t read(unsigned char* out, std::size_t capacity);

 private:
  friend class ZipArchive;
  ZipEntryReader(int fd, const ZipEntry& entry, std::uint64_t data_offset);

  std::unique_ptr<Decoder> decoder_;
  std::uint64_t expected_size_;
  std::uint32_t expected_crc_;
  std::uint64_t produced_ = 0;
  std::uint32_t crc_ = 0;
  bool finished_ = false;
};

class ZipArchive {
 public:
  // Reads the central directory of the archive open on `fd` with
  // positioned reads, and every entry's local header. Throws ValueError
  // with the reader's text for a malformed or unsupported archive, OSError
  // for a failed read. Each entry must own its stretch of the file (local
  // header and compressed data): entries that share or overlap compressed
  // data, or run into the central directory, make the archive corrupt,
  // since a few bytes read over and over would expand without bound.
  explicit ZipArchive(UniqueFd fd);

  std::size_t size() const noexcept { return entries_.size(); }
  const ZipEntry& entry(std::size_t index) const { return entries_.at(index); }

  // The sum of the entries' declared sizes: at most what an extraction
  // writes, since every entry is held to its declared size. Saturates at
  // the largest 64-bit value.
  std::uint64_t declared_total() const noexcept;

  // Opens entry `index` for reading: check_entry, then reader_at.
  ZipEntryReader open_entry(std::size_t index) const;

  // Checks that entry `index` is not encrypted and that its method is
  // supported (its local header and data were checked when the archive
  // was opened); returns where its data starts. Throws ValueError with the
  // reader's text.
  std::uint64_t check_entry(std::size_t index) const;

  // A reader of entry `index`, whose data check_entry found at
  // `data_offset`. Throws only when its decoder cannot be made (no
  // memory).
  ZipEntryReader reader_at(std::size_t index, std::uint64_t data_offset) const;

 private:
  UniqueFd fd_;
  std::uint64_t file_size_ = 0;
  std::uint64_t directory_offset_ = 0;  // where entry data must end
  std::vector<ZipEntry> entries_;
};

// The verdict on an entry name, the same on every system: names are read
// with Windows path grammar ("/" and "\" both separate; drive, share,
// device and verbatim prefixes count), so an archive is judged alike
// wherever it is extracted.
enum class ZipNameVerdict {
  kInside,    // ordinary names only; `components` is where it goes
  kAbsolute,  // "C:\x", "\\srv\share\x", "\\.\COM1", "\\?\C:\x"
  kEscapes,   // "..", a root ("/etc/x"), a drive ("C:x"), a NUL
};
struct ZipNameCheck {
  ZipNameVerdict verdict = ZipNameVerdict::kInside;
  std::vector<std::string> components;  // "." left out; set for kInside
};
ZipNameCheck check_zip_entry_name(std::string_view name);

class Runtime;

inline constexpr std::size_t kMaxExtractionThreads = 8;

// Extracts every entry of the archive at `archive_path` into `target`, in
// archive order, and stops at the first failure (entries written before
// it stay). An archive whose declared total does not fit in the space left
// on the target's file system is refused before anything is written.
// Nothing below `target` is ever reached through a link, every entry
// becomes a plain file or folder whatever mode bits it carries, and
// an entry that would land on the completeness marker is skipped. Throws
// ValueError with "Failed to open zip file: {}", "Failed to read zip
// archive: {}", "Failed to create extraction directory: {}", "Failed to
// access zip entry {}: {}", "Zip entry '{}' is absolute", "Zip entry '{}'
// would escape the extraction directory", "Failed to create directory:
// {}", "Failed to create parent directory: {}", "Failed to create file:
// {}", "Failed to write file: {}" or "Not enough free space to extract zip
// archive: {} bytes declared, {} bytes free".
//
// With a runtime, the entries' contents are written by its workers side
// by side with the calling thread (see ZipExtraction); the result and the
// failure reported are the same.
void extract_zip(const std::filesystem::path& archive_path,
                 const std::filesystem::path& target,
                 Runtime* runtime = nullptr);
// The same into the folder open on `target_fd`, which `target` names in
// the checks of entry names: the folder is neither created nor looked up
// by its path, so nothing that comes to stand at that path meanwhile (a
// link, another folder) is ever written into.
void extract_zip(const std::filesystem::path& archive_path,
                 const std::filesystem::path& target, int target_fd,
                 Runtime* runtime = nullptr);

// One archive being extracted by several threads at once, as extract_zip
// does it. Entries are taken in archive order, and everything that
// touches names (the entry's checks, its folders, replacing and creating
// its file) is done for one entry after the other under a lock; only the
// contents are decoded and written side by side. So the tree that results
// is the one that extracting entry after entry gives, and the failure
// reported is the one it would meet first: that of the earliest failing
// entry. Entries after a failing one may already have been started; they
// stop at their next block and stay as they are, in a folder that is
// unfinished anyway.
//
// Each thread names and creates a small batch of entries at a time (up to
// 16, or 256 KiB of declared content), then writes them one by one.
// Memory: each thread decodes one entry at a time, with two blocks of at
// most 256 KiB and its decoder's state (some 40 KiB for deflate, up to
// 4 MiB for bzip2, a Zstandard frame's window), and at most
// kMaxExtractionThreads threads write at once, however many cores the
// machine has.
class ZipExtraction : public std::enable_shared_from_this<ZipExtraction> {
 public:
  // The first steps of extract_zip: opens the archive, reads its central
  // directory, creates `target` and checks the free space there. Throws
  // ValueError with their texts.
  static std::shared_ptr<ZipExtraction> open(
      const std::filesystem::path& archive_path,
      const std::filesystem::path& target);
  // The same into the folder open on `target_fd` (a duplicate of it is
  // kept), as the second extract_zip does it.
  static std::shared_ptr<ZipExtraction> open(
      const std::filesystem::path& archive_path,
      const std::filesystem::path& target, int target_fd);

  // Queues `helpers` tasks on `runtime` that take entries until none is
  // left: never more than the entries need, nor more than leave room for
  // the caller within kMaxExtractionThreads.
  void share_with(Runtime& runtime, std::size_t helpers);

  // The calling thread takes entries too until none is left, then waits
  // for the helpers that are still writing. Throws ValueError with the
  // earliest failure. Helper tasks that start only after this returned
  // find nothing to do and touch no file.
  void finish();

  // For unwinding: stops the extraction (entries under way stop at their
  // next block) and waits for the helpers that are still writing.
  void abandon() noexcept;

  ZipExtraction(const ZipExtraction&) = delete;
  ZipExtraction& operator=(const ZipExtraction&) = delete;
  ~ZipExtraction();

 private:
  struct State;
  explicit ZipExtraction(std::unique_ptr<State> state);
  void work() noexcept;
  void wait_for_helpers() noexcept;

  std::unique_ptr<State> state_;
};

}  // namespace velto
