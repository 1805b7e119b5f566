/*
 * Implements the four decoders declared in zip_decoders.h, each turning an entry's compressed
 * bytes, pulled block by block through CompressedInput, into output in the caller's buffer. Each
 * compressed decode loop refills input only once the library has used the previous block. It then
 * calls the library until bytes come out or the stream ends. Input that runs out before the stream
 * ends becomes a "compressed data ends early" archive error. One translator per library maps its
 * codes to ValueError or MemoryError, and make_decoder picks the class by method number.
 */
#include "utils/zip_decoders.h"

#include <bzlib.h>
#include <zlib.h>
#include <zstd.h>
#include <zstd_errors.h>

#include "core/strfmt.h"

namespace velto::zip_internal {

namespace {

// ------------------------------------------------------------ error values
// Each library's codes meet exactly one of these.

Error zlib_error(int code, const char* message) {
  // zlib's own message is used when it gave one; codes not listed here become a ValueError that
  // names the number.
  switch (code) {
    case Z_DATA_ERROR:
      return Error(ErrorKind::ValueError,
                   strfmt("corrupt deflate data: {}", message != nullptr ? message : "invalid data"));
    case Z_NEED_DICT: return Error(ErrorKind::ValueError, "corrupt deflate data: a preset dictionary is required");
    case Z_MEM_ERROR: return Error(ErrorKind::MemoryError, "out of memory inflating data");
    default: return Error(ErrorKind::ValueError, strfmt("deflate decoder failed (zlib code {})", code));
  }
}

Error bzip2_error(int code) {
  switch (code) {
    case BZ_DATA_ERROR:
    case BZ_DATA_ERROR_MAGIC: return Error(ErrorKind::ValueError, "corrupt bzip2 data");
    case BZ_MEM_ERROR: return Error(ErrorKind::MemoryError, "out of memory decoding bzip2 data");
    default: return Error(ErrorKind::ValueError, strfmt("bzip2 decoder failed (code {})", code));
  }
}

// zstd returns sizes and errors in one size_t; only an allocation failure becomes MemoryError, and
// every other error is reported by the library's name for it.
Error zstd_error(std::size_t code) {
  if (ZSTD_getErrorCode(code) == ZSTD_error_memory_allocation) {
    return Error(ErrorKind::MemoryError, "out of memory decoding zstd data");
  }
  return Error(ErrorKind::ValueError, strfmt("corrupt zstd data: {}", ZSTD_getErrorName(code)));
}

Error compressed_data_ends_early() { return corrupt_archive("compressed data ends early"); }

// ------------------------------------------------------------ decoders

class StoredDecoder final : public Decoder {
 public:
  using Decoder::Decoder;
  // `ended` can turn true on the same call that returns the last bytes, or on a call returning 0
  // for an empty entry.
  std::size_t decode(unsigned char* out, std::size_t capacity, bool& ended) override {
    std::size_t n = input_.read_direct(out, capacity);
    ended = input_.exhausted();
    return n;
  }
};

class DeflateDecoder final : public Decoder {
 public:
  explicit DeflateDecoder(CompressedInput input) : Decoder(std::move(input)) {
    // Negative window bits select raw deflate as ZIP stores it, with no zlib header or trailer.
    int rc = inflateInit2(&stream_, -MAX_WBITS);  // raw deflate, no header
    if (rc != Z_OK) throw zlib_error(rc, stream_.msg);
  }
  ~DeflateDecoder() override { inflateEnd(&stream_); }

  std::size_t decode(unsigned char* out, std::size_t capacity, bool& ended) override {
    for (;;) {
      // Refill only once zlib has taken every byte, since refill() overwrites the one buffer that
      // data() points at.
      if (stream_.avail_in == 0 && !input_.exhausted()) {
        stream_.avail_in = static_cast<uInt>(input_.refill());
        stream_.next_in = input_.data();
      }
      stream_.next_out = out;
      stream_.avail_out = static_cast<uInt>(capacity);
      int rc = inflate(&stream_, Z_NO_FLUSH);
      // For example, capacity 65536 with avail_out left at 1000 gives 64536 bytes produced.
      std::size_t produced = capacity - stream_.avail_out;
      if (rc == Z_STREAM_END) {
        ended = true;
        return produced;
      }
      // Z_BUF_ERROR only means no progress this call; the checks below tell truncated input from a
      // stall.
      if (rc != Z_OK && rc != Z_BUF_ERROR) throw zlib_error(rc, stream_.msg);
      if (produced > 0) return produced;
      // All input is used and the stream has not ended, so the entry's data is cut short.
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

class Bzip2Decoder final : public Decoder {
 public:
  explicit Bzip2Decoder(CompressedInput input) : Decoder(std::move(input)) {
    // bzlib's arguments are verbosity 0 and small 0, the faster mode that uses more memory.
    int rc = BZ2_bzDecompressInit(&stream_, 0, 0);
    if (rc != BZ_OK) throw bzip2_error(rc);
  }
  ~Bzip2Decoder() override { BZ2_bzDecompressEnd(&stream_); }

  std::size_t decode(unsigned char* out, std::size_t capacity, bool& ended) override {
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
      // Any code besides BZ_OK and BZ_STREAM_END fails here, with no separate no-progress case.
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

class ZstdDecoder final : public Decoder {
 public:
  // ZSTD_createDCtx gives null when it cannot allocate; the destructor frees the context.
  explicit ZstdDecoder(CompressedInput input) : Decoder(std::move(input)), context_(ZSTD_createDCtx()) {
    if (context_ == nullptr) {
      throw Error(ErrorKind::MemoryError, "out of memory decoding zstd data");
    }
  }
  ~ZstdDecoder() override { ZSTD_freeDCtx(context_); }

  std::size_t decode(unsigned char* out, std::size_t capacity, bool& ended) override {
    for (;;) {
      // The input view is emptied by zstd as it reads, so a new block is fetched only after pos
      // reaches size.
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
        // For example, the last call of a one-frame entry returns output with hint 0, so
        // frame_complete_ is true; the next call moves nothing and leaves it true.
        frame_complete_ = hint == 0;
      }
      if (output.pos > 0) return output.pos;
      if (in_.pos == in_.size && input_.exhausted()) {
        // In that example input is now exhausted, so `ended` is set with 0 bytes; an unfinished
        // last frame instead throws.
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

bool is_supported_method(std::uint16_t method) {
  return method == kMethodStored || method == kMethodDeflate || method == kMethodBzip2 || method == kMethodZstd;
}

std::unique_ptr<Decoder> make_decoder(std::uint16_t method, CompressedInput input) {
  switch (method) {
    case kMethodStored: return std::make_unique<StoredDecoder>(std::move(input));
    case kMethodDeflate: return std::make_unique<DeflateDecoder>(std::move(input));
    case kMethodBzip2: return std::make_unique<Bzip2Decoder>(std::move(input));
    case kMethodZstd: return std::make_unique<ZstdDecoder>(std::move(input));
    // Methods outside these four throw unsupported_archive naming the number, matching
    // is_supported_method.
    default: throw unsupported_archive(strfmt("compression method {}", method));
  }
}

}  // namespace velto::zip_internal
