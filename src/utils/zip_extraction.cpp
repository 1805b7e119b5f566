#include "utils/zip_extraction.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <exception>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "core/error.h"
#include "core/strfmt.h"
#include "net/runtime.h"
#include "utils/cache_paths.h"
#include "utils/contained_names.h"
#include "utils/file_utils.h"
#include "utils/zip_reader.h"

namespace velto {

namespace fs = std::filesystem;

namespace {

// Large blocks: a file system pays per call as well as per byte, and the
// blocks of every worker together must still stay small (see ZipExtraction).
constexpr std::size_t kCopyBuffer = 256 * 1024;

constexpr char kEntryIsAbsolute[] = "Zip entry '{}' is absolute";
constexpr char kEntryEscapes[] = "Zip entry '{}' would escape the extraction directory";

[[noreturn]] void fail(std::string message) { throw Error(ErrorKind::ValueError, std::move(message)); }

// Walks `count` components below `base_fd`, creating missing folders and
// opening each one with O_NOFOLLOW, so a link planted anywhere on the way
// (by an earlier entry or anyone else) stops the walk instead of leading
// it outside. Returns 0 or the errno of the failing step; on success
// `*out` (when given) holds the last folder.
int open_dirs_beneath(int base_fd, const std::vector<std::string>& components, std::size_t count, UniqueFd* out) {
  UniqueFd current;
  int current_fd = base_fd;
  for (std::size_t k = 0; k < count; ++k) {
    const char* name = components[k].c_str();
    if (::mkdirat(current_fd, name, 0777) != 0 && errno != EEXIST) {
      return errno;
    }
    int next = ::openat(current_fd, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (next < 0) return errno;
    current.reset(next);
    current_fd = next;
  }
  if (out != nullptr) {
    if (!current) {
      int copy = ::fcntl(base_fd, F_DUPFD_CLOEXEC, 0);
      if (copy < 0) return errno;
      current.reset(copy);
    }
    *out = std::move(current);
  }
  return 0;
}

// Refuses, before anything is written, an archive that says it would fill
// the file system: each entry is held to its declared size, so the sum is
// what the extraction can write at most. A file system that cannot tell
// its free space is not second-guessed.
void check_free_space(int target_fd, std::uint64_t declared) {
  struct statvfs info;
  if (::fstatvfs(target_fd, &info) != 0) return;
  std::optional<std::uint64_t> free_bytes = available_bytes(info);
  if (!free_bytes) return;
  if (declared > *free_bytes) {
    fail(
        strfmt("Not enough free space to extract zip archive: {} bytes declared, "
               "{} bytes free",
               declared, *free_bytes));
  }
}

// The folder that the last file entry went into. Entries come grouped by
// folder, and walking the same components again for each one would cost
// two system calls per component and entry.
struct ParentFolder {
  std::vector<std::string> components;  // below the target
  UniqueFd fd;

  bool holds(const std::vector<std::string>& parts) const {
    return fd && components.size() + 1 == parts.size() &&
           std::equal(components.begin(), components.end(), parts.begin());
  }
};

// A file entry whose name has been checked and whose file now exists,
// empty; its content is still to be written. Its decoder is made only
// then, so entries waiting in a batch hold no decoder state.
struct PlannedFile {
  std::size_t index;
  std::uint64_t data_offset;
  UniqueFd out;
};

// A writer plans entries in batches, so that tiny entries do not hand the
// plan lock from thread to thread for every one of them: up to this many
// entries, or until their declared content reaches kBatchBytes (each batch
// holds one open file per entry).
constexpr std::size_t kBatchEntries = 16;
constexpr std::uint64_t kBatchBytes = 256 * 1024;

constexpr std::size_t kNoFailure = SIZE_MAX;

}  // namespace

// The check of the thread that called finish(), and what it threw. Kept on
// that thread's stack: what a check throws may hold Python objects, which
// must not be let go on a helper, as the state may be.
struct ZipExtraction::CallerCheck {
  const InterruptCheck& check;
  std::exception_ptr thrown;
};

struct ZipExtraction::State {
  State(ZipArchive archive_in, fs::path target_in, UniqueFd target_fd_in)
      : archive(std::move(archive_in)), target(std::move(target_in)), target_fd(std::move(target_fd_in)) {}

