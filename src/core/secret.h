// A text that is wiped before its memory is given back (the password).
#pragma once

#include <string>
#include <string_view>
#include <utility>

namespace velto {

class SecretString {
 public:
  SecretString() = default;
  explicit SecretString(std::string text) : text_(std::move(text)) {}
  // Copies the bytes straight into the buffer that wipe() clears, so no
  // temporary copy of the text is left behind.
  static SecretString copy_of(std::string_view text) {
    SecretString secret;
    secret.text_.assign(text.data(), text.size());
    return secret;
  }
  SecretString(SecretString&& other) noexcept : text_(std::move(other.text_)) { other.wipe(); }
  SecretString& operator=(SecretString&& other) noexcept {
    if (this != &other) {
      wipe();
      text_ = std::move(other.text_);
      other.wipe();
    }
    return *this;
  }
  SecretString(const SecretString&) = delete;
  SecretString& operator=(const SecretString&) = delete;
  ~SecretString() { wipe(); }

  // Zeroes the text, empties it, then zeroes the whole buffer (its
  // capacity, not only its length), with writes the compiler may not drop.
  void wipe() noexcept;

  const std::string& view() const noexcept { return text_; }
  bool empty() const noexcept { return text_.empty(); }
  // For tests: the buffer as it is now, up to its capacity.
  const char* buffer() const noexcept { return text_.data(); }
  std::size_t capacity() const noexcept { return text_.capacity(); }

 private:
  std::string text_;
};

}  // namespace velto
