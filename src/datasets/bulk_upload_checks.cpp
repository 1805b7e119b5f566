/*
 * Holds the client-side refusals of a bulk upload: each function checks one input, throws through
 * throw_value_error at the first rule it breaks, and otherwise returns the normalised value or the
 * file size. validate_input_file stats the path and returns its byte size. The split and layout
 * checks trim Unicode White_Space, and the layout check also lower-cases ASCII letters.
 * validate_archive_schema compares the layout to "classes" exactly, so it expects a layout already
 * passed through validate_archive_layout.
 */
#include "datasets/bulk_upload_checks.h"

#include <sys/stat.h>

#include <cerrno>

#include "core/error.h"
#include "core/strfmt.h"
#include "core/text_rules.h"
#include "datasets/entity_files.h"
#include "utils/file_utils.h"

namespace velto {

std::uint64_t validate_input_file(const std::string& path, std::uint64_t limit, std::string_view label) {
  // The system stops reading a path at a NUL: "rows.csv\0.zip" would pass
  // the extension check as an archive and then send rows.csv.
  int err = 0;
  struct stat info {};
  if (path.find('\0') != std::string::npos) {
    err = EINVAL;
  } else if (::stat(path.c_str(), &info) != 0) {
    // errno is read at once, before any other call can overwrite it, and os_error_text turns it
    // into the message.
    err = errno;
  }
  if (err != 0) {
    throw_value_error(strfmt("{} file not found or unreadable ({}): {}", label, path, os_error_text(err)));
  }
  // stat follows links, so a link to a regular file passes, while a directory or device is refused
  // here.
  if (!S_ISREG(info.st_mode)) throw_value_error(strfmt("{} path is not a file: {}", label, path));
  const auto size = static_cast<std::uint64_t>(info.st_size);
  if (size == 0) throw_value_error(strfmt("{} file is empty: {}", label, path));
  // The comparison is strict: a CSV of exactly 2147483648 bytes passes, and one byte more fails.
  if (size > limit) {
    throw_value_error(strfmt("{} exceeds maximum upload size ({} > {}). Max for {} is {}.", path, format_bytes(size),
                             format_bytes(limit), label, format_bytes(limit)));
  }
  return size;
}

std::string validate_bulk_split(std::string_view split) {
  // "  train \n" becomes "train"; case is kept, so "Train" goes on unchanged.
  std::string_view trimmed = trim_white_space(split);
  if (trimmed.empty()) throw_value_error("bulk_split must be a non-empty string (train, validation, or test)");
  return std::string(trimmed);
}

std::string validate_archive_layout(std::string_view layout) {
  // " Classes " becomes "classes"; only ASCII letters are folded.
  std::string normalised = ascii_lower(trim_white_space(layout));
  if (normalised != "input_output" && normalised != "classes") {
    throw_value_error("archive_layout must be 'input_output' or 'classes'");
  }
  return normalised;
}

void validate_archive_schema(std::string_view layout, const JsonValue* schema) {
  if (schema == nullptr) {
    throw_value_error(
        strfmt("dataset_schema is required for archive_layout='{}' (input_output needs inputDataPath; classes needs a "
               "non-empty classes list)",
               layout));
  }
  const JsonObject* object = schema->if_object();
  if (object == nullptr) throw_value_error("dataset_schema must be a JSON object");
  // Any layout other than "classes" takes the input_output rules below.
  if (layout == "classes") {
    const JsonValue* classes = object->find("classes");
    const JsonArray* list = classes != nullptr ? classes->if_array() : nullptr;
    if (list == nullptr) {
      throw_value_error("archive_layout='classes' requires dataset_schema.classes (non-empty list)");
    }
    if (list->empty()) throw_value_error("archive_layout='classes' requires a non-empty dataset_schema.classes list");
    return;
  }
  const JsonValue* input = object->find("inputDataPath");
  // The snake_case key is read only when the camelCase key is absent; a non-text inputDataPath is
  // refused without looking further.
  if (input == nullptr) input = object->find("input_data_path");
  const std::string* text = input != nullptr ? input->if_string() : nullptr;
  if (text == nullptr || trim_white_space(*text).empty()) {
    throw_value_error("archive_layout='input_output' requires dataset_schema.inputDataPath (optional outputDataPath)");
  }
}

}  // namespace velto
