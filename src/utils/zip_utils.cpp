#include "utils/zip_utils.h"

#include <bzlib.h>
#include <fcntl.h>
#include <libdeflate.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>
#include <zlib.h>
#include <zstd.h>
#include <zstd_errors.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cerrno>
#include <climits>
#include <condition_variable>
#include <cstring>
#include <exception>
#include <mutex>
#include <optional>
#include <utility>

#include "core/error.h"
#include "core/strfmt.h"
#include "core/text_rules.h"
#include "net/runtime.h"
#include "utils/cache_paths.h"

namespace velto {

namespace fs = std::filesystem;

namespace {

constexpr std::uint32_t kLocalHeaderSignature = 0x04034b50;
constexpr std::uint32_t kCentralHeaderSignature = 0x02014b50;
constexpr std::uint32_t kEndSignature = 0x06054b50;
constexpr std::uint32_t kZip64EndSignature = 0x06064b50;
constexpr std::uint32_t kZip64LocatorSignature = 0x07064b50;

constexpr std::size_t kLocalHeaderSize = 30;
constexpr std::size_t kCentralHeaderSize = 46;
constexpr std::size_t kEndSize = 22;
constexpr std::size_t kZip64EndSize = 56;
constexpr std::size_t kZip64LocatorSize = 20;
constexpr std::size_t kMaxCommentSize = 0xFFFF;

constexpr std::uint16_t kFlagUtf8Name = 0x0800;
constexpr std::uint16_t kZip64ExtraId = 0x0001;

constexpr std::uint16_t kMethodStored = 0;
constexpr std::uint16_t kMethodDeflate = 8;
constexpr std::uint16_t kMethodBzip2 = 12;
constexpr std::uint16_t kMethodZstd = 93;

// Large blocks: a file system pays per call as well as per byte, and the
// blocks of every worker together must still stay small (see ZipExtraction).
constexpr std::size_t kCopyBuffer = 256 * 1024;
constexpr std::size_t kInputBuffer = 256 * 1024;
constexpr std::size_t kDirectoryBuffer = 64 * 1024;

constexpr char kEntryIsAbsolute[] = "Zip entry '{}' is absolute";
constexpr char kEntryEscapes[] =
    "Zip entry '{}' would escape the extraction directory";

// ------------------------------------------------------------ error values
// Each library's codes meet exactly one of these.

Error corrupt_archive(std::string_view detail) {
  return Error(ErrorKind::ValueError, strfmt("corrupt archive: {}", detail));
}

Error unsupported_archive(std::string_view detail) {
  return Error(ErrorKind::ValueError,
               strfmt("unsupported archive: {}", detail));
}

Error zlib_error(int code, const char* message) {
  switch (code) {
    case Z_DATA_ERROR:
      return Error(ErrorKind::ValueError,
                   strfmt("corrupt deflate data: {}",
                          message != nullptr ? message : "invalid data"));
    case Z_NEED_DICT:
      return Error(ErrorKind::ValueError,
                   "corrupt deflate data: a preset dictionary is required");
    case Z_MEM_ERROR:
      return Error(ErrorKind::MemoryError, "out of memory inflating data");
    default:
      return Error(ErrorKind::ValueError,
                   strfmt("deflate decoder failed (zlib code {})", code));
  }
}

Error bzip2_error(int code) {
  switch (code) {
    case BZ_DATA_ERROR:
    case BZ_DATA_ERROR_MAGIC:
      return Error(ErrorKind::ValueError, "corrupt bzip2 data");
    case BZ_MEM_ERROR:
      return Error(ErrorKind::MemoryError, "out of memory decoding bzip2 data");
    default:
      return Error(ErrorKind::ValueError,
                   strfmt("bzip2 decoder failed (code {})", code));
  }
}

Error zstd_error(std::size_t code) {
  if (ZSTD_getErrorCode(code) == ZSTD_error_memory_allocation) {
    return Error(ErrorKind::MemoryError, "out of memory decoding zstd data");
  }
  return Error(ErrorKind::ValueError,
               strfmt("corrupt zstd data: {}", ZSTD_getErrorName(code)));
}

Error compressed_data_ends_early() {
  return corrupt_archive("compressed data ends early");
}

[[noreturn]] void fail(std::string message) {
  throw Error(ErrorKind::ValueError, std::move(message));
}

// ------------------------------------------------------------ raw reading

std::uint16_t le16(const unsigned char* p) {
  return static_cast<std::uint16_t>(p[0] | (p[1] << 8));
}
std::uint32_t le32(const unsigned char* p) {
  return static_cast<std::uint32_t>(p[0]) |
         (static_cast<std::uint32_t>(p[1]) << 8) |
         (static_cast<std::uint32_t>(p[2]) << 16) |
         (static_cast<std::uint32_t>(p[3]) << 24);
}
std::uint64_t le64(const unsigned char* p) {
  return static_cast<std::uint64_t>(le32(p)) |
         (static_cast<std::uint64_t>(le32(p + 4)) << 32);
}

std::uint64_t checked_add(std::uint64_t a, std::uint64_t b) {
  std::uint64_t sum;
  if (__builtin_add_overflow(a, b, &sum)) {
    throw corrupt_archive("an offset or size overflows");
  }
  return sum;
}

// Reads exactly `size` bytes at `offset`; the end of the file before that
// is a corrupt archive, not a short read.
void read_at(int fd, std::uint64_t offset, void* out, std::size_t size) {
  auto* p = static_cast<unsigned char*>(out);
  while (size > 0) {
    if (offset > static_cast<std::uint64_t>(LLONG_MAX)) {
      throw corrupt_archive("an offset lies beyond the end of the file");
    }
    ssize_t n = ::pread(fd, p, size, static_cast<off_t>(offset));
    if (n < 0) {
      if (errno == EINTR) continue;
      throw os_error(errno);
    }
    if (n == 0) throw corrupt_archive("unexpected end of file");
    p += n;
    size -= static_cast<std::size_t>(n);
    offset += static_cast<std::uint64_t>(n);
  }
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
    std::size_t n = static_cast<std::size_t>(
        std::min<std::uint64_t>(left_, buffer_.size()));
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

constexpr std::array<char16_t, 128> kCp437High = {
    0x00C7, 0x00FC, 0x00E9, 0x00E2, 0x00E4, 0x00E0, 0x00E5, 0x00E7,
    0x00EA, 0x00EB, 0x00E8, 0x00EF, 0x00EE, 0x00EC, 0x00C4, 0x00C5,
    0x00C9, 0x00E6, 0x00C6, 0x00F4, 0x00F6, 0x00F2, 0x00FB, 0x00F9,
    0x00FF, 0x00D6, 0x00DC, 0x00A2, 0x00A3, 0x00A5, 0x20A7, 0x0192,
    0x00E1, 0x00ED, 0x00F3, 0x00FA, 0x00F1, 0x00D1, 0x00AA, 0x00BA,
    0x00BF, 0x2310, 0x00AC, 0x00BD, 0x00BC, 0x00A1, 0x00AB, 0x00BB,
    0x2591, 0x2592, 0x2593, 0x2502, 0x2524, 0x2561, 0x2562, 0x2556,
    0x2555, 0x2563, 0x2551, 0x2557, 0x255D, 0x255C, 0x255B, 0x2510,
    0x2514, 0x2534, 0x252C, 0x251C, 0x2500, 0x253C, 0x255E, 0x255F,
    0x255A, 0x2554, 0x2569, 0x2566, 0x2560, 0x2550, 0x256C, 0x2567,
    0x2568, 0x2564, 0x2565, 0x2559, 0x2558, 0x2552, 0x2553, 0x256B,
    0x256A, 0x2518, 0x250C, 0x2588, 0x2584, 0x258C, 0x2590, 0x2580,
    0x03B1, 0x00DF, 0x0393, 0x03C0, 0x03A3, 0x03C3, 0x00B5, 0x03C4,
    0x03A6, 0x0398, 0x03A9, 0x03B4, 0x221E, 0x03C6, 0x03B5, 0x2229,
    0x2261, 0x00B1, 0x2265, 0x2264, 0x2320, 0x2321, 0x00F7, 0x2248,
    0x00B0, 0x2219, 0x00B7, 0x221A, 0x207F, 0x00B2, 0x25A0, 0x00A0,
};

// UTF-8 when the entry says so (ill-formed bytes become U+FFFD), else
// code page 437, as the ZIP format specifies.
std::string decode_entry_name(std::string_view raw, std::uint16_t flags) {
  std::string out;
  out.reserve(raw.size());
  if ((flags & kFlagUtf8Name) != 0) {
    for (Utf8Char c : utf8_chars(raw)) {
      if (c.valid) {
        out += raw.substr(c.offset, c.length);
      } else {
        append_utf8(out, kReplacementCharacter);
      }
    }
    return out;
  }
  for (char byte : raw) {
    auto b = static_cast<unsigned char>(byte);
    if (b < 0x80) {
      out += byte;
    } else {
      append_utf8(out, kCp437High[b - 0x80]);
    }
  }
  return out;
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
  std::size_t tail_size = static_cast<std::size_t>(
      std::min<std::uint64_t>(file_size, kEndSize + kMaxCommentSize));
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
      std::uint64_t candidates[2] = {
          recorded,
          end_offset >= kZip64LocatorSize + kZip64EndSize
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
      record = EndRecord{le64(zip64 + 32), le64(zip64 + 40), le64(zip64 + 48),
                         *found};
    }
  }
  if (disk != 0 || directory_disk != 0) {
    throw unsupported_archive("archives split over several disks");
  }
  return record;
}

// Replaces the 32-bit fields that hold their maximum with the values of
// the ZIP64 extra field, which lists exactly those fields in this order.
void apply_zip64_extra(std::string_view extra, ZipEntry& entry,
                       std::uint64_t& header_offset) {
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
      std::size_t needed = 8 * (std::size_t(need_size) +
                                std::size_t(need_compressed) +
                                std::size_t(need_offset));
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
void check_entry_layout(int fd, std::uint64_t directory_offset,
                        std::vector<ZipEntry>& entries) {
  struct Stretch {
    std::uint64_t begin, end;
  };
  std::vector<Stretch> stretches;
  stretches.reserve(entries.size());
  for (ZipEntry& entry : entries) {
    unsigned char header[kLocalHeaderSize];
    if (checked_add(entry.local_header_offset, kLocalHeaderSize) >
        directory_offset) {
      throw corrupt_archive("a local header runs into the central directory");
    }
    read_at(fd, entry.local_header_offset, header, kLocalHeaderSize);
    if (le32(header) != kLocalHeaderSignature) {
      throw corrupt_archive("bad local file header signature");
    }
    // Sizes and CRC come from the central directory: with a data
    // descriptor the local header holds zeros for them.
    entry.data_offset = checked_add(
        checked_add(entry.local_header_offset, kLocalHeaderSize),
        static_cast<std::uint64_t>(le16(header + 26)) + le16(header + 28));
    const std::uint64_t end = checked_add(entry.data_offset, entry.compressed_size);
    if (end > directory_offset) {
      throw corrupt_archive("entry data runs into the central directory");
    }
    stretches.push_back({entry.local_header_offset, end});
  }
  std::sort(stretches.begin(), stretches.end(),
            [](const Stretch& a, const Stretch& b) { return a.begin < b.begin; });
  for (std::size_t i = 1; i < stretches.size(); ++i) {
    if (stretches[i].begin < stretches[i - 1].end) {
      throw corrupt_archive("two entries overlap in the file");
    }
  }
}

}  // namespace

// ------------------------------------------------------------ decoders

namespace zip_internal {

// The compressed bytes of one entry, fetched in blocks of up to
// kInputBuffer bytes. The buffer is taken on the first refill and sized to
// the entry, so a small entry costs a small allocation and a stored entry
// (read straight into the caller's buffer) none.
class CompressedInput {
 public:
  CompressedInput(int fd, std::uint64_t offset, std::uint64_t size)
      : fd_(fd), offset_(offset), left_(size) {}

