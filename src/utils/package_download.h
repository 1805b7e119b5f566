// Bringing packages from the platform into cache folders: the streamed
// download of one file, the single-archive download of a package folder
// and the sharded one.
//
// Every operation runs its exchanges on the calling thread and blocks it
// until done (the Python methods call these with the interpreter lock
// held). Like send_request, each refuses to start on a Runtime worker
// thread with the internal fault (kRuntimeReentryMessage) before anything
// is sent or touched.
//
// A package folder is filled under an exclusive advisory lock (flock) on
// the file ".<folder name>.lock" beside it, so two processes or threads
// downloading into the same folder take turns; the one that gets the lock
// second finds the folder complete and leaves it as it is. While it waits,
// the caller's InterruptCheck runs every kInterruptCheckInterval, so
// Ctrl-C ends the wait however long the other download takes. The lock
// file stays behind (removing it would let a third party lock a different
// file). A folder standing at its name is removed first (a lock is always
// a file); a lock file that cannot be opened or locked even so (a link
// planted at its name among them) fails the download with OSError "could
// not lock {path}: {system text}". The scratch space of a download also
// lies beside the folder, never inside it, so no name a dataset may hold
// is ever touched:
//   <parent>/.<folder name>.lock
//   <parent>/.<folder name>.temp_archive.zip   (single archive)
//   <parent>/.<folder name>.shards_tmp/         (sharded package)
// The leading dot keeps them hidden and apart from every package folder
// name, which the cache's name sanitiser never starts with a dot. Those
// scratch names belong to the module: whatever stands there once the lock
// is held (a file, a folder with everything in it, a link, which is
// removed itself and never followed) is removed, and so is what the
// download put there, however it ends (success, failure or Ctrl-C). A
// leftover that cannot be removed fails the download with "could not
// remove the unfinished download in {path}: {system text}".
//
// Each of these names is name_beside_package(folder name, suffix): one
// stem, the same for all three, followed by the suffix. A name may have
// 255 bytes at most (NAME_MAX), a folder name may itself have 255, and the
// dot and the longest suffix (".temp_archive.zip") add 18 bytes. So the
// stem is "." + <folder name> where ".<folder name>.temp_archive.zip" fits
// in 255 bytes (a folder name of 237 bytes at most), and otherwise
//   "." + <folder name cut to 204 bytes> + "~" + <32 hex digits>
// with the cut moved back to the first byte of the UTF-8 character it
// falls into, so no character is ever split, and the hex digits the start
// of the SHA-256 of the whole folder name, so two long names that share
// their beginning never share a stem. Every name beside a folder then
// fits; beside a shortened stem the archive's name is 255 bytes, or up to
// three less where the cut moved back. Two folders share all their names
// beside them or none: a short folder name that spells out a long one's
// shortened stem shares its lock as well as its scratch names, so their
// downloads only take turns. (A name cut for its own suffix alone would
// let such a folder's download take the other's archive away while it is
// being written.) Folder names of 237 bytes or fewer keep the names they
// always had: files already on disk, and processes of older builds
// downloading into the same folder meanwhile, rely on it. (For longer
// ones, older builds cut the lock's and the shards folder's names each for
// its own suffix, so those differ, and what such a build left under them
// stays.) A folder name of more than 255 bytes cannot exist: either route
// refuses it before anything is made, with "{path}: File name too long" in
// the form the route gives what fails before its transfer.
//
// Once prepared, the package folder is held open and filled through that
// descriptor. Its path is checked to still name that very folder before
// each shard or the archive is extracted and around the marker: a folder
// removed, renamed away or replaced (by a link, say) during the download
// fails it with "the package folder {path} was removed, renamed or
// replaced during the download, so it was not marked complete", and
// nothing is ever written through whatever stands at the path by then.
// The next call finds no complete folder and downloads afresh.
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/interrupt_check.h"
#include "net/http_client.h"

