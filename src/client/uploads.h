// Request functions that send files held in memory as a multipart form and
// hand back the server's JSON reply as a Python object. They keep the
// interpreter lock while they wait; transport failures, statuses and the
// reply follow the JSON request core ("Request failed: {}", the failure
// mapping, "Failed to parse response: {}", keys in ascending order).
//
// Every form carries "content-type: multipart/form-data; boundary=..." and
// "content-length", then "accept: application/json", then the bearer token
// when one is given.
#pragma once

#include <Python.h>

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "binding/pyref.h"
#include "client/client.h"
#include "core/error.h"

namespace velto {

// One file held whole in memory, as it goes into a form.
struct EntityFilePart {
  std::string content;
  std::string file_name;
};

// One part under the field `part_name` carrying `file_name` (unchanged) and
// "application/octet-stream". Methods POST, PUT, PATCH in any case;
// otherwise ValueError "Unsupported method for named file upload: {}"
// (upper-cased) and nothing is sent.
PyRef upload_named_file(const ClientValue& client, std::string_view method, std::string_view endpoint,
                        std::string_view part_name, std::string file_bytes, std::string_view file_name,
                        const std::optional<std::string>& token);

// A file's content, read from an open descriptor while the form is sent,
// so no file is ever held in memory.
struct StreamedFileContent {
  int fd = -1;             // open for reading at the start; stays the caller's
  std::uint64_t size = 0;  // exactly this many bytes go out
  // The error raised when a read fails or the file turns out shorter than
  // `size`, given the system's text.
  std::function<Error(const std::string& reason)> read_failure;
};

// upload_named_file with the content streamed from the file and the
// form's whole length declared up front. A failed read ends the transfer
// and raises what `read_failure` made of it.
PyRef upload_named_file_streamed(const ClientValue& client, std::string_view method, std::string_view endpoint,
                                 std::string_view part_name, const StreamedFileContent& content,
                                 std::string_view file_name, const std::optional<std::string>& token);

// One part per file, each under the field "files", in list order. An empty
// list fails first with ValueError "At least one file is required for
// multipart upload"; then methods POST, PUT in any case, otherwise
// ValueError "Unsupported method for multipart upload: {}" (upper-cased).
PyRef upload_multipart_files(const ClientValue& client, std::string_view method, std::string_view endpoint,
                             std::vector<EntityFilePart> files, const std::optional<std::string>& token);

// A text part under `part_name` (no file name, no content type) holding
// `json_text` unchanged, then one part per file under "files" in list
// order; the list may be empty. Methods POST, PUT in any case, otherwise
// ValueError "Unsupported method for entity request: {}" (upper-cased).
PyRef entity_request(const ClientValue& client, std::string_view method, std::string_view endpoint,
                     std::string_view part_name, std::string_view json_text, std::vector<EntityFilePart> files,
                     const std::optional<std::string>& token);

}  // namespace velto