  ZipArchive archive;
  const fs::path target;
  const UniqueFd target_fd;

  // Guards the walk through the entries in archive order: `next`, `parent`
  // and every change to names below the target.
  std::mutex plan_mutex;
  std::size_t next = 0;
  ParentFolder parent;

  // The index of the earliest failing entry known so far; read without a
  // lock by the writers, which give up on any later entry.
  std::atomic<std::size_t> first_failure{kNoFailure};
  std::atomic<bool> abandoned{false};

  std::mutex state_mutex;
  std::condition_variable idle;
  std::size_t writers = 0;     // threads inside work()
  std::exception_ptr failure;  // what first_failure threw

  bool gives_up_on(std::size_t index) const {
    return abandoned.load(std::memory_order_relaxed) || first_failure.load(std::memory_order_relaxed) < index;
  }

  // Runs the caller's check, if this is the caller; when it throws, the
  // extraction is abandoned, so every writer stops at its next block.
  bool check_passes(CallerCheck* caller) noexcept {
    if (caller == nullptr) return true;
    try {
      caller->check();
      return true;
    } catch (...) {
      caller->thrown = std::current_exception();
      abandoned.store(true);
      return false;
    }
  }

  void record_failure(std::size_t index, std::exception_ptr error) {
    std::lock_guard<std::mutex> lock(state_mutex);
    if (index < first_failure.load(std::memory_order_relaxed)) {
      first_failure.store(index, std::memory_order_relaxed);
      failure = std::move(error);
    }
  }

  // Everything of entry `index` up to its empty file, as extracting entry
  // after entry does it; nothing when the entry needs no content (a
  // folder, the marker). Called with plan_mutex held.
  std::optional<PlannedFile> plan(std::size_t index) {
    std::uint64_t data_offset = 0;
    try {
      data_offset = archive.check_entry(index);
    } catch (const Error& e) {
      fail(strfmt("Failed to access zip entry {}: {}", index, e.message()));
    }
    const ZipEntry& entry = archive.entry(index);
    ZipNameCheck check = check_zip_entry_name(entry.name);
    if (check.verdict == ZipNameVerdict::kAbsolute) {
      fail(strfmt(kEntryIsAbsolute, entry.name));
    }
    if (check.verdict != ZipNameVerdict::kInside) {
      fail(strfmt(kEntryEscapes, entry.name));
    }
    std::string output = target.native();
    for (const std::string& component : check.components) {
      output += '/';
      output += component;
    }
    if (!is_within_directory(fs::path(output), target)) {
      fail(strfmt(kEntryEscapes, entry.name));
    }
    // The marker is the module's own promise that the folder is whole; an
    // archive must not be able to make it early.
    if (!check.components.empty() && check.components.front() == kCacheCompleteMarker) {
      return std::nullopt;
    }
    const std::vector<std::string>& parts = check.components;

    if (entry.is_directory()) {
      int err =
          run_with_creation_retries([&] { return open_dirs_beneath(target_fd.get(), parts, parts.size(), nullptr); });
      if (err != 0) {
        fail(strfmt("Failed to create directory: {}", os_error_text(err)));
      }
      return std::nullopt;
    }

    if (parts.empty()) {
      fail(strfmt("Failed to create file: {}", os_error_text(EISDIR)));
    }
    if (!parent.holds(parts)) {
      parent.fd.reset();
      parent.components.assign(parts.begin(), parts.end() - 1);
      int err = run_with_creation_retries(
          [&] { return open_dirs_beneath(target_fd.get(), parts, parts.size() - 1, &parent.fd); });
      if (err != 0) {
        parent.fd.reset();
        fail(strfmt("Failed to create parent directory: {}", os_error_text(err)));
      }
    }
    // Replacing rather than truncating: a link or a hard link standing at
    // the name is dropped instead of written through, and the archive
    // being read is never truncated under us should an entry share its
    // name. Most names are new, so creation is tried first.
    const char* leaf = parts.back().c_str();
    constexpr int kCreate = O_WRONLY | O_CREAT | O_NOFOLLOW | O_CLOEXEC;
    UniqueFd out(::openat(parent.fd.get(), leaf, kCreate | O_EXCL, 0666));
    if (!out && errno == EEXIST) {
      ::unlinkat(parent.fd.get(), leaf, 0);
      out.reset(::openat(parent.fd.get(), leaf, kCreate | O_TRUNC, 0666));
    }
    if (!out) fail(strfmt("Failed to create file: {}", os_error_text(errno)));
    return PlannedFile{index, data_offset, std::move(out)};
  }

