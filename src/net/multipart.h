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
#include <string>
#include <string_view>

namespace velto {

// Content type of every file part of the platform's forms.
inline constexpr std::string_view kOctetStream = "application/octet-stream";

// A boundary of 32 hex digits from the system random source (getrandom);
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

}  // namespace velto
