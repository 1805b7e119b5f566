// The file side of a download to a path its caller named (an entity file,
// an artifact file, a benchmark report).
#pragma once

#include <string>
#include <string_view>

#include "net/http_client.h"
#include "utils/file_utils.h"
#include "utils/partial_file.h"

namespace velto {

// Nothing touches the disk before open(), which runs once a reply
// promises the content: the folders missing above the path are made then,
// and taken away again when the download fails. The content goes through
// DestinationFile, so what stands at the path keeps its content until the
// whole body is in, while a pipe or device gets the bytes as they come.
//
// Failures are OSError "Failed to create parent dir for {dest_path}: {}"
// and "Failed to write {dest_path}: {}" with the system's text; whatever
// `on_interrupt` throws comes out as it is. Where the text alone would
// point at the wrong disk or hide why, a note in parentheses follows it:
// the temporary folder whose write failed while the body waited there,
// or the room the file needed and its disk had free.
class PathDownload {
 public:
  // `on_interrupt` runs when a signal cuts short a wait on a pipe or
  // device, before the wait goes on; what it throws ends the download.
  PathDownload(std::string dest_path, InterruptCheck on_interrupt);

  void open();
  void write(std::string_view chunk);
  // Puts the content in place; the folders made stay.
  void commit();

  // open() at the head, write() for each chunk: for a caller that hands
  // it only the head and body of a reply that promises the content.
  ResponseSink sink();

 private:
  // "Failed to write {dest_path}: {text}", then " ({detail})" when given.
  Error write_failed(int err, std::string_view detail = {}) const;

  std::string dest_path_;
  InterruptCheck on_interrupt_;
  // Declared first, so dropped last: the folders go once the file in them
  // has.
  MadeFolders folders_;
  DestinationFile file_;
};

}  // namespace velto
