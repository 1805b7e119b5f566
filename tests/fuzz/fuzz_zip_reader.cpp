// Fuzz target: the ZIP reader. Any bytes are read as an archive from a
// memory file; every entry of an archive that reads is opened and decoded
// (up to a bound per input, so a small bomb costs time, not the run). The
// reader may refuse anything, but only with its own errors, and an entry
// that decodes to its end has exactly its declared size.
#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <optional>

#include "core/error.h"
#include "fuzz_check.h"
#include "utils/file_utils.h"
#include "utils/zip_utils.h"

namespace {

constexpr std::uint64_t kOutputBudget = 8u << 20;

velto::UniqueFd memory_file(const std::uint8_t* data, std::size_t size) {
  velto::UniqueFd fd(::memfd_create("fuzz-zip", MFD_CLOEXEC));
  if (!fd) velto::fuzz_fail("memfd_create failed");
  std::size_t done = 0;
  while (done < size) {
    ssize_t n = ::write(fd.get(), data + done, size - done);
    if (n <= 0) velto::fuzz_fail("writing the memory file failed");
    done += static_cast<std::size_t>(n);
  }
  return fd;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace velto;
  std::optional<ZipArchive> archive;
  try {
    archive.emplace(memory_file(data, size));
  } catch (const Error&) {
    return 0;
  }
  std::uint64_t budget = kOutputBudget;
  unsigned char buffer[16384];
  for (std::size_t i = 0; i < archive->size() && budget > 0; ++i) {
    const ZipEntry& entry = archive->entry(i);
    fuzz_check(entry.data_offset >= entry.local_header_offset, "entry data starts before its header");
    try {
      ZipEntryReader reader = archive->open_entry(i);
      std::uint64_t produced = 0;
      while (budget > 0) {
        std::size_t n = reader.read(buffer, static_cast<std::size_t>(std::min<std::uint64_t>(budget, sizeof buffer)));
        if (n == 0) {
          fuzz_check(produced == entry.uncompressed_size, "a finished entry is not its declared size");
          break;
        }
        produced += n;
        budget -= n;
        fuzz_check(produced <= entry.uncompressed_size, "an entry gave more than its declared size");
      }
    } catch (const Error&) {
      // Corrupt or unsupported entries are refused; the next one is read.
    }
  }
  return 0;
}