namespace velto {

class Runtime;

inline constexpr std::string_view kTempArchiveSuffix = ".temp_archive.zip";
inline constexpr std::string_view kShardTempSuffix = ".shards_tmp";
inline constexpr std::string_view kPackageLockSuffix = ".lock";

// Every URL given to these functions is text that the module joined from
// the base URL and ids, and goes out as encode_request_url makes it: a '#'
// in it is part of the path or query, never the start of a fragment.

// GETs `url` ("accept: */*", and "Authorization: Bearer <token>" only when
// a token is given) and streams the body to `destination`, whose folder
// must exist. The body goes into a fresh temporary file in that folder
// (created only once the status is known to be a 2xx other than 208, with
// O_EXCL | O_NOFOLLOW), which is synced and renamed over `destination`
// when the whole body has arrived; on any failure it is removed, so a file
// already at `destination` is never cut short or replaced by a partial
// one. Throws ValueError with one of:
//   "Failed to download: {}"             the request could not be sent
//   "Download failed with status: {}"    "404 Not Found", say; body unread
//   "Download failed with status: 208 {}" the body text, trimmed
//   "Failed to create download file: {}" temporary file or the rename
//   "Download error: {}"                 the body broke off
//   "Write error: {}"
//   "Flush error: {}"                    fsync or close of the file
void download_file(const HttpClient& http, const std::string& url, const std::optional<std::string>& token,
                   const std::filesystem::path& destination);

// Fills the package folder `target` from one ZIP archive at `url`: takes
// the folder's lock; a folder that is complete by then is left untouched
// and the call succeeds at once; otherwise prepare_cache_dir, download to
// ".<folder name>.temp_archive.zip" beside the folder (never synced: it is
// deleted once extracted), extract_zip into the folder (over `runtime`'s
// workers too, when given), delete the archive, write the marker last
// (mark_cache_complete_at makes the extracted files durable first). Throws
// ValueError with "Failed to prepare cache dir: {}" (a folder name too
// long, parent folder, lock, leftovers beside the folder or preparation),
// a text of download_file (where the archive cannot be created,
// "Failed to create download file: {path}: {system text}") or of
// extract_zip, the folder text above, "Failed to delete temp zip: {}" or
// "Failed to mark cache complete: {}".
// A failure leaves the folder unmarked (the next call wipes it) and
// removes the temporary archive. Once the lock is held, what a download
// of either route killed on the way left beside the folder goes, however
// this one ends.
//
// `check` runs on the calling thread while it waits for the lock and
// while the archive is extracted (see extract_zip), as the HTTP client's
// check does while it downloads; what it throws (Ctrl-C) ends the download
// as a failure does and comes out unchanged.
void download_and_extract_zip(const HttpClient& http, const std::string& url, const std::filesystem::path& target,
                              const std::optional<std::string>& token, Runtime* runtime = nullptr,
                              const InterruptCheck& check = {});

// Every "/"-separated piece of `text` percent-encoded on its own (ASCII
// letters, digits and "-._~" kept, every other byte as %XX upper case) and
// joined again with "/"; empty pieces stay, so leading, trailing and
// doubled slashes survive.
std::string encode_url_path(std::string_view text);

// The name beside the package folder named `folder_name` that ends in
// `suffix` (one of the three above): the folder's stem described at the
// top, ".<folder name>" or its shortened form, followed by `suffix`.
std::string name_beside_package(std::string_view folder_name, std::string_view suffix);

// "{index:05}_{shard_file_name}": "00003_part.zip", "100000_x.zip".
std::string local_shard_file_name(std::size_t index, std::string_view shard_name);

// The absolute URL of one shard, given its name as listed.
using ShardUrlRule = std::function<std::string(const std::string& shard_name)>;

// Fetches a sharded package into the package folder `target`, in list
// order: takes the folder's lock; a folder that is complete by then is
// left untouched and the call succeeds at once; otherwise
// prepare_cache_dir, a fresh ".<folder name>.shards_tmp" beside the
// folder, then per shard download_file into it (with the token; never
// synced, as it is deleted once extracted), extract into the folder,
// delete the shard file; then the temporary folder is removed and the
// marker written last (mark_cache_complete_at makes the extracted files
// durable first).
//
// With a runtime, a shard's entries are extracted by its workers while
// the calling thread downloads the next shard (so two shard files may
// exist at once). The outcome is that of one shard after the other: the
// same tree, the same failure first, and a shard downloaded ahead is
// deleted again when an earlier one fails. Throws:
//   OSError      "{}: File name too long" (the folder's path)
//   OSError      the system's text alone (parent folder, preparation)
//   OSError      "could not lock {}: {}"
//   OSError      "could not remove the unfinished download in {}: {}"
//   OSError      "Failed to create shard temp dir {}: {}"
//   RuntimeError "Failed to download shard '{}': {}. If status is 409, wait
//                until buildStatus=ready."
//   ValueError   "Failed to extract shard '{}': {}"
//   OSError      the folder text above
//   OSError      "Failed to mark cache complete: {}"
// A failure leaves the folder unmarked with the shards extracted so far
// (the next call wipes it) and removes the temporary folder; what a killed
// download of either route left beside the folder goes as on the archive
// route.
//
// `check` runs on the calling thread while it waits for the lock, and
// while it extracts a shard or waits for the workers that do (see
// ZipExtraction::finish); what it throws (Ctrl-C) stops them and ends the
// download as a failure does, coming out unchanged.
void download_package_shards(const HttpClient& http, const std::optional<std::string>& token,
                             const std::filesystem::path& target, const std::vector<std::string>& shard_names,
                             const ShardUrlRule& shard_url, Runtime* runtime = nullptr,
                             const InterruptCheck& check = {});

// The shard URLs of the three routes.
//
// Dataset route: every trailing "/" of `base_url` removed, the whole
// version number percent-encoded ("/" as %2F):
//   {base}/data-micro-services/v2/datasets/versions/{id}/{version}/package/shards/{path}
std::string dataset_shard_url(std::string_view base_url, std::int32_t dataset_id, std::string_view version_no,
                              std::string_view shard_name);
// Benchmark data-service route: base and encoded version used as passed:
//   {base}/data-micro-services/v2/datasets/versions/{id}/{encoded_version}/package/shards/{path}
std::string benchmark_data_service_shard_url(std::string_view base_url, std::int32_t dataset_id,
                                             std::string_view encoded_version, std::string_view shard_name);
// Benchmark proxy route: base and benchmark id used as passed:
//   {base}/model-micro-services/v2/benchmarks/datasets/{benchmark_id}/package/shards/{path}
std::string benchmark_proxy_shard_url(std::string_view base_url, std::string_view benchmark_id,
                                      std::string_view shard_name);

// download_package_shards with the URL rule of each route. The dataset
// route's caller builds the DatasetDownloadDetails from `target`, the
// dataset id and the unencoded `version_no` after it returns.
void download_dataset_version_shards(const HttpClient& http, std::string_view base_url,
                                     const std::optional<std::string>& token, std::int32_t dataset_id,
                                     std::string_view version_no, const std::filesystem::path& target,
                                     const std::vector<std::string>& shard_names, Runtime* runtime = nullptr,
                                     const InterruptCheck& check = {});
void download_benchmark_shards_via_data_service(const HttpClient& http, std::string_view base_url,
                                                const std::optional<std::string>& token, std::int32_t dataset_id,
                                                std::string_view encoded_version, const std::filesystem::path& target,
                                                const std::vector<std::string>& shard_names, Runtime* runtime = nullptr,
                                                const InterruptCheck& check = {});
void download_benchmark_shards_via_proxy(const HttpClient& http, std::string_view base_url,
                                         const std::optional<std::string>& token, std::string_view benchmark_id,
                                         const std::filesystem::path& target,
                                         const std::vector<std::string>& shard_names, Runtime* runtime = nullptr,
                                         const InterruptCheck& check = {});

}  // namespace velto
