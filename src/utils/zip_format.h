// The ZIP file format as the ZIP code reads it: its fixed numbers,
// little-endian fields, positioned reads, and the error values of an
// archive that is corrupt or asks for what is not supported. Shared by the
// reader (zip_reader) and the decoders (zip_decoders); nothing outside the
// ZIP code needs it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>

#include "core/error.h"

namespace velto::zip_internal {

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

// ValueError "corrupt archive: {detail}".
Error corrupt_archive(std::string_view detail);
// ValueError "unsupported archive: {detail}".
Error unsupported_archive(std::string_view detail);

inline std::uint16_t le16(const unsigned char* p) { return static_cast<std::uint16_t>(p[0] | (p[1] << 8)); }
inline std::uint32_t le32(const unsigned char* p) {
  return static_cast<std::uint32_t>(p[0]) | (static_cast<std::uint32_t>(p[1]) << 8) |
         (static_cast<std::uint32_t>(p[2]) << 16) | (static_cast<std::uint32_t>(p[3]) << 24);
}
inline std::uint64_t le64(const unsigned char* p) {
  return static_cast<std::uint64_t>(le32(p)) | (static_cast<std::uint64_t>(le32(p + 4)) << 32);
}

// Reads exactly `size` bytes at `offset`; the end of the file before that
// is a corrupt archive, not a short read.
void read_at(int fd, std::uint64_t offset, void* out, std::size_t size);

}  // namespace velto::zip_internal