  bool exhausted() const { return left_ == 0; }

  // Reads the next block; returns its size (0 when nothing is left). The
  // block is at data() from then on (not before: the buffer is taken here).
  std::size_t refill() {
    if (!buffer_) {
      capacity_ = static_cast<std::size_t>(
          std::clamp<std::uint64_t>(left_, 1, kInputBuffer));
      buffer_ = std::make_unique_for_overwrite<unsigned char[]>(capacity_);
    }
    std::size_t n =
        static_cast<std::size_t>(std::min<std::uint64_t>(left_, capacity_));
    if (n > 0) read_at(fd_, offset_, buffer_.get(), n);
    offset_ += n;
    left_ -= n;
    return n;
  }
  unsigned char* data() { return buffer_.get(); }

  // Stored entries skip the buffer.
  std::size_t read_direct(unsigned char* out, std::size_t capacity) {
    std::size_t n =
        static_cast<std::size_t>(std::min<std::uint64_t>(left_, capacity));
    if (n > 0) read_at(fd_, offset_, out, n);
    offset_ += n;
    left_ -= n;
    return n;
  }

 private:
  int fd_;
  std::uint64_t offset_;
  std::uint64_t left_;
  std::unique_ptr<unsigned char[]> buffer_;
  std::size_t capacity_ = 0;
};

}  // namespace zip_internal

using zip_internal::CompressedInput;

// Turns compressed input into output; decode() returns at least one byte
// or sets `ended` once the compressed stream is complete.
class ZipEntryReader::Decoder {
 public:
  explicit Decoder(CompressedInput input) : input_(std::move(input)) {}
  virtual ~Decoder() = default;
  virtual std::size_t decode(unsigned char* out, std::size_t capacity,
                             bool& ended) = 0;

