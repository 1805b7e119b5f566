// Extracting a ZIP archive into a folder, safely and by several threads at
// once: every entry name is judged (contained_names) and its folders and
// file created one entry after the other, and only the contents are
// written side by side.
#pragma once

#include <cstddef>
#include <filesystem>
#include <memory>

#include "core/interrupt_check.h"

namespace velto {

class Runtime;

inline constexpr std::size_t kMaxExtractionThreads = 8;

// One archive being extracted by several threads at once, as extract_zip
// does it. Entries are taken in archive order, and everything that
// touches names (the entry's checks, its folders, replacing and creating
// its file) is done for one entry after the other under a lock; only the
// contents are decoded and written side by side. So the tree that results
// is the one that extracting entry after entry gives, and the failure
// reported is the one it would meet first: that of the earliest failing
// entry. Entries after a failing one may already have been started; they
// stop at their next block and stay as they are, in a folder that is
// unfinished anyway.
//
// Each thread names and creates a small batch of entries at a time (up to
// 16, or 256 KiB of declared content), then writes them one by one.
// Memory: each thread decodes one entry at a time, with two blocks of at
// most 256 KiB and its decoder's state (some 40 KiB for deflate, up to
// 4 MiB for bzip2, a Zstandard frame's window), and at most
// kMaxExtractionThreads threads write at once, however many cores the
// machine has.
class ZipExtraction : public std::enable_shared_from_this<ZipExtraction> {
 public:
  // The first steps of extract_zip: opens the archive, reads its central
  // directory, creates `target` and checks the free space there. Throws
  // ValueError with their texts.
  static std::shared_ptr<ZipExtraction> open(const std::filesystem::path& archive_path,
                                             const std::filesystem::path& target);
  // The same into the folder open on `target_fd` (a duplicate of it is
  // kept), as the second extract_zip does it.
  static std::shared_ptr<ZipExtraction> open(const std::filesystem::path& archive_path,
                                             const std::filesystem::path& target, int target_fd);

  // Queues `helpers` tasks on `runtime` that take entries until none is
  // left: never more than the entries need, nor more than leave room for
  // the caller within kMaxExtractionThreads.
  void share_with(Runtime& runtime, std::size_t helpers);

  // The calling thread takes entries too until none is left, then waits
  // for the helpers that are still writing. Throws ValueError with the
  // earliest failure. Helper tasks that start only after this returned
  // find nothing to do and touch no file.
  //
  // `check` runs on the calling thread alone: before each entry it plans
  // and each block it writes, and at least every kInterruptCheckInterval
  // while it waits for the helpers; never while it holds the lock under
  // which entries are planned, so however long the check takes (it may run
  // Python code), the helpers go on meanwhile. When it throws, the extraction is
  // abandoned (the helpers stop at their next block and are waited for)
  // and what it threw comes out unchanged, whatever entry failed meanwhile.
  void finish(const InterruptCheck& check = {});

  // For unwinding: stops the extraction (entries under way stop at their
  // next block) and waits for the helpers that are still writing.
  void abandon() noexcept;

  ZipExtraction(const ZipExtraction&) = delete;
  ZipExtraction& operator=(const ZipExtraction&) = delete;
  ~ZipExtraction();

 private:
  struct State;
  struct CallerCheck;
  explicit ZipExtraction(std::unique_ptr<State> state);
  // `caller` is given on the thread that called finish() alone.
  void work(CallerCheck* caller) noexcept;
  void wait_for_helpers(CallerCheck* caller) noexcept;

  std::unique_ptr<State> state_;
};

}  // namespace velto
