// Reply bodies as text.
//
// Servers name the charset of a body with the labels browsers accept, so
// the labels are read as the web's encoding standard reads them ("latin1"
// and "ascii" are windows-1252, "gb2312" is gbk, "iso-2022-kr" decodes to a
// single U+FFFD), and every encoding decodes as the standard's decoders
// do: the legacy ones over the standard's own indexes (single-byte tables
// here, the Chinese, Japanese and Korean decoders in
// net/multi_byte_decoders.h). Everything here is plain C++ and runs with or
// without the interpreter lock.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace velto {

// `body` decoded to UTF-8 by the charset parameter of `content_type`.
// Without a charset parameter, or with a label the standard does not know,
// the body is UTF-8 (a UTF-8 byte-order mark dropped). With a known label a
// byte-order mark at the start wins over it and is dropped. Undecodable
// bytes become U+FFFD.
std::string decode_body_text(std::string_view body, std::string_view content_type);

// The standard's name of the encoding a label stands for ("windows-1252"
// for " Latin1 "), or std::nullopt for an unknown label.
std::optional<std::string_view> encoding_name_for_label(std::string_view label);

}  // namespace velto
