#include "utils/package_download.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <ctime>
#include <system_error>
#include <utility>

#include "core/error.h"
#include "core/strfmt.h"
#include "core/text_rules.h"
#include "net/failure_mapping.h"
#include "net/headers.h"
#include "net/runtime.h"
#include "net/url.h"
#include "utils/cache_paths.h"
#include "utils/contained_names.h"
#include "utils/digest.h"
#include "utils/file_utils.h"
#include "utils/partial_file.h"
#include "utils/zip_utils.h"

namespace velto {

namespace fs = std::filesystem;

namespace {

constexpr char kLockFailed[] = "could not lock {}: {}";
constexpr char kFolderChanged[] =
    "the package folder {} was removed, renamed or replaced during the download, "
    "so it was not marked complete";
// The longest name a folder entry may have (NAME_MAX), in bytes. A constant
// rather than what the file system says, so that every process, on any
// file system, makes the same names beside a folder.
constexpr std::size_t kMaxNameBytes = 255;
// Hexadecimal digits of the name's SHA-256 in a shortened stem.
constexpr std::size_t kNameDigestDigits = 32;
// The stem is cut for the longest suffix, so that it leaves room for any
// of them and every name beside a folder comes from the same stem.
constexpr std::size_t kLongestSuffixBeside =
    std::max({kPackageLockSuffix.size(), kTempArchiveSuffix.size(), kShardTempSuffix.size()});
constexpr char kDatasetsEndpoint[] = "/data-micro-services/v2/datasets";
constexpr char kBenchmarksEndpoint[] = "/model-micro-services/v2/benchmarks";

void refuse_on_worker_thread() {
  // These block their caller until the transfer ends; a runtime worker
  // that did so would hold up the requests queued behind it.
  if (Runtime::on_worker_thread()) throw_internal_fault(kRuntimeReentryMessage);
}

// A failure of the download found while the reply streams in. Thrown from
// the response sink only, so it can never be mistaken for a transport
// failure of the HTTP client.
struct DownloadStopped {
  std::string text;
};

// A scratch file that has served its purpose (a shard, once extracted)
// and would be deleted now. The next download may take it over instead:
// writing over its storage costs far less than giving the storage back and
// taking it again (on tmpfs, half of what writing a shard costs). Deleted
// when nobody took it.
class SpareFile {
 public:
  SpareFile() = default;
  SpareFile(const SpareFile&) = delete;
  SpareFile& operator=(const SpareFile&) = delete;
  ~SpareFile() { discard(); }

  void keep(fs::path path) {
    discard();
    path_ = std::move(path);
  }
  // The path, which the caller now owns; empty when there is none.
  fs::path take() { return std::exchange(path_, fs::path()); }
  void discard() noexcept {
    if (!path_.empty()) ::unlink(path_.c_str());
    path_.clear();
  }

