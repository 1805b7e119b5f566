#include "utils/digest.h"

#include "core/error.h"
#include "core/strfmt.h"

namespace velto {

Digest::Digest(const EVP_MD* algorithm, const char* name) : context_(EVP_MD_CTX_new()) {
  if (!context_ || EVP_DigestInit_ex(context_.get(), algorithm, nullptr) != 1) {
    throw Error(ErrorKind::MemoryError, strfmt("Failed to start a {} digest", name));
  }
}

Digest Digest::sha1() { return Digest(EVP_sha1(), "SHA-1"); }

Digest Digest::sha256() { return Digest(EVP_sha256(), "SHA-256"); }

void Digest::update(std::string_view bytes) { EVP_DigestUpdate(context_.get(), bytes.data(), bytes.size()); }

std::string Digest::hex() {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  EVP_DigestFinal_ex(context_.get(), digest, &length);
  static constexpr char kHex[] = "0123456789abcdef";
  std::string text;
  text.reserve(2 * length);
  for (unsigned int i = 0; i < length; ++i) {
    text += kHex[digest[i] >> 4];
    text += kHex[digest[i] & 0x0F];
  }
  return text;
}

std::string sha256_hex(std::string_view bytes) {
  Digest digest = Digest::sha256();
  digest.update(bytes);
  return digest.hex();
}

}  // namespace velto