  // The entry's content into its file. A writer gives up (leaving the file
  // as it is) once an earlier entry has failed or the extraction was
  // abandoned.
  void write(PlannedFile& file, unsigned char* buffer, CallerCheck* caller) {
    if (gives_up_on(file.index)) return;
    std::optional<ZipEntryReader> reader;
    try {
      reader.emplace(archive.reader_at(file.index, file.data_offset));
    } catch (const Error& e) {
      fail(strfmt("Failed to access zip entry {}: {}", file.index, e.message()));
    }
    for (;;) {
      if (gives_up_on(file.index) || !check_passes(caller)) return;
      std::size_t n;
      try {
        n = reader->read(buffer, kCopyBuffer);
      } catch (const Error& e) {
        fail(strfmt("Failed to write file: {}", e.message()));
      }
      if (n == 0) break;
      std::string_view chunk(reinterpret_cast<const char*>(buffer), n);
      if (int err = write_all(file.out.get(), chunk); err != 0) {
        fail(strfmt("Failed to write file: {}", os_error_text(err)));
      }
    }
    if (int err = file.out.close(); err != 0) {
      fail(strfmt("Failed to write file: {}", os_error_text(err)));
    }
  }
};

ZipExtraction::ZipExtraction(std::unique_ptr<State> state) : state_(std::move(state)) {}

ZipExtraction::~ZipExtraction() = default;

namespace {

ZipArchive open_archive(const fs::path& archive_path) {
  UniqueFd archive_fd(::open(archive_path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!archive_fd) {
    fail(strfmt("Failed to open zip file: {}", os_error_text(errno)));
  }
  try {
    return ZipArchive(std::move(archive_fd));
  } catch (const Error& e) {
    fail(strfmt("Failed to read zip archive: {}", e.message()));
  }
}

}  // namespace

std::shared_ptr<ZipExtraction> ZipExtraction::open(const fs::path& archive_path, const fs::path& target) {
  ZipArchive archive = open_archive(archive_path);
  try {
    create_dir_all_with_retry(target);
  } catch (const Error& e) {
    fail(strfmt("Failed to create extraction directory: {}", e.message()));
  }
  UniqueFd target_fd(::open(target.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!target_fd) {
    fail(strfmt("Failed to create extraction directory: {}", os_error_text(errno)));
  }
  check_free_space(target_fd.get(), archive.declared_total());
  return std::shared_ptr<ZipExtraction>(
      new ZipExtraction(std::make_unique<State>(std::move(archive), target, std::move(target_fd))));
}

std::shared_ptr<ZipExtraction> ZipExtraction::open(const fs::path& archive_path, const fs::path& target,
                                                   int target_fd) {
  ZipArchive archive = open_archive(archive_path);
  UniqueFd own_fd(::fcntl(target_fd, F_DUPFD_CLOEXEC, 0));
  if (!own_fd) {
    fail(strfmt("Failed to create extraction directory: {}", os_error_text(errno)));
  }
  check_free_space(own_fd.get(), archive.declared_total());
  return std::shared_ptr<ZipExtraction>(
      new ZipExtraction(std::make_unique<State>(std::move(archive), target, std::move(own_fd))));
}

void ZipExtraction::share_with(Runtime& runtime, std::size_t helpers) {
  helpers = std::min({helpers, state_->archive.size(), kMaxExtractionThreads - 1});
  for (std::size_t k = 0; k < helpers; ++k) {
    // The task's share keeps the state alive for a helper that starts
    // only after the extraction ended; it finds nothing to do.
    runtime.spawn([self = shared_from_this()] { self->work(nullptr); });
  }
}

void ZipExtraction::work(CallerCheck* caller) noexcept {
  State& s = *state_;
  {
    std::lock_guard<std::mutex> lock(s.state_mutex);
    ++s.writers;
  }
  std::unique_ptr<unsigned char[]> buffer;
  std::vector<PlannedFile> batch;
  for (bool more = true; more;) {
    batch.clear();
    {
      std::unique_lock<std::mutex> lock(s.plan_mutex, std::defer_lock);
      std::uint64_t bytes = 0;
      while (batch.size() < kBatchEntries && bytes < kBatchBytes) {
        // Folders add nothing to a batch, so an archive of many of them is
        // planned in one go: the caller's check runs for every entry. It
        // runs without the plan lock, since it may run Python code (a
        // signal handler) for as long as that takes, and every writer
        // would wait for it to plan its next batch.
        if (lock.owns_lock() && caller != nullptr) lock.unlock();
        if (!s.check_passes(caller)) {
          more = false;
          break;
        }
        if (!lock.owns_lock()) lock.lock();
        if (s.abandoned.load() || s.first_failure.load() != kNoFailure || s.next >= s.archive.size()) {
          more = false;
          break;
        }
        const std::size_t index = s.next++;
        try {
          if (std::optional<PlannedFile> file = s.plan(index)) {
            bytes += s.archive.entry(index).uncompressed_size;
            batch.push_back(std::move(*file));
          }
        } catch (...) {
          s.record_failure(index, std::current_exception());
          more = false;
          break;
        }
      }
    }
    for (PlannedFile& file : batch) {
      try {
        if (!buffer) buffer = std::make_unique_for_overwrite<unsigned char[]>(kCopyBuffer);
        s.write(file, buffer.get(), caller);
      } catch (...) {
        s.record_failure(file.index, std::current_exception());
      }
      file.out.reset();
    }
  }
  {
    std::lock_guard<std::mutex> lock(s.state_mutex);
    --s.writers;
  }
  s.idle.notify_all();
}

void ZipExtraction::wait_for_helpers(CallerCheck* caller) noexcept {
  State& s = *state_;
  auto idle = [&] { return s.writers == 0; };
  std::unique_lock<std::mutex> lock(s.state_mutex);
  // A helper may be writing one large entry long after the caller ran out
  // of entries to take; the caller keeps checking until it is done, or
  // until the extraction is abandoned and so ends within a block.
  if (caller != nullptr) {
    while (!s.abandoned.load() && !s.idle.wait_for(lock, kInterruptCheckInterval, idle)) {
      // The check may run Python code; a helper that ends meanwhile must
      // not wait for it.
      lock.unlock();
      s.check_passes(caller);
      lock.lock();
    }
  }
  s.idle.wait(lock, idle);
}

void ZipExtraction::finish(const InterruptCheck& check) {
  CallerCheck caller{check, nullptr};
  CallerCheck* checked = check ? &caller : nullptr;
  work(checked);
  wait_for_helpers(checked);
  if (caller.thrown) std::rethrow_exception(caller.thrown);
  std::lock_guard<std::mutex> lock(state_->state_mutex);
  if (state_->failure) std::rethrow_exception(state_->failure);
}

void ZipExtraction::abandon() noexcept {
  state_->abandoned.store(true);
  wait_for_helpers(nullptr);
}

}  // namespace velto
