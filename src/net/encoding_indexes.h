// The Encoding Standard's indexes, as the reply-text decoders read them.
//
// The definitions are generated at build time by
// scripts/make_encoding_tables.py from the standard's own index files in
// third_party/whatwg-encoding, so the repository holds the data once and
// the tables cannot drift from it. Every table is constant data: nothing
// is built at run time, and any thread may read them.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <span>

namespace velto::encoding_indexes {

// Bytes 0x80 to 0xFF of a single-byte encoding: the index code point of
// byte - 0x80, or 0 where the index has none (no index maps to U+0000).
using SingleByteIndex = std::array<std::uint16_t, 128>;

extern const SingleByteIndex kIbm866, kIso8859_2, kIso8859_3, kIso8859_4, kIso8859_5, kIso8859_6, kIso8859_7,
    kIso8859_8, kIso8859_10, kIso8859_13, kIso8859_14, kIso8859_15, kIso8859_16, kKoi8R, kKoi8U, kMacintosh,
    kWindows874, kWindows1250, kWindows1251, kWindows1252, kWindows1253, kWindows1254, kWindows1255, kWindows1256,
    kWindows1257, kWindows1258, kXMacCyrillic;

// A multi-byte index held as one 16-bit code point per pointer from the
// first pointer it has to the last: the few code points beyond the Basic
// Multilingual Plane (only Big5 has them, all in plane 2) set a bit of
// `plane2` and keep their low 16 bits. Two bytes per pointer are less than
// any list of (pointer, code point) pairs, since these indexes are dense.
struct PointerIndex {
  std::uint32_t first_pointer;
  std::span<const std::uint16_t> code_points;  // 0 where the index has none
  std::span<const std::uint32_t> plane2;       // empty, or a bit per entry of code_points

  // The index code point for `pointer`, or std::nullopt where the index
  // has none.
  std::optional<char32_t> code_point(std::uint32_t pointer) const {
    if (pointer < first_pointer || pointer - first_pointer >= code_points.size()) return std::nullopt;
    const std::uint32_t at = pointer - first_pointer;
    const char32_t low = code_points[at];
    if (!plane2.empty() && (plane2[at / 32] >> (at % 32) & 1) != 0) return 0x20000 + low;
    if (low == 0) return std::nullopt;
    return low;
  }
};

extern const PointerIndex kGb18030, kBig5, kJis0208, kJis0212, kEucKr;

// One line of the gb18030 ranges index: four-byte pointers from `pointer`
// on stand for consecutive code points from `code_point` on.
struct Gb18030Range {
  std::uint32_t pointer;
  std::uint32_t code_point;
};

// In increasing pointer order, the first at pointer 0.
extern const std::span<const Gb18030Range> kGb18030Ranges;

}  // namespace velto::encoding_indexes
