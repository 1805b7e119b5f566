/*
 * Decodes a body in one of six legacy East Asian encodings to UTF-8. Each public function runs
 * process_queue with its own decoder class. A ByteQueue hands out the body one byte at a time and,
 * past its end, the end marker again and again. The decoder's handle consumes each byte, keeps a
 * partly read sequence in its own fields, and writes code points or U+FFFD into an Output; on a
 * bad sequence it may step the queue back so that the bytes after the first are read again.
 * Decoding ends only when a handler sees the end marker with nothing pending and answers Finished.
 */
#include "net/multi_byte_decoders.h"

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <iterator>
#include <optional>
#include <utility>

#include "core/text_rules.h"
#include "net/encoding_indexes.h"

namespace velto {

namespace {

namespace idx = encoding_indexes;

// What reading past the last byte gives, as often as it is read.
constexpr int kEndOfQueue = -1;

// The bytes of a body, read one at a time.
class ByteQueue {
 public:
  explicit ByteQueue(std::string_view bytes) : bytes_(bytes) {}

  // Returns 0 to 255 for a byte, cast through unsigned char so that bytes from 0x80 up never turn
  // negative and collide with kEndOfQueue. At the end it keeps returning kEndOfQueue without
  // advancing, so a handler can see the end more than once.
  int read() {
    if (next_ == bytes_.size()) return kEndOfQueue;
    return static_cast<unsigned char>(bytes_[next_++]);
  }

  // Puts the last `count` bytes read back in front of the rest, to be read
  // again in their order. The decoders only ever put back bytes they have
  // just read, in the order they read them, so stepping back is all it
  // takes.
  void restore(std::size_t count) { next_ -= count; }

 private:
  std::string_view bytes_;
  std::size_t next_ = 0;
};

// Continue asks process_queue for another byte and Finished stops it. Each handler returns
// Finished only for kEndOfQueue with no sequence pending.
enum class Step { Continue, Finished };

class Output {
 public:
  // The starting capacity is one and a half times the input, e.g. 150 bytes for a 100-byte body.
  // The string still grows past it, since a lone bad byte becomes the three UTF-8 bytes of U+FFFD.
  explicit Output(std::size_t input_size) { text_.reserve(input_size + input_size / 2); }

  Step code_point(char32_t code_point) {
    append_utf8(text_, code_point);
    return Step::Continue;
  }
  // Used for the Big5 pointers that map to a letter followed by a combining mark.
  Step code_points(char32_t first, char32_t second) {
    append_utf8(text_, first);
    append_utf8(text_, second);
    return Step::Continue;
  }
  // Reply texts are decoded in replacement mode: an error is one U+FFFD.
  Step error() { return code_point(kReplacementCharacter); }

  std::string take() { return std::move(text_); }