 protected:
  CompressedInput input_;
};

namespace {

class StoredDecoder final : public ZipEntryReader::Decoder {
 public:
  using Decoder::Decoder;
  std::size_t decode(unsigned char* out, std::size_t capacity,
                     bool& ended) override {
    std::size_t n = input_.read_direct(out, capacity);
    ended = input_.exhausted();
    return n;
  }
};

class DeflateDecoder final : public ZipEntryReader::Decoder {
 public:
  explicit DeflateDecoder(CompressedInput input) : Decoder(std::move(input)) {
    int rc = inflateInit2(&stream_, -MAX_WBITS);  // raw deflate, no header
    if (rc != Z_OK) throw zlib_error(rc, stream_.msg);
  }
  ~DeflateDecoder() override { inflateEnd(&stream_); }

  std::size_t decode(unsigned char* out, std::size_t capacity,
                     bool& ended) override {
    for (;;) {
      if (stream_.avail_in == 0 && !input_.exhausted()) {
        stream_.avail_in = static_cast<uInt>(input_.refill());
        stream_.next_in = input_.data();
      }
      stream_.next_out = out;
      stream_.avail_out = static_cast<uInt>(capacity);
      int rc = inflate(&stream_, Z_NO_FLUSH);
      std::size_t produced = capacity - stream_.avail_out;
      if (rc == Z_STREAM_END) {
        ended = true;
        return produced;
      }
      if (rc != Z_OK && rc != Z_BUF_ERROR) throw zlib_error(rc, stream_.msg);
      if (produced > 0) return produced;
      if (stream_.avail_in == 0 && input_.exhausted()) {
        throw compressed_data_ends_early();
      }
      // No output, input in hand and still no progress: looping again
      // would never end.
      if (rc == Z_BUF_ERROR && stream_.avail_in > 0) {
        throw zlib_error(rc, stream_.msg);
      }
    }
  }

