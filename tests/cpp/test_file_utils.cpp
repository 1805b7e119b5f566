/*
 * Tests sample_project_files, which walks a folder and collects the files whose extension
 * source_language knows. It walks the source folder when one is given, and otherwise the project
 * folder. It skips hidden and build folders, follows linked folders once and returns up to the
 * requested count of distinct files in random order. Each result carries a name, a language and a
 * full path. A missing folder, a path that is not a folder or a folder that cannot be listed
 * raises an Error whose message the tests pin. The SamplingTest fixture gives each test a fresh
 * temporary project folder.
 */
#include "utils/file_utils.h"

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "core/error.h"
#include "test_fixtures.h"

namespace velto {
namespace {

namespace fs = std::filesystem;

// Samples with no source folder and a limit of 10, returning the Error message, or "<no error>"
// when sampling succeeds, so a call that should fail shows as a text mismatch.
std::string sampling_error(const fs::path& dir) {
  try {
    sample_project_files(dir, std::nullopt, 10);
  } catch (const Error& e) {
    return e.message();
  }
  return "<no error>";
}

// path relative to root -> (name, language)
using Found = std::map<std::string, std::pair<std::string, std::string>>;

// Maps each sampled file to its path relative to root, flagging a file returned twice and any path
// that does not lie under root.
Found found_below(const fs::path& root, const std::vector<SampledFile>& files) {
  Found out;
  for (const SampledFile& f : files) {
    std::string rel = f.path.lexically_relative(root).string();
    EXPECT_TRUE(out.emplace(rel, std::make_pair(f.name, f.language)).second) << "returned twice: " << rel;
    EXPECT_TRUE(f.path.native().starts_with(root.native()));
  }
  return out;
}

class SamplingTest : public ::testing::Test {
 protected:
  fs::path src() const { return dir_.path() / "src"; }
  // Each test gets a fresh temporary project folder; src() is a path inside it, created only when
  // a test writes there.
  TempDir dir_{"velto-files"};
};

TEST_F(SamplingTest, KeepsSourceFilesAndSkipsHiddenAndBuildFolders) {
  // Extensions match regardless of case, including U+212A, which Unicode lowercases to k and which
  // still yields Kotlin. Hidden files such as .eslintrc.js are kept, but hidden folders are
  // skipped at any depth. The skipped build folders match only by exact case, so Node_Modules and
  // Build are walked while node_modules, build, dist, target and __pycache__ are not. Makefile,
  // README.md, archive.tar.gz, .profile and noext. are left out.
  for (const char* name : {"main.PY",
                           "x.hpp",
                           "x.h",
                           "model.R",
                           ".eslintrc.js",
                           "a.Kt",
                           "k.\u212At",
                           "Makefile",
                           "README.md",
                           "archive.tar.gz",
                           ".profile",
                           "noext.",
                           "sub/deep/lib.rs",
                           "sub/App.Java",
                           "Node_Modules/m.ts",
                           "Build/b.go",
                           "pkg.d/s.swift",
                           ".git/hook.py",
                           ".github/ci.py",
                           "node_modules/dep.js",
                           "__pycache__/c.py",
                           "dist/d.c",
                           "build/e.c",
                           "target/t.rs",
                           "sub/.hidden/h.py",
                           "sub/node_modules/n.js"}) {
    write_file(src() / name, "x");
  }
  fs::create_directories(src() / "folder.py");  // a folder is never a file
  // With a source folder given it is the root of the walk, so results are checked relative to
  // src().
  auto files = sample_project_files(dir_.path(), src(), 100);
  EXPECT_EQ(found_below(src(), files), (Found{{"main.PY", {"main.PY", "Python"}},
                                              {"x.hpp", {"x.hpp", "Header"}},
                                              {"x.h", {"x.h", "Header"}},
                                              {"model.R", {"model.R", "R"}},
                                              {".eslintrc.js", {".eslintrc.js", "JavaScript"}},
                                              {"a.Kt", {"a.Kt", "Kotlin"}},
                                              {"k.\u212At", {"k.\u212At", "Kotlin"}},
                                              {"sub/deep/lib.rs", {"lib.rs", "Rust"}},
                                              {"sub/App.Java", {"App.Java", "Java"}},
                                              {"Node_Modules/m.ts", {"m.ts", "TypeScript"}},
                                              {"Build/b.go", {"b.go", "Go"}},
                                              {"pkg.d/s.swift", {"s.swift", "Swift"}}}));
}

// Without a source folder the whole project folder is walked, descending into src.
TEST_F(SamplingTest, WalksTheProjectFolderWhenNoSourceFolderIsGiven) {
  write_file(dir_.path() / "top.c", "x");
  write_file(src() / "inner.cpp", "x");
  auto files = sample_project_files(dir_.path(), std::nullopt, 10);
  EXPECT_EQ(found_below(dir_.path(), files),
            (Found{{"top.c", {"top.c", "C"}}, {"src/inner.cpp", {"inner.cpp", "C++"}}}));
}

// Each round draws one file and then all three with a limit above the count. This checks that the
// draw spreads evenly, that a large limit returns every file once, and that the order varies.
TEST_F(SamplingTest, DrawsDistinctFilesUniformlyInRandomOrder) {
  for (const char* name : {"a.py", "b.py", "c.py"}) write_file(src() / name, "x");
  std::map<std::string, int> first_seen;
  std::set<std::vector<std::string>> orders;
  for (int round = 0; round < 300; ++round) {
    auto one = sample_project_files(src(), std::nullopt, 1);
    ASSERT_EQ(one.size(), 1u);
    ++first_seen[one[0].name];
    auto all = sample_project_files(src(), std::nullopt, 10);
    ASSERT_EQ(found_below(src(), all).size(), 3u);
    orders.insert({all[0].name, all[1].name, all[2].name});
  }
  // Each of the three is drawn about 100 times in 300; the chance that any
  // falls below 50 is far below one in a million.
  for (const char* name : {"a.py", "b.py", "c.py"}) {
    EXPECT_GT(first_seen[name], 50) << name;
  }
  EXPECT_EQ(orders.size(), 6u);  // all 3! orders appear
  // A limit of 0 yields no files.
  EXPECT_TRUE(sample_project_files(src(), std::nullopt, 0).empty());
}

// Only the name falls back to "unknown" when it is not UTF-8; the language still comes from the
// .py extension. An extension that is not UTF-8 is dropped, and so is a folder whose name is not
// UTF-8, with its contents.
TEST_F(SamplingTest, ANameThatIsNotUtf8IsReportedAsUnknown) {
  write_file(src() / "\xff\xfe.py", "x");
  write_file(src() / "bad.\xff", "x");
  write_file(src() / "skipped\xff" / "inside.py", "x");
  auto files = sample_project_files(src(), std::nullopt, 10);
  ASSERT_EQ(files.size(), 1u);
  EXPECT_EQ(files[0].name, "unknown");
  EXPECT_EQ(files[0].path, src() / "\xff\xfe.py");
  EXPECT_EQ(files[0].language, "Python");
}

// Two links loop back to src and to a, and two more reach the same outside folder. The walk must
// end, must return two.go under exactly one of link1 and link2, and must drop the dangling link.
TEST_F(SamplingTest, LinkedFoldersAreFollowedOnceAndLoopsEnd) {
  write_file(src() / "a" / "one.py", "x");
  write_file(dir_.path() / "shared" / "two.go", "x");
  fs::create_directory_symlink(src(), src() / "a" / "back-to-top");
  fs::create_directory_symlink(src() / "a", src() / "a" / "self");
  fs::create_directory_symlink(dir_.path() / "shared", src() / "link1");
  fs::create_directory_symlink(dir_.path() / "shared", src() / "link2");
  fs::create_symlink(src() / "nowhere", src() / "dangling.py");
  auto files = sample_project_files(src(), std::nullopt, 100);
  Found found = found_below(src(), files);
  ASSERT_EQ(found.size(), 2u);
  EXPECT_EQ(found.count("a/one.py"), 1u);
  EXPECT_TRUE(found.count("link1/two.go") + found.count("link2/two.go") == 1);
}

// Empty folders and files with unknown extensions give an empty result rather than an error; the
// two error messages end with the path as given.
TEST_F(SamplingTest, EmptyTreesAndBadFolders) {
  fs::create_directories(src() / "empty" / "deeper");
  write_file(src() / "notes.txt", "x");
  EXPECT_TRUE(sample_project_files(src(), std::nullopt, 10).empty());

  EXPECT_EQ(sampling_error(dir_.path() / "missing"), "Directory does not exist: " + (dir_.path() / "missing").string());
  EXPECT_EQ(sampling_error(src() / "notes.txt"), "Path is not a directory: " + (src() / "notes.txt").string());
}

// An unlistable subfolder makes the whole sample fail with "Permission denied" instead of being
// skipped. The project folder is opened to group and others so that an unprivileged user can reach
// src.
TEST_F(SamplingTest, AFolderThatCannotBeListedEndsTheWalk) {
  write_file(src() / "ok.py", "x");
  fs::create_directories(src() / "locked");
  fs::permissions(src() / "locked", fs::perms::none);
  fs::permissions(dir_.path(), fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                                   fs::perms::others_read | fs::perms::others_exec);
  // Root lists every folder, so the walk runs as "nobody" in a child.
  pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    // Root may list any folder, so when run as root the child drops to uid 65534 and exits 2 if
    // that fails. _exit keeps the child from running test teardown or flushing the parent's state.
    if (::geteuid() == 0 && ::setresuid(65534, 65534, 65534) != 0) _exit(2);
    _exit(sampling_error(src()) == "Permission denied" ? 0 : 1);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);
  // Restores access so the temporary folder can be removed afterwards.
  fs::permissions(src() / "locked", fs::perms::owner_all);
}

TEST(SourceLanguage, CoversTheKeptExtensionsOnly) {
  // Keys are lowercase, and the loop also checks their ASCII uppercase form. Near misses such as
  // cc, cxx and c++, and the empty extension, yield no language.
  const std::map<std::string, std::string> table = {
      {"c", "C"},           {"h", "Header"},   {"r", "R"},        {"py", "Python"}, {"js", "JavaScript"},
      {"ts", "TypeScript"}, {"rs", "Rust"},    {"cs", "C#"},      {"rb", "Ruby"},   {"go", "Go"},
      {"kt", "Kotlin"},     {"cpp", "C++"},    {"hpp", "Header"}, {"php", "PHP"},   {"java", "Java"},
      {"swift", "Swift"},   {"scala", "Scala"}};
  for (const auto& [extension, language] : table) {
    EXPECT_EQ(source_language(extension), language);
    std::string upper;
    for (char c : extension) upper += static_cast<char>(std::toupper(c));
    EXPECT_EQ(source_language(upper), language);
  }
  for (const char* other : {"", "cc", "cxx", "m", "lua", "md", "pyc", "c++"}) {
    EXPECT_FALSE(source_language(other)) << other;
  }
}

}  // namespace
}  // namespace velto
