// Fuzz target: safe extraction. Any bytes are written as an archive into a
// private sandbox folder and extracted into "out" beside it. Whether the
// extraction succeeds or refuses, nothing may appear in the sandbox but
// the archive and "out", and below "out" only plain files and folders.
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <set>
#include <string>
#include <vector>

#include "core/error.h"
#include "fuzz_check.h"
#include "utils/cache_paths.h"
#include "utils/file_utils.h"
#include "utils/zip_utils.h"

namespace {

namespace fs = std::filesystem;
using velto::UniqueFd;

// Made on first use and removed at exit. Never destroyed itself, so the
// exit handler still finds it.
const fs::path& sandbox() {
  static const fs::path* path = [] {
    std::string pattern = (fs::temp_directory_path() / "velto-fuzz-extract-XXXXXX").string();
    if (::mkdtemp(pattern.data()) == nullptr) velto::fuzz_fail("mkdtemp failed");
    auto* made = new fs::path(pattern);
    std::atexit([] {
      std::error_code ignored;
      try {
        velto::prepare_cache_dir(sandbox() / "out");
      } catch (const velto::Error&) {
      }
      fs::remove_all(sandbox(), ignored);
    });
    return made;
  }();
  return *path;
}

std::set<std::string> names_in(int dir_fd) {
  std::set<std::string> names;
  int listing = ::fcntl(dir_fd, F_DUPFD_CLOEXEC, 0);
  DIR* dir = listing < 0 ? nullptr : ::fdopendir(listing);
  if (dir == nullptr) velto::fuzz_fail("cannot list a folder");
  while (const dirent* entry = ::readdir(dir)) {
    std::string name = entry->d_name;
    if (name != "." && name != "..") names.insert(name);
  }
  ::closedir(dir);
  return names;
}

// Every name below `root` must be a plain file or folder; walked through
// descriptors, since entry names can nest past PATH_MAX.
void check_plain_tree(const fs::path& root) {
  std::vector<UniqueFd> pending;
  pending.emplace_back(::open(root.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (!pending.back()) velto::fuzz_fail("the target is not a folder");
  while (!pending.empty()) {
    UniqueFd dir = std::move(pending.back());
    pending.pop_back();
    for (const std::string& name : names_in(dir.get())) {
      struct stat st;
      if (::fstatat(dir.get(), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0)
        velto::fuzz_fail("cannot stat an extracted name");
      if (S_ISDIR(st.st_mode)) {
        pending.emplace_back(::openat(dir.get(), name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
        if (!pending.back()) velto::fuzz_fail("cannot open an extracted folder");
      } else if (!S_ISREG(st.st_mode)) {
        velto::fuzz_fail("extraction made something other than a file or folder:", name.c_str());
      }
    }
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const fs::path archive = sandbox() / "archive.zip";
  const fs::path out = sandbox() / "out";
  {
    UniqueFd fd(::open(archive.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600));
    if (!fd || velto::write_all(fd.get(), std::string_view(reinterpret_cast<const char*>(data), size)) != 0)
      velto::fuzz_fail("cannot write the archive");
  }
  try {
    velto::prepare_cache_dir(out);  // the last input's output goes
  } catch (const velto::Error& e) {
    velto::fuzz_fail("cannot wipe the last output:", e.message().c_str());
  }
  try {
    velto::extract_zip(archive, out);
  } catch (const velto::Error&) {
    // Refusals are fine; what they left behind is checked all the same.
  }
  UniqueFd box(::open(sandbox().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (names_in(box.get()) != std::set<std::string>{"archive.zip", "out"})
    velto::fuzz_fail("something appeared outside the extraction folder");
  check_plain_tree(out);
  return 0;
}