 private:
  z_stream stream_{};
};

class Bzip2Decoder final : public ZipEntryReader::Decoder {
 public:
  explicit Bzip2Decoder(CompressedInput input) : Decoder(std::move(input)) {
    int rc = BZ2_bzDecompressInit(&stream_, 0, 0);
    if (rc != BZ_OK) throw bzip2_error(rc);
  }
  ~Bzip2Decoder() override { BZ2_bzDecompressEnd(&stream_); }

  std::size_t decode(unsigned char* out, std::size_t capacity,
                     bool& ended) override {
    for (;;) {
      if (stream_.avail_in == 0 && !input_.exhausted()) {
        stream_.avail_in = static_cast<unsigned>(input_.refill());
        stream_.next_in = reinterpret_cast<char*>(input_.data());
      }
      stream_.next_out = reinterpret_cast<char*>(out);
      stream_.avail_out = static_cast<unsigned>(capacity);
      int rc = BZ2_bzDecompress(&stream_);
      std::size_t produced = capacity - stream_.avail_out;
      if (rc == BZ_STREAM_END) {
        ended = true;
        return produced;
      }
      if (rc != BZ_OK) throw bzip2_error(rc);
      if (produced > 0) return produced;
      if (stream_.avail_in == 0 && input_.exhausted()) {
        throw compressed_data_ends_early();
      }
    }
  }

 private:
  bz_stream stream_{};
};

class ZstdDecoder final : public ZipEntryReader::Decoder {
 public:
  explicit ZstdDecoder(CompressedInput input)
      : Decoder(std::move(input)), context_(ZSTD_createDCtx()) {
    if (context_ == nullptr) {
      throw Error(ErrorKind::MemoryError, "out of memory decoding zstd data");
    }
  }
  ~ZstdDecoder() override { ZSTD_freeDCtx(context_); }

  std::size_t decode(unsigned char* out, std::size_t capacity,
                     bool& ended) override {
    for (;;) {
      if (in_.pos == in_.size && !input_.exhausted()) {
        in_.size = input_.refill();
        in_.src = input_.data();
        in_.pos = 0;
      }
      ZSTD_outBuffer output{out, capacity, 0};
      std::size_t consumed_before = in_.pos;
      std::size_t hint = ZSTD_decompressStream(context_, &output, &in_);
      if (ZSTD_isError(hint)) throw zstd_error(hint);
      // 0 means a frame is complete and fully flushed. It may come with
      // the last bytes of output, so it is remembered; a later call that
      // moves nothing asks for the next frame's header, which says
      // nothing about the frame that ended.
      if (output.pos > 0 || in_.pos != consumed_before) {
        frame_complete_ = hint == 0;
      }
      if (output.pos > 0) return output.pos;
      if (in_.pos == in_.size && input_.exhausted()) {
        if (!frame_complete_) throw compressed_data_ends_early();
        ended = true;
        return 0;
      }
    }
  }

