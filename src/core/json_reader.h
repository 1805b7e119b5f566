// JSON text reader. `parse_json` reads one whole document into a JsonValue;
// `JsonTextCursor` is the pull reader underneath it, used directly by the
// record readers so that they can report positions and repeated keys.
//
// Positions: line and column are counted from 1 and in bytes. The column is
// that of the last byte the reader consumed on its line; for some problems
// (an unexpected byte) that byte is the offending one, consumed for the
// report. When nothing has been consumed on the line yet (empty input, or an
// error right after a line feed) the column is 0: "EOF while parsing a value
// at line 1 column 0" for an empty text.
#pragma once

#include <cstddef>
#include <exception>
#include <string>
#include <string_view>

#include "core/json_value.h"

namespace velto {

// A failure to read JSON text, or a record from JSON. Text readers attach the
// position; readers working on a parsed value have none.
class JsonParseError : public std::exception {
 public:
  explicit JsonParseError(std::string problem);
  JsonParseError(std::string problem, std::size_t line, std::size_t column);

  const std::string& problem() const noexcept { return problem_; }
  bool has_position() const noexcept { return line_ != 0; }
  std::size_t line() const noexcept { return line_; }
  std::size_t column() const noexcept { return column_; }
  // "<problem> at line L column C", or the bare problem without a position.
  const std::string& description() const noexcept { return description_; }
  const char* what() const noexcept override { return description_.c_str(); }

 private:
  std::string problem_;
  std::size_t line_ = 0;
  std::size_t column_ = 0;
  std::string description_;
};

// Nesting limit of arrays and objects: 127 levels are read, a 128th is
// refused with "recursion limit exceeded".
inline constexpr int kJsonMaxDepth = 127;

// Reads one JSON value; only whitespace may follow it.
JsonValue parse_json(std::string_view text);

// Pull reader over a JSON text. Every method either consumes what it
// describes or throws JsonParseError with the position.
class JsonTextCursor {
 public:
  explicit JsonTextCursor(std::string_view text) noexcept : text_(text) {}

  // Skips whitespace and returns the next byte without consuming it, or -1
  // at the end of the text.
  int peek() noexcept;
  // Consumes the byte that peek() returned.
  void bump() noexcept { ++pos_; }
  std::size_t offset() const noexcept { return pos_; }

  // Throws with the position of the last consumed byte.
  [[noreturn]] void fail(std::string problem) const;
  // Throws with the position of the next byte (the one peek() returned).
  [[noreturn]] void fail_at_next(std::string problem) const;

  // Values, each starting at the byte peek() returned.
  JsonValue read_value();   // any value, depth-limited
  void skip_value();        // any well-formed value, nothing built
  void read_null();         // peek() == 'n'
  bool read_bool();         // peek() == 't' or 'f'
  JsonValue read_number();  // peek() == '-' or a digit; UInt, Int or Double
  // peek() == '"'. The view points into the text when the string has no
  // escapes, else into `scratch`; valid until the next read.
  std::string_view read_string(std::string& scratch);

  // Arrays and objects. enter() checks the depth limit and consumes the
  // opening bracket peek() returned; leave() undoes the depth count.
  void enter();
  void leave() noexcept { --depth_; }
  // Moves to the next element. Returns false at the closing ']' (left
  // unconsumed); `first` tracks whether a comma is needed.
  bool next_element(bool& first);
  // After the last element wanted: consumes ']', or reports what follows.
  void end_array();
  // Moves to the next key and reads it (the colon is not consumed). Returns
  // false at the closing '}' (left unconsumed).
  bool next_key(bool& first, std::string_view& key, std::string& scratch);
  void read_colon();
  // Consumes the closing '}', or reports what follows.
  void end_object();

  // Only whitespace may remain; else "trailing characters".
  void finish();

 private:
  [[noreturn]] void fail_at_offset(std::string problem, std::size_t offset) const;
  void read_literal(std::string_view rest);
  void read_escape(std::string& out);
  unsigned read_hex4();
  void skip_plain();
  void scan_string(std::string* out);
  // Validates the number's text; returns whether it has a fraction or an
  // exponent. The cursor ends after the number.
  bool scan_number();
  JsonValue read_array();
  JsonValue read_object();

  std::string_view text_;
  std::size_t pos_ = 0;
  int depth_ = 0;
};

}  // namespace velto