 private:
  std::string text_;
};

// Both bounds are inclusive. kEndOfQueue lies below every range used here, so is_ascii(-1) is
// false.
bool in_range(int byte, int low, int high) { return byte >= low && byte <= high; }
bool is_ascii(int byte) { return in_range(byte, 0x00, 0x7F); }

// Hands every byte to the decoder's handler, and the end of the queue for
// as long as the handler has something to say about it.
template <class Decoder>
std::string process_queue(std::string_view bytes) {
  ByteQueue input(bytes);
  Output output(bytes.size());
  Decoder decoder;
  // The loop body is empty because handle does all the work. Since read keeps returning
  // kEndOfQueue, a handler can first report a cut-off sequence as U+FFFD and then finish on the
  // next call.
  while (decoder.handle(input, input.read(), output) == Step::Continue) {
  }
  return output.take();
}

// ---------------------------------------------------------------------------
// gb18030 (and GBK)

std::optional<char32_t> gb18030_ranges_code_point(std::uint32_t pointer) {
  // Pointers in this gap or beyond the last one are refused before the search, which on its own
  // would map them through the nearest lower range.
  if ((pointer > 39419 && pointer < 189000) || pointer > 1237575) return std::nullopt;
  if (pointer == 7457) return U'\uE7C7';
  // The last range that starts at or before the pointer; the first starts
  // at pointer 0.
  auto after = std::upper_bound(idx::kGb18030Ranges.begin(), idx::kGb18030Ranges.end(), pointer,
                                [](std::uint32_t p, const idx::Gb18030Range& range) { return p < range.pointer; });
  // upper_bound gives the first range starting after the pointer, so the one before it is the last
  // range starting at or before it. A pointer 3 past a range's start gets that range's code point
  // plus 3.
  const idx::Gb18030Range& range = *std::prev(after);
  return static_cast<char32_t>(range.code_point + pointer - range.pointer);
}

class Gb18030Decoder {
 public:
  // Which of first_, second_ and third_ is non-zero says how much of a sequence is pending. Zero
  // can mean unset because no stored byte is ever zero: first and third hold 0x81 to 0xFE, and
  // second holds 0x30 to 0x39.
  Step handle(ByteQueue& input, int byte, Output& output) {
    if (byte == kEndOfQueue) {
      // At the end, a pending sequence of one to three bytes becomes a single U+FFFD, and the next
      // end marker then finishes.
      if (first_ == 0 && second_ == 0 && third_ == 0) return Step::Finished;
      first_ = second_ = third_ = 0;
      return output.error();
    }
    if (third_ != 0) {
      if (!in_range(byte, 0x30, 0x39)) {
        // Only the first byte is lost. For 81 30 81 41, one U+FFFD is written, then 30 is read
        // again as '0' and 81 41 as a two-byte sequence.
        input.restore(3);  // second, third and byte
        first_ = second_ = third_ = 0;
        return output.error();
      }
      // In the four-byte pointer, the second and fourth bytes count 10 values and the third counts
      // 126. So 81 30 81 30 gives 0, 81 30 81 31 gives 1, and 81 31 81 30 gives 1260.
      const std::optional<char32_t> code_point = gb18030_ranges_code_point(static_cast<std::uint32_t>(
          (first_ - 0x81) * (10 * 126 * 10) + (second_ - 0x30) * (10 * 126) + (third_ - 0x81) * 10 + byte - 0x30));
      first_ = second_ = third_ = 0;
      if (!code_point) return output.error();
      return output.code_point(*code_point);
    }
    if (second_ != 0) {
      if (in_range(byte, 0x81, 0xFE)) {
        third_ = byte;
        return Step::Continue;
      }
      // For 81 30 20, one U+FFFD is followed by '0' and a space.
      input.restore(2);  // second and byte
      first_ = second_ = 0;
      return output.error();
    }
    if (first_ != 0) {
      if (in_range(byte, 0x30, 0x39)) {
        second_ = byte;
        return Step::Continue;
      }
      const int leading = first_;
      first_ = 0;
      std::optional<std::uint32_t> pointer;
      // Trail byte 0x7F is skipped, so pointers stay contiguous. With leading 0x81, trail 0x7E
      // gives 62 and trail 0x80 gives 63, and each leading byte spans 190 pointers.
      const int offset = byte < 0x7F ? 0x40 : 0x41;
      if (in_range(byte, 0x40, 0x7E) || in_range(byte, 0x80, 0xFE))
        pointer = static_cast<std::uint32_t>((leading - 0x81) * 190 + (byte - offset));
      const std::optional<char32_t> code_point = pointer ? idx::kGb18030.code_point(*pointer) : std::nullopt;
      if (code_point) return output.code_point(*code_point);
      // An ASCII trail byte is put back to be read as text, so 81 20 gives U+FFFD and a space. Any
      // other bad trail byte is lost along with the lead.
      if (is_ascii(byte)) input.restore(1);
      return output.error();
    }
    if (is_ascii(byte)) return output.code_point(static_cast<char32_t>(byte));
    // The lone byte 0x80 is the euro sign here.
    if (byte == 0x80) return output.code_point(U'\u20AC');
    if (in_range(byte, 0x81, 0xFE)) {
      first_ = byte;
      return Step::Continue;
    }
    return output.error();
  }

