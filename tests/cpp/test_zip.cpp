/*
 * Tests the ZIP reader and extractor by building archives byte by byte, writing them to a
 * temporary folder and checking what `ZipArchive`, `ZipEntryReader`, `extract_zip` and
 * `ZipExtraction` make of them. The helpers at the top compress payloads with zlib, bzip2 and zstd
 * and lay out local headers, central records and end records, optionally as ZIP64 and behind a
 * prefix. The tests then patch single fields to make corrupt, overlapping, oversized or unsafe
 * archives. Extraction errors are caught as `Error` of kind ValueError and compared by message,
 * and results are compared as whole trees through `tree_of`. Extraction over a shared `Runtime` is
 * compared against extraction on the calling thread, and throwing checks are sent through both
 * paths. A last suite runs a Python script once to get archives from Python's zipfile module and
 * extracts them against the trees the script wrote beside them.
 */
#include "utils/zip_utils.h"

#include <bzlib.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zlib.h>
#include <zstd.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <initializer_list>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "core/error.h"
#include "net/runtime.h"
#include "test_fixtures.h"
#include "utils/cache_paths.h"

namespace velto {
namespace {

namespace fs = std::filesystem;
using namespace std::string_literals;

// ---------------------------------------------------------------- helpers

std::uint32_t crc_of(const std::string& data) {
  // CRC-32 of the whole string, starting from the initial value 0. This is the value ZIP headers
  // declare for the uncompressed content.
  return static_cast<std::uint32_t>(crc32_z(0, reinterpret_cast<const unsigned char*>(data.data()), data.size()));
}

// Raw deflate stream, as ZIP method 8 stores it: the negative window bits leave out the zlib
// header and trailer. The output buffer is sized by deflateBound, so a single Z_FINISH call is
// expected to end the stream, and the buffer is then cut to total_out.
std::string raw_deflate(const std::string& data) {
  z_stream s{};
  EXPECT_EQ(deflateInit2(&s, 6, Z_DEFLATED, -MAX_WBITS, 8, Z_DEFAULT_STRATEGY), Z_OK);
  std::string out(deflateBound(&s, data.size()), '\0');
  s.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
  s.avail_in = static_cast<uInt>(data.size());
  s.next_out = reinterpret_cast<Bytef*>(out.data());
  s.avail_out = static_cast<uInt>(out.size());
  EXPECT_EQ(deflate(&s, Z_FINISH), Z_STREAM_END);
  out.resize(s.total_out);
  deflateEnd(&s);
  return out;
}

// zstd frame at level 3, used for method 93. The buffer holds the worst-case bound and is trimmed
// to the length ZSTD_compress returns.
std::string zstd_compress(const std::string& data) {
  std::string out(ZSTD_compressBound(data.size()), '\0');
  std::size_t n = ZSTD_compress(out.data(), out.size(), data.data(), data.size(), 3);
  EXPECT_FALSE(ZSTD_isError(n));
  out.resize(n);
  return out;
}

// bzip2 stream at block size 9 with default work factor, used for method 12. The buffer is the
// input size plus 1% plus 700 bytes, so input that does not compress still fits; `size` goes in as
// the capacity and comes back as the bytes written. For example, 50000 input bytes give a
// 51200-byte buffer.
std::string bzip2_compress(const std::string& data) {
  auto size = static_cast<unsigned int>(data.size() + data.size() / 100 + 700);
  std::string out(size, '\0');
  EXPECT_EQ(BZ2_bzBuffToBuffCompress(out.data(), &size, const_cast<char*>(data.data()),
                                     static_cast<unsigned int>(data.size()), 9, 0, 0),
            BZ_OK);
  out.resize(size);
  return out;
}

// One entry for the hand-made archives: `data` is stored as given (already
// compressed), `size` and `crc` are what the headers declare.
struct RawEntry {
  std::string name;
  // ZIP compression method number, written into both headers. In these tests 0 means stored, 8
  // deflate, 12 bzip2 and 93 zstd.
  std::uint16_t method = 0;
  // General-purpose flags. Tests set 0x0800 to mark a UTF-8 name and 0x0001 to mark encryption.
  std::uint16_t flags = 0;
  std::string data;
  std::uint32_t crc = 0;
  // Declared uncompressed size. Tests change it, or `crc`, after building so that the headers
  // disagree with `data`.
  std::uint64_t size = 0;
};

// Method 0 entry: the content is its own data, so the stored and declared sizes match and the CRC
// is taken over the content.
RawEntry stored(std::string name, std::string content) {
  RawEntry e{std::move(name), 0, 0, content, crc_of(content), content.size()};
  return e;
}
// Compresses with the library the method number picks: 8 is deflate, 12 is bzip2 and any other
// value is zstd. The CRC and size describe the uncompressed content.
RawEntry compressed(std::string name, std::uint16_t method, const std::string& content) {
  std::string data = method == 8    ? raw_deflate(content)
                     : method == 12 ? bzip2_compress(content)
                                    : zstd_compress(content);
  return RawEntry{std::move(name), method, 0, data, crc_of(content), content.size()};
}

// `size` zero bytes, deflated without deflating them all: after a full
// flush the compressor starts afresh, so every further MiB of zeros gives
// the same bytes, which are repeated; the CRC-32 is combined the same way.
// A GiB takes about a MiB.
RawEntry zeros_entry(std::string name, std::uint64_t size) {
  // Each loop step below stands for this many zero bytes.
  constexpr std::size_t kBlock = 1 << 20;
  const std::string zeros(kBlock, '\0');
  z_stream s{};
  EXPECT_EQ(deflateInit2(&s, 9, Z_DEFLATED, -MAX_WBITS, 8, Z_DEFAULT_STRATEGY), Z_OK);
  // Feeds the first `n` bytes of the zero block and returns what the compressor emitted. The
  // output buffer has some slack over deflateBound, and only a Z_FINISH call is expected to end
  // the stream.
  auto deflate_zeros = [&](std::size_t n, int flush) {
    std::string out(deflateBound(&s, n) + 64, '\0');
    s.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(zeros.data()));
    s.avail_in = static_cast<uInt>(n);
    s.next_out = reinterpret_cast<Bytef*>(out.data());
    s.avail_out = static_cast<uInt>(out.size());
    EXPECT_EQ(deflate(&s, flush), flush == Z_FINISH ? Z_STREAM_END : Z_OK);
    out.resize(out.size() - s.avail_out);
    return out;
  };
  RawEntry e{std::move(name), 8, 0, "", 0, size};
  // Example: 3 MiB + 5 bytes gives whole = 3 and rest = 5. Blocks 0 and 1 are compressed, block 2
  // reuses block 1's bytes, and the final call deflates 5 zeros and ends the stream.
  const std::uint64_t whole = size / kBlock;
  const std::size_t rest = static_cast<std::size_t>(size % kBlock);
  // Every whole block has the same CRC, so it is computed once and folded in with crc32_combine
  // for each block. The CRC is never computed over the full size.
  const uLong block_crc = crc32_z(0, reinterpret_cast<const unsigned char*>(zeros.data()), kBlock);
  uLong crc = 0;
  std::string repeated;
  for (std::uint64_t k = 0; k < whole; ++k) {
    // The first block after the start may differ; the ones after it repeat.
    if (k < 2) repeated = deflate_zeros(kBlock, Z_FULL_FLUSH);
    e.data += repeated;
    crc = crc32_combine(crc, block_crc, kBlock);
  }
  // This call runs even when rest is 0, so the stream always gets its Z_FINISH end block.
  e.data += deflate_zeros(rest, Z_FINISH);
  // With rest 0 this combines the CRC of no bytes with length 0, which leaves crc unchanged.
  crc = crc32_combine(crc, crc32_z(0, reinterpret_cast<const unsigned char*>(zeros.data()), rest), rest);
  deflateEnd(&s);
  e.crc = static_cast<std::uint32_t>(crc);
  return e;
}

// Appends `v` little-endian in `bytes` bytes, as every ZIP field is stored.
void put(std::string& out, int bytes, std::uint64_t v) {
  // Example: put(out, 2, 0x0201) appends 0x01 and then 0x02. Bits above the given width are
  // dropped.
  for (int i = 0; i < bytes; ++i) out += static_cast<char>((v >> (8 * i)) & 0xFF);
}

// A ZIP64 extended-information extra field holding `values`, 8 bytes each.
std::string zip64_extra(std::initializer_list<std::uint64_t> values) {
  std::string extra;
  // Header ID 0x0001 marks the ZIP64 field. The next value is the field's data length in bytes, 8
  // per value.
  put(extra, 2, 0x0001);
  put(extra, 2, 8 * values.size());
  for (std::uint64_t v : values) put(extra, 8, v);
  return extra;
}

// The run of fields that a local header and its central directory record
// share, from "version needed" to the extra field's length.
void put_entry_fields(std::string& out, const RawEntry& e, bool zip64, const std::string& extra) {
  // Version needed is 4.5 when ZIP64 fields are used and 2.0 otherwise.
  put(out, 2, zip64 ? 45 : 20);
  put(out, 2, e.flags);
  put(out, 2, e.method);
  put(out, 2, 0);     // time 00:00
  put(out, 2, 0x21);  // date 1980-01-01
  put(out, 4, e.crc);
  // In ZIP64 mode both 32-bit sizes read 0xFFFFFFFF, which sends readers to the extra field for
  // the real values.
  put(out, 4, zip64 ? 0xFFFFFFFF : e.data.size());
  put(out, 4, zip64 ? 0xFFFFFFFF : e.size);
  put(out, 2, e.name.size());
  put(out, 2, extra.size());
}

// Writes a ZIP archive byte by byte. With `zip64` every size and offset
// lives in ZIP64 extra fields and the ZIP64 end records are written, the
// way writers do it for archives beyond 4 GiB. `prefix` is prepended, as
// a self-extractor stub would be.
std::string build_zip(const std::vector<RawEntry>& entries, bool zip64 = false, const std::string& prefix = "") {
  std::string out = prefix;
  std::vector<std::uint64_t> offsets;
  for (const RawEntry& e : entries) {
    // Offsets are counted from the end of the prefix, so every offset in the headers is smaller
    // than the real file position by the prefix length. A reader has to work out that shift from
    // where the end records actually lie.
    offsets.push_back(out.size() - prefix.size());
    // The local ZIP64 field holds the uncompressed size and then the compressed size. The central
    // one also adds the local header's offset.
    std::string extra = zip64 ? zip64_extra({e.size, e.data.size()}) : "";
    put(out, 4, 0x04034b50);
    put_entry_fields(out, e, zip64, extra);
    out += e.name;
    out += extra;
    out += e.data;
  }
  std::uint64_t cd_start = out.size() - prefix.size();
  for (std::size_t i = 0; i < entries.size(); ++i) {
    const RawEntry& e = entries[i];
    std::string extra = zip64 ? zip64_extra({e.size, e.data.size(), offsets[i]}) : "";
    put(out, 4, 0x02014b50);
    put(out, 2, 0x031E);  // made by: Unix, version 3.0
    put_entry_fields(out, e, zip64, extra);
    put(out, 2, 0);  // comment length
    put(out, 2, 0);  // disk number
    put(out, 2, 0);  // internal attributes
    put(out, 4, 0);  // external attributes
    put(out, 4, zip64 ? 0xFFFFFFFF : offsets[i]);
    out += e.name;
    out += extra;
  }
  // The directory size counts the central records only, measured before any end record is
  // appended.
  std::uint64_t cd_size = out.size() - prefix.size() - cd_start;
  if (zip64) {
    // Position of the ZIP64 end record, which the locator written below points to.
    std::uint64_t z64_offset = out.size() - prefix.size();
    put(out, 4, 0x06064b50);
    // 44 = 2 + 2 + 4 + 4 + 8 + 8 + 8 + 8, the fields that follow the signature and this size
    // field.
    put(out, 8, 44);  // size of the rest of this record
    put(out, 2, 45);  // made by
    put(out, 2, 45);  // needed
    put(out, 4, 0);   // this disk
    put(out, 4, 0);   // disk of the directory
    put(out, 8, entries.size());
    put(out, 8, entries.size());
    put(out, 8, cd_size);
    put(out, 8, cd_start);
    put(out, 4, 0x07064b50);  // the locator
    put(out, 4, 0);
    put(out, 8, z64_offset);
    put(out, 4, 1);  // disks in all
  }
  // Classic end record: 22 bytes, since the comment is empty. In ZIP64 mode its counts and
  // directory fields hold all-ones markers, so readers take the real values from the ZIP64 record.
  // Tests patch this record by offsets counted from the file's end.
  put(out, 4, 0x06054b50);
  put(out, 2, 0);
  put(out, 2, 0);
  put(out, 2, zip64 ? 0xFFFF : entries.size());
  put(out, 2, zip64 ? 0xFFFF : entries.size());
  put(out, 4, zip64 ? 0xFFFFFFFF : cd_size);
  put(out, 4, zip64 ? 0xFFFFFFFF : cd_start);
  put(out, 2, 0);
  return out;
}

// Runs a full extraction and returns the error message, or the string "<no error>" when extraction
// succeeds. Any Error caught must be a ValueError; other exception types pass through to the test.
std::string extract_error(const fs::path& archive, const fs::path& target) {
  try {
    extract_zip(archive, target);
  } catch (const Error& e) {
    EXPECT_EQ(e.kind(), ErrorKind::ValueError);
    return e.message();
  }
  return "<no error>";
}

// ---------------------------------------------------------------- reader

class ZipTest : public ::testing::Test {
 protected:
  fs::path write_zip(const std::string& name, const std::string& bytes) {
    // Writes the bytes under the test's own temporary folder and returns the path.
    fs::path p = dir_.path() / name;
    write_file(p, bytes);
    return p;
  }
  // The extraction target is not created here; tests that need it to exist beforehand create it
  // themselves.
  fs::path target() const { return dir_.path() / "out"; }
  // One temporary folder per test, so archives and targets never carry over from one test to the
  // next.
  TempDir dir_{"velto-zip"};
};

// Opens the file read-only with close-on-exec and hands ownership of the descriptor to the archive
// through UniqueFd.
ZipArchive open_archive(const fs::path& p) { return ZipArchive(UniqueFd(::open(p.c_str(), O_RDONLY | O_CLOEXEC))); }

// Drains entry `i` in reads of at most `piece` bytes until a read returns 0, then checks that one
// more read also returns 0. A piece of 1 makes every decoder stop and resume at each byte.
std::string read_entry(const ZipArchive& archive, std::size_t i, std::size_t piece) {
  ZipEntryReader reader = archive.open_entry(i);
  std::string out;
  std::vector<unsigned char> buffer(piece);
  while (std::size_t n = reader.read(buffer.data(), piece)) {
    out.append(reinterpret_cast<const char*>(buffer.data()), n);
  }
  EXPECT_EQ(reader.read(buffer.data(), piece), 0u);
  return out;
}

// Entries 0 to 3 hold the same 50000-byte text, one per method. The empty zstd entry is read
// separately because its expected output differs.
TEST_F(ZipTest, ReadsEveryMethodWholeAndByteByByte) {
  const std::string text = payload(50000, 17);
  fs::path p = write_zip("methods.zip",
                         build_zip({stored("s.bin", text), compressed("d.bin", 8, text), compressed("b.bin", 12, text),
                                    compressed("z.bin", 93, text), compressed("empty.bin", 93, "")}));
  ZipArchive archive = open_archive(p);
  ASSERT_EQ(archive.size(), 5u);
  for (std::size_t i = 0; i < 4; ++i) {
    SCOPED_TRACE(archive.entry(i).name);
    EXPECT_EQ(read_entry(archive, i, 8192), text);
    EXPECT_EQ(read_entry(archive, i, 1), text);
  }
  EXPECT_EQ(read_entry(archive, 4, 1), "");
}

// The 7-byte shebang line plus 999 payload bytes shift every real offset by 1006 bytes. The sizes
// and offsets appear only in ZIP64 extra fields.
TEST_F(ZipTest, ReadsZip64RecordsAndSkipsPrependedData) {
  const std::string text = payload(10000, 5);
  fs::path p = write_zip("z64.zip", build_zip({stored("a.txt", "alpha"), compressed("dir/b.bin", 8, text)},
                                              /*zip64=*/true, /*prefix=*/"#!stub\n" + payload(999, 3)));
  ZipArchive archive = open_archive(p);
  ASSERT_EQ(archive.size(), 2u);
  EXPECT_EQ(archive.entry(1).name, "dir/b.bin");
  EXPECT_EQ(archive.entry(1).uncompressed_size, text.size());
  EXPECT_EQ(read_entry(archive, 0, 4096), "alpha");
  EXPECT_EQ(read_entry(archive, 1, 4096), text);
}

// Entry 0 has no UTF-8 flag, so its high bytes are decoded through code page 437. Entries 1 and 2
// carry flag 0x0800, and the invalid byte in entry 2 becomes U+FFFD instead of making the read
// fail.
TEST_F(ZipTest, DecodesNamesAsCodePage437UnlessFlaggedUtf8) {
  RawEntry cp437 = stored("caf\x82 \xE1\xDB.txt", "x");
  RawEntry utf8 = stored("caf\xC3\xA9.txt", "y");
  utf8.flags = 0x0800;
  RawEntry broken = stored("bad\xFF.txt", "z");
  broken.flags = 0x0800;
  ZipArchive archive = open_archive(write_zip("names.zip", build_zip({cp437, utf8, broken})));
  EXPECT_EQ(archive.entry(0).name, "caf\u00e9 \u00df\u2588.txt");
  EXPECT_EQ(archive.entry(1).name, "caf\u00e9.txt");
  EXPECT_EQ(archive.entry(2).name, "bad\uFFFD.txt");
}

// The declared size is a promise: output beyond it stops at once, output
// short of it fails at the end, whatever the method.
struct SizeCase {
  std::uint16_t method;
  long delta;  // declared size minus the real size
  // The expected message from extract_error, or "<no error>" when extraction should succeed.
  std::string error;
};

// Runs once for each SizeCase, each time with a fresh ZipTest folder.
class DeclaredSizeTest : public ZipTest, public ::testing::WithParamInterface<SizeCase> {};

TEST_P(DeclaredSizeTest, OutputMustMatchTheDeclaredSize) {
  const SizeCase& c = GetParam();
  const std::string text = payload(20000, 11);
  RawEntry entry = compressed("e.bin", c.method, text);
  // Example: with the 20000-byte text and delta -1, the entry declares 19999 bytes, so the decoder
  // produces one byte more than was promised.
  entry.size = static_cast<std::uint64_t>(static_cast<long>(text.size()) + c.delta);
  fs::path p = write_zip("size.zip", build_zip({entry}));
  EXPECT_EQ(extract_error(p, target()), c.error);
}

const std::string kOverlong =
    "Failed to write file: corrupt archive: "
    "the entry holds more data than its declared size";
const std::string kShort =
    "Failed to write file: corrupt archive: "
    "the entry holds less data than its declared size";

// clang-format off
INSTANTIATE_TEST_SUITE_P(
    Methods, DeclaredSizeTest,
    ::testing::Values(SizeCase{8, 0, "<no error>"},
                      SizeCase{12, 0, "<no error>"},
                      SizeCase{93, 0, "<no error>"},
                      SizeCase{8, -1, kOverlong}, SizeCase{12, -1, kOverlong},
                      SizeCase{93, -1, kOverlong}, SizeCase{8, 1, kShort},
                      SizeCase{12, 1, kShort}, SizeCase{93, 1, kShort}));
// clang-format on

TEST_F(ZipTest, MalformedArchivesFailToRead) {
  std::string good = build_zip({stored("a.txt", "alpha"), stored("b.txt", "beta")});
  std::string many = good;
  // Claims 0x4000 entries in a directory that holds two.
  many[many.size() - 12] = 0x00;
  many[many.size() - 11] = 0x40;
  // Bytes -12 and -11 from the end hold the total entry count, and bytes -14 and -13 the count on
  // this disk. Both are little-endian.
  many[many.size() - 14] = 0x00;
  many[many.size() - 13] = 0x40;
  // Byte -3 is the top byte of the 4-byte directory offset stored at -6 to -3, so the offset
  // becomes at least 0x7F000000.
  std::string far = good;
  far[far.size() - 3] = 0x7F;  // directory offset beyond the file
  const std::string read_failed = "Failed to read zip archive: ";
  const std::string no_end = read_failed + "corrupt archive: the end of central directory record is missing";
  struct Case {
    std::string bytes;
    std::string error;
  } cases[] = {
      {"not a zip at all", no_end},
      {"", no_end},
      {good.substr(0, good.size() - 5), no_end},
      {many, read_failed + "corrupt archive: more entries than the central "
                           "directory can hold"},
      {far, read_failed + "corrupt archive: the central directory does not "
                          "fit in the file"},
  };
  // Each case rewrites bad.zip and extracts into the same target. The five-byte cut keeps the
  // signature but leaves too little after it, and it is reported as a missing record, just like
  // plain text and empty input.
  for (const Case& c : cases) {
    EXPECT_EQ(extract_error(write_zip("bad.zip", c.bytes), target()), c.error);
  }
  // A missing archive file gives the system's text for ENOENT after the open-failure prefix.
  EXPECT_EQ(extract_error(dir_.path() / "missing.zip", target()), "Failed to open zip file: No such file or directory");
}

// Entry 1 (zero-based, so the second entry) cannot be opened. Entry 0 must already be on disk, and
// nothing is created for the refused entry. The target is cleared between cases so the first case
// leaves no trace in the second.
TEST_F(ZipTest, EntriesThatCannotBeOpenedStopTheExtraction) {
  RawEntry encrypted = stored("secret.txt", "hidden");
  encrypted.flags = 0x0001;
  RawEntry lzma = stored("lzma.bin", "x");
  lzma.method = 14;
  struct Case {
    RawEntry entry;
    std::string error;
  } cases[] = {
      {encrypted,
       "Failed to access zip entry 1: unsupported archive: "
       "encrypted entries are not supported"},
      {lzma,
       "Failed to access zip entry 1: unsupported archive: "
       "compression method 14 is not supported"},
  };
  for (const Case& c : cases) {
    fs::remove_all(target());
    fs::path p = write_zip("entry.zip", build_zip({stored("first.txt", "one"), c.entry}));
    EXPECT_EQ(extract_error(p, target()), c.error);
    EXPECT_EQ(read_file(target() / "first.txt"), "one");
    EXPECT_FALSE(fs::exists(target() / c.entry.name));
  }
}

// Flipping the lowest bit of the declared CRC leaves the data intact, so the mismatch is found
// only after all 30000 bytes are inflated, and it is reported as a write failure. The earlier
// stored entry stays on disk.
TEST_F(ZipTest, CrcMismatchFailsAsAWriteFailure) {
  const std::string text = payload(30000, 7);
  RawEntry bad_crc = compressed("deflated.bin", 8, text);
  bad_crc.crc ^= 1;
  std::string bytes = build_zip({stored("first.txt", "one"), bad_crc});
  EXPECT_EQ(extract_error(write_zip("crc.zip", bytes), target()),
            "Failed to write file: corrupt archive: CRC-32 mismatch");
  EXPECT_EQ(read_file(target() / "first.txt"), "one");
}

// The end record of a plain archive whose central directory of `count`
// records starts at `cd_start` and ends where `out` ends.
void put_end_record(std::string& out, std::size_t count, std::uint64_t cd_start) {
  // The directory size is whatever was appended since cd_start. The 4 zero bytes that follow the
  // signature cover both disk-number fields.
  const std::uint64_t cd_size = out.size() - cd_start;
  put(out, 4, 0x06054b50);
  put(out, 4, 0);
  put(out, 2, count);
  put(out, 2, count);
  put(out, 4, cd_size);
  put(out, 4, cd_start);
  put(out, 2, 0);
}

// `copies` central records (names ending in 0, 1, ...) that all point at
// the one local header and data of `e`: a few kilobytes that would expand
// `copies` times over.
std::string shared_data_zip(const RawEntry& e, int copies) {
  // A plain one-entry archive is the local header (30 fixed bytes + name + data), one central
  // record, and then the 22-byte end record. `central` is the middle part cut out of it.
  const std::string one = build_zip({e});
  const std::size_t local_size = 30 + e.name.size() + e.data.size();
  const std::string central = one.substr(local_size, one.size() - 22 - local_size);
  std::string out = one.substr(0, local_size);
  for (int i = 0; i < copies; ++i) {
    std::string record = central;
    // A central record has 46 fixed bytes before the name, so this index is the name's last byte.
    // With three copies, "zeros.bin" becomes zeros.bi0, zeros.bi1 and zeros.bi2.
    record[46 + e.name.size() - 1] = static_cast<char>('0' + i);
    out += record;
  }
  // Every copy keeps offset 0 for the one local header, and the directory starts right after it.
  put_end_record(out, copies, local_size);
  return out;
}

// A stored entry whose data holds a whole second entry (local header and
// data), with central records for both: the second one's data is read
// twice.
std::string nested_entry_zip() {
  // 100000 identical bytes deflate to a small stream, so the inner local header and data make a
  // short outer content.
  const RawEntry inner_entry = compressed("inner.bin", 8, std::string(100000, 'z'));
  const std::string inner = build_zip({inner_entry});
  const std::size_t inner_local = 30 + inner_entry.name.size() + inner_entry.data.size();
  // The outer entry stores the inner local header and data unchanged, so they end up at the outer
  // entry's data offset.
  const RawEntry outer = stored("outer.bin", inner.substr(0, inner_local));
  std::string out = build_zip({outer});
  const std::size_t outer_local = 30 + outer.name.size() + outer.data.size();
  std::string central = out.substr(outer_local, out.size() - 22 - outer_local);
  // The inner entry's central record, moved to where its header now lies.
  std::string inner_record = inner.substr(inner_local, inner.size() - 22 - inner_local);
  // The outer data begins after its 30-byte header and its 9-byte name, at offset 39.
  const std::uint64_t inner_offset = 30 + outer.name.size();
  // Bytes 42 to 45 of a central record hold the local header's offset, little-endian.
  for (int i = 0; i < 4; ++i) inner_record[42 + i] = static_cast<char>((inner_offset >> (8 * i)) & 0xFF);
  out.resize(outer_local);
  out += central;
  out += inner_record;
  // Two central records, the outer one and then the inner one, both placed after the outer local
  // entry.
  put_end_record(out, 2, outer_local);
  return out;
}

TEST_F(ZipTest, EntriesThatShareCompressedDataAreRefusedBeforeAnythingIsWritten) {
  // One MiB of zeros deflates to a few kilobytes, so several records sharing that data would
  // promise far more output than the file holds.
  const RawEntry zeros = compressed("zeros.bin", 8, std::string(1 << 20, '\0'));
  struct Case {
    const char* what;
    std::string bytes;
  } cases[] = {
      {"one data, three entries", shared_data_zip(zeros, 3)},
      {"an entry inside another's data", nested_entry_zip()},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    fs::path p = write_zip("overlap.zip", c.bytes);
    EXPECT_EQ(extract_error(p, target()),
              "Failed to read zip archive: corrupt archive: two entries overlap in the file");
    // The target folder is not even created, because the overlap is found while reading the
    // directory.
    EXPECT_FALSE(fs::exists(target()));
  }
  // Each part alone is a sound archive.
  extract_zip(write_zip("single.zip", shared_data_zip(zeros, 1)), target());
  EXPECT_EQ(fs::file_size(target() / "zeros.bi0"), 1u << 20);
}

TEST_F(ZipTest, DeclaredSizesBeyondTheFreeSpaceAreRefusedBeforeAnythingIsWritten) {
  // ZIP64 lets a few bytes of deflate data declare exabytes.
  auto huge = [](std::string name) {
    // "x" deflates to a few bytes, yet with ZIP64 the entry can declare a size of 2^62.
    RawEntry e = compressed(std::move(name), 8, "x");
    e.size = std::uint64_t{1} << 62;
    return e;
  };
  struct Case {
    std::size_t entries;
    std::string declared;
  } cases[] = {
      {3, "13835058055282163716"},  // 3 x 2^62 and the four bytes of small.txt
      // The sum passes 2^64 and stays at its largest value.
      {5, "18446744073709551615"},
  };
  // Worked sums: 3 × 4611686018427387904 = 13835058055282163712, and adding 4 gives the first
  // figure. 5 × 2^62 already exceeds 2^64 = 18446744073709551616, so the total saturates at 2^64 −
  // 1.
  for (const Case& c : cases) {
    std::vector<RawEntry> entries = {stored("small.txt", "fits")};
    for (std::size_t i = 0; i < c.entries; ++i) entries.push_back(huge("big" + std::to_string(i)));
    fs::remove_all(target());
    std::string message = extract_error(write_zip("huge.zip", build_zip(entries, /*zip64=*/true)), target());
    const std::string prefix = "Not enough free space to extract zip archive: " + c.declared + " bytes declared, ";
    ASSERT_EQ(message.substr(0, prefix.size()), prefix) << message;
    std::string rest = message.substr(prefix.size());
    ASSERT_TRUE(rest.ends_with(" bytes free")) << message;
    // Drops the 11 characters of " bytes free" to leave the free-space figure, which must be a
    // plain decimal number.
    std::string free_bytes = rest.substr(0, rest.size() - 11);
    EXPECT_FALSE(free_bytes.empty());
    EXPECT_EQ(free_bytes.find_first_not_of("0123456789"), std::string::npos) << message;
    // The target exists but holds nothing, so the check comes after the folder is created and
    // before any entry is written, even small.txt.
    EXPECT_TRUE(fs::is_empty(target()));
  }
}

TEST_F(ZipTest, DeclaredTotalAddsTheEntriesSizes) {
  fs::path p = write_zip(
      "sizes.zip", build_zip({stored("a", "12345"), stored("d/", ""), compressed("b", 8, std::string(1000, 'b'))}));
  // 5 + 0 + 1000 = 1005: the sum uses uncompressed sizes rather than the few deflated bytes of
  // "b", and the folder entry adds nothing.
  EXPECT_EQ(open_archive(p).declared_total(), 1005u);
}

// ---------------------------------------------------------------- layout

TEST_F(ZipTest, ExtractsNamesIntoTheirPlaces) {
  // old.txt exists beforehand with longer content, so the expected "new" shows the file is
  // replaced whole rather than overwritten in place.
  fs::create_directories(target());
  write_file(target() / "old.txt", "previous content that is longer");
  fs::path p = write_zip("layout.zip", build_zip({stored("./a/./b.txt", "b"), stored("data\\", "file named data"),
                                                  stored("x/y/z.bin", "deep"), stored("dir/", ""),
                                                  stored("win\\style.txt", "w"), stored("old.txt", "new")}));
  extract_zip(p, target());
  // tree_of lists folders with a trailing slash. Dot segments vanish, backslashes act as
  // separators, and "data" with a trailing backslash comes out as a file rather than a folder.
  EXPECT_EQ(tree_of(target()), (std::map<std::string, std::string>{{"a/", ""},
                                                                   {"a/b.txt", "b"},
                                                                   {"data", "file named data"},
                                                                   {"x/", ""},
                                                                   {"x/y/", ""},
                                                                   {"x/y/z.bin", "deep"},
                                                                   {"dir/", ""},
                                                                   {"win/", ""},
                                                                   {"win/style.txt", "w"},
                                                                   {"old.txt", "new"}}));
}

TEST_F(ZipTest, EmptyArchiveGivesAnEmptyFolder) {
  // The parent "out" does not exist either, so both levels are created.
  extract_zip(write_zip("empty.zip", build_zip({})), target() / "sub");
  EXPECT_TRUE(fs::is_directory(target() / "sub"));
  EXPECT_TRUE(fs::is_empty(target() / "sub"));
}

struct UnsafeCase {
  std::string name;
  bool absolute;  // else it would escape
};

class UnsafeNameTest : public ZipTest, public ::testing::WithParamInterface<UnsafeCase> {};

TEST_P(UnsafeNameTest, IsRefusedAfterEarlierEntriesAndWritesNothingOutside) {
  const UnsafeCase& c = GetParam();
  fs::path p = write_zip("unsafe.zip", build_zip({stored("first.txt", "one"), stored(c.name, "evil")}));
  // The target is three levels down so that a "../../" name would still land inside the temporary
  // folder, where the tree check would see it.
  fs::path t = dir_.path() / "deep" / "er" / "out";
  // `absolute` picks the message for names taken as absolute paths. In this table only the drive,
  // UNC and device forms count as absolute; "/etc/x" counts as escaping.
  EXPECT_EQ(extract_error(p, t),
            "Zip entry '" + c.name + (c.absolute ? "' is absolute" : "' would escape the extraction directory"));
  // The whole temporary folder holds only the archive, the chain of target folders and first.txt.
  // The entry before the bad one was written, and nothing was written after it or outside the
  // target.
  EXPECT_EQ(tree_of(dir_.path()), (std::map<std::string, std::string>{{"deep/", ""},
                                                                      {"deep/er/", ""},
                                                                      {"deep/er/out/", ""},
                                                                      {"deep/er/out/first.txt", "one"},
                                                                      {"unsafe.zip", read_file(p)}}));
}

// clang-format off
INSTANTIATE_TEST_SUITE_P(
    Table, UnsafeNameTest,
    ::testing::Values(UnsafeCase{"../evil.txt", false},
                      UnsafeCase{"../../evil.txt", false},
                      UnsafeCase{"a/../../evil.txt", false},
                      UnsafeCase{"/etc/x", false}, UnsafeCase{"\\x", false},
                      UnsafeCase{"C:x", false}, UnsafeCase{"a/C:b", false},
                      UnsafeCase{"first.txt\0/../x"s, false},
                      UnsafeCase{"C:\\x", true},
                      UnsafeCase{"\\\\srv\\share\\x", true},
                      UnsafeCase{"\\\\.\\COM1", true},
                      UnsafeCase{"\\\\?\\C:\\x", true}));
// clang-format on

TEST_F(ZipTest, LinksBelowTheTargetAreNeverFollowed) {
  // A folder link and a file link inside the target both point into `outside`, whose content must
  // survive every extraction below.
  fs::path outside = dir_.path() / "outside";
  fs::create_directories(outside);
  write_file(outside / "secret", "keep me");
  fs::create_directories(target());
  fs::create_directory_symlink(outside, target() / "link");
  fs::create_symlink(outside / "secret", target() / "leaf.txt");

  // A link standing at a file's own name is replaced, not written through.
  extract_zip(write_zip("leaf.zip", build_zip({stored("leaf.txt", "mine")})), target());
  EXPECT_FALSE(fs::is_symlink(target() / "leaf.txt"));
  EXPECT_EQ(read_file(target() / "leaf.txt"), "mine");

  // A link standing at a folder on the way stops the entry (opening a
  // link with O_NOFOLLOW | O_DIRECTORY fails with ENOTDIR).
  const std::string loop_text = "Not a directory";
  fs::path dir_zip = write_zip("dir.zip", build_zip({stored("link/", "")}));
  EXPECT_EQ(extract_error(dir_zip, target()), "Failed to create directory: " + loop_text);
  fs::path file_zip = write_zip("file.zip", build_zip({stored("link/sub/evil.txt", "x")}));
  EXPECT_EQ(extract_error(file_zip, target()), "Failed to create parent directory: " + loop_text);
  // Neither extraction wrote through a link: `outside` still holds only its secret, with its
  // original content.
  EXPECT_EQ(tree_of(outside), (std::map<std::string, std::string>{{"secret", "keep me"}}));
}

TEST_F(ZipTest, AnEntryNamedLikeTheArchiveDoesNotCutItShort) {
  // Downloads extract "temp_archive.zip" into the folder that holds it.
  fs::create_directories(target());
  const std::string tail = payload(40000, 3);
  std::string bytes = build_zip({stored("temp_archive.zip", "replaced"), compressed("after.bin", 8, tail)});
  write_file(target() / "temp_archive.zip", bytes);
  extract_zip(target() / "temp_archive.zip", target());
  EXPECT_EQ(read_file(target() / "temp_archive.zip"), "replaced");
  EXPECT_EQ(read_file(target() / "after.bin"), tail);
}

// ---------------------------------------------------------------- workers

// `n` entries of every method, mostly small, a few larger than one read
// block, spread over a few folders; every 50th one takes the name of an
// earlier entry again, so the later content must win. `contents` (when
// given) receives what each name must hold afterwards.
std::vector<RawEntry> many_entries(std::size_t n, unsigned seed,
                                   std::map<std::string, std::string>* contents = nullptr) {
  // Methods cycle with the index: stored, deflate, bzip2, zstd.
  const std::uint16_t methods[] = {0, 8, 12, 93};
  std::vector<RawEntry> entries;
  for (std::size_t k = 0; k < n; ++k) {
    std::string name = "d" + std::to_string(k % 7) + "/f" + std::to_string(k) + ".bin";
    // Every 50th entry (k = 49, 99, ...) reuses the name of the entry 13 before it; for example,
    // entry 49 takes d1/f36.bin. Writing `contents` below makes the later content the expected
    // one.
    if (k % 50 == 49) name = entries[k - 13].name;
    // Most entries are under 3000 bytes. When k % 97 == 5 the entry is 300000 + k bytes, for
    // example 300005 bytes at k = 5.
    std::size_t size = k % 97 == 5 ? 300000 + k : (k * 37 + seed) % 3000;
    std::string content = payload(size, seed + static_cast<unsigned>(k));
    std::uint16_t method = methods[k % 4];
    entries.push_back(method == 0 ? stored(name, content) : compressed(name, method, content));
    if (contents != nullptr) (*contents)[name] = content;
  }
  return entries;
}

// Extraction over a runtime's workers against extraction entry after
// entry of the same archive: the same failure, and the same tree, except
// that entries after a failed content may have been started.
class SharedExtractionTest : public ZipTest {
 protected:
  // What an extraction ended with: the error message (empty on success) and the resulting tree.
  struct Outcome {
    std::string error;
    std::map<std::string, std::string> tree;
  };

