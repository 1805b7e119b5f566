// Text rules shared by every layer: UTF-8 walking, single-byte decoding
// over a table, Unicode White_Space trimming, scalar-value counts,
// ASCII-only case mapping, and the quoted form in which user texts appear
// inside messages.
//
// Texts are UTF-8 in std::string_view. Texts coming from Python are always
// well formed, but bytes read from servers and files may not be, so every
// helper here accepts ill-formed input and treats each maximal ill-formed
// subpart (the unit Unicode recommends, and the one Python's "replace"
// error handler uses) as a single U+FFFD.
#pragma once

#include <cstddef>
#include <cstdint>
#include <iterator>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace velto {

inline constexpr char32_t kReplacementCharacter = U'\uFFFD';

// One decoded character of a UTF-8 text.
struct Utf8Char {
  char32_t code_point;  // kReplacementCharacter for an ill-formed subpart
  std::size_t offset;   // where its bytes start in the text
  std::size_t length;   // how many bytes it spans, at least 1
  bool valid;           // false for an ill-formed subpart
};

// Decodes the character that starts at byte `offset` (< text.size()).
Utf8Char decode_utf8_at(std::string_view text, std::size_t offset);

// `text` with each maximal ill-formed UTF-8 subsequence replaced by one
// U+FFFD, as Python's "replace" error handler does.
std::string make_valid_utf8(std::string_view text);

// Appends the UTF-8 form of `code_point`; surrogates and values above
// U+10FFFF are written as U+FFFD.
void append_utf8(std::string& out, char32_t code_point);

// `in` read in a single-byte encoding that keeps ASCII: a byte from 0x80 up
// is the code point `high[byte - 0x80]`, where 0 marks a byte the encoding
// leaves unmapped (U+FFFD).
std::string decode_single_byte(std::string_view in, std::span<const std::uint16_t, 128> high);

// Range over the characters of a text: `for (Utf8Char c : utf8_chars(s))`.
class Utf8Chars {
 public:
  class iterator {
   public:
    using iterator_category = std::input_iterator_tag;
    using value_type = Utf8Char;
    using difference_type = std::ptrdiff_t;
    using pointer = const Utf8Char*;
    using reference = const Utf8Char&;

    iterator() = default;
    iterator(std::string_view text, std::size_t offset) : text_(text) { load(offset); }
    reference operator*() const { return current_; }
    pointer operator->() const { return &current_; }
    iterator& operator++() {
      load(current_.offset + current_.length);
      return *this;
    }
    iterator operator++(int) {
      iterator before = *this;
      ++*this;
      return before;
    }
    friend bool operator==(const iterator& a, const iterator& b) { return a.current_.offset == b.current_.offset; }

   private:
    void load(std::size_t offset) {
      if (offset < text_.size()) {
        current_ = decode_utf8_at(text_, offset);
      } else {
        current_ = Utf8Char{0, text_.size(), 0, true};
      }
    }
    std::string_view text_;
    Utf8Char current_{0, 0, 0, true};
  };

  explicit Utf8Chars(std::string_view text) : text_(text) {}
  iterator begin() const { return iterator(text_, 0); }
  iterator end() const { return iterator(text_, text_.size()); }

 private:
  std::string_view text_;
};

inline Utf8Chars utf8_chars(std::string_view text) { return Utf8Chars(text); }

// The Unicode White_Space property: U+0009..000D, 0020, 0085, 00A0, 1680,
// 2000..200A, 2028, 2029, 202F, 205F, 3000. Unlike Python's str.strip(),
// the information separators U+001C..001F are not white space.
bool is_unicode_white_space(char32_t code_point);

// `text` without the White_Space characters at both ends (a view into it).
std::string_view trim_white_space(std::string_view text);

// Number of Unicode scalar values; an ill-formed subpart counts as one.
std::size_t count_scalar_values(std::string_view text);

// Case mapping of the ASCII letters only; every other byte is unchanged.
constexpr char ascii_to_lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }
constexpr char ascii_to_upper(char c) { return (c >= 'a' && c <= 'z') ? static_cast<char>(c - 'a' + 'A') : c; }
std::string ascii_lower(std::string_view text);
std::string ascii_upper(std::string_view text);

// False for the characters that the quoted form escapes as \u{...}: the
// general categories Cc, Cf, Cs, Co, Zl, Zp and Zs other than U+0020.
// Unassigned code points count as printable.
bool is_printable(char32_t code_point);

// The Unicode Grapheme_Extend property (combining marks and the few other
// characters that extend the character before them).
bool is_grapheme_extend(char32_t code_point);

// The quoted form of a text inside messages: double quotes around it; a
// backslash before '"' and '\'; \t \r \n \0 for tab, carriage return, line
// feed and NUL; \u{hex} (lower case, no leading zeros) for every other
// character that is not printable; all else unchanged, non-ASCII
// included. An ill-formed subpart is written as U+FFFD.
std::string quote_text(std::string_view text);

// The quoted form as object reprs show it: quote_text, and in addition
// every Grapheme_Extend character as \u{hex}, so a combining mark never
// fuses with the quote or escape written before it.
std::string quote_text_escaping_extenders(std::string_view text);

// "[" + items joined by ", " + "]", each item in quoted form; "[]" when
// there are none.
std::string quote_list(std::span<const std::string> items);
std::string quote_list(std::span<const std::string_view> items);

// The last component of a path text separated by any of `separators`,
// the way a path's file name is read: empty and "." components are passed
// over (so "a/" and "a/." give "a"); nothing when the last one left is
// ".." or there is none ("", "/", ".", "a/..").
std::optional<std::string_view> last_path_component(std::string_view path, std::string_view separators = "/");

// Whether `text` is well-formed UTF-8.
bool is_valid_utf8(std::string_view text);

// Appends two lower-case hexadecimal digits per byte (digests, random
// names and boundaries).
void append_hex(std::string& out, std::span<const unsigned char> bytes);

}  // namespace velto
