#include "utils/path_download.h"

#include <cerrno>
#include <filesystem>
#include <optional>
#include <string>
#include <utility>

#include "core/strfmt.h"

namespace velto {

namespace fs = std::filesystem;

namespace {

bool has_nul(std::string_view path) { return path.find('\0') != std::string_view::npos; }

}  // namespace

PathDownload::PathDownload(std::string dest_path, InterruptCheck on_interrupt)
    : dest_path_(std::move(dest_path)), on_interrupt_(std::move(on_interrupt)) {}

Error PathDownload::write_failed(int err, std::string_view detail) const {
  std::string message = strfmt("Failed to write {}: {}", dest_path_, os_error_text(err));
  if (!detail.empty()) message += strfmt(" ({})", detail);
  return Error(ErrorKind::OSError, std::move(message));
}

void PathDownload::open() {
  // The system cannot see past a NUL: a path holding one would name
  // another folder or file, so it is refused as the system refuses a bad
  // name.
  const fs::path target(dest_path_);
  if (fs::path folder = target.parent_path(); !folder.empty()) {
    int err = has_nul(folder.native()) ? EINVAL : folders_.make(folder);
    if (err != 0) {
      throw Error(ErrorKind::OSError, strfmt("Failed to create parent dir for {}: {}", dest_path_, os_error_text(err)));
    }
  }
  if (has_nul(dest_path_)) throw write_failed(EINVAL);
  if (int err = file_.open(target, on_interrupt_); err != 0) throw write_failed(err);
}

void PathDownload::write(std::string_view chunk) {
  if (int err = file_.write(chunk); err != 0) {
    // A full temporary folder is not a full disk where the user put the
    // file, which may well have room.
    const fs::path& elsewhere = file_.waiting_elsewhere();
    if (elsewhere.empty()) throw write_failed(err);
    throw write_failed(err, strfmt("in {}, where the download waits until it is whole", elsewhere.native()));
  }
}

void PathDownload::commit() {
  if (std::optional<PartialFile::CommitFailure> failed = file_.commit()) {
    if (!failed->room) throw write_failed(failed->error);
    throw write_failed(failed->error, strfmt("the new content needs {} bytes more than the file holds, and its disk "
                                             "has {} bytes free",
                                             failed->room->needed, failed->room->free));
  }
  folders_.keep();
}

ResponseSink PathDownload::sink() {
  return ResponseSink{[this](const HttpResponse&) { open(); }, [this](std::string_view chunk) { write(chunk); }};
}

}  // namespace velto
