// Reading ZIP archives: the central directory (ZIP64 included, data
// prepended to the archive allowed) with every entry's local header, and
// each entry's content through the decoder of its method (zip_decoders),
// held to its declared size and CRC-32.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "utils/file_utils.h"

namespace velto {

namespace zip_internal {
class Decoder;  // zip_decoders.h
}  // namespace zip_internal

// One entry as the central directory describes it.
struct ZipEntry {
  std::string name;  // UTF-8 (decoded from code page 437 unless flagged)
  std::uint16_t flags = 0;
  std::uint16_t method = 0;
  std::uint32_t crc32 = 0;
  std::uint64_t compressed_size = 0;
  std::uint64_t uncompressed_size = 0;
  std::uint64_t local_header_offset = 0;  // from the start of the file
  std::uint64_t data_offset = 0;          // where the compressed data starts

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

  std::unique_ptr<zip_internal::Decoder> decoder_;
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

}  // namespace velto
