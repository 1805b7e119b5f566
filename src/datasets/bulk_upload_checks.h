// The client-side checks of a bulk entity upload: the size texts of its
// messages, the file on disk, the split, the archive layout and the schema
// that layout needs. All of them fail with ValueError before anything is
// sent.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "core/json_value.h"

namespace velto {

inline constexpr std::uint64_t kBulkCsvLimit = 2147483648ULL;       // 2 GiB
inline constexpr std::uint64_t kBulkArchiveLimit = 53687091200ULL;  // 50 GiB

// The size of the regular file at `path` (links followed), which must be
// neither empty nor above `limit` (the limit itself passes). `label`
// ("bulk CSV", "bulk archive") starts each message; the sizes in it are
// written by format_bytes (datasets/entity_files.h).
std::uint64_t validate_input_file(const std::string& path, std::uint64_t limit, std::string_view label);

// The split trimmed of Unicode white space; blank is refused.
std::string validate_bulk_split(std::string_view split);

// "input_output" or "classes", after trimming and ASCII lower-casing.
std::string validate_archive_layout(std::string_view layout);

// What each layout needs of the dataset schema: "classes" a non-empty
// "classes" array, "input_output" a non-blank "inputDataPath" text (or
// "input_data_path" when that key is missing). `schema` is null when none
// was given.
void validate_archive_schema(std::string_view layout, const JsonValue* schema);

}  // namespace velto