 private:
  fs::path path_;
};

fs::path folder_of(const fs::path& file) {
  fs::path parent = file.parent_path();
  return parent.empty() ? fs::path(".") : parent;
}

// How long the downloaded file is meant to live.
enum class Keep {
  kDurable,  // it stays: synced before it takes its name
  kScratch,  // deleted once used (a shard, the temporary archive): a crash
             // loses nothing that the next download would not fetch again,
             // so it is never synced
};

// Where the bytes go while they arrive.
enum class Staging {
  kBeside,         // a fresh name beside the destination, renamed over it once whole
  kAtDestination,  // the destination's own name, for a scratch file under the
                   // package lock: the next download knows where a killed
                   // one left it
};

// The streamed download; the failure text, or nothing on success.
std::optional<std::string> fetch_to_file(const HttpClient& http, const std::string& url,
                                         const std::optional<std::string>& token, const fs::path& destination,
                                         Keep keep, Staging staging = Staging::kBeside, SpareFile* spare = nullptr) {
  HttpRequest request;
  request.method = "GET";
  // Every URL that reaches here was joined from ids by this module, so a
  // '#' in it is part of an id: read as a fragment it would fetch another
  // version's or benchmark's package into this one's folder.
  request.url = encode_request_url(url);
  request.headers.push_back({"accept", "*/*"});
  add_bearer_token(request.headers, token);

  bool head_seen = false;
  bool pending_text = false;  // a 208: the body is the server's reason
  std::string reason;
  PartialFile file;
  const fs::path folder = folder_of(destination);

  request.sink =
      ResponseSink{[&](const HttpResponse& head) {
                     head_seen = true;
                     if (head.status < 200 || head.status > 299) {
                       throw DownloadStopped{
                           strfmt("Download failed with status: {}", status_text(static_cast<unsigned>(head.status)))};
                     }
                     if (head.status == 208) {
                       pending_text = true;
                       return;
                     }
                     // Only now, with a status that promises the file, is anything
                     // created on disk.
                     // A spare is written over rather than a new file made; should
                     // that fail, the spare goes and a new file is made after all.
                     fs::path old = spare != nullptr ? spare->take() : fs::path();
                     int err = old.empty() ? ENOENT : file.take_over(old, folder);
                     if (err != 0) {
                       if (!old.empty()) ::unlink(old.c_str());
                       err = staging == Staging::kAtDestination ? file.create_at(destination) : file.create_in(folder);
                     }
                     if (err != 0) {
                       // The archive's name beside the package folder is one the
                       // caller never gave, so the text says where it failed.
                       throw DownloadStopped{strfmt("Failed to create download file: {}",
                                                    staging == Staging::kAtDestination
                                                        ? strfmt("{}: {}", destination.string(), os_error_text(err))
                                                        : os_error_text(err))};
                     }
                   },
                   [&](std::string_view chunk) {
                     if (pending_text) {
                       // Held in memory, so bounded like any text reply; the failure
                       // is a transport failure ("Failed to download: {}").
                       append_bounded(reason, chunk, request.memory_body_limit);
                       return;
                     }
                     if (int err = write_all(file.fd(), chunk); err != 0) {
                       throw DownloadStopped{strfmt("Write error: {}", os_error_text(err))};
                     }
                   }};

  HttpResponse response;
  try {
    response = http.perform(request);
  } catch (DownloadStopped& stopped) {
    return std::move(stopped.text);
  } catch (const Error& e) {
    if (e.kind() != ErrorKind::ConnectionError) throw;
    return strfmt("Failed to download: {}", e.message());
  }
  if (!head_seen) throw_internal_fault("a download reply arrived without its head");

  if (pending_text) {
    const std::string* content_type = response.header("Content-Type");
    std::string text =
        response.body_error
            ? std::string()
            : decode_body_text(reason, content_type != nullptr ? std::string_view(*content_type) : std::string_view());
    return strfmt("Download failed with status: 208 {}", trim_white_space(text));
  }
  if (response.body_error) {
    return strfmt("Download error: {}", *response.body_error);
  }
  if (std::optional<PartialFile::CommitFailure> failed = file.commit(destination, keep == Keep::kDurable)) {
    const char* format = failed->step == PartialFile::CommitFailure::Step::Rename ? "Failed to create download file: {}"
                         : failed->step == PartialFile::CommitFailure::Step::Truncate ? "Write error: {}"
                                                                                      : "Flush error: {}";
    return strfmt(format, os_error_text(failed->error));
  }
  return std::nullopt;
}

// What every name beside the package folder named `folder_name` starts
// with: "." + the folder name when that leaves room for the longest
// suffix, else "." + the folder name cut short + "~" + the start of its
// SHA-256 in hex. One stem for every suffix, so two folders share either
// all their names beside them, their lock among them, or none.
std::string stem_beside_package(std::string_view folder_name) {
  std::string stem = ".";
  if (stem.size() + folder_name.size() + kLongestSuffixBeside <= kMaxNameBytes) {
    stem += folder_name;
    return stem;
  }
  // The dot, the separator, the digest and the longest suffix take their
  // room first; a folder name this long is always longer than the cut.
  std::size_t cut = kMaxNameBytes - 2 - kNameDigestDigits - kLongestSuffixBeside;
  // Back to the first byte of the character the cut falls into (a UTF-8
  // character has at most three bytes after its first).
  for (int back = 0; back < 3 && cut > 0 && (static_cast<unsigned char>(folder_name[cut]) & 0xC0) == 0x80; ++back) {
    --cut;
  }
  stem += folder_name.substr(0, cut);
  stem += '~';
  stem += sha256_hex(folder_name).substr(0, kNameDigestDigits);
  return stem;
}

// A package folder and the names beside it that its download uses.
struct PackageSite {
  fs::path folder;
  fs::path parent;
  std::string name;

