#include "utils/zip_reader.h"

#include <libdeflate.h>
#include <sys/stat.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstring>
#include <optional>
#include <utility>

#include "core/error.h"
#include "core/strfmt.h"
#include "core/text_rules.h"
#include "utils/zip_decoders.h"
#include "utils/zip_format.h"

namespace velto {

using namespace zip_internal;

namespace {

constexpr std::size_t kDirectoryBuffer = 64 * 1024;

std::uint64_t checked_add(std::uint64_t a, std::uint64_t b) {
  std::uint64_t sum;
  if (__builtin_add_overflow(a, b, &sum)) {
    throw corrupt_archive("an offset or size overflows");
  }
  return sum;
}

// Sequential reading of one region of the file through a buffer, so the
// central directory is never held whole however large the archive says
// it is.
class RegionReader {
 public:
  RegionReader(int fd, std::uint64_t start, std::uint64_t size)
      : fd_(fd), position_(start), left_(size), buffer_(kDirectoryBuffer) {}

  void read(void* out, std::size_t size) {
    auto* p = static_cast<unsigned char*>(out);
    while (size > 0) {
      if (available_ == 0) refill();
      std::size_t n = std::min(size, available_);
      std::memcpy(p, buffer_.data() + offset_, n);
      p += n;
      size -= n;
      offset_ += n;
      available_ -= n;
    }
  }

  void skip(std::size_t size) {
    while (size > 0) {
      if (available_ == 0) refill();
      std::size_t n = std::min(size, available_);
      size -= n;
      offset_ += n;
      available_ -= n;
    }
  }

 private:
  void refill() {
    if (left_ == 0) throw corrupt_archive("the central directory is truncated");
    std::size_t n = static_cast<std::size_t>(std::min<std::uint64_t>(left_, buffer_.size()));
    read_at(fd_, position_, buffer_.data(), n);
    position_ += n;
    left_ -= n;
    offset_ = 0;
    available_ = n;
  }

