// Where downloaded packages live, and when a package folder is complete.
//
// A package folder is <cache root>/velto-framework/<component>/<name>, or
// <dataset_path>/<name> when the caller gives a folder of its own. It is
// complete when it holds the marker file ".velto-cache-complete" ("ok"),
// which the download writes last; anything else found there is an
// interrupted download and is wiped before the next one.
//
// The rules that keep names inside their folder (sanitize_path_component,
// which makes each folder name here, and is_within_directory) live in
// contained_names.h, handed on by this header.
#pragma once

#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "utils/contained_names.h"

namespace velto {

inline constexpr std::string_view kCacheCompleteMarker = ".velto-cache-complete";
inline constexpr std::string_view kCacheCompleteContent = "ok";
inline constexpr std::string_view kCacheFolderName = "velto-framework";
inline constexpr std::string_view kDatasetsComponent = "datasets";
inline constexpr std::string_view kBenchmarksComponent = "benchmarks";

// "{dataset}_{version}", each part sanitised on its own.
std::string dataset_folder_name(std::string_view dataset_name, std::string_view version_no);

// The per-user root of everything this module keeps on disk:
// $XDG_CACHE_HOME (when absolute), else $HOME/.cache, else a private
// velto-<uid> folder in the temporary folder, which is created. Throws
// OSError "Could not resolve a cache or temp directory: {}".
std::filesystem::path cache_root();

// The package folder for `folder_name` (not sanitised here). A
// `dataset_path` that is not blank after trimming gives
// <trimmed dataset_path>/<folder_name>. Otherwise the folder lies under
// the cache root ($XDG_CACHE_HOME, else $HOME/.cache, else a private
// velto-<uid> folder in the temporary folder, which is created), unless a
// complete folder exists at the older location $HOME/cache/... .
// Throws OSError "Could not resolve a cache or temp directory: {}", also
// for a `dataset_path` holding a NUL.
std::filesystem::path resolve_cache_dir(const std::optional<std::string>& dataset_path,
                                        const std::vector<std::string>& components, std::string_view folder_name);

// resolve_cache_dir with the component "datasets" and
// dataset_folder_name(dataset_name, version_no).
std::filesystem::path dataset_cache_dir(const std::optional<std::string>& dataset_path, std::string_view dataset_name,
                                        std::string_view version_no);

// A directory holding the marker as a regular file (links followed).
bool is_cache_complete(const std::filesystem::path& dir) noexcept;

// Leaves a complete folder alone; wipes anything else at the path without
// following links (a link standing there is removed, not its target; a
// regular file standing there is kept, so the creation then fails), then
// creates the folder. The wipe walks any depth of tree without recursion
// and with three descriptors at most. Throws OSError "could not remove the
// unfinished download in {path}: {system text}" when the wipe cannot
// finish, or with the system's text of the last creation attempt.
void prepare_cache_dir(const std::filesystem::path& dir);

// Removes whatever stands at `path` (what a download killed on the way
// left under one of its scratch names), never following a link: a folder
// with everything below it, wiped as prepare_cache_dir wipes one, and
// anything else unlinked. Nothing there is no failure. Throws OSError
// "could not remove the unfinished download in {path}: {system text}".
void remove_leftover(const std::filesystem::path& path);

// The same for a folder alone: anything else at `path`, also what comes
// to stand there while the folder is removed, is left as it is.
void remove_leftover_folder(const std::filesystem::path& path);

// Creates the folder and its missing parents in up to 8 attempts, sleeping
// n x 20 ms after the n-th failure. Throws OSError with the system's text
// of the last attempt.
void create_dir_all_with_retry(const std::filesystem::path& dir);

// The retry schedule of create_dir_all_with_retry around any creation
// step: `attempt` returns 0 or an errno value; the result is 0 or the
// errno of the eighth failure.
int run_with_creation_retries(const std::function<int()>& attempt);

// Makes everything written into the folder open on `dir_fd` durable (one
// syncfs of its file system), then writes the marker with its content
// into that folder, wherever its path leads by now, not following a link
// at the marker's name. Throws OSError with the system's text.
void mark_cache_complete_at(int dir_fd);

}  // namespace velto
