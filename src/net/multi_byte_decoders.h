// The Encoding Standard's decoders of the Chinese, Japanese and Korean
// legacy encodings, written step by step as the standard gives them, over
// its own indexes (net/encoding_indexes.h).
//
// Each takes a whole body and returns it as UTF-8. An error becomes one
// U+FFFD, and where the standard puts bytes back into the stream after an
// error, they are read again: a bad sequence never takes the valid text
// after it with it. A sequence cut off by the end of the body is one
// U+FFFD. Plain C++: any thread, with or without the interpreter lock.
#pragma once

#include <string>
#include <string_view>

namespace velto {

// gb18030's decoder, which GBK shares.
std::string decode_gb18030(std::string_view bytes);
std::string decode_big5(std::string_view bytes);
std::string decode_euc_jp(std::string_view bytes);
std::string decode_iso_2022_jp(std::string_view bytes);
std::string decode_shift_jis(std::string_view bytes);
std::string decode_euc_kr(std::string_view bytes);

}  // namespace velto
