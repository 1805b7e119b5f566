// Incremental SHA-1 and SHA-256 digests (OpenSSL), written as lower-case
// hexadecimal text.
#pragma once

#include <openssl/evp.h>

#include <cstddef>
#include <memory>
#include <string>
#include <string_view>

#include "core/interrupt_check.h"

namespace velto {

class Digest {
 public:
  // Throws MemoryError "Failed to start a {name} digest" when OpenSSL
  // cannot set one up.
  static Digest sha1();
  static Digest sha256();

  void update(std::string_view bytes);
  // Feeds everything left to read from `fd`, `block_size` bytes at a time,
  // retrying EINTR; returns 0 or the errno of the failing read. `check`
  // runs before each block, and what it throws comes out unchanged (the
  // digest is then of no use).
  int update_from_file(int fd, std::size_t block_size, const InterruptCheck& check = {});
  // The digest of everything fed so far; the object is spent afterwards.
  std::string hex();

 private:
  struct ContextFree {
    void operator()(EVP_MD_CTX* context) const { EVP_MD_CTX_free(context); }
  };
  Digest(const EVP_MD* algorithm, const char* name);

  std::unique_ptr<EVP_MD_CTX, ContextFree> context_;
};

// SHA-256 of `bytes` as 64 lower-case hexadecimal digits.
std::string sha256_hex(std::string_view bytes);

}  // namespace velto