 private:
  ZSTD_DCtx* context_;
  ZSTD_inBuffer in_{nullptr, 0, 0};
  bool frame_complete_ = false;
};

}  // namespace

// ------------------------------------------------------------ entry reader

ZipEntryReader::ZipEntryReader(int fd, const ZipEntry& entry,
                               std::uint64_t data_offset)
    : expected_size_(entry.uncompressed_size), expected_crc_(entry.crc32) {
  CompressedInput input(fd, data_offset, entry.compressed_size);
  switch (entry.method) {
    case kMethodStored:
      decoder_ = std::make_unique<StoredDecoder>(std::move(input));
      break;
    case kMethodDeflate:
      decoder_ = std::make_unique<DeflateDecoder>(std::move(input));
      break;
    case kMethodBzip2:
      decoder_ = std::make_unique<Bzip2Decoder>(std::move(input));
      break;
    case kMethodZstd:
      decoder_ = std::make_unique<ZstdDecoder>(std::move(input));
      break;
    default:
      throw unsupported_archive(
          strfmt("compression method {}", entry.method));
  }
}

ZipEntryReader::ZipEntryReader(ZipEntryReader&&) noexcept = default;
ZipEntryReader& ZipEntryReader::operator=(ZipEntryReader&&) noexcept = default;
ZipEntryReader::~ZipEntryReader() = default;

std::size_t ZipEntryReader::read(unsigned char* out, std::size_t capacity) {
  if (finished_ || capacity == 0) return 0;
  // Asking for at most one byte more than the declared size leaves shows
  // an overlong entry without decoding any further than that.
  std::uint64_t left = expected_size_ - produced_;
  std::size_t ask = left < capacity ? static_cast<std::size_t>(left) + 1
                                    : capacity;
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

ZipEntryReader ZipArchive::open_entry(std::size_t index) const {
  return reader_at(index, check_entry(index));
}

ZipEntryReader ZipArchive::reader_at(std::size_t index,
                                     std::uint64_t data_offset) const {
  return ZipEntryReader(fd_.get(), entries_.at(index), data_offset);
}

std::uint64_t ZipArchive::check_entry(std::size_t index) const {
  const ZipEntry& entry = entries_.at(index);
  if (entry.is_encrypted()) {
    throw unsupported_archive("encrypted entries are not supported");
  }
  if (entry.method != kMethodStored && entry.method != kMethodDeflate &&
      entry.method != kMethodBzip2 && entry.method != kMethodZstd) {
    throw unsupported_archive(strfmt("compression method {} is not supported",
                                     entry.method));
  }
  if (entry.method == kMethodStored &&
      entry.compressed_size != entry.uncompressed_size) {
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

// ------------------------------------------------------------ names check

ZipNameCheck check_zip_entry_name(std::string_view name) {
  // The system would cut the name at a NUL and write somewhere else.
  if (name.find('\0') != std::string_view::npos) {
    return {ZipNameVerdict::kEscapes, {}};
  }
  WindowsPath parsed = parse_windows_path(name);
  if (parsed.is_absolute()) return {ZipNameVerdict::kAbsolute, {}};
  if (parsed.prefix_kind != WindowsPath::Prefix::kNone || parsed.has_root) {
    return {ZipNameVerdict::kEscapes, {}};
  }
  for (const std::string& component : parsed.names) {
    if (component == "..") return {ZipNameVerdict::kEscapes, {}};
    // Joining "C:b" replaces the whole path on Windows ("a/C:b" lands on
    // drive C), so a drive-like component escapes wherever it stands.
    bool drive_like = component.size() >= 2 && component[1] == ':' &&
                      ((component[0] >= 'A' && component[0] <= 'Z') ||
                       (component[0] >= 'a' && component[0] <= 'z'));
    if (drive_like) return {ZipNameVerdict::kEscapes, {}};
  }
  return {ZipNameVerdict::kInside, std::move(parsed.names)};
}

// ------------------------------------------------------------ extraction

namespace {

// Walks `count` components below `base_fd`, creating missing folders and
// opening each one with O_NOFOLLOW, so a link planted anywhere on the way
// (by an earlier entry or anyone else) stops the walk instead of leading
// it outside. Returns 0 or the errno of the failing step; on success
// `*out` (when given) holds the last folder.
int open_dirs_beneath(int base_fd, const std::vector<std::string>& components,
                      std::size_t count, UniqueFd* out) {
  UniqueFd current;
  int current_fd = base_fd;
  for (std::size_t k = 0; k < count; ++k) {
    const char* name = components[k].c_str();
    if (::mkdirat(current_fd, name, 0777) != 0 && errno != EEXIST) {
      return errno;
    }
    int next = ::openat(current_fd, name,
                        O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (next < 0) return errno;
    current.reset(next);
    current_fd = next;
  }
  if (out != nullptr) {
    if (!current) {
      int copy = ::fcntl(base_fd, F_DUPFD_CLOEXEC, 0);
      if (copy < 0) return errno;
      current.reset(copy);
    }
    *out = std::move(current);
  }
  return 0;
}

// Refuses, before anything is written, an archive that says it would fill
// the file system: each entry is held to its declared size, so the sum is
// what the extraction can write at most. A file system that cannot tell
// its free space is not second-guessed.
void check_free_space(int target_fd, std::uint64_t declared) {
  struct statvfs info;
  if (::fstatvfs(target_fd, &info) != 0) return;
  std::uint64_t free_bytes;
  if (__builtin_mul_overflow(static_cast<std::uint64_t>(info.f_bavail),
                             static_cast<std::uint64_t>(info.f_frsize), &free_bytes)) {
    return;
  }
  if (declared > free_bytes) {
    fail(strfmt("Not enough free space to extract zip archive: {} bytes declared, "
                "{} bytes free",
                declared, free_bytes));
  }
}

// The folder that the last file entry went into. Entries come grouped by
// folder, and walking the same components again for each one would cost
// two system calls per component and entry.
struct ParentFolder {
  std::vector<std::string> components;  // below the target
  UniqueFd fd;

  bool holds(const std::vector<std::string>& parts) const {
    return fd && components.size() + 1 == parts.size() &&
           std::equal(components.begin(), components.end(), parts.begin());
  }
};

// A file entry whose name has been checked and whose file now exists,
// empty; its content is still to be written. Its decoder is made only
// then, so entries waiting in a batch hold no decoder state.
struct PlannedFile {
  std::size_t index;
  std::uint64_t data_offset;
  UniqueFd out;
};

// A writer plans entries in batches, so that tiny entries do not hand the
// plan lock from thread to thread for every one of them: up to this many
// entries, or until their declared content reaches kBatchBytes (each batch
// holds one open file per entry).
constexpr std::size_t kBatchEntries = 16;
constexpr std::uint64_t kBatchBytes = 256 * 1024;

constexpr std::size_t kNoFailure = SIZE_MAX;

}  // namespace

struct ZipExtraction::State {
  State(ZipArchive archive_in, fs::path target_in, UniqueFd target_fd_in)
      : archive(std::move(archive_in)),
        target(std::move(target_in)),
        target_fd(std::move(target_fd_in)) {}

  ZipArchive archive;
  const fs::path target;
  const UniqueFd target_fd;

  // Guards the walk through the entries in archive order: `next`, `parent`
  // and every change to names below the target.
  std::mutex plan_mutex;
  std::size_t next = 0;
  ParentFolder parent;

  // The index of the earliest failing entry known so far; read without a
  // lock by the writers, which give up on any later entry.
  std::atomic<std::size_t> first_failure{kNoFailure};
  std::atomic<bool> abandoned{false};

  std::mutex state_mutex;
  std::condition_variable idle;
  std::size_t writers = 0;           // threads inside work()
  std::exception_ptr failure;        // what first_failure threw

  bool gives_up_on(std::size_t index) const {
    return abandoned.load(std::memory_order_relaxed) ||
           first_failure.load(std::memory_order_relaxed) < index;
  }

  void record_failure(std::size_t index, std::exception_ptr error) {
    std::lock_guard<std::mutex> lock(state_mutex);
    if (index < first_failure.load(std::memory_order_relaxed)) {
      first_failure.store(index, std::memory_order_relaxed);
      failure = std::move(error);
    }
  }

  // Everything of entry `index` up to its empty file, as extracting entry
  // after entry does it; nothing when the entry needs no content (a
  // folder, the marker). Called with plan_mutex held.
  std::optional<PlannedFile> plan(std::size_t index) {
    std::uint64_t data_offset = 0;
    try {
      data_offset = archive.check_entry(index);
    } catch (const Error& e) {
      fail(strfmt("Failed to access zip entry {}: {}", index, e.message()));
    }
    const ZipEntry& entry = archive.entry(index);
    ZipNameCheck check = check_zip_entry_name(entry.name);
    if (check.verdict == ZipNameVerdict::kAbsolute) {
      fail(strfmt(kEntryIsAbsolute, entry.name));
    }
    if (check.verdict != ZipNameVerdict::kInside) {
      fail(strfmt(kEntryEscapes, entry.name));
    }
    std::string output = target.native();
    for (const std::string& component : check.components) {
      output += '/';
      output += component;
    }
    if (!is_within_directory(fs::path(output), target)) {
      fail(strfmt(kEntryEscapes, entry.name));
    }
    // The marker is the module's own promise that the folder is whole; an
    // archive must not be able to make it early.
    if (!check.components.empty() &&
        check.components.front() == kCacheCompleteMarker) {
      return std::nullopt;
    }
    const std::vector<std::string>& parts = check.components;

    if (entry.is_directory()) {
      int err = run_with_creation_retries([&] {
        return open_dirs_beneath(target_fd.get(), parts, parts.size(), nullptr);
      });
      if (err != 0) {
        fail(strfmt("Failed to create directory: {}", os_error_text(err)));
      }
      return std::nullopt;
    }

    if (parts.empty()) {
      fail(strfmt("Failed to create file: {}", os_error_text(EISDIR)));
    }
    if (!parent.holds(parts)) {
      parent.fd.reset();
      parent.components.assign(parts.begin(), parts.end() - 1);
      int err = run_with_creation_retries([&] {
        return open_dirs_beneath(target_fd.get(), parts, parts.size() - 1,
                                 &parent.fd);
      });
      if (err != 0) {
        parent.fd.reset();
        fail(strfmt("Failed to create parent directory: {}", os_error_text(err)));
      }
    }
    // Replacing rather than truncating: a link or a hard link standing at
    // the name is dropped instead of written through, and the archive
    // being read is never truncated under us should an entry share its
    // name. Most names are new, so creation is tried first.
    const char* leaf = parts.back().c_str();
    constexpr int kCreate = O_WRONLY | O_CREAT | O_NOFOLLOW | O_CLOEXEC;
    UniqueFd out(::openat(parent.fd.get(), leaf, kCreate | O_EXCL, 0666));
    if (!out && errno == EEXIST) {
      ::unlinkat(parent.fd.get(), leaf, 0);
      out.reset(::openat(parent.fd.get(), leaf, kCreate | O_TRUNC, 0666));
    }
    if (!out) fail(strfmt("Failed to create file: {}", os_error_text(errno)));
    return PlannedFile{index, data_offset, std::move(out)};
  }

  // The entry's content into its file. A writer gives up (leaving the file
  // as it is) once an earlier entry has failed.
  void write(PlannedFile& file, unsigned char* buffer) {
    if (gives_up_on(file.index)) return;
    std::optional<ZipEntryReader> reader;
    try {
      reader.emplace(archive.reader_at(file.index, file.data_offset));
    } catch (const Error& e) {
      fail(strfmt("Failed to access zip entry {}: {}", file.index, e.message()));
    }
    for (;;) {
      if (gives_up_on(file.index)) return;
      std::size_t n;
      try {
        n = reader->read(buffer, kCopyBuffer);
      } catch (const Error& e) {
        fail(strfmt("Failed to write file: {}", e.message()));
      }
      if (n == 0) break;
      std::string_view chunk(reinterpret_cast<const char*>(buffer), n);
      if (int err = write_all(file.out.get(), chunk); err != 0) {
        fail(strfmt("Failed to write file: {}", os_error_text(err)));
      }
    }
    if (int err = file.out.close(); err != 0) {
      fail(strfmt("Failed to write file: {}", os_error_text(err)));
    }
  }
};

ZipExtraction::ZipExtraction(std::unique_ptr<State> state)
    : state_(std::move(state)) {}

ZipExtraction::~ZipExtraction() = default;

namespace {

ZipArchive open_archive(const fs::path& archive_path) {
  UniqueFd archive_fd(::open(archive_path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!archive_fd) {
    fail(strfmt("Failed to open zip file: {}", os_error_text(errno)));
  }
  try {
    return ZipArchive(std::move(archive_fd));
  } catch (const Error& e) {
    fail(strfmt("Failed to read zip archive: {}", e.message()));
  }
}

}  // namespace

std::shared_ptr<ZipExtraction> ZipExtraction::open(const fs::path& archive_path,
                                                   const fs::path& target) {
  ZipArchive archive = open_archive(archive_path);
  try {
    create_dir_all_with_retry(target);
  } catch (const Error& e) {
    fail(strfmt("Failed to create extraction directory: {}", e.message()));
  }
  UniqueFd target_fd(
      ::open(target.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!target_fd) {
    fail(strfmt("Failed to create extraction directory: {}",
                os_error_text(errno)));
  }
  check_free_space(target_fd.get(), archive.declared_total());
  return std::shared_ptr<ZipExtraction>(new ZipExtraction(std::make_unique<State>(
      std::move(archive), target, std::move(target_fd))));
}

std::shared_ptr<ZipExtraction> ZipExtraction::open(const fs::path& archive_path,
                                                   const fs::path& target,
                                                   int target_fd) {
  ZipArchive archive = open_archive(archive_path);
  UniqueFd own_fd(::fcntl(target_fd, F_DUPFD_CLOEXEC, 0));
  if (!own_fd) {
    fail(strfmt("Failed to create extraction directory: {}",
                os_error_text(errno)));
  }
  check_free_space(own_fd.get(), archive.declared_total());
  return std::shared_ptr<ZipExtraction>(new ZipExtraction(std::make_unique<State>(
      std::move(archive), target, std::move(own_fd))));
}

void ZipExtraction::share_with(Runtime& runtime, std::size_t helpers) {
  helpers = std::min({helpers, state_->archive.size(), kMaxExtractionThreads - 1});
  for (std::size_t k = 0; k < helpers; ++k) {
    // The task's share keeps the state alive for a helper that starts
    // only after the extraction ended; it finds nothing to do.
    runtime.spawn([self = shared_from_this()] { self->work(); });
  }
}

void ZipExtraction::work() noexcept {
  State& s = *state_;
  {
    std::lock_guard<std::mutex> lock(s.state_mutex);
    ++s.writers;
  }
  std::unique_ptr<unsigned char[]> buffer;
  std::vector<PlannedFile> batch;
  for (bool more = true; more;) {
    batch.clear();
    {
      std::lock_guard<std::mutex> lock(s.plan_mutex);
      std::uint64_t bytes = 0;
      while (batch.size() < kBatchEntries && bytes < kBatchBytes) {
        if (s.abandoned.load() || s.first_failure.load() != kNoFailure ||
            s.next >= s.archive.size()) {
          more = false;
          break;
        }
        const std::size_t index = s.next++;
        try {
          if (std::optional<PlannedFile> file = s.plan(index)) {
            bytes += s.archive.entry(index).uncompressed_size;
            batch.push_back(std::move(*file));
          }
        } catch (...) {
          s.record_failure(index, std::current_exception());
          more = false;
          break;
        }
      }
    }
    for (PlannedFile& file : batch) {
      try {
        if (!buffer) buffer = std::make_unique_for_overwrite<unsigned char[]>(kCopyBuffer);
        s.write(file, buffer.get());
      } catch (...) {
        s.record_failure(file.index, std::current_exception());
      }
      file.out.reset();
    }
  }
  {
    std::lock_guard<std::mutex> lock(s.state_mutex);
    --s.writers;
  }
  s.idle.notify_all();
}

void ZipExtraction::wait_for_helpers() noexcept {
  State& s = *state_;
  std::unique_lock<std::mutex> lock(s.state_mutex);
  s.idle.wait(lock, [&] { return s.writers == 0; });
}

void ZipExtraction::finish() {
  work();
  wait_for_helpers();
  std::lock_guard<std::mutex> lock(state_->state_mutex);
  if (state_->failure) std::rethrow_exception(state_->failure);
}

void ZipExtraction::abandon() noexcept {
  state_->abandoned.store(true);
  wait_for_helpers();
}

namespace {

void run_extraction(ZipExtraction& extraction, Runtime* runtime) {
  try {
    // The calling thread is one of the writers.
    if (runtime != nullptr) {
      extraction.share_with(*runtime, runtime->parallelism() - 1);
    }
    extraction.finish();
  } catch (...) {
    extraction.abandon();
    throw;
  }
}

}  // namespace

void extract_zip(const fs::path& archive_path, const fs::path& target,
                 Runtime* runtime) {
  run_extraction(*ZipExtraction::open(archive_path, target), runtime);
}

void extract_zip(const fs::path& archive_path, const fs::path& target,
                 int target_fd, Runtime* runtime) {
  run_extraction(*ZipExtraction::open(archive_path, target, target_fd), runtime);
}

}  // namespace velto
