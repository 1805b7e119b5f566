/*
 * Builds the errors the ZIP code throws for corrupt or unsupported archives, and reads an exact
 * byte count at a file offset with pread, resuming after signals and short reads.
 */
#include "utils/zip_format.h"

#include <unistd.h>

#include <cerrno>
#include <climits>

#include "core/strfmt.h"
#include "utils/file_utils.h"

namespace velto::zip_internal {

Error corrupt_archive(std::string_view detail) {
  return Error(ErrorKind::ValueError, strfmt("corrupt archive: {}", detail));
}

Error unsupported_archive(std::string_view detail) {
  return Error(ErrorKind::ValueError, strfmt("unsupported archive: {}", detail));
}

void read_at(int fd, std::uint64_t offset, void* out, std::size_t size) {
  auto* p = static_cast<unsigned char*>(out);
  while (size > 0) {
    // pread takes a signed off_t, so an offset above LLONG_MAX cannot be passed and is reported as
    // corrupt.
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

}  // namespace velto::zip_internal
