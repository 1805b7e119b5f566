// The decoders of an entry's content, one per compression method: stored,
// deflate (zlib), bzip2 (libbz2) and Zstandard (libzstd), each over the
// entry's compressed bytes fetched in blocks. Every library's codes meet
// their one error translator here. Internal to the ZIP code: a
// ZipEntryReader holds one decoder and checks the size and CRC-32 of what
// it gives.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <utility>

#include "utils/zip_format.h"

namespace velto::zip_internal {

// Large blocks: a file system pays per call as well as per byte, and the
// blocks of every worker together must still stay small (see ZipExtraction).
constexpr std::size_t kInputBuffer = 256 * 1024;

// The compressed bytes of one entry, fetched in blocks of up to
// kInputBuffer bytes. The buffer is taken on the first refill and sized to
// the entry, so a small entry costs a small allocation and a stored entry
// (read straight into the caller's buffer) none.
class CompressedInput {
 public:
  CompressedInput(int fd, std::uint64_t offset, std::uint64_t size) : fd_(fd), offset_(offset), left_(size) {}

  bool exhausted() const { return left_ == 0; }

  // Reads the next block; returns its size (0 when nothing is left). The
  // block is at data() from then on (not before: the buffer is taken here).
  std::size_t refill() {
    if (!buffer_) {
      capacity_ = static_cast<std::size_t>(std::clamp<std::uint64_t>(left_, 1, kInputBuffer));
      buffer_ = std::make_unique_for_overwrite<unsigned char[]>(capacity_);
    }
    std::size_t n = static_cast<std::size_t>(std::min<std::uint64_t>(left_, capacity_));
    if (n > 0) read_at(fd_, offset_, buffer_.get(), n);
    offset_ += n;
    left_ -= n;
    return n;
  }
  unsigned char* data() { return buffer_.get(); }

  // Stored entries skip the buffer.
  std::size_t read_direct(unsigned char* out, std::size_t capacity) {
    std::size_t n = static_cast<std::size_t>(std::min<std::uint64_t>(left_, capacity));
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

// Turns compressed input into output; decode() returns at least one byte
// or sets `ended` once the compressed stream is complete.
class Decoder {
 public:
  explicit Decoder(CompressedInput input) : input_(std::move(input)) {}
  virtual ~Decoder() = default;
  virtual std::size_t decode(unsigned char* out, std::size_t capacity, bool& ended) = 0;

 protected:
  CompressedInput input_;
};

// Whether a decoder exists for `method`.
bool is_supported_method(std::uint16_t method);

// The decoder of `method` over `input`. Throws ValueError "unsupported
// archive: compression method {}" for a method without a decoder, and the
// library's error (MemoryError among them) when its state cannot be made.
std::unique_ptr<Decoder> make_decoder(std::uint16_t method, CompressedInput input);

}  // namespace velto::zip_internal
