/*
 * Tests for the git blob-id helpers. Known ids and the installed git are the reference, and a
 * shell-script "git" placed first on PATH logs what it was given and prints chosen output. That
 * shows when git's answer is taken and when the SHA-1 computed in-process is used instead. GitTest
 * gives each test a fresh temporary folder with three files and an empty bin folder, and each test
 * sets PATH through an EnvGuard so the old value comes back afterwards. Further tests pass an
 * interrupt check as a second argument: it is called while hashing or while git runs, and whatever
 * it throws passes out unchanged.
 */
#include "utils/git_utils.h"

#include <gtest/gtest.h>
#include <sys/wait.h>

#include <cerrno>
#include <chrono>
#include <filesystem>
#include <optional>
#include <string>

#include "core/error.h"
#include "test_fixtures.h"

namespace velto {
namespace {

namespace fs = std::filesystem;

// Ids of the files "empty" and "hello" that SetUp writes; ComputesGitsIdsWithoutGit checks both
// with no git on PATH.
constexpr char kEmptyBlob[] = "e69de29bb2d1d6434b8b29ae775ad8c2e48c5391";
constexpr char kHelloBlob[] = "ce013625030ba8dba906f756967f9e9ca394464a";
// Forty lowercase hex digits, the shape a fake git prints when its answer is to be taken; it
// differs from kHelloBlob, so each check can tell git's answer from the computed id.
const std::string kFakeId(40, 'a');

// Returns the message of the error git_blob_id throws for `path` and checks that its kind is
// OSError; "<no error>" makes the caller's comparison fail when nothing is thrown.
std::string blob_id_error(const fs::path& path) {
  try {
    git_blob_id(path);
  } catch (const Error& e) {
    EXPECT_EQ(e.kind(), ErrorKind::OSError);
    return e.message();
  }
  return "<no error>";
}

class GitTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // bin starts out empty, so a PATH made of bin() alone finds no git.
    fs::create_directories(bin());
    write_file(file("empty"), "");
    write_file(file("hello"), "hello\n");
    // Larger than one 8 KiB block, and not a multiple of it.
    write_file(file("big"), payload(3 * 8192 + 123, 31));
  }
  fs::path bin() const { return dir_.path() / "bin"; }
  fs::path file(const std::string& name) const { return dir_.path() / name; }
  // The fake git overwrites this log each time it runs, so a missing log shows git was never
  // started.
  fs::path log() const { return dir_.path() / "git-called"; }

  // A "git" on PATH that logs its arguments and standard input, then runs
  // `body`.
  void install_git(const std::string& body) {
    fs::path git = bin() / "git";
    // The script prints each argument on a line of its own, then appends what it reads on standard
    // input until that is closed, and only then runs `body`.
    write_file(git, "#!/bin/sh\nprintf '%s\\n' \"$@\" > '" + log().string() + "'\ncat >> '" + log().string() + "'\n" +
                        body + "\n");
    // owner_all includes the execute bit; without it the script could not be run as a program from
    // PATH.
    fs::permissions(git, fs::perms::owner_all);
  }
  // bin comes first so the fake shadows any real git, and the system folders stay reachable for
  // the tools the script calls.
  std::string path_with_fake_git() const { return bin().string() + ":/usr/bin:/bin"; }
  TempDir dir_{"velto-git"};
};

TEST_F(GitTest, ComputesGitsIdsWithoutGit) {
  EnvGuard path("PATH", bin().string());  // an empty folder: no git anywhere
  EXPECT_FALSE(git_hash_object_cli(file("hello")));
  EXPECT_EQ(git_blob_id(file("empty")), kEmptyBlob);
  EXPECT_EQ(git_blob_id(file("hello")), kHelloBlob);
  EXPECT_EQ(git_blob_sha1(file("hello")), kHelloBlob);
}

TEST_F(GitTest, AgreesWithTheRealGit) {
  if (!fs::exists("/usr/bin/git")) GTEST_SKIP() << "git is not installed";
  EnvGuard path("PATH", "/usr/bin:/bin");
  for (const char* name : {"empty", "hello", "big"}) {
    SCOPED_TRACE(name);
    std::optional<std::string> cli = git_hash_object_cli(file(name));
    ASSERT_TRUE(cli);
    // The three files cover the empty case, a short text and 3 * 8192 + 123 = 24699 bytes: three
    // full 8 KiB blocks plus a partial one.
    EXPECT_EQ(*cli, git_blob_sha1(file(name)));
    EXPECT_EQ(git_blob_id(file(name)), *cli);
  }
  EXPECT_EQ(git_blob_id(file("hello")), kHelloBlob);
}

struct WrapperCase {
  std::string label;
  std::string body;
  bool cli_used;  // else the in-process id
};

class GitWrapperTest : public GitTest, public ::testing::WithParamInterface<WrapperCase> {};

TEST_P(GitWrapperTest, OnlyAnExactBlobIdFromGitIsTrusted) {
  const WrapperCase& c = GetParam();
  install_git(c.body);
  EnvGuard path("PATH", path_with_fake_git());
  // Only the cases marked cli_used return kFakeId; for every other body git_blob_id drops git's
  // answer and returns the id computed here, kHelloBlob.
  EXPECT_EQ(git_blob_id(file("hello")), c.cli_used ? kFakeId : kHelloBlob);
  // git saw exactly the two arguments and an empty standard input.
  EXPECT_EQ(read_file(log()), "hash-object\n" + file("hello").string() + "\n");
}