  fs::path beside(std::string_view suffix) const { return parent / name_beside_package(name, suffix); }
};

// Throws OSError (EINVAL) for a path without a folder name of its own
// ("/", "..", "x/."): nothing could be placed beside it; and OSError
// "{path}: File name too long" for a folder name that no folder can have,
// before the parent folder or the lock file is made for it.
PackageSite package_site(const fs::path& target) {
  std::string text = target.native();
  while (text.size() > 1 && text.back() == '/') text.pop_back();
  PackageSite site;
  site.folder = fs::path(text);
  site.name = site.folder.filename().native();
  if (site.name.empty() || site.name == "." || site.name == "..") {
    throw os_error(EINVAL);
  }
  if (site.name.size() > kMaxNameBytes) {
    throw Error(ErrorKind::OSError, strfmt("{}: {}", site.folder.string(), os_error_text(ENAMETOOLONG)));
  }
  site.parent = folder_of(site.folder);
  return site;
}

// How a route reports what fails before its transfer starts (the parent
// folder, the lock, the leftovers beside the folder, the folder itself):
// the archive route as ValueError "Failed to prepare cache dir: {}", the
// sharded route as OSError with the text alone.
struct PrepareFailure {
  ErrorKind kind;
  std::string_view format;

  Error error(std::string_view text) const { return Error(kind, strfmt(format, text)); }
  // Runs `step`; a velto::Error it throws comes out as the route reports it.
  template <class Step>
  auto run(Step&& step) const {
    try {
      return step();
    } catch (const Error& e) {
      throw error(e.message());
    }
  }
};

constexpr PrepareFailure kArchivePrepareFailure{ErrorKind::ValueError, "Failed to prepare cache dir: {}"};
constexpr PrepareFailure kShardsPrepareFailure{ErrorKind::OSError, "{}"};

// Takes the exclusive lock of the package folder, waiting for another
// download of it to end. That download may take as long as its transfer
// does, or hang, so with a `check` the wait is cut into intervals of
// kInterruptCheckInterval with the check run between them, and what it
// throws (Ctrl-C) comes out unchanged; without one, flock blocks. Throws
// as `failure` says the system's text for the parent folder, "could not
// lock {path}: {system text}" for the lock file (a link planted at its
// name among them).
UniqueFd lock_package(const PackageSite& site, const InterruptCheck& check, const PrepareFailure& failure) {
  failure.run([&] { create_dir_all_with_retry(site.parent); });
  const fs::path path = site.beside(kPackageLockSuffix);
  auto failed = [&](int err) { return failure.error(strfmt(kLockFailed, path.string(), os_error_text(err))); };
  // Read-only suffices for flock and lets other users of a shared folder
  // lock the same file; O_NONBLOCK keeps a FIFO planted there from
  // blocking the open.
  auto open_lock_file = [&](int& err) {
    UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CREAT | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC, 0666));
    err = fd ? 0 : errno;
    return fd;
  };
  int err = 0;
  UniqueFd fd = open_lock_file(err);
  if (err == EISDIR) {
    // A lock is always a file, so a folder at its name is no download's
    // lock and goes; rmdir takes nothing but a folder, so a lock file that
    // another download made there meanwhile is never removed. (A link
    // stays a failure: unlinking it could unlink a lock file that took its
    // place meanwhile.) Should the folder stay, the open says so again.
    try {
      remove_leftover_folder(path);
    } catch (const Error&) {
    }
    fd = open_lock_file(err);
  }
  if (!fd) throw failed(err);
  const int operation = check ? LOCK_EX | LOCK_NB : LOCK_EX;
  while (::flock(fd.get(), operation) != 0) {
    err = errno;
    if (err != EINTR && err != EWOULDBLOCK) throw failed(err);
    if (!check) continue;
    if (err == EWOULDBLOCK) {
      // Ctrl-C cuts the sleep short, and the check comes at once.
      const timespec interval{0, std::chrono::nanoseconds(kInterruptCheckInterval).count()};
      ::nanosleep(&interval, nullptr);
    }
    check();
  }
  return fd;
}

