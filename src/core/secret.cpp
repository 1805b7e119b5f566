/*
 * Zeroes the secret's text, then every byte up to its capacity.
 */
#include "core/secret.h"

#include <string.h>

namespace velto {

void SecretString::wipe() noexcept {
  explicit_bzero(text_.data(), text_.size());
  text_.clear();
  explicit_bzero(text_.data(), text_.capacity());
}

}  // namespace velto