 private:
  int first_ = 0;
  int second_ = 0;
  int third_ = 0;
};

// ---------------------------------------------------------------------------
// Big5

class Big5Decoder {
 public:
  // leading_ holds a pending lead byte from 0x81 to 0xFE, or 0 when none is pending.
  Step handle(ByteQueue& input, int byte, Output& output) {
    if (byte == kEndOfQueue) {
      if (leading_ == 0) return Step::Finished;
      leading_ = 0;
      return output.error();
    }
    if (leading_ != 0) {
      const int leading = leading_;
      leading_ = 0;
      std::optional<std::uint32_t> pointer;
      // Trail bytes 0x7F to 0xA0 are skipped, so trail 0x7E gives 62 and 0xA1 gives 63, with 157
      // pointers per lead byte. For example, lead 0x82 with trail 0x40 is pointer 157.
      const int offset = byte < 0x7F ? 0x40 : 0x62;
      if (in_range(byte, 0x40, 0x7E) || in_range(byte, 0xA1, 0xFE))
        pointer = static_cast<std::uint32_t>((leading - 0x81) * 157 + (byte - offset));
      // Four letters that Unicode has only as a letter and a combining mark.
      if (pointer == 1133u) return output.code_points(U'\u00CA', U'\u0304');
      if (pointer == 1135u) return output.code_points(U'\u00CA', U'\u030C');
      if (pointer == 1164u) return output.code_points(U'\u00EA', U'\u0304');
      if (pointer == 1166u) return output.code_points(U'\u00EA', U'\u030C');
      // A trail byte outside both ranges leaves pointer empty. An empty pointer matches none of
      // the four numbers above and skips the table lookup.
      const std::optional<char32_t> code_point = pointer ? idx::kBig5.code_point(*pointer) : std::nullopt;
      if (code_point) return output.code_point(*code_point);
      if (is_ascii(byte)) input.restore(1);
      return output.error();
    }
    if (is_ascii(byte)) return output.code_point(static_cast<char32_t>(byte));
    if (in_range(byte, 0x81, 0xFE)) {
      leading_ = byte;
      return Step::Continue;
    }
    return output.error();
  }

 private:
  int leading_ = 0;
};

// ---------------------------------------------------------------------------
// EUC-JP

class EucJpDecoder {
 public:
  Step handle(ByteQueue& input, int byte, Output& output) {
    if (byte == kEndOfQueue) {
      if (leading_ == 0) return Step::Finished;
      leading_ = 0;
      return output.error();
    }
    // 0x8E followed by 0xA1 to 0xDF is a halfwidth katakana: 0xA1 gives U+FF61 and 0xDF gives
    // U+FF9F.
    if (leading_ == 0x8E && in_range(byte, 0xA1, 0xDF)) {
      leading_ = 0;
      return output.code_point(static_cast<char32_t>(0xFF61 - 0xA1 + byte));
    }
    // 0x8F starts a three-byte sequence. Its second byte becomes the lead, and jis0212_ sends the
    // next lookup to kJis0212 instead of kJis0208.
    if (leading_ == 0x8F && in_range(byte, 0xA1, 0xFE)) {
      jis0212_ = true;
      leading_ = byte;
      return Step::Continue;
    }
    // Here leading_ is either a plain lead byte or a 0x8E or 0x8F whose next byte did not fit. The
    // latter two lie outside 0xA1 to 0xFE, so they give no code point.
    if (leading_ != 0) {
      const int leading = leading_;
      leading_ = 0;
      std::optional<char32_t> code_point;
      if (in_range(leading, 0xA1, 0xFE) && in_range(byte, 0xA1, 0xFE)) {
        // There are 94 values per byte, so lead 0xA2 with trail 0xA1 is pointer 94.
        const auto pointer = static_cast<std::uint32_t>((leading - 0xA1) * 94 + byte - 0xA1);
        code_point = jis0212_ ? idx::kJis0212.code_point(pointer) : idx::kJis0208.code_point(pointer);
      }
      // The flag is reset whatever the outcome, so a failed three-byte sequence does not send the
      // next pair to kJis0212.
      jis0212_ = false;
      if (code_point) return output.code_point(*code_point);
      if (is_ascii(byte)) input.restore(1);
      return output.error();
    }
    if (is_ascii(byte)) return output.code_point(static_cast<char32_t>(byte));
    if (byte == 0x8E || byte == 0x8F || in_range(byte, 0xA1, 0xFE)) {
      leading_ = byte;
      return Step::Continue;
    }
    return output.error();
  }

