/*
 * Wraps one OpenSSL EVP digest context. A factory picks the algorithm, update and update_from_file
 * feed bytes, and hex finalises once and writes the result as hexadecimal text. sha256_hex runs
 * that whole sequence for a single buffer.
 */
#include "utils/digest.h"

#include <unistd.h>

#include <cerrno>
#include <span>

#include "core/error.h"
#include "core/strfmt.h"
#include "core/text_rules.h"

namespace velto {

// context_ already owns the new context when the init fails, so the throw still frees it.
Digest::Digest(const EVP_MD* algorithm, const char* name) : context_(EVP_MD_CTX_new()) {
  if (!context_ || EVP_DigestInit_ex(context_.get(), algorithm, nullptr) != 1) {
    throw Error(ErrorKind::MemoryError, strfmt("Failed to start a {} digest", name));
  }
}

Digest Digest::sha1() { return Digest(EVP_sha1(), "SHA-1"); }

Digest Digest::sha256() { return Digest(EVP_sha256(), "SHA-256"); }

void Digest::update(std::string_view bytes) { EVP_DigestUpdate(context_.get(), bytes.data(), bytes.size()); }

int Digest::update_from_file(int fd, std::size_t block_size, const InterruptCheck& check) {
  // The block is left uninitialised; only the n bytes each read returns are fed to the digest.
  auto block = std::make_unique_for_overwrite<char[]>(block_size);
  for (;;) {
    if (check) check();
    ssize_t n = ::read(fd, block.get(), block_size);
    if (n < 0) {
      if (errno == EINTR) continue;
      return errno;
    }
    if (n == 0) return 0;
    update(std::string_view(block.get(), static_cast<std::size_t>(n)));
  }
}

// EVP_DigestFinal_ex sets the length: 20 bytes for SHA-1 (40 digits), 32 for SHA-256 (64 digits).
std::string Digest::hex() {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  EVP_DigestFinal_ex(context_.get(), digest, &length);
  std::string text;
  append_hex(text, std::span<const unsigned char>(digest, length));
  return text;
}

std::string sha256_hex(std::string_view bytes) {
  Digest digest = Digest::sha256();
  digest.update(bytes);
  return digest.hex();
}

}  // namespace velto
