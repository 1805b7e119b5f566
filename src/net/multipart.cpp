#include "net/multipart.h"

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>

#include "core/system_random.h"
#include "core/text_rules.h"

namespace velto {
namespace {

constexpr std::size_t kBoundaryRandomBytes = 16;

// Field and file names travel inside a quoted string of a part header. A
// quote would end it early and a line break would start a new header line
// (a file name could then smuggle in headers of its own), so those three
// bytes are percent-encoded, as browsers encode them in form submissions.
void append_quoted_name(std::string& out, std::string_view name) {
  out += '"';
  for (char c : name) {
    switch (c) {
      case '"': out += "%22"; break;
      case '\r': out += "%0D"; break;
      case '\n': out += "%0A"; break;
      default: out += c;
    }
  }
  out += '"';
}

}  // namespace

std::string random_multipart_boundary() {
  unsigned char bytes[kBoundaryRandomBytes];
  fill_system_random(bytes, sizeof bytes);
  std::string boundary;
  append_hex(boundary, bytes);
  return boundary;
}

MultipartForm::MultipartForm() : boundary_(random_multipart_boundary()) {}

MultipartForm::MultipartForm(std::string boundary) : boundary_(std::move(boundary)) {}

std::string MultipartForm::content_type() const { return "multipart/form-data; boundary=" + boundary_; }

void MultipartForm::begin_part(std::string_view name, const std::string_view* file_name,
                               const std::string_view* content_type) {
  if (has_parts_) built_ += "\r\n";
  has_parts_ = true;
  built_ += "--";
  built_ += boundary_;
  built_ += "\r\nContent-Disposition: form-data; name=";
  append_quoted_name(built_, name);
  if (file_name) {
    built_ += "; filename=";
    append_quoted_name(built_, *file_name);
  }
  built_ += "\r\n";
  if (content_type) {
    built_ += "Content-Type: ";
    built_ += *content_type;
    built_ += "\r\n";
  }
  built_ += "\r\n";
}

void MultipartForm::add_text(std::string_view name, std::string_view text) {
  begin_part(name, nullptr, nullptr);
  built_ += text;
}

void MultipartForm::add_file(std::string_view name, std::string_view file_name, std::string_view content_type,
                             std::string_view content) {
  begin_part(name, &file_name, &content_type);
  built_ += content;
}

void MultipartForm::begin_file(std::string_view name, std::string_view file_name, std::string_view content_type) {
  begin_part(name, &file_name, &content_type);
}

void MultipartForm::reserve(std::size_t content_bytes, std::size_t part_count) {
  // Delimiter and the two header lines with generous room for the names;
  // a longer name only costs one regrowth.
  const std::size_t framing = (boundary_.size() + 160) * (part_count + 1);
  built_.reserve(built_.size() + content_bytes + framing);
}

std::string MultipartForm::take_built() {
  std::string out = std::move(built_);
  built_.clear();
  return out;
}

std::string MultipartForm::closing() const { return "\r\n--" + boundary_ + "--\r\n"; }

std::string MultipartForm::finish() {
  std::string out = take_built();
  out += closing();
  return out;
}

std::size_t FormStream::read(char* buffer, std::size_t capacity) {
  switch (stage_) {
    case Stage::Head:
      if (offset_ < head_.size()) return copy_from(head_, buffer, capacity);
      stage_ = Stage::File;
      offset_ = 0;
      [[fallthrough]];
    case Stage::File:
      if (std::size_t n = read_file_(buffer, capacity); n > 0) return n;
      read_file_ = nullptr;  // lets go of the file at once
      stage_ = Stage::Tail;
      [[fallthrough]];
    case Stage::Tail:
      if (offset_ < tail_.size()) return copy_from(tail_, buffer, capacity);
      stage_ = Stage::Done;
      [[fallthrough]];
    case Stage::Done: break;
  }
  return 0;
}

std::size_t FormStream::copy_from(const std::string& text, char* buffer, std::size_t capacity) {
  std::size_t n = std::min(capacity, text.size() - offset_);
  std::memcpy(buffer, text.data() + offset_, n);
  offset_ += n;
  return n;
}

}  // namespace velto
