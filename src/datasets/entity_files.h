// The files of an entity request: collected from local files, folders and
// web addresses into memory, checked against the per-file limits, and the
// file category they are filed under.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "client/client.h"
#include "client/uploads.h"

namespace velto {

// Each entity file must hold 1 to 2 GiB bytes; exactly 2 GiB passes.
inline constexpr std::uint64_t kMaxEntityFileBytes = 2147483648ULL;

// One collected file. `size` is the content's size, except for a local
// file above the limit: that one is measured but never read, because the
// size check that follows refuses it anyway.
struct EntityFile {
  EntityFilePart part;
  std::uint64_t size = 0;
};

// The files that `file_paths` names, in entry order. Each entry is trimmed
// (empty entries are skipped); "http://" and "https://" entries are fetched
// without credentials and named by the text after the last "/" up to the
// first "?" ("download" when empty); a folder gives its regular files
// (links followed, not recursive) sorted by name; a regular file gives
// itself, named by its last path component ("file" when there is none or it
// is not UTF-8). The first failure ends the call, with ValueError
//   "Invalid file or directory {entry}: {}"   the entry cannot be inspected
//   "Cannot read directory {entry}: {}"
//   "Failed to read {path}: {}"
//   "Not a file or directory: {entry}"
// or the failure of the fetch.
std::vector<EntityFile> build_entity_file_parts(const ClientValue& client, const std::vector<std::string>& file_paths);

// The regular files directly inside `folder` (links followed), in listing
// order; entries that cannot be inspected are left out. Throws the errno
// of a folder that cannot be listed as velto::Error(OSError) with the
// system's text alone.
std::vector<std::filesystem::path> list_directory_files(const std::filesystem::path& folder);

// ValueError for the first file that is empty ("entity file is empty: {}")
// or above the limit ("entity file '{}' exceeds maximum upload size ({}).
// Max is {}.", both sizes through format_bytes).
void check_entity_file_sizes(const std::vector<EntityFile>& files);

// A byte count for people: "{n} bytes" below 1 MiB, else whole MiB as
// "{n} MB" below 1 GiB, else whole GiB as "{n} GB"; whole means the
// nearest number, a tie going to the even one (1.5 GiB gives "2 GB").
std::string format_bytes(std::uint64_t bytes);

// "input" or "output" after trimming and ASCII lower-casing; ValueError
// "file_category must be 'input' or 'output'" otherwise.
std::string normalize_file_category(std::string_view category);

// The parts alone, for the request.
std::vector<EntityFilePart> take_parts(std::vector<EntityFile> files);

}  // namespace velto