  int fd_;
  std::uint64_t position_;
  std::uint64_t left_;
  std::vector<unsigned char> buffer_;
  std::size_t offset_ = 0;
  std::size_t available_ = 0;
};

// ------------------------------------------------------------ names

// Code page 437 from 0x80 up.
constexpr std::array<std::uint16_t, 128> kCp437High = {
    0x00C7, 0x00FC, 0x00E9, 0x00E2, 0x00E4, 0x00E0, 0x00E5, 0x00E7, 0x00EA, 0x00EB, 0x00E8, 0x00EF, 0x00EE,
    0x00EC, 0x00C4, 0x00C5, 0x00C9, 0x00E6, 0x00C6, 0x00F4, 0x00F6, 0x00F2, 0x00FB, 0x00F9, 0x00FF, 0x00D6,
    0x00DC, 0x00A2, 0x00A3, 0x00A5, 0x20A7, 0x0192, 0x00E1, 0x00ED, 0x00F3, 0x00FA, 0x00F1, 0x00D1, 0x00AA,
    0x00BA, 0x00BF, 0x2310, 0x00AC, 0x00BD, 0x00BC, 0x00A1, 0x00AB, 0x00BB, 0x2591, 0x2592, 0x2593, 0x2502,
    0x2524, 0x2561, 0x2562, 0x2556, 0x2555, 0x2563, 0x2551, 0x2557, 0x255D, 0x255C, 0x255B, 0x2510, 0x2514,
    0x2534, 0x252C, 0x251C, 0x2500, 0x253C, 0x255E, 0x255F, 0x255A, 0x2554, 0x2569, 0x2566, 0x2560, 0x2550,
    0x256C, 0x2567, 0x2568, 0x2564, 0x2565, 0x2559, 0x2558, 0x2552, 0x2553, 0x256B, 0x256A, 0x2518, 0x250C,
    0x2588, 0x2584, 0x258C, 0x2590, 0x2580, 0x03B1, 0x00DF, 0x0393, 0x03C0, 0x03A3, 0x03C3, 0x00B5, 0x03C4,
    0x03A6, 0x0398, 0x03A9, 0x03B4, 0x221E, 0x03C6, 0x03B5, 0x2229, 0x2261, 0x00B1, 0x2265, 0x2264, 0x2320,
    0x2321, 0x00F7, 0x2248, 0x00B0, 0x2219, 0x00B7, 0x221A, 0x207F, 0x00B2, 0x25A0, 0x00A0,
};

// UTF-8 when the entry says so (ill-formed bytes become U+FFFD), else
// code page 437, as the ZIP format specifies.
std::string decode_entry_name(std::string_view raw, std::uint16_t flags) {
  if ((flags & kFlagUtf8Name) != 0) return make_valid_utf8(raw);
  return decode_single_byte(raw, kCp437High);
}

// ------------------------------------------------------------ directory

struct EndRecord {
  std::uint64_t entries;
  std::uint64_t directory_size;
  std::uint64_t directory_offset;  // as recorded, before any prefix
  std::uint64_t record_offset;     // where the directory must end
};

std::uint64_t find_end_record(int fd, std::uint64_t file_size) {
  if (file_size < kEndSize) {
    throw corrupt_archive("the end of central directory record is missing");
  }
  std::size_t tail_size = static_cast<std::size_t>(std::min<std::uint64_t>(file_size, kEndSize + kMaxCommentSize));
  std::uint64_t tail_start = file_size - tail_size;
  std::vector<unsigned char> tail(tail_size);
  read_at(fd, tail_start, tail.data(), tail_size);
  // The last signature whose comment ends exactly at the end of the file
  // wins; a comment may itself hold the signature's bytes, so a candidate
  // whose comment merely fits is only taken when no exact one exists.
  std::optional<std::size_t> fitting;
  for (std::size_t i = tail_size - kEndSize + 1; i-- > 0;) {
    if (le32(&tail[i]) != kEndSignature) continue;
    std::size_t comment = le16(&tail[i + 20]);
    if (i + kEndSize + comment == tail_size) return tail_start + i;
    if (!fitting && i + kEndSize + comment <= tail_size) fitting = i;
  }
  if (fitting) return tail_start + *fitting;
  throw corrupt_archive("the end of central directory record is missing");
}

EndRecord read_end_record(int fd, std::uint64_t file_size) {
  std::uint64_t end_offset = find_end_record(fd, file_size);
  unsigned char end[kEndSize];
  read_at(fd, end_offset, end, kEndSize);
  std::uint32_t disk = le16(end + 4);
  std::uint32_t directory_disk = le16(end + 6);
  EndRecord record{le16(end + 10), le32(end + 12), le32(end + 16), end_offset};

  if (end_offset >= kZip64LocatorSize) {
    unsigned char locator[kZip64LocatorSize];
    read_at(fd, end_offset - kZip64LocatorSize, locator, kZip64LocatorSize);
    if (le32(locator) == kZip64LocatorSignature) {
      if (le32(locator + 16) > 1) {
        throw unsupported_archive("archives split over several disks");
      }
      // The locator's offset is counted from the start of the archive,
      // which may follow data prepended to the file; without extensible
      // data the record sits right before the locator.
      std::uint64_t recorded = le64(locator + 8);
      std::uint64_t candidates[2] = {recorded, end_offset >= kZip64LocatorSize + kZip64EndSize
                                                   ? end_offset - kZip64LocatorSize - kZip64EndSize
                                                   : recorded};
      std::optional<std::uint64_t> found;
      unsigned char zip64[kZip64EndSize];
      for (std::uint64_t candidate : candidates) {
        if (candidate > file_size || file_size - candidate < kZip64EndSize) {
          continue;
        }
        read_at(fd, candidate, zip64, kZip64EndSize);
        if (le32(zip64) == kZip64EndSignature) {
          found = candidate;
          break;
        }
      }
      if (!found) {
        throw corrupt_archive("the ZIP64 end of central directory is missing");
      }
      disk = le32(zip64 + 16);
      directory_disk = le32(zip64 + 20);
      record = EndRecord{le64(zip64 + 32), le64(zip64 + 40), le64(zip64 + 48), *found};
    }
  }
  if (disk != 0 || directory_disk != 0) {
    throw unsupported_archive("archives split over several disks");
  }
  return record;
}

// Replaces the 32-bit fields that hold their maximum with the values of
// the ZIP64 extra field, which lists exactly those fields in this order.
void apply_zip64_extra(std::string_view extra, ZipEntry& entry, std::uint64_t& header_offset) {
  bool need_size = entry.uncompressed_size == 0xFFFFFFFF;
  bool need_compressed = entry.compressed_size == 0xFFFFFFFF;
  bool need_offset = header_offset == 0xFFFFFFFF;
  const auto* p = reinterpret_cast<const unsigned char*>(extra.data());
  std::size_t left = extra.size();
  while (left >= 4) {
    std::uint16_t id = le16(p);
    std::size_t size = le16(p + 2);
    p += 4;
    left -= 4;
    // Some writers leave a damaged block at the end; what follows it
    // cannot be trusted, and the fields read so far stand.
    if (size > left) break;
    if (id == kZip64ExtraId) {
      std::size_t needed = 8 * (std::size_t(need_size) + std::size_t(need_compressed) + std::size_t(need_offset));
      if (size < needed) {
        throw corrupt_archive("a ZIP64 extra field is too short");
      }
      const unsigned char* field = p;
      if (need_size) {
        entry.uncompressed_size = le64(field);
        field += 8;
      }
      if (need_compressed) {
        entry.compressed_size = le64(field);
        field += 8;
      }
      if (need_offset) header_offset = le64(field);
      return;
    }
    p += size;
    left -= size;
  }
}

// Reads each entry's local header for where its data starts, and checks
// that every entry's stretch of the file (local header to the end of its
// compressed data) lies before the central directory and apart from all
// others. Data descriptors after the data are not counted: they belong to
// no other entry either way.
void check_entry_layout(int fd, std::uint64_t directory_offset, std::vector<ZipEntry>& entries) {
  struct Stretch {
    std::uint64_t begin, end;
  };
  std::vector<Stretch> stretches;
  stretches.reserve(entries.size());
  for (ZipEntry& entry : entries) {
    unsigned char header[kLocalHeaderSize];
    if (checked_add(entry.local_header_offset, kLocalHeaderSize) > directory_offset) {
      throw corrupt_archive("a local header runs into the central directory");
    }
    read_at(fd, entry.local_header_offset, header, kLocalHeaderSize);
    if (le32(header) != kLocalHeaderSignature) {
      throw corrupt_archive("bad local file header signature");
    }
    // Sizes and CRC come from the central directory: with a data
    // descriptor the local header holds zeros for them.
    entry.data_offset = checked_add(checked_add(entry.local_header_offset, kLocalHeaderSize),
                                    static_cast<std::uint64_t>(le16(header + 26)) + le16(header + 28));
    const std::uint64_t end = checked_add(entry.data_offset, entry.compressed_size);
    if (end > directory_offset) {
      throw corrupt_archive("entry data runs into the central directory");
    }
    stretches.push_back({entry.local_header_offset, end});
  }
  std::sort(stretches.begin(), stretches.end(), [](const Stretch& a, const Stretch& b) { return a.begin < b.begin; });
  for (std::size_t i = 1; i < stretches.size(); ++i) {
    if (stretches[i].begin < stretches[i - 1].end) {
      throw corrupt_archive("two entries overlap in the file");
    }
  }
}

}  // namespace

// ------------------------------------------------------------ entry reader

ZipEntryReader::ZipEntryReader(int fd, const ZipEntry& entry, std::uint64_t data_offset)
    : decoder_(make_decoder(entry.method, CompressedInput(fd, data_offset, entry.compressed_size))),
      expected_size_(entry.uncompressed_size),
      expected_crc_(entry.crc32) {}

ZipEntryReader::ZipEntryReader(ZipEntryReader&&) noexcept = default;
ZipEntryReader& ZipEntryReader::operator=(ZipEntryReader&&) noexcept = default;
ZipEntryReader::~ZipEntryReader() = default;

std::size_t ZipEntryReader::read(unsigned char* out, std::size_t capacity) {
  if (finished_ || capacity == 0) return 0;
  // Asking for at most one byte more than the declared size leaves shows
  // an overlong entry without decoding any further than that.
  std::uint64_t left = expected_size_ - produced_;
  std::size_t ask = left < capacity ? static_cast<std::size_t>(left) + 1 : capacity;
  bool ended = false;
  std::size_t n = decoder_->decode(out, ask, ended);
  if (n > left) {
    throw corrupt_archive("the entry holds more data than its declared size");
  }
  produced_ += n;
  crc_ = libdeflate_crc32(crc_, out, n);
  if (ended) {
    finished_ = true;
    if (produced_ != expected_size_) {
      throw corrupt_archive("the entry holds less data than its declared size");
    }
    if (crc_ != expected_crc_) throw corrupt_archive("CRC-32 mismatch");
  }
  return n;
}

// ------------------------------------------------------------ archive

ZipArchive::ZipArchive(UniqueFd fd) : fd_(std::move(fd)) {
  struct stat st;
  if (::fstat(fd_.get(), &st) != 0) throw os_error(errno);
  file_size_ = static_cast<std::uint64_t>(st.st_size);

  EndRecord end = read_end_record(fd_.get(), file_size_);
  if (end.directory_size > end.record_offset) {
    throw corrupt_archive("the central directory does not fit in the file");
  }
  // Data prepended to the archive (a self-extractor stub, say) shifts
  // every recorded offset by the same amount.
  directory_offset_ = end.record_offset - end.directory_size;
  if (end.directory_offset > directory_offset_) {
    throw corrupt_archive("the central directory does not fit in the file");
  }
  const std::uint64_t prefix = directory_offset_ - end.directory_offset;
  if (end.entries > end.directory_size / kCentralHeaderSize) {
    throw corrupt_archive("more entries than the central directory can hold");
  }

  entries_.reserve(static_cast<std::size_t>(end.entries));
  RegionReader reader(fd_.get(), directory_offset_, end.directory_size);
  std::string raw_name;
  std::string extra;
  for (std::uint64_t i = 0; i < end.entries; ++i) {
    unsigned char header[kCentralHeaderSize];
    reader.read(header, kCentralHeaderSize);
    if (le32(header) != kCentralHeaderSignature) {
      throw corrupt_archive("bad central directory header signature");
    }
    ZipEntry entry;
    entry.flags = le16(header + 8);
    entry.method = le16(header + 10);
    entry.crc32 = le32(header + 16);
    entry.compressed_size = le32(header + 20);
    entry.uncompressed_size = le32(header + 24);
    std::size_t name_size = le16(header + 28);
    std::size_t extra_size = le16(header + 30);
    std::size_t comment_size = le16(header + 32);
    std::uint64_t header_offset = le32(header + 42);

    raw_name.resize(name_size);
    reader.read(raw_name.data(), name_size);
    extra.resize(extra_size);
    reader.read(extra.data(), extra_size);
    reader.skip(comment_size);

    apply_zip64_extra(extra, entry, header_offset);
    entry.name = decode_entry_name(raw_name, entry.flags);
    entry.local_header_offset = checked_add(prefix, header_offset);
    if (entry.local_header_offset >= directory_offset_) {
      throw corrupt_archive("an entry starts after the central directory");
    }
    entries_.push_back(std::move(entry));
  }
  check_entry_layout(fd_.get(), directory_offset_, entries_);
}

ZipEntryReader ZipArchive::open_entry(std::size_t index) const { return reader_at(index, check_entry(index)); }

ZipEntryReader ZipArchive::reader_at(std::size_t index, std::uint64_t data_offset) const {
  return ZipEntryReader(fd_.get(), entries_.at(index), data_offset);
}

std::uint64_t ZipArchive::check_entry(std::size_t index) const {
  const ZipEntry& entry = entries_.at(index);
  if (entry.is_encrypted()) {
    throw unsupported_archive("encrypted entries are not supported");
  }
  if (!is_supported_method(entry.method)) {
    throw unsupported_archive(strfmt("compression method {} is not supported", entry.method));
  }
  if (entry.method == kMethodStored && entry.compressed_size != entry.uncompressed_size) {
    throw corrupt_archive("a stored entry's two sizes differ");
  }
  // The local header was read, and the entry's stretch of the file
  // checked, when the archive was opened.
  return entry.data_offset;
}

std::uint64_t ZipArchive::declared_total() const noexcept {
  std::uint64_t total = 0;
  for (const ZipEntry& entry : entries_) {
    if (__builtin_add_overflow(total, entry.uncompressed_size, &total)) {
      return UINT64_MAX;
    }
  }
  return total;
}

}  // namespace velto