// clang-format off
INSTANTIATE_TEST_SUITE_P(
    Table, GitWrapperTest,
    ::testing::Values(
        WrapperCase{"id", "echo " + kFakeId, true},
        WrapperCase{"id_in_blanks", "printf '  \\t" + kFakeId + " \\r\\n\\n'", true},
        WrapperCase{"garbage", "echo 'warning: this is not an id'", false},
        WrapperCase{"upper_case", "echo " + std::string(40, 'A'), false},
        WrapperCase{"too_long", "echo " + kFakeId + "a", false},
        WrapperCase{"two_ids", "echo " + kFakeId + " " + kFakeId, false},
        WrapperCase{"blank", "printf '  \\n\\t\\n'", false},
        WrapperCase{"nothing", "true", false},
        WrapperCase{"failure", "echo " + kFakeId + "; exit 1", false},
        WrapperCase{"killed", "echo " + kFakeId + "; kill -9 $$", false}),
    [](const auto& info) { return info.param.label; });
// clang-format on

TEST_F(GitTest, APathStartingWithADashIsNotReadAsAnOption) {
  install_git("echo " + kFakeId);
  EnvGuard path("PATH", path_with_fake_git());
  write_file(file("-w"), "hello\n");
  fs::path cwd = fs::current_path();
  fs::current_path(dir_.path());
  // The test runs from inside the folder so that the relative name "-w" is what is passed; the log
  // shows it reached git as "./-w", which git cannot take for an option.
  std::string id = git_blob_id("-w");
  fs::current_path(cwd);
  EXPECT_EQ(id, kFakeId);
  EXPECT_EQ(read_file(log()), "hash-object\n./-w\n");
}

TEST_F(GitTest, NonFilesFailBeforeGitIsAsked) {
  install_git("echo " + kFakeId);
  EnvGuard path("PATH", path_with_fake_git());
  // A folder and a missing path give the same message, and the absent log shows git was not
  // started for either.
  EXPECT_EQ(blob_id_error(dir_.path()), "Not a file: " + dir_.path().string());
  EXPECT_EQ(blob_id_error(file("missing")), "Not a file: " + file("missing").string());
  EXPECT_FALSE(fs::exists(log()));
}

// What the checks below throw: no velto::Error, so nothing may take it for
// a failure of git or of the file.
struct Interrupted {};

TEST_F(GitTest, AThrowingCheckEndsTheHashBetweenBlocks) {
  EnvGuard path("PATH", bin().string());  // no git: the id is computed here
  int calls = 0;
  auto second_call_throws = [&] {
    if (++calls == 2) throw Interrupted{};
  };
  // The check is called at each block; it throws on its second call, so hashing stops early and
  // Interrupted comes out as itself, not wrapped in an Error.
  EXPECT_THROW(git_blob_id(file("big"), second_call_throws), Interrupted);
  // Two calls, not more: nothing ran the check again after it threw.
  EXPECT_EQ(calls, 2);
  // A quiet check runs at every block and changes nothing.
  calls = 0;
  EXPECT_EQ(git_blob_sha1(file("big"), [&] { ++calls; }), git_blob_sha1(file("big")));
  EXPECT_GE(calls, 4);  // "big" spans four blocks
}

TEST_F(GitTest, AThrowingCheckStopsAGitThatTakesLongAndReapsIt) {
  // exec replaces the shell with sleep, so stopping the child process ends the sleep itself and
  // leaves no grandchild behind.
  install_git("exec sleep 30");
  EnvGuard path("PATH", path_with_fake_git());
  const auto start = std::chrono::steady_clock::now();
  EXPECT_THROW(git_blob_id(file("hello"), [] { throw Interrupted{}; }), Interrupted);
  // Finishing in under 5 seconds against a 30-second sleep shows the check ran while git was
  // working and that git was stopped rather than waited out.
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(5));
  // git was killed and reaped: no child is left, not even a zombie.
  EXPECT_EQ(::waitpid(-1, nullptr, WNOHANG), -1);
  EXPECT_EQ(errno, ECHILD);
}

TEST_F(GitTest, AQuietCheckRunsWhileGitWorks) {
  // The 0.3-second delay gives the check time to run at least once before git answers.
  install_git("sleep 0.3; echo " + kFakeId);
  EnvGuard path("PATH", path_with_fake_git());
  int calls = 0;
  EXPECT_EQ(git_blob_id(file("hello"), [&] { ++calls; }), kFakeId);
  EXPECT_GE(calls, 1);
}

TEST_F(GitTest, FallbackReportsTheSystemError) {
  Error e = error_of([&] { git_blob_sha1(file("missing")); });
  EXPECT_EQ(e.kind(), ErrorKind::OSError);
  // With no file to read, the error carries the system's text for a missing file.
  EXPECT_EQ(e.message(), "No such file or directory");
}

}  // namespace
}  // namespace velto
