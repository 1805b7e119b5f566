// Git blob ids of local files: the id under which git would store the
// file's content, used as the fileHash of file descriptions.
#pragma once

#include <filesystem>
#include <optional>
#include <string>

#include "core/interrupt_check.h"

namespace velto {

// The file's blob id as 40 lower-case hexadecimal digits: from
// `git hash-object` when git runs and prints exactly such an id, else
// computed here. Throws OSError "Not a file: {}" when the path does not
// name a regular file (links followed), or the system's text when the
// file cannot be read.
//
// The file may be of any size. `check` runs while git works (at least
// every kInterruptCheckInterval) and between the blocks hashed here; what
// it throws comes out unchanged, once git has been stopped and reaped.
std::string git_blob_id(const std::filesystem::path& path, const InterruptCheck& check = {});

// What `git hash-object <path>` printed, trimmed, when git (found through
// PATH, started without a shell) exits with 0 and printed exactly 40
// lower-case hexadecimal digits; nothing on any other outcome. `check` as
// for git_blob_id.
std::optional<std::string> git_hash_object_cli(const std::filesystem::path& path, const InterruptCheck& check = {});

// SHA-1 of "blob <size>\0" followed by the file's bytes, as 40 lower-case
// hexadecimal digits. Throws OSError with the system's text. `check` as
// for git_blob_id.
std::string git_blob_sha1(const std::filesystem::path& path, const InterruptCheck& check = {});

}  // namespace velto