  // One runtime shared by every test in the process, created on first use and never torn down.
  static Runtime& runtime() {
    static std::shared_ptr<Runtime> shared = Runtime::create();
    return *shared;
  }

  // Works like extract_error, but records the tree whether or not the extraction failed, so
  // partial results can be compared.
  Outcome extract(const fs::path& archive, const fs::path& target, Runtime* workers) {
    Outcome out;
    try {
      extract_zip(archive, target, workers);
    } catch (const Error& e) {
      EXPECT_EQ(e.kind(), ErrorKind::ValueError);
      out.error = e.message();
    }
    out.tree = tree_of(target);
    return out;
  }

  // Extracts both ways and compares; returns the error.
  std::string compare(const std::vector<RawEntry>& entries, const std::string& failed_file = "") {
    // Two separate targets under the same folder: "one" is extracted on the calling thread alone,
    // and "shared" with the runtime's workers.
    fs::path archive = write_zip("shared.zip", build_zip(entries));
    Outcome one = extract(archive, dir_.path() / "one", nullptr);
    Outcome shared = extract(archive, dir_.path() / "shared", &runtime());
    EXPECT_EQ(shared.error, one.error);
    // When failed_file is given, that one path is skipped, and only paths present in the
    // single-thread tree are checked. Extra files the workers started after the failure are
    // therefore allowed.
    if (failed_file.empty()) {
      EXPECT_EQ(shared.tree, one.tree);
    } else {
      for (const auto& [path, content] : one.tree) {
        if (path == failed_file) continue;
        EXPECT_EQ(shared.tree[path], content) << path;
      }
    }
    return one.error;
  }
};

TEST_F(SharedExtractionTest, ManyEntriesGiveTheSameTreeByteForByte) {
  // The test needs at least two threads, or the shared path would never run entries side by side.
  ASSERT_GE(runtime().thread_count(), 2u);
  std::map<std::string, std::string> expected;
  std::vector<RawEntry> entries = many_entries(600, 3, &expected);
  // The insertions shift later entries but do not change their names, so the expected map still
  // holds. The forged marker file must not be extracted, so it is absent from `expected`.
  entries.insert(entries.begin() + 10, stored("d1/", ""));
  entries.insert(entries.begin() + 20, stored("empty/dir/", ""));
  entries.insert(entries.begin() + 30, stored(".velto-cache-complete", "forged"));
  // The seven d<k>/ folders and the inserted folders appear in the tree with trailing slashes.
  for (int d = 0; d < 7; ++d) expected["d" + std::to_string(d) + "/"] = "";
  expected["empty/"] = "";
  expected["empty/dir/"] = "";
  EXPECT_EQ(compare(entries), "");
  EXPECT_EQ(tree_of(dir_.path() / "shared"), expected);
}

TEST_F(SharedExtractionTest, ASingleLargeEntryComesOutWhole) {
  // 24 MiB plus 12345 bytes in one deflate entry, placed between two tiny stored entries.
  const std::string big = payload(24 * 1024 * 1024 + 12345, 11);
  EXPECT_EQ(compare({stored("small.txt", "s"), compressed("big/data.bin", 8, big), stored("after.txt", "a")}), "");
  EXPECT_EQ(read_file(dir_.path() / "shared" / "big" / "data.bin"), big);
}

TEST_F(SharedExtractionTest, TheEarliestFailingEntryIsReported) {
  std::vector<RawEntry> corrupt_first = many_entries(400, 5);
  // Entry 150's CRC fails before entry 300's unsafe name, so the CRC error must win even if a
  // worker reaches entry 300 first. Entry 150's partly written file is left out of the comparison.
  corrupt_first[150].crc ^= 1;
  corrupt_first[300].name = "../evil.txt";
  EXPECT_EQ(compare(corrupt_first, corrupt_first[150].name), "Failed to write file: corrupt archive: CRC-32 mismatch");

  fs::remove_all(dir_.path() / "one");
  fs::remove_all(dir_.path() / "shared");
  std::vector<RawEntry> unsafe_first = many_entries(400, 5);
  // The order is reversed here: the unsafe name now comes first, so its error must win.
  unsafe_first[150].name = "../evil.txt";
  unsafe_first[300].crc ^= 1;
  EXPECT_EQ(compare(unsafe_first), "Zip entry '../evil.txt' would escape the extraction directory");

  fs::remove_all(dir_.path() / "one");
  fs::remove_all(dir_.path() / "shared");
  std::vector<RawEntry> unopenable = many_entries(400, 7);
  // Encryption flag on entry 200. The message carries the same zero-based index.
  unopenable[200].flags = 0x0001;
  EXPECT_EQ(compare(unopenable),
            "Failed to access zip entry 200: unsupported archive: encrypted "
            "entries are not supported");
}

TEST_F(SharedExtractionTest, NamesAreCreatedInArchiveOrder) {
  // A file where a later entry needs a folder fails as it does entry
  // after entry, with everything before it written.
  std::vector<RawEntry> entries = many_entries(300, 9);
  // "clash" is written as a file at index 100, while index 250 needs it to be a folder. The
  // entries in between are written in both runs.
  entries[100] = stored("clash", "a file");
  entries[250] = stored("clash/inner.txt", "x");
  EXPECT_EQ(compare(entries), "Failed to create parent directory: Not a directory");
}

// ---------------------------------------------------------------- interruption

// What the checks below throw: no velto::Error, so nothing may turn it into
// an entry's failure.
struct Interrupted {};

// File size, or 0 when the file does not exist yet or cannot be read. Errors go into the
// error_code instead of being thrown.
std::uintmax_t size_or_zero(const fs::path& path) {
  std::error_code ignored;
  const std::uintmax_t size = fs::file_size(path, ignored);
  return ignored ? 0 : size;
}

TEST_F(SharedExtractionTest, AThrowingCheckStopsTheExtractionAndComesOutUnchanged) {
  // 1 GiB of zeros, about 1 MiB inside the archive. The check fires once 1 MiB of it is on disk.
  constexpr std::uint64_t kBig = std::uint64_t{1} << 30;
  constexpr std::uintmax_t kSeen = 1 << 20;
  fs::path archive = write_zip(
      "big.zip", build_zip({stored("first.txt", "1"), zeros_entry("big.bin", kBig), stored("after.txt", "a")}));
  struct Case {
    const char* what;
    Runtime* workers;
  } cases[] = {{"alone", nullptr}, {"with workers", &runtime()}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const fs::path target = dir_.path() / c.what;
    const fs::path big = target / "big.bin";
    // The check may be called from any thread, so the set of calling threads is guarded by the
    // mutex.
    std::mutex mutex;
    std::set<std::thread::id> checked_on;
    // Ctrl-C once the large entry is well under way, whoever writes it.
    auto check = [&] {
      {
        std::lock_guard<std::mutex> lock(mutex);
        checked_on.insert(std::this_thread::get_id());
      }
      if (size_or_zero(big) >= kSeen) throw Interrupted{};
    };
    // Interrupted is not an Error, so it must leave extract_zip as the same exception rather than
    // as a reported entry failure.
    EXPECT_THROW(extract_zip(archive, target, c.workers, check), Interrupted);
    EXPECT_EQ(read_file(target / "first.txt"), "1");
    const std::uintmax_t written = size_or_zero(big);
    EXPECT_GE(written, kSeen);
    // The writer stopped at its next block, far from the end. Alone, the
    // calling thread never got to the entry after it (workers may have
    // written it side by side).
    EXPECT_LT(written, kBig);
    if (c.workers == nullptr) {
      // Alone, the writer checks often enough that at most half a MiB more than kSeen reaches the
      // disk.
      EXPECT_LE(written, kSeen + (1 << 19));
      EXPECT_FALSE(fs::exists(target / "after.txt"));
    }
    // Only the calling thread ever ran the check, both with and without workers.
    EXPECT_EQ(checked_on, std::set<std::thread::id>{std::this_thread::get_id()});
  }
}

TEST_F(SharedExtractionTest, TheCallerKeepsCheckingWhileOnlyWorkersWrite) {
  ASSERT_GE(runtime().thread_count(), 2u);
  constexpr std::uint64_t kBig = std::uint64_t{1} << 30;
  fs::path archive = write_zip("big.zip", build_zip({zeros_entry("big.bin", kBig), stored("after.txt", "a")}));
  const fs::path big = target() / "big.bin";
  // Opened here and driven step by step: share_with starts the workers, and finish runs the
  // caller's part with a check.
  std::shared_ptr<ZipExtraction> extraction = ZipExtraction::open(archive, target());
  // Each entry goes to a worker of its own (the large one fills a batch by
  // itself), so the calling thread finds nothing left and can only wait.
  extraction->share_with(runtime(), 2);
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  // Waits up to 10 seconds until a worker has started each entry, so nothing is left for the
  // caller to do.
  while (!(fs::exists(target() / "after.txt") && size_or_zero(big) > 0)) {
    ASSERT_LT(std::chrono::steady_clock::now(), deadline) << "the workers never took both entries";
    std::this_thread::yield();
  }
  // Quiet at first: the call that throws comes while the caller waits.
  int calls = 0;
  // Returns quietly twice, then throws on the third call.
  auto third_call_throws = [&] {
    if (++calls == 3) throw Interrupted{};
  };
  // finish keeps calling the check while it waits for the workers, and the exception comes out
  // unchanged.
  EXPECT_THROW(extraction->finish(third_call_throws), Interrupted);
  EXPECT_EQ(calls, 3);
  // The worker writing big.bin stopped before writing the whole GiB.
  EXPECT_LT(size_or_zero(big), kBig);
}

TEST_F(SharedExtractionTest, TheCallersCheckHoldsUpNoWorkerThatPlansEntries) {
  // The check may run Python code (a signal handler) for as long as that
  // takes. Before, it ran with the lock under which entries are planned
  // held, so every worker stood still meanwhile.
  ASSERT_GE(runtime().thread_count(), 2u);
  std::vector<RawEntry> entries;
  // 64 tiny stored entries, each holding its own index.
  for (int k = 0; k < 64; ++k) entries.push_back(stored("f" + std::to_string(k) + ".txt", std::to_string(k)));
  fs::path archive = write_zip("many.zip", build_zip(entries));
  std::shared_ptr<ZipExtraction> extraction = ZipExtraction::open(archive, target());
  bool workers_planned = false;
  int calls = 0;
  // The caller's first check comes before it plans its first entry; the
  // workers, started only now, must get on with planning meanwhile.
  auto check = [&] {
    // Only the first call does anything; every later call returns at once.
    if (++calls != 1) return;
    extraction->share_with(runtime(), 2);
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    // Polls for up to 10 seconds. While the caller is held inside this first check, only a worker
    // can write f0.txt.
    while (!fs::exists(target() / "f0.txt") && std::chrono::steady_clock::now() < deadline) {
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    workers_planned = fs::exists(target() / "f0.txt");
  };
  extraction->finish(check);
  EXPECT_TRUE(workers_planned);
  // Every entry is written by the time finish returns, whichever thread planned it.
  for (int k = 0; k < 64; ++k) EXPECT_EQ(read_file(target() / ("f" + std::to_string(k) + ".txt")), std::to_string(k));
}

TEST_F(SharedExtractionTest, AQuietCheckChangesNothing) {
  // 3 MiB + 5 bytes: three whole zero blocks plus a 5-byte tail, as traced in zeros_entry.
  const std::uint64_t size = (3 << 20) + 5;
  fs::path archive = write_zip("quiet.zip", build_zip({zeros_entry("z.bin", size), stored("after.txt", "a")}));
  // Counts the calls. The check never throws, so the output must be exactly what an extraction
  // without a check would give.
  std::atomic<int> calls{0};
  extract_zip(archive, target(), &runtime(), [&] { ++calls; });
  EXPECT_GT(calls.load(), 0);
  EXPECT_EQ(read_file(target() / "z.bin"), std::string(size, '\0'));
  EXPECT_EQ(read_file(target() / "after.txt"), "a");
}

// ---------------------------------------------------------------- python

// Archives written by Python's zipfile, next to the tree they should give.
constexpr char kFixtureScript[] = R"PY(
import io, os, stat, sys, zipfile

out = sys.argv[1]
def payload(n, seed):
    return bytes((i * seed + i // 7) % 256 for i in range(n))

def expect(tree, name, data):
    path = os.path.join(out, tree, name)
    os.makedirs(os.path.dirname(path), exist_ok=True)
    with open(path, 'wb') as f:
        f.write(data)

files = [
    ('stored.txt', zipfile.ZIP_STORED, b'hello stored\n'),
    ('deflate/text.txt', zipfile.ZIP_DEFLATED, b'deflate me ' * 5000),
    ('bz/data.bin', zipfile.ZIP_BZIP2, payload(300000, 13)),
    ('nested/deep/er/file.bin', zipfile.ZIP_DEFLATED, payload(70000, 31)),
    ('\u00fcn\u00efc\u00f6d\u00e9/\u540d\u524d.txt', zipfile.ZIP_DEFLATED, b'utf-8 name'),
    ('empty.txt', zipfile.ZIP_DEFLATED, b''),
]
with zipfile.ZipFile(os.path.join(out, 'mixed.zip'), 'w') as z:
    z.mkdir('emptydir')
    os.makedirs(os.path.join(out, 'mixed', 'emptydir'))
    for name, method, data in files:
        z.writestr(zipfile.ZipInfo(name), data, compress_type=method)
        expect('mixed', name, data)
    with z.open('forced64.bin', 'w', force_zip64=True) as f:
        f.write(payload(100000, 3))
    expect('mixed', 'forced64.bin', payload(100000, 3))

class Unseekable(io.RawIOBase):
    def __init__(self, f): self.f = f
    def writable(self): return True
    def write(self, b): return self.f.write(b)
with open(os.path.join(out, 'descriptor.zip'), 'wb') as raw:
    with zipfile.ZipFile(Unseekable(raw), 'w', zipfile.ZIP_DEFLATED) as z:
        z.writestr('dd/one.bin', payload(50000, 7))
        z.writestr('dd/two.txt', b'second')
expect('descriptor', 'dd/one.bin', payload(50000, 7))
expect('descriptor', 'dd/two.txt', b'second')
with zipfile.ZipFile(os.path.join(out, 'descriptor.zip')) as z:
    assert all(i.flag_bits & 0x08 for i in z.infolist()), 'no data descriptors'

with zipfile.ZipFile(os.path.join(out, 'modes.zip'), 'w') as z:
    link = zipfile.ZipInfo('link-to-passwd')
    link.create_system = 3
    link.external_attr = (stat.S_IFLNK | 0o777) << 16
    z.writestr(link, '/etc/passwd')
    setuid = zipfile.ZipInfo('setuid-tool')
    setuid.create_system = 3
    setuid.external_attr = (stat.S_IFREG | 0o6755) << 16
    z.writestr(setuid, b'#!/bin/sh\n')
    for name in ['.velto-cache-complete', './.velto-cache-complete',
                 '.velto-cache-complete/inner.txt']:
        z.writestr(name, b'ok')
    z.writestr('sub/.velto-cache-complete', b'nested is fine')

with zipfile.ZipFile(os.path.join(out, 'corrupt.zip'), 'w') as z:
    z.writestr('first.txt', b'one')
    z.writestr('stored.txt', b'hello stored\n')
data = bytearray(open(os.path.join(out, 'corrupt.zip'), 'rb').read())
at = data.index(b'hello stored')
data[at] ^= 0x01
open(os.path.join(out, 'corrupt.zip'), 'wb').write(bytes(data))

with zipfile.ZipFile(os.path.join(out, 'many.zip'), 'w') as z:
    for i in range(70000):
        z.writestr('m/%05d' % i, b'')
)PY";

// Archives made by Python's zipfile. "mixed" has every method, an empty folder, a forced ZIP64
// entry and a UTF-8 name. "descriptor" has sizes in data descriptors from an unseekable writer.
// "modes" has link and setuid mode bits plus marker names. "corrupt" has one stored byte flipped.
// "many" has 70000 empty entries.
class PythonArchives : public ::testing::Test {
 protected:
  // Creates one temporary folder for the whole suite and runs the script once, with that folder as
  // its only argument. The script writes each archive and its expected tree there.
  static void SetUpTestSuite() {
    dir_ = new TempDir("velto-zip");
    write_file(dir_->path() / "make.py", kFixtureScript);
    ASSERT_EQ(run_python(dir_->path() / "make.py", {dir_->path()}), 0);
  }
  // Deletes the folder, and with it every archive and extraction of the suite.
  static void TearDownTestSuite() {
    delete dir_;
    dir_ = nullptr;
  }
  static fs::path at(const std::string& name) { return dir_->path() / name; }
  static TempDir* dir_;
};
TempDir* PythonArchives::dir_ = nullptr;

TEST_F(PythonArchives, ExtractToTheTreesTheyWereMadeFrom) {
  // Each expected tree was written by the script from the same data it zipped, so the trees must
  // match byte for byte.
  for (const char* name : {"mixed", "descriptor"}) {
    SCOPED_TRACE(name);
    fs::path t = at(std::string("out-") + name);
    extract_zip(at(std::string(name) + ".zip"), t);
    EXPECT_EQ(tree_of(t), tree_of(at(name)));
  }
}

TEST_F(PythonArchives, ModeBitsAreIgnoredAndTheMarkerIsNeverExtracted) {
  fs::path t = at("out-modes");
  extract_zip(at("modes.zip"), t);
  struct stat st;
  // lstat does not follow links, so a regular file here means the symlink entry came out as a
  // plain file holding its target text.
  ASSERT_EQ(::lstat((t / "link-to-passwd").c_str(), &st), 0);
  EXPECT_TRUE(S_ISREG(st.st_mode));
  EXPECT_EQ(read_file(t / "link-to-passwd"), "/etc/passwd");
  ASSERT_EQ(::lstat((t / "setuid-tool").c_str(), &st), 0);
  // The 07000 mask covers the setuid, setgid and sticky bits, and all of them must be cleared.
  EXPECT_EQ(st.st_mode & 07000, 0u);
  // symlink_status also catches a dangling link. None of the three top-level marker forms may
  // exist, while the one inside sub is an ordinary file.
  EXPECT_FALSE(fs::exists(fs::symlink_status(t / ".velto-cache-complete")));
  EXPECT_FALSE(is_cache_complete(t));
  EXPECT_EQ(read_file(t / "sub" / ".velto-cache-complete"), "nested is fine");
}

TEST_F(PythonArchives, FlippedByteFailsTheCrcCheck) {
  fs::path t = at("out-corrupt");
  // The flipped byte is in the stored data rather than the headers, so only the CRC check catches
  // it. first.txt, which comes before it, stays written.
  EXPECT_EQ(extract_error(at("corrupt.zip"), t), "Failed to write file: corrupt archive: CRC-32 mismatch");
  EXPECT_EQ(read_file(t / "first.txt"), "one");
}

TEST_F(PythonArchives, ReadsZip64EndRecordsOfLargeDirectories) {
  ZipArchive archive = open_archive(at("many.zip"));
  // 70000 exceeds the 65535 entries a classic end record can count, so the count must come from
  // the ZIP64 end record.
  ASSERT_EQ(archive.size(), 70000u);
  EXPECT_EQ(archive.entry(0).name, "m/00000");
  EXPECT_EQ(archive.entry(69999).name, "m/69999");
  // The last of the 70000 entries opens and reads as empty, like all the others.
  EXPECT_EQ(read_entry(archive, 69999, 16), "");
}

}  // namespace
}  // namespace velto