// The package folder that this download prepared, held open from then on.
// Entries and the marker are written relative to it, never through its
// path, so nothing that comes to stand at the path meanwhile (a link, a
// folder of someone else's) is written into. A folder removed or renamed
// away while the download fills it would otherwise be made afresh, or
// looked for elsewhere, and marked complete with the earlier shards
// missing; check() finds that out. While it is open its inode cannot be
// handed to a new folder at the same path, so comparing identities cannot
// be fooled.
class HeldFolder {
 public:
  // Opens the folder that prepare_cache_dir made. Throws OSError with the
  // system's text.
  explicit HeldFolder(fs::path path) : path_(std::move(path)) {
    fd_.reset(::open(path_.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (!fd_) throw os_error(errno);
    struct stat st;
    if (::fstat(fd_.get(), &st) != 0) throw os_error(errno);
    device_ = st.st_dev;
    inode_ = st.st_ino;
  }

  int fd() const noexcept { return fd_.get(); }
  const fs::path& path() const noexcept { return path_; }

  // Throws `kind` with kFolderChanged unless the path still names this
  // folder itself (not a link to it).
  void check(ErrorKind kind) const {
    struct stat st;
    if (::lstat(path_.c_str(), &st) == 0 && S_ISDIR(st.st_mode) && st.st_dev == device_ && st.st_ino == inode_) {
      return;
    }
    throw Error(kind, strfmt(kFolderChanged, path_.string()));
  }

  // Writes the marker into the folder, checked before and after: a folder
  // that left its path while the marker was made loses the marker again.
  // Throws `kind` with kFolderChanged or "Failed to mark cache complete:
  // {}".
  void mark_complete(ErrorKind kind) const {
    check(kind);
    try {
      mark_cache_complete_at(fd_.get());
    } catch (const Error& e) {
      throw Error(kind, strfmt("Failed to mark cache complete: {}", e.message()));
    }
    try {
      check(kind);
    } catch (...) {
      const std::string marker(kCacheCompleteMarker);
      ::unlinkat(fd_.get(), marker.c_str(), 0);
      throw;
    }
  }

 private:
  fs::path path_;
  UniqueFd fd_;
  dev_t device_ = 0;
  ino_t inode_ = 0;
};

// Scratch space beside the package folder (the temporary archive, the
// shards' folder). Whatever stands at its name when the download takes it
// over, under the lock, is the module's own (what a download of either
// route killed on the way left, say) and is removed first; and it is
// removed however the download ends: a failed or interrupted download
// would otherwise leave up to a whole archive there until the same
// package is downloaded again.
class ScratchSpace {
 public:
  // Throws as `failure` says "could not remove the unfinished download in
  // {path}: {system text}".
  ScratchSpace(fs::path path, const PrepareFailure& failure) : path_(std::move(path)) {
    failure.run([&] { remove_leftover(path_); });
  }
  ScratchSpace(const ScratchSpace&) = delete;
  ScratchSpace& operator=(const ScratchSpace&) = delete;
  ~ScratchSpace() {
    try {
      remove_leftover(path_);
    } catch (const Error&) {
      // Under the lock, the next download of the folder removes it.
    }
  }

  const fs::path& path() const noexcept { return path_; }

 private:
  fs::path path_;
};

// The extraction of the last shard downloaded, under way while the next
// one downloads. Dropping it unfinished (an exception on the way out)
// stops it and waits for its writers, so none outlives the download.
class PendingShard {
 public:
  PendingShard() = default;
  PendingShard(const PendingShard&) = delete;
  PendingShard& operator=(const PendingShard&) = delete;
  ~PendingShard() {
    if (extraction_) extraction_->abandon();
  }

  // Opens the shard and hands its entries to the runtime's workers (none
  // without a runtime: finish() then does all the work). Throws the
  // shard's extraction failure when the archive cannot even be opened.
  void start(const fs::path& local, const std::string& name, const HeldFolder& folder, Runtime* runtime) {
    try {
      extraction_ = ZipExtraction::open(local, folder.path(), folder.fd());
      name_ = name;
      local_ = local;
      // The calling thread is busy downloading the next shard meanwhile.
      if (runtime != nullptr) {
        extraction_->share_with(*runtime, runtime->parallelism());
      }
    } catch (const Error& e) {
      fail(name, e);
    }
  }

  // Takes part in the extraction until it is done, then hands the shard
  // file to `spare` (which deletes it unless the next download takes it
  // over). Nothing to do when no shard is pending. Throws the shard's
  // extraction failure, leaving its file, or what `check` threw.
  void finish(SpareFile& spare, const InterruptCheck& check) {
    if (!extraction_) return;
    try {
      extraction_->finish(check);
    } catch (const Error& e) {
      extraction_.reset();
      fail(name_, e);
    }
    extraction_.reset();
    spare.keep(std::move(local_));
  }

 private:
  [[noreturn]] void fail(const std::string& name, const Error& e) {
    if (extraction_) {
      extraction_->abandon();
      extraction_.reset();
    }
    throw_value_error(strfmt("Failed to extract shard '{}': {}", name, e.message()));
  }

  std::shared_ptr<ZipExtraction> extraction_;
  std::string name_;
  fs::path local_;
};

// Runs a step of extracting into `folder`. When it fails and the folder
// has left its path meanwhile, that is the failure reported: the system's
// text for a folder that vanished under the extraction would only puzzle.
template <class Step>
void extract_into(const HeldFolder& folder, ErrorKind kind, Step&& step) {
  try {
    step();
  } catch (const Error&) {
    folder.check(kind);
    throw;
  }
}

std::string strip_trailing_slashes(std::string_view text) {
  while (!text.empty() && text.back() == '/') text.remove_suffix(1);
  return std::string(text);
}

}  // namespace

void download_file(const HttpClient& http, const std::string& url, const std::optional<std::string>& token,
                   const fs::path& destination) {
  refuse_on_worker_thread();
  if (std::optional<std::string> failure = fetch_to_file(http, url, token, destination, Keep::kDurable)) {
    throw_value_error(std::move(*failure));
  }
}

void download_and_extract_zip(const HttpClient& http, const std::string& url, const fs::path& target,
                              const std::optional<std::string>& token, Runtime* runtime, const InterruptCheck& check) {
  refuse_on_worker_thread();
  const PrepareFailure& failure = kArchivePrepareFailure;
  const PackageSite site = failure.run([&] { return package_site(target); });
  UniqueFd lock = lock_package(site, check, failure);
  // The archive arrives under its own name rather than a temporary one
  // beside it, so one that a download killed on the way (kill -9, a crash)
  // left behind is where this download, holding the same lock, finds it:
  // taken as soon as the lock is held, it goes however this one ends, even
  // when the folder turns out complete.
  const ScratchSpace archive(site.beside(kTempArchiveSuffix), failure);
  // A sharded download of the same folder killed on the way left its
  // scratch folder; it goes too, whichever route comes next.
  const ScratchSpace leftover_shards(site.beside(kShardTempSuffix), failure);
  // Another download may have finished the folder while we waited.
  if (is_cache_complete(site.folder)) return;
  std::optional<HeldFolder> folder;
  failure.run([&] {
    prepare_cache_dir(site.folder);
    folder.emplace(site.folder);
  });

  if (std::optional<std::string> failure_text =
          fetch_to_file(http, url, token, archive.path(), Keep::kScratch, Staging::kAtDestination)) {
    throw_value_error(std::move(*failure_text));
  }
  folder->check(ErrorKind::ValueError);
  extract_into(*folder, ErrorKind::ValueError,
               [&] { extract_zip(archive.path(), site.folder, folder->fd(), runtime, check); });
  if (::unlink(archive.path().c_str()) != 0) {
    throw_value_error(strfmt("Failed to delete temp zip: {}", os_error_text(errno)));
  }
  folder->mark_complete(ErrorKind::ValueError);
}

std::string encode_url_path(std::string_view text) {
  std::string out;
  std::size_t start = 0;
  for (;;) {
    std::size_t slash = text.find('/', start);
    out += percent_encode(text.substr(start, slash - start));
    if (slash == std::string_view::npos) break;
    out += '/';
    start = slash + 1;
  }
  return out;
}

std::string name_beside_package(std::string_view folder_name, std::string_view suffix) {
  std::string name = stem_beside_package(folder_name);
  name += suffix;
  return name;
}

std::string local_shard_file_name(std::size_t index, std::string_view shard_name) {
  char number[32];
  std::snprintf(number, sizeof number, "%05zu_", index);
  return number + shard_file_name(shard_name);
}

void download_package_shards(const HttpClient& http, const std::optional<std::string>& token, const fs::path& target,
                             const std::vector<std::string>& shard_names, const ShardUrlRule& shard_url,
                             Runtime* runtime, const InterruptCheck& check) {
  refuse_on_worker_thread();
  const PrepareFailure& failure = kShardsPrepareFailure;
  const PackageSite site = failure.run([&] { return package_site(target); });
  UniqueFd lock = lock_package(site, check, failure);
  // An archive download of the same folder killed on the way left its
  // archive; it goes however this one ends, as the archive route does.
  const ScratchSpace leftover_archive(site.beside(kTempArchiveSuffix), failure);
  // A download that did not get as far as removing its scratch folder
  // (a crash) left it behind; this wipes it.
  const ScratchSpace scratch(site.beside(kShardTempSuffix), failure);
  // Another download may have finished the folder while we waited.
  if (is_cache_complete(site.folder)) return;
  prepare_cache_dir(site.folder);
  const HeldFolder folder(site.folder);
  constexpr ErrorKind kFolderKind = ErrorKind::OSError;

  try {
    create_dir_all_with_retry(scratch.path());
  } catch (const Error& e) {
    throw Error(ErrorKind::OSError,
                strfmt("Failed to create shard temp dir {}: {}", scratch.path().string(), e.message()));
  }

  // Shard i is extracted by the runtime's workers while shard i + 1
  // downloads; its outcome is collected before anything about shard i + 1
  // is reported, so failures come in the order of one shard after the
  // other. (Declared after the scratch folder: its unfinished extraction
  // is stopped before the folder goes.)
  PendingShard pending;
  SpareFile spare;
  auto finish_pending = [&] { extract_into(folder, kFolderKind, [&] { pending.finish(spare, check); }); };
  for (std::size_t i = 0; i < shard_names.size(); ++i) {
    const std::string& name = shard_names[i];
    folder.check(kFolderKind);
    const std::string url = shard_url(name);
    const fs::path local = scratch.path() / local_shard_file_name(i, name);
    std::optional<std::string> failure =
        fetch_to_file(http, url, token, local, Keep::kScratch, Staging::kBeside, &spare);
    spare.discard();
    finish_pending();
    if (failure) {
      throw_runtime_error(
          strfmt("Failed to download shard '{}': {}. If status is 409, wait until "
                 "buildStatus=ready.",
                 name, *failure));
    }
    folder.check(kFolderKind);
    extract_into(folder, kFolderKind, [&] { pending.start(local, name, folder, runtime); });
    // Without workers there is nothing to overlap: one shard after the
    // other, as the download was first written.
    if (runtime == nullptr) finish_pending();
  }
  finish_pending();
  spare.discard();

  std::error_code ignored;
  fs::remove_all(scratch.path(), ignored);
  folder.mark_complete(kFolderKind);
}

std::string dataset_shard_url(std::string_view base_url, std::int32_t dataset_id, std::string_view version_no,
                              std::string_view shard_name) {
  return benchmark_data_service_shard_url(strip_trailing_slashes(base_url), dataset_id, percent_encode(version_no),
                                          shard_name);
}

std::string benchmark_data_service_shard_url(std::string_view base_url, std::int32_t dataset_id,
                                             std::string_view encoded_version, std::string_view shard_name) {
  return strfmt("{}{}/versions/{}/{}/package/shards/{}", base_url, kDatasetsEndpoint, dataset_id, encoded_version,
                encode_url_path(shard_name));
}

std::string benchmark_proxy_shard_url(std::string_view base_url, std::string_view benchmark_id,
                                      std::string_view shard_name) {
  return strfmt("{}{}/datasets/{}/package/shards/{}", base_url, kBenchmarksEndpoint, benchmark_id,
                encode_url_path(shard_name));
}

void download_dataset_version_shards(const HttpClient& http, std::string_view base_url,
                                     const std::optional<std::string>& token, std::int32_t dataset_id,
                                     std::string_view version_no, const fs::path& target,
                                     const std::vector<std::string>& shard_names, Runtime* runtime,
                                     const InterruptCheck& check) {
  const std::string base = strip_trailing_slashes(base_url);
  const std::string version = percent_encode(version_no);
  download_package_shards(
      http, token, target, shard_names,
      [&](const std::string& name) { return benchmark_data_service_shard_url(base, dataset_id, version, name); },
      runtime, check);
}

void download_benchmark_shards_via_data_service(const HttpClient& http, std::string_view base_url,
                                                const std::optional<std::string>& token, std::int32_t dataset_id,
                                                std::string_view encoded_version, const fs::path& target,
                                                const std::vector<std::string>& shard_names, Runtime* runtime,
                                                const InterruptCheck& check) {
  download_package_shards(
      http, token, target, shard_names,
      [&](const std::string& name) {
        return benchmark_data_service_shard_url(base_url, dataset_id, encoded_version, name);
      },
      runtime, check);
}

void download_benchmark_shards_via_proxy(const HttpClient& http, std::string_view base_url,
                                         const std::optional<std::string>& token, std::string_view benchmark_id,
                                         const fs::path& target, const std::vector<std::string>& shard_names,
                                         Runtime* runtime, const InterruptCheck& check) {
  download_package_shards(
      http, token, target, shard_names,
      [&](const std::string& name) { return benchmark_proxy_shard_url(base_url, benchmark_id, name); }, runtime, check);
}

}  // namespace velto