 private:
  bool jis0212_ = false;
  int leading_ = 0;
};

// ---------------------------------------------------------------------------
// ISO-2022-JP

class Iso2022JpDecoder {
 public:
  // state_ is where the next byte is read. output_state_ is the text mode last set by an escape,
  // and an unknown or broken escape returns to it.
  Step handle(ByteQueue& input, int byte, Output& output) {
    switch (state_) {
      case State::Ascii:
        if (byte == 0x1B) return start_escape();
        // The shift bytes 0x0E and 0x0F are errors even though they lie in the ASCII range.
        if (in_range(byte, 0x00, 0x7F) && byte != 0x0E && byte != 0x0F) {
          after_escape_ = false;
          return output.code_point(static_cast<char32_t>(byte));
        }
        // The end finishes at once in a text state, since nothing is pending there.
        if (byte == kEndOfQueue) return Step::Finished;
        after_escape_ = false;
        return output.error();

      case State::Roman:
        if (byte == 0x1B) return start_escape();
        // In the Roman state, 0x5C is the yen sign and 0x7E the overline; other ASCII bytes pass
        // through.
        if (byte == 0x5C) {
          after_escape_ = false;
          return output.code_point(U'\u00A5');
        }
        if (byte == 0x7E) {
          after_escape_ = false;
          return output.code_point(U'\u203E');
        }
        if (in_range(byte, 0x00, 0x7F) && byte != 0x0E && byte != 0x0F) {
          after_escape_ = false;
          return output.code_point(static_cast<char32_t>(byte));
        }
        if (byte == kEndOfQueue) return Step::Finished;
        after_escape_ = false;
        return output.error();

      case State::Katakana:
        if (byte == 0x1B) return start_escape();
        if (in_range(byte, 0x21, 0x5F)) {
          after_escape_ = false;
          // 0x21 gives U+FF61 and 0x5F gives U+FF9F.
          return output.code_point(static_cast<char32_t>(0xFF61 - 0x21 + byte));
        }
        if (byte == kEndOfQueue) return Step::Finished;
        after_escape_ = false;
        return output.error();

      case State::LeadingByte:
        if (byte == 0x1B) return start_escape();
        if (in_range(byte, 0x21, 0x7E)) {
          after_escape_ = false;
          leading_ = byte;
          state_ = State::TrailingByte;
          return Step::Continue;
        }
        if (byte == kEndOfQueue) return Step::Finished;
        after_escape_ = false;
        return output.error();

      case State::TrailingByte: {
        if (byte == 0x1B) {
          // The output state is still the leading byte's.
          state_ = State::EscapeStart;
          return output.error();
        }
        // Any other trail byte, the end marker included, ends the pair. At the end, the error
        // written here is the single U+FFFD for the cut-off pair, and the next end marker finishes
        // in LeadingByte.
        state_ = State::LeadingByte;
        if (!in_range(byte, 0x21, 0x7E)) return output.error();
        const std::optional<char32_t> code_point =
            idx::kJis0208.code_point(static_cast<std::uint32_t>((leading_ - 0x21) * 94 + byte - 0x21));
        if (!code_point) return output.error();
        return output.code_point(*code_point);
      }

      case State::EscapeStart:
        // The second byte is kept in leading_ so that the Escape state can match it together with
        // the third byte.
        if (byte == 0x24 || byte == 0x28) {
          leading_ = byte;
          state_ = State::Escape;
          return Step::Continue;
        }
        // The byte after a lone 0x1B is put back and read again in the output state; the U+FFFD
        // stands for the 0x1B. At the end there is nothing to put back, and the next end marker
        // finishes in the output state.
        if (byte != kEndOfQueue) input.restore(1);
        after_escape_ = false;
        state_ = output_state_;
        return output.error();

      case State::Escape: {
        const int leading = leading_;
        leading_ = 0;
        std::optional<State> state;
        if (leading == 0x28 && byte == 0x42) state = State::Ascii;
        if (leading == 0x28 && byte == 0x4A) state = State::Roman;
        if (leading == 0x28 && byte == 0x49) state = State::Katakana;
        if (leading == 0x24 && (byte == 0x40 || byte == 0x42)) state = State::LeadingByte;
        if (state) {
          state_ = output_state_ = *state;
          // An escape right after another one, with no text between them,
          // is an error.
          const bool escape_before = after_escape_;
          after_escape_ = true;
          // Either way the new state holds. ESC ( B ESC ( J writes one U+FFFD and leaves the
          // decoder in the Roman state.
          return escape_before ? output.error() : Step::Continue;
        }
        // An escape this decoder does not know: its bytes are read again
        // as text of the state before it.
        input.restore(byte == kEndOfQueue ? 1 : 2);
        after_escape_ = false;
        state_ = output_state_;
        return output.error();
      }
    }
    return output.error();
  }

 private:
  enum class State { Ascii, Roman, Katakana, LeadingByte, TrailingByte, EscapeStart, Escape };

  // This leaves after_escape_ alone, so an escape that follows another one still sees it set.
  Step start_escape() {
    state_ = State::EscapeStart;
    return Step::Continue;
  }

