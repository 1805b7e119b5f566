// Bytes from the operating system's random source (getrandom), for
// anything that must not be guessed: multipart boundaries, idempotency
// keys.
#pragma once

#include <cstddef>
#include <string>

namespace velto {

// Fills `size` bytes at `out`; throws velto::Error(OSError) "Cannot read
// the system random source: {}" when the source fails.
void fill_system_random(void* out, std::size_t size);

// The same for callers that report failures as an errno: 0, or the errno
// of the source's failure.
int read_system_random(void* out, std::size_t size) noexcept;

// A random version-4 UUID in lower-case 8-4-4-4-12 hexadecimal form.
std::string new_uuid_v4();

}  // namespace velto
