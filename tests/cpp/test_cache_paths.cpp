/*
 * Tests the cache folder helpers: naming of dataset folders, choice of the cache root, preparation
 * of a download folder, and the completion marker. The root comes from an absolute XDG_CACHE_HOME,
 * else from HOME/.cache, else from a private per-user folder under TMPDIR. A dataset path given by
 * the caller replaces everything above the folder name. A folder counts as complete only when it
 * holds a regular .velto-cache-complete file: prepare_cache_dir keeps such a folder, and otherwise
 * empties or creates it without following links. Failures arrive as Error values whose kind and
 * message are compared exactly.
 */
#include "utils/cache_paths.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>

#include "core/error.h"
#include "test_fixtures.h"

namespace velto {
namespace {

namespace fs = std::filesystem;

// Writes the marker file that the code treats as proof of a finished download.
void make_complete(const fs::path& dir) {
  fs::create_directories(dir);
  write_file(dir / ".velto-cache-complete", "ok");
}

// ---------------------------------------------------------------- folder names

TEST(DatasetFolderName, SanitisesEachPartOnItsOwn) {
  // Each part is cleaned on its own before joining with an underscore. Slash and colon become
  // underscores, an empty or all-dot part becomes download, con gets a leading underscore and a
  // trailing dot is dropped.
  EXPECT_EQ(dataset_folder_name("My Data", "1.0"), "My Data_1.0");
  EXPECT_EQ(dataset_folder_name("a/b", "v:2"), "a_b_v_2");
  EXPECT_EQ(dataset_folder_name("", "..."), "download_download");
  EXPECT_EQ(dataset_folder_name("con", "x."), "_con_x");
}

// ---------------------------------------------------------------- resolve

class ResolveTest : public ::testing::Test {
 protected:
  fs::path home() const { return dir_.path() / "home"; }
  fs::path xdg() const { return dir_.path() / "xdg"; }
  // Must stay declared before both guards: members are built in declaration order and the guards
  // read dir_.path(). In reverse, the guards restore the environment before the folder is removed.
  TempDir dir_{"velto-cache"};
  EnvGuard home_{"HOME", (dir_.path() / "home").string()};
  EnvGuard xdg_{"XDG_CACHE_HOME", (dir_.path() / "xdg").string()};
};

TEST_F(ResolveTest, UsesTheCacheRootAndCreatesNothing) {
  fs::path got = dataset_cache_dir(std::nullopt, "My Data", "1.0");
  // The path follows the XDG root, but resolution only computes it; the next line checks that
  // nothing was created.
  EXPECT_EQ(got, xdg() / "velto-framework" / "datasets" / "My Data_1.0");
  EXPECT_FALSE(fs::exists(xdg()));
  EXPECT_EQ(resolve_cache_dir(std::nullopt, {"benchmarks"}, "b1"), xdg() / "velto-framework" / "benchmarks" / "b1");
}

TEST_F(ResolveTest, FallsBackToHomeCacheWithoutAnAbsoluteXdgFolder) {
  // Unset, empty and relative values must all fall back to the HOME-based path.
  for (std::optional<std::string> value :
       {std::optional<std::string>(), std::optional<std::string>(""), std::optional<std::string>("relative/cache")}) {
    // The inner guard replaces the fixture's value for one iteration and restores it when the
    // iteration ends.
    EnvGuard xdg("XDG_CACHE_HOME", value);
    EXPECT_EQ(dataset_cache_dir(std::nullopt, "d", "1"), home() / ".cache" / "velto-framework" / "datasets" / "d_1");
  }
}

TEST_F(ResolveTest, ADatasetPathTakesThePlaceOfEverythingAboveTheName) {
  // Surrounding white space, Unicode white space included, is trimmed, and only the dataset folder
  // name is appended to the given path.
  EXPECT_EQ(dataset_cache_dir(" \u3000/data/sets\t\n", "d", "1"), fs::path("/data/sets") / "d_1");
  // Blank (Unicode White_Space included) counts as not given.
  EXPECT_EQ(dataset_cache_dir(" \u00a0\u3000 ", "d", "1"), xdg() / "velto-framework" / "datasets" / "d_1");
  EXPECT_EQ(dataset_cache_dir(std::string(), "d", "1"), xdg() / "velto-framework" / "datasets" / "d_1");
}

TEST_F(ResolveTest, ACompleteLegacyFolderWins) {
  fs::path primary = xdg() / "velto-framework" / "datasets" / "d_1";
  fs::path legacy = home() / "cache" / "velto-framework" / "datasets" / "d_1";
  make_complete(primary);

  // No legacy folder, one without the marker, one whose marker is a folder.
  EXPECT_EQ(dataset_cache_dir(std::nullopt, "d", "1"), primary);
  // A legacy folder without any marker must not win.
  fs::create_directories(legacy);
  EXPECT_EQ(dataset_cache_dir(std::nullopt, "d", "1"), primary);
  // A marker that is a folder must not count either.
  fs::create_directories(legacy / ".velto-cache-complete");
  EXPECT_EQ(dataset_cache_dir(std::nullopt, "d", "1"), primary);

  // The folder marker has to be removed before a file of that name can be written.
  fs::remove(legacy / ".velto-cache-complete");
  write_file(legacy / ".velto-cache-complete", "ok");
  // Only now, with a regular marker file, does the legacy folder beat the complete primary one.
  EXPECT_EQ(dataset_cache_dir(std::nullopt, "d", "1"), legacy);
}

TEST_F(ResolveTest, WithoutHomeUsesAPrivateTemporaryFolder) {
  EnvGuard no_home("HOME", std::nullopt);
  EnvGuard no_xdg("XDG_CACHE_HOME", std::nullopt);
  EnvGuard tmp("TMPDIR", (dir_.path() / "tmp" / "nested").string());
  // Expected root: velto- followed by the numeric user id, under a TMPDIR whose parents do not
  // exist yet.
  fs::path root = dir_.path() / "tmp" / "nested" / ("velto-" + std::to_string(::getuid()));
  EXPECT_EQ(dataset_cache_dir(std::nullopt, "d", "1"), root / "velto-framework" / "datasets" / "d_1");
  struct stat st;
  // lstat rather than stat, so a link at the root would show up as a link and not as its target.
  ASSERT_EQ(::lstat(root.c_str(), &st), 0);
  EXPECT_TRUE(S_ISDIR(st.st_mode));
  // Only the owner may read, write or enter the folder.
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  // Only the private root is created; the folders below it are left for later.
  EXPECT_FALSE(fs::exists(root / "velto-framework"));
}

TEST_F(ResolveTest, RefusesATemporaryFolderThatIsNotOurOwn) {
  EnvGuard no_home("HOME", std::nullopt);
  EnvGuard no_xdg("XDG_CACHE_HOME", std::nullopt);
  fs::path tmp = dir_.path() / "tmp";
  EnvGuard tmpdir("TMPDIR", tmp.string());
  fs::path root = tmp / ("velto-" + std::to_string(::getuid()));
  fs::create_directories(tmp / "elsewhere");
  // The root's name is taken by a link to a real folder; it must be refused rather than followed.
  fs::create_directory_symlink(tmp / "elsewhere", root);
  Error link = error_of([] { dataset_cache_dir(std::nullopt, "d", "1"); });
  EXPECT_EQ(link.kind(), ErrorKind::OSError);
  EXPECT_EQ(link.message(), "Could not resolve a cache or temp directory: " + root.string() + " is not a directory");

  // Handing a folder to another uid needs root, so only the link check runs for other users.
  if (::getuid() != 0) GTEST_SKIP() << "handing a folder to another user needs root";
  fs::remove(root);
  fs::create_directory(root);
  // Gives the root a different owner, so the ownership check is what fails.
  ASSERT_EQ(::chown(root.c_str(), 65534, 65534), 0);
  Error foreign = error_of([] { dataset_cache_dir(std::nullopt, "d", "1"); });
  EXPECT_EQ(foreign.message(),
            "Could not resolve a cache or temp directory: " + root.string() + " belongs to another user");
}

TEST_F(ResolveTest, ReportsATemporaryFolderThatCannotBeCreated) {
  EnvGuard no_home("HOME", std::nullopt);
  EnvGuard no_xdg("XDG_CACHE_HOME", std::nullopt);
  write_file(dir_.path() / "file", "x");
  // TMPDIR lies beneath a regular file, so creating the root fails, and the message ends with the
  // system's error text.
  EnvGuard tmpdir("TMPDIR", (dir_.path() / "file" / "tmp").string());
  Error e = error_of([] { dataset_cache_dir(std::nullopt, "d", "1"); });
  EXPECT_EQ(e.kind(), ErrorKind::OSError);
  EXPECT_EQ(e.message(), "Could not resolve a cache or temp directory: Not a directory");
}

// ---------------------------------------------------------------- prepare

class PrepareTest : public ::testing::Test {
 protected:
  fs::path package() const { return dir_.path() / "cache" / "pkg"; }
  fs::path outside() const { return dir_.path() / "outside"; }
  void SetUp() override {
    // Files outside the cache that linked entries point at; the wipe must leave them alone.
    fs::create_directories(outside() / "sub");
    write_file(outside() / "keep.txt", "keep");
    write_file(outside() / "sub" / "keep2.txt", "keep2");
  }
  // Lists every path under outside, so any deletion or addition there changes the string.
  std::string outside_listing() const {
    std::string out;
    for (const auto& e : fs::recursive_directory_iterator(outside())) {
      out += fs::relative(e.path(), outside()).string() + ";";
    }
    return out;
  }
  TempDir dir_{"velto-cache"};
};

TEST_F(PrepareTest, CreatesAMissingFolderWithItsParents) {
  prepare_cache_dir(package());
  EXPECT_TRUE(fs::is_directory(package()));
  EXPECT_TRUE(fs::is_empty(package()));
}

TEST_F(PrepareTest, KeepsACompleteFolderUntouched) {
  make_complete(package());
  write_file(package() / "data.bin", "payload");
  prepare_cache_dir(package());
  EXPECT_EQ(read_file(package() / "data.bin"), "payload");
  EXPECT_TRUE(is_cache_complete(package()));
}

TEST_F(PrepareTest, WipesAnUnfinishedFolderWithoutFollowingLinks) {
  fs::create_directories(package() / "a" / "b");
  write_file(package() / "a" / "b" / "partial.bin", "half");
  write_file(package() / "temp_archive.zip", "zip");
  // A folder link and a file link inside the package; a wipe that followed them would empty
  // outside.
  fs::create_directory_symlink(outside(), package() / "a" / "to-outside");
  fs::create_symlink(outside() / "keep.txt", package() / "file-link");
  // A marker that is a folder does not make the folder complete.
  fs::create_directories(package() / ".velto-cache-complete" / "x");
  std::string before = outside_listing();

  prepare_cache_dir(package());
  EXPECT_TRUE(fs::is_directory(package()));
  EXPECT_TRUE(fs::is_empty(package()));
  EXPECT_EQ(outside_listing(), before);
  EXPECT_EQ(read_file(outside() / "keep.txt"), "keep");
}

TEST_F(PrepareTest, ADeepTreeIsWipedWithASmallStackAndFewDescriptors) {
  // Deeper than a 1 MiB stack holds frames for, and than 64 descriptors
  // could keep open one per level.
  make_deep_tree(package(), 19000);
  // The error is captured inside the callback and checked afterwards, rather than thrown out of
  // run_constrained.
  std::optional<Error> failure;
  run_constrained(1 << 20, 64, [&] {
    try {
      prepare_cache_dir(package());
    } catch (const Error& e) {
      failure = e;
    }
  });
  // gtest only evaluates the streamed message when the assertion fails, which is exactly when
  // failure holds a value.
  ASSERT_FALSE(failure) << failure->message();
  EXPECT_TRUE(fs::is_directory(package()));
  EXPECT_TRUE(fs::is_empty(package()));
}

TEST_F(PrepareTest, AWipeThatCannotFinishFails) {
  const fs::path locked = package() / "a" / "locked";
  // Opens up the temporary folder so the unprivileged child can create the package inside it.
  fs::permissions(dir_.path(), fs::perms::all);
  std::string result = in_unprivileged_child([&] {
    fs::create_directories(locked);
    write_file(locked / "stays.bin", "x");
    write_file(package() / "a" / "goes.bin", "y");
    // Read and enter only: the folder's contents can be listed but not removed, so the wipe cannot
    // finish.
    fs::permissions(locked, fs::perms::owner_read | fs::perms::owner_exec);
    Error e = error_of([&] { prepare_cache_dir(package()); });
    return std::string(e.kind() == ErrorKind::OSError ? "OSError: " : "other: ") + e.message();
  });
  EXPECT_EQ(result,
            "OSError: could not remove the unfinished download in " + package().string() + ": Permission denied");
  // The file in the locked folder must still exist after the failed wipe.
  EXPECT_TRUE(fs::exists(locked / "stays.bin"));
  // Restores write access so the temporary folder can be cleaned up afterwards.
  fs::permissions(locked, fs::perms::owner_all);
}

TEST_F(PrepareTest, ALinkStandingForTheFolderIsRemovedNotItsTarget) {
  fs::create_directories(package().parent_path());
  // The package path itself is a link to outside; the link must be replaced by a real folder.
  fs::create_directory_symlink(outside(), package());
  std::string before = outside_listing();
  prepare_cache_dir(package());
  EXPECT_FALSE(fs::is_symlink(package()));
  EXPECT_TRUE(fs::is_directory(package()));
  EXPECT_EQ(outside_listing(), before);
}

TEST_F(PrepareTest, ARegularFileInTheWayIsKeptAndCreationFailsAfterRetries) {
  fs::create_directories(package().parent_path());
  write_file(package(), "not a folder");
  auto start = std::chrono::steady_clock::now();
  Error e = error_of([&] { prepare_cache_dir(package()); });
  EXPECT_EQ(e.kind(), ErrorKind::OSError);
  // The message is the bare system error text, with no prefix.
  EXPECT_EQ(e.message(), "File exists");
  auto elapsed = std::chrono::steady_clock::now() - start;
  // 20 + 40 + ... + 160 ms of back-off across the eight attempts: the
  // retries really wait. No upper bound: a loaded machine may take longer.
  EXPECT_GE(elapsed, std::chrono::milliseconds(720));
  // The regular file in the way keeps its contents.
  EXPECT_EQ(read_file(package()), "not a folder");
}

TEST(CreationRetries, StopAtTheFirstSuccessAndReturnTheLastError) {
  int calls = 0;
  // Fails twice and succeeds on the third call, so the retries stop there and return 0.
  EXPECT_EQ(run_with_creation_retries([&] { return ++calls < 3 ? EACCES : 0; }), 0);
  EXPECT_EQ(calls, 3);
  calls = 0;
  // All eight calls fail, and the result is the last call's error, ENOSPC, not the earlier EIO.
  EXPECT_EQ(run_with_creation_retries([&] { return ++calls == 8 ? ENOSPC : EIO; }), ENOSPC);
  EXPECT_EQ(calls, 8);
}

TEST_F(PrepareTest, MarkerHoldsExactlyOkAndRefusesALink) {
  // Opens the folder as a directory descriptor, because marking works relative to an open folder.
  auto mark = [](const fs::path& dir) {
    UniqueFd folder(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    ASSERT_TRUE(folder);
    mark_cache_complete_at(folder.get());
  };
  prepare_cache_dir(package());
  EXPECT_FALSE(is_cache_complete(package()));
  mark(package());
  EXPECT_EQ(read_file(package() / ".velto-cache-complete"), "ok");
  EXPECT_TRUE(is_cache_complete(package()));
  // Marking an already complete folder again leaves the content exactly ok.
  mark(package());
  EXPECT_EQ(read_file(package() / ".velto-cache-complete"), "ok");

  fs::path other = dir_.path() / "other";
  fs::create_directories(other);
  // A marker name that is a link to a file outside must make marking throw and leave the link's
  // target unchanged.
  fs::create_symlink(outside() / "keep.txt", other / ".velto-cache-complete");
  EXPECT_THROW(mark(other), Error);
  EXPECT_EQ(read_file(outside() / "keep.txt"), "keep");
}

}  // namespace
}  // namespace velto
