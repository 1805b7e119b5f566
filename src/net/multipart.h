// multipart/form-data bodies (RFC 7578), built by hand so the bytes on the
// wire are exactly the parts the caller added, in the caller's order.
//
// Layout of a body with parts P1..Pn:
//
//   --B CRLF headers(P1) CRLF content(P1)
//   CRLF --B CRLF headers(P2) CRLF content(P2)
//   ...
//   CRLF --B-- CRLF
//
// where each header line ends in CRLF. The CRLF in front of every later
// delimiter belongs to the delimiter, so a part's content is exactly the
// bytes given, and a part whose content is streamed later can be closed by
// closing() alone.
#pragma once

#include <cstddef>
#include <functional>
#include <string>
#include <string_view>
#include <utility>

namespace velto {

// Content type of every file part of the platform's forms.
inline constexpr std::string_view kOctetStream = "application/octet-stream";

// A boundary of 32 hex digits from the system random source;
// throws velto::Error(OSError) when the source fails.
std::string random_multipart_boundary();

class MultipartForm {
 public:
  // A form with a fresh random boundary.
  MultipartForm();
  // A form with the given boundary (tests); the caller makes sure it occurs
  // in no content.
  explicit MultipartForm(std::string boundary);

  const std::string& boundary() const noexcept { return boundary_; }
  // "multipart/form-data; boundary=<boundary>"
  std::string content_type() const;

  // A part with only a field name: no file name, no content type.
  void add_text(std::string_view name, std::string_view text);
  // A file part: field name, file name and the part's content type.
  void add_file(std::string_view name, std::string_view file_name, std::string_view content_type,
                std::string_view content);
  // The head of a file part whose content the caller sends itself right
  // after the bytes built so far; closing() then ends the form.
  void begin_file(std::string_view name, std::string_view file_name, std::string_view content_type);

  // Room for `content_bytes` of part contents plus their framing, so big
  // files are copied into the body once, without regrowth.
  void reserve(std::size_t content_bytes, std::size_t part_count);

  // Hands over the bytes built so far; the form keeps its parts count and
  // boundary, so later parts continue the same body.
  std::string take_built();
  // The final delimiter: CRLF "--" boundary "--" CRLF.
  std::string closing() const;
  // The whole body: what take_built() gives, followed by closing().
  std::string finish();

 private:
  void begin_part(std::string_view name, const std::string_view* file_name, const std::string_view* content_type);

  std::string boundary_;
  std::string built_;
  bool has_parts_ = false;
};

// The body of a form whose last part is a file sent as it is read: the
// bytes built before it, then whatever `read_file` produces (called with
// a buffer and its capacity; 0 ends the file), then the closing delimiter.
class FormStream {
 public:
  using FileReader = std::function<std::size_t(char* buffer, std::size_t capacity)>;

  FormStream(std::string head, FileReader read_file, std::string tail)
      : head_(std::move(head)), read_file_(std::move(read_file)), tail_(std::move(tail)) {}

  // Fills `buffer` with up to `capacity` bytes; 0 at the end of the body.
  std::size_t read(char* buffer, std::size_t capacity);

 private:
  enum class Stage { Head, File, Tail, Done };

  std::size_t copy_from(const std::string& text, char* buffer, std::size_t capacity);

  std::string head_;
  FileReader read_file_;
  std::string tail_;
  Stage stage_ = Stage::Head;
  std::size_t offset_ = 0;
};

}  // namespace velto
