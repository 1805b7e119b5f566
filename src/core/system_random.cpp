/*
 * Reads the operating system's random source through getrandom until every requested byte is
 * filled. On that it builds a throwing wrapper and a UUID generator, which stamps version and
 * variant bits into sixteen random bytes before printing them as hex.
 */
#include "core/system_random.h"

#include <errno.h>
#include <string.h>
#include <sys/random.h>

#include <cstdint>
#include <span>

#include "core/error.h"
#include "core/strfmt.h"
#include "core/text_rules.h"

namespace velto {

int read_system_random(void* out, std::size_t size) noexcept {
  auto* bytes = static_cast<unsigned char*>(out);
  std::size_t filled = 0;
  // A call may fill fewer bytes than asked, so the loop asks again for the rest; an interrupted
  // call is retried.
  while (filled < size) {
    ssize_t got = getrandom(bytes + filled, size - filled, 0);
    if (got < 0) {
      if (errno == EINTR) continue;
      return errno;
    }
    filled += static_cast<std::size_t>(got);
  }
  return 0;
}

void fill_system_random(void* out, std::size_t size) {
  if (int err = read_system_random(out, size); err != 0)
    throw Error(ErrorKind::OSError, strfmt("Cannot read the system random source: {}", strerror(err)));
}

std::string new_uuid_v4() {
  unsigned char bytes[16];
  fill_system_random(bytes, sizeof bytes);
  // 0xA7 becomes 0x47: the low nibble stays and the high one becomes 4.
  bytes[6] = static_cast<unsigned char>((bytes[6] & 0x0f) | 0x40);  // version 4
  bytes[8] = static_cast<unsigned char>((bytes[8] & 0x3f) | 0x80);  // RFC 4122 variant
  // 8-4-4-4-12 digits: groups of 4, 2, 2, 2 and 6 bytes.
  const std::span<const unsigned char> all(bytes);
  std::string text;
  text.reserve(36);
  append_hex(text, all.subspan(0, 4));
  for (std::size_t start : {std::size_t{4}, std::size_t{6}, std::size_t{8}}) {
    text += '-';
    append_hex(text, all.subspan(start, 2));
  }
  text += '-';
  append_hex(text, all.subspan(10));
  return text;
}

}  // namespace velto