  State state_ = State::Ascii;
  State output_state_ = State::Ascii;
  int leading_ = 0;
  // Whether the last thing read was an escape that changed the state (the
  // standard's "ISO-2022-JP output" flag).
  bool after_escape_ = false;
};

// ---------------------------------------------------------------------------
// Shift_JIS

class ShiftJisDecoder {
 public:
  Step handle(ByteQueue& input, int byte, Output& output) {
    if (byte == kEndOfQueue) {
      if (leading_ == 0) return Step::Finished;
      leading_ = 0;
      return output.error();
    }
    if (leading_ != 0) {
      const int leading = leading_;
      leading_ = 0;
      std::optional<std::uint32_t> pointer;
      // Trail 0x7F is skipped as in gb18030: 0x7E gives 62 and 0x80 gives 63.
      const int offset = byte < 0x7F ? 0x40 : 0x41;
      // Lead bytes 0xA1 to 0xDF are single characters, so leads from 0xE0 carry on where 0x9F
      // ends. 0x9F gives row 30 and 0xE0 gives row 31, with 188 pointers per row.
      const int leading_offset = leading < 0xA0 ? 0x81 : 0xC1;
      if (in_range(byte, 0x40, 0x7E) || in_range(byte, 0x80, 0xFC))
        pointer = static_cast<std::uint32_t>((leading - leading_offset) * 188 + byte - offset);
      // Windows' user-defined characters, in the private use area.
      if (pointer && *pointer >= 8836 && *pointer <= 10715)
        return output.code_point(static_cast<char32_t>(0xE000 - 8836 + *pointer));
      // Pointers in that range never reach this lookup. For example, lead 0xF0 with trail 0x40 is
      // 47 * 188 = 8836, which became U+E000 above.
      const std::optional<char32_t> code_point = pointer ? idx::kJis0208.code_point(*pointer) : std::nullopt;
      if (code_point) return output.code_point(*code_point);
      if (is_ascii(byte)) input.restore(1);
      return output.error();
    }
    // 0x80 passes through as U+0080, and 0xA1 to 0xDF are halfwidth katakana from U+FF61.
    if (is_ascii(byte) || byte == 0x80) return output.code_point(static_cast<char32_t>(byte));
    if (in_range(byte, 0xA1, 0xDF)) return output.code_point(static_cast<char32_t>(0xFF61 - 0xA1 + byte));
    if (in_range(byte, 0x81, 0x9F) || in_range(byte, 0xE0, 0xFC)) {
      leading_ = byte;
      return Step::Continue;
    }
    return output.error();
  }

 private:
  int leading_ = 0;
};

// ---------------------------------------------------------------------------
// EUC-KR

class EucKrDecoder {
 public:
  Step handle(ByteQueue& input, int byte, Output& output) {
    if (byte == kEndOfQueue) {
      if (leading_ == 0) return Step::Finished;
      leading_ = 0;
      return output.error();
    }
    if (leading_ != 0) {
      const int leading = leading_;
      leading_ = 0;
      std::optional<char32_t> code_point;
      // Trail bytes run from 0x41 to 0xFE, 190 per lead, so lead 0x82 with trail 0x41 is pointer
      // 190.
      if (in_range(byte, 0x41, 0xFE))
        code_point = idx::kEucKr.code_point(static_cast<std::uint32_t>((leading - 0x81) * 190 + (byte - 0x41)));
      if (code_point) return output.code_point(*code_point);
      if (is_ascii(byte)) input.restore(1);
      return output.error();
    }
    if (is_ascii(byte)) return output.code_point(static_cast<char32_t>(byte));
    if (in_range(byte, 0x81, 0xFE)) {
      leading_ = byte;
      return Step::Continue;
    }
    return output.error();
  }

 private:
  int leading_ = 0;
};

}  // namespace

// Each call gets a fresh decoder and queue, so nothing carries over from one body to the next.
std::string decode_gb18030(std::string_view bytes) { return process_queue<Gb18030Decoder>(bytes); }
std::string decode_big5(std::string_view bytes) { return process_queue<Big5Decoder>(bytes); }
std::string decode_euc_jp(std::string_view bytes) { return process_queue<EucJpDecoder>(bytes); }
std::string decode_iso_2022_jp(std::string_view bytes) { return process_queue<Iso2022JpDecoder>(bytes); }
std::string decode_shift_jis(std::string_view bytes) { return process_queue<ShiftJisDecoder>(bytes); }
std::string decode_euc_kr(std::string_view bytes) { return process_queue<EucKrDecoder>(bytes); }

}  // namespace velto
