// ZIP archives: the face of the ZIP code, and extract_zip, which unpacks
// a downloaded package into its folder. Behind it:
//   zip_reader      the central directory (ZIP64 included) and each entry's
//                   content, held to its declared size and CRC-32
//   zip_decoders    stored, deflate, bzip2 and Zstandard contents
//   zip_format      the format's numbers and raw reads, for the two above
//   zip_extraction  the safe extraction, by several threads at once
// The rules on entry names are those of contained_names.
#pragma once

#include <filesystem>

#include "utils/zip_extraction.h"
#include "utils/zip_reader.h"

namespace velto {

// Extracts every entry of the archive at `archive_path` into `target`, in
// archive order, and stops at the first failure (entries written before
// it stay). An archive whose declared total does not fit in the space left
// on the target's file system is refused before anything is written.
// Nothing below `target` is ever reached through a link, every entry
// becomes a plain file or folder whatever mode bits it carries, and
// an entry that would land on the completeness marker is skipped. Throws
// ValueError with "Failed to open zip file: {}", "Failed to read zip
// archive: {}", "Failed to create extraction directory: {}", "Failed to
// access zip entry {}: {}", "Zip entry '{}' is absolute", "Zip entry '{}'
// would escape the extraction directory", "Failed to create directory:
// {}", "Failed to create parent directory: {}", "Failed to create file:
// {}", "Failed to write file: {}" or "Not enough free space to extract zip
// archive: {} bytes declared, {} bytes free".
//
// With a runtime, the entries' contents are written by its workers side
// by side with the calling thread (see ZipExtraction); the result and the
// failure reported are the same.
//
// `check` runs on the calling thread between blocks and while it waits for
// the workers (ZipExtraction::finish); what it throws stops the extraction
// and comes out unchanged.
void extract_zip(const std::filesystem::path& archive_path, const std::filesystem::path& target,
                 Runtime* runtime = nullptr, const InterruptCheck& check = {});
// The same into the folder open on `target_fd`, which `target` names in
// the checks of entry names: the folder is neither created nor looked up
// by its path, so nothing that comes to stand at that path meanwhile (a
// link, another folder) is ever written into.
void extract_zip(const std::filesystem::path& archive_path, const std::filesystem::path& target, int target_fd,
                 Runtime* runtime = nullptr, const InterruptCheck& check = {});

}  // namespace velto
