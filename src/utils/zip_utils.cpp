/*
 * Opens a ZipExtraction on the archive path, or on an already open target folder, and runs it.
 * Work may be shared with a runtime's workers. Any exception first abandons the extraction and is
 * then rethrown unchanged.
 */
#include "utils/zip_utils.h"

#include "net/runtime.h"

namespace velto {

namespace fs = std::filesystem;

namespace {

void run_extraction(ZipExtraction& extraction, Runtime* runtime, const InterruptCheck& check) {
  try {
    // The calling thread is one of the writers.
    if (runtime != nullptr) {
      // With parallelism 4, this shares the work with 3 workers.
      extraction.share_with(*runtime, runtime->parallelism() - 1);
    }
    extraction.finish(check);
  } catch (...) {
    extraction.abandon();
    throw;
  }
}

}  // namespace

void extract_zip(const fs::path& archive_path, const fs::path& target, Runtime* runtime, const InterruptCheck& check) {
  run_extraction(*ZipExtraction::open(archive_path, target), runtime, check);
}

void extract_zip(const fs::path& archive_path, const fs::path& target, int target_fd, Runtime* runtime,
                 const InterruptCheck& check) {
  run_extraction(*ZipExtraction::open(archive_path, target, target_fd), runtime, check);
}

}  // namespace velto
