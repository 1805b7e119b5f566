// DestinationFile at a file with more links: where the body waits until it
// is whole, and the room taken in the file before any of it is written
// over, or checked where the file system cannot reserve it.
#include "utils/partial_file.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <linux/audit.h>
#include <linux/filter.h>
#include <linux/seccomp.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstddef>
#include <filesystem>
#include <optional>
#include <ostream>
#include <span>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "test_fixtures.h"

namespace velto {
namespace {

namespace fs = std::filesystem;

// The names in `folder`, sorted and joined by ",".
std::string listing(const fs::path& folder) {
  std::vector<std::string> names;
  for (const auto& entry : fs::directory_iterator(folder)) names.push_back(entry.path().filename().string());
  std::sort(names.begin(), names.end());
  std::string out;
  for (const std::string& name : names) out += (out.empty() ? "" : ",") + name;
  return out;
}

// Where this process holds files that no name leads to any more, as the
// system shows them: FOLDER or TEMP for `folder` and `temp`, then "#" for
// a file made without a name, or the pattern of the name it had.
std::string unnamed_files(const fs::path& folder, const fs::path& temp) {
  constexpr std::string_view kGone = " (deleted)";
  std::string out;
  for (const auto& entry : fs::directory_iterator("/proc/self/fd")) {
    std::error_code ec;
    std::string target = fs::read_symlink(entry.path(), ec).string();
    if (ec || !target.ends_with(kGone)) continue;
    fs::path file(target.substr(0, target.size() - kGone.size()));
    std::string where = file.parent_path() == folder ? "FOLDER/"
                        : file.parent_path() == temp ? "TEMP/"
                                                     : file.parent_path().string() + "/";
    std::string name = file.filename().string();
    if (name.starts_with("#")) {
      name = "#";
    } else if (name.starts_with(".velto-download-") && name.ends_with(".part")) {
      name = ".velto-download-*.part";
    }
    out += (out.empty() ? "" : ",") + where + name;
  }
  return out;
}

#if defined(__x86_64__)
constexpr unsigned kAuditArch = AUDIT_ARCH_X86_64;
#elif defined(__aarch64__)
constexpr unsigned kAuditArch = AUDIT_ARCH_AARCH64;
#else
constexpr unsigned kAuditArch = 0;
#endif

// Puts `program` over every system call this process makes from now on.
// False when the system takes no such filter.
bool filter_calls(std::span<sock_filter> program) {
  if (kAuditArch == 0) return false;
  sock_fprog filter{static_cast<unsigned short>(program.size()), program.data()};
  return ::prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) == 0 && ::prctl(PR_SET_SECCOMP, SECCOMP_MODE_FILTER, &filter) == 0;
}

// From now on, every openat with O_TMPFILE in this process fails with
// EOPNOTSUPP, as on a file system that makes no unnamed files. False when
// the system takes no such filter.
bool refuse_unnamed_files() {
  // The flags are openat's third argument; on these little-endian machines
  // their low word comes first.
  sock_filter program[] = {
      BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, arch)),
      BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, kAuditArch, 0, 5),
      BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, nr)),
      BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, __NR_openat, 0, 3),
      BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, args[2])),
      BPF_JUMP(BPF_JMP | BPF_JSET | BPF_K, O_TMPFILE & ~O_DIRECTORY, 0, 1),
      BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ERRNO | EOPNOTSUPP),
      BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
  };
  return filter_calls(program);
}

// From now on, every fallocate in this process fails with `err`, as on a
// file system that has none (EOPNOTSUPP) or in a sandbox that does not
// let the call through (ENOSYS).
bool refuse_fallocate(int err) {
  sock_filter program[] = {
      BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, arch)),
      BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, kAuditArch, 0, 3),
      BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, nr)),
      BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, __NR_fallocate, 0, 1),
      BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ERRNO | static_cast<unsigned>(err)),
      BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
  };
  return filter_calls(program);
}

// The process's file size limit lowered for a while, with SIGXFSZ, which
// the system sends a write or reservation past it, ignored meanwhile
// (Python ignores it always).
class FileSizeLimit {
 public:
  explicit FileSizeLimit(rlim_t bytes) {
    if (::getrlimit(RLIMIT_FSIZE, &old_) != 0) throw std::runtime_error("getrlimit failed");
    old_handler_ = std::signal(SIGXFSZ, SIG_IGN);
    rlimit low = old_;
    low.rlim_cur = bytes;
    if (::setrlimit(RLIMIT_FSIZE, &low) != 0) throw std::runtime_error("setrlimit failed");
  }
  ~FileSizeLimit() {
    ::setrlimit(RLIMIT_FSIZE, &old_);
    std::signal(SIGXFSZ, old_handler_);
  }
  FileSizeLimit(const FileSizeLimit&) = delete;
  FileSizeLimit& operator=(const FileSizeLimit&) = delete;

 private:
  rlimit old_{};
  void (*old_handler_)(int) = SIG_DFL;
};

// A file under two names in a folder open to the child of
// in_unprivileged_child, which may be another user.
struct TwoNames {
  TempDir dir{"velto-partial"};
  fs::path dest = dir.path() / "out.bin";
  fs::path other = dir.path() / "other name";

  // Gives `dest`, once written, its second name and `mode`.
  void link(fs::perms mode = fs::perms::all) const {
    fs::create_hard_link(dest, other);
    fs::permissions(dir.path(), fs::perms::all);
    fs::permissions(dest, mode);
  }
};

struct RefusalCase {
  const char* label;
  int fallocate_refusal;  // 0: the file system reserves room
  bool holes;
};
void PrintTo(const RefusalCase& c, std::ostream* os) { *os << c.label; }

class RefusedRoomTest : public ::testing::TestWithParam<RefusalCase> {};

// Where no small disk can be mounted, the file size limit refuses room
// instead (EFBIG). It is lowered once the body is in, so only putting it
// in place meets it. Before, the file was written over from its start up
// to the limit, and both names held the new content's first 400 KiB; where
// fallocate was refused too, as on ext2.
TEST_P(RefusedRoomTest, ARefusedReservationLeavesTheOldContentWhole) {
  const RefusalCase& c = GetParam();
  const TwoNames names;
  const fs::path& dest = names.dest;
  const fs::path& other = names.other;
  std::string old_content = payload(300 << 10, 3);
  if (c.holes) {
    // A hole of 100 KiB with one byte of data in it, which shares its
    // page, though not its 512 bytes, with the hole around it.
    std::fill(old_content.begin() + (100 << 10), old_content.begin() + (200 << 10), '\0');
    old_content[(150 << 10) + 700] = 'x';
    UniqueFd fd(::open(dest.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666));
    ASSERT_TRUE(fd);
    for (auto [from, to] :
         {std::pair{0, 100 << 10}, std::pair{(150 << 10) + 700, (150 << 10) + 701}, std::pair{200 << 10, 300 << 10}}) {
      ASSERT_EQ(::pwrite(fd.get(), old_content.data() + from, static_cast<std::size_t>(to - from), from), to - from);
    }
  } else {
    write_file(dest, old_content);
  }
  names.link();
  std::string result = in_unprivileged_child([&] {
    DestinationFile file;
    if (int err = file.open(dest); err != 0) return "open: " + os_error_text(err);
    if (int err = file.write(payload(600 << 10, 5)); err != 0) return "write: " + os_error_text(err);
    if (c.fallocate_refusal != 0 && !refuse_fallocate(c.fallocate_refusal)) return std::string("no seccomp");
    std::optional<PartialFile::CommitFailure> failed;
    {
      FileSizeLimit limit(400 << 10);
      failed = file.commit();
    }
    if (!failed) return std::string("committed");
    // Compared without printing: a failure would show 300 KiB of bytes.
    const bool both_old = read_file(dest) == old_content && read_file(other) == old_content;
    std::string out = os_error_text(failed->error) + (both_old ? ", both old" : ", torn");
    // Filled on the way to the refusal, so the part written over held its
    // blocks: the hole reads as before, zeros.
    struct stat st;
    if (c.holes && ::stat(dest.c_str(), &st) == 0) out += st.st_blocks * 512 >= (300 << 10) ? ", filled" : ", holes";
    return out;
  });
  if (result == "no seccomp") GTEST_SKIP() << "this system takes no seccomp filter, which stands for the refusal";
  EXPECT_EQ(result, os_error_text(EFBIG) + ", both old" + (c.holes ? ", filled" : ""));
  EXPECT_EQ(listing(names.dir.path()), "other name,out.bin");
}

INSTANTIATE_TEST_SUITE_P(Refusals, RefusedRoomTest,
                         ::testing::Values(RefusalCase{"reserved", 0, false},
                                           RefusalCase{"taken by writing", EOPNOTSUPP, false},
                                           RefusalCase{"taken by writing around holes", EOPNOTSUPP, true}),
                         [](const auto& info) { return "case" + std::to_string(info.index); });

struct UnreservableCase {
  const char* label;
  int refusal;
  // A file the user may write but not read cannot have its holes found;
  // its extension is still written.
  bool write_only;
};
void PrintTo(const UnreservableCase& c, std::ostream* os) { *os << c.label; }

class UnreservableRoomTest : public ::testing::TestWithParam<UnreservableCase> {};

// Before, the download failed with the refusal ("Operation not supported"),
// though the disk had room and the file could be written.
TEST_P(UnreservableRoomTest, AFileSystemWithoutFallocateTakesTheContentWhereTheDiskHasRoom) {
  const UnreservableCase& c = GetParam();
  const TwoNames names;
  const fs::path& dest = names.dest;
  const fs::path& other = names.other;
  const std::string new_content = payload(600 << 10, 5);
  write_file(dest, payload(300 << 10, 3));
  names.link(c.write_only ? fs::perms::owner_write | fs::perms::group_write | fs::perms::others_write : fs::perms::all);
  std::string result = in_unprivileged_child([&] {
    DestinationFile file;
    if (int err = file.open(dest); err != 0) return "open: " + os_error_text(err);
    if (int err = file.write(new_content); err != 0) return "write: " + os_error_text(err);
    if (!refuse_fallocate(c.refusal)) return std::string("no seccomp");
    std::optional<PartialFile::CommitFailure> failed = file.commit();
    return failed ? "commit: " + os_error_text(failed->error) : std::string("committed");
  });
  fs::permissions(dest, fs::perms::owner_read | fs::perms::owner_write);
  if (result == "no seccomp") GTEST_SKIP() << "this system takes no seccomp filter, which stands for the refusal";
  EXPECT_EQ(result, "committed");
  EXPECT_TRUE(read_file(dest) == new_content && read_file(other) == new_content);
  EXPECT_EQ(listing(names.dir.path()), "other name,out.bin");
}

INSTANTIATE_TEST_SUITE_P(Refusals, UnreservableRoomTest,
                         ::testing::Values(UnreservableCase{"EOPNOTSUPP", EOPNOTSUPP, false},
                                           UnreservableCase{"ENOSYS", ENOSYS, false},
                                           UnreservableCase{"a file the user may only write", EOPNOTSUPP, true}),
                         [](const auto& info) { return "case" + std::to_string(info.index); });

struct RoomCase {
  const char* label;
  std::uint64_t old_length;
  std::uint64_t held;  // st_blocks * 512
  std::uint64_t new_length;
  std::uint64_t block_size;
  std::uint64_t free;
  std::uint64_t needed;
  bool fits;
};
void PrintTo(const RoomCase& c, std::ostream* os) { *os << c.label; }

class RoomCheckTest : public ::testing::TestWithParam<RoomCase> {};

TEST_P(RoomCheckTest, TheFileNeedsWhatItMustGrowByAndNoMore) {
  const RoomCase& c = GetParam();
  const RoomCheck room = check_room_for(c.old_length, c.held, c.new_length, c.block_size, c.free);
  EXPECT_EQ(room.needed, c.needed);
  EXPECT_EQ(room.free, c.free);
  EXPECT_EQ(room.fits(), c.fits);
}

// The figures for 1 KiB blocks are what ext2 gives such files (st_blocks):
// 13 blocks take one block of pointers, 269 blocks three, 65805 blocks 261.
// clang-format off
INSTANTIATE_TEST_SUITE_P(Cases, RoomCheckTest, ::testing::Values(
    RoomCase{"longer body",                     8192,      8192,      20000,          4096, 1 << 20,    12288,          true},
    RoomCase{"shorter body on a full disk",     20480,     20480,     8000,           4096, 0,          0,              true},
    RoomCase{"equal length on a full disk",     10000,     12288,     10000,          4096, 0,          0,              true},
    RoomCase{"empty body on a full disk",       5000,      8192,      0,              4096, 0,          0,              true},
    RoomCase{"empty body into holes",           1 << 20,   0,         0,              4096, 0,          0,              true},
    // Holes hold no storage. What a sparse file longer than the new
    // content holds may all lie past the new end, so none of it counts.
    RoomCase{"shorter body into holes",         1 << 20,   0,         65536,          4096, 65536,      69632,          false},
    RoomCase{"longer body over a sparse file",  102400,    8192,      204800,         4096, 1 << 20,    200704,         true},
    // Ten blocks with two holes, cut to nine: the holes may lie in the
    // first nine, and the blocks held past them stay until the cut.
    RoomCase{"shorter body over a sparse file", 40960,     32768,     36864,          4096, 4096,       8192,           false},
    RoomCase{"growth exactly fitting",          8192,      8192,      20000,          4096, 12288,      12288,          true},
    RoomCase{"one block short",                 8192,      8192,      20000,          4096, 8192,       12288,          false},
    RoomCase{"no block of pointers yet",        0,         0,         12 << 10,       1024, 12288,      12288,          true},
    RoomCase{"first block of pointers",         0,         0,         13 << 10,       1024, 13312,      14336,          false},
    RoomCase{"pointers two levels deep",        300 << 10, 303 << 10, 600 << 10,      1024, 1 << 20,    301 << 10,      true},
    // What st_blocks counts past what the length can use is an attribute's
    // block, say: no content, so it saves no room.
    RoomCase{"an attribute's block",            300 << 10, 304 << 10, 600 << 10,      1024, 301 << 10,  301 << 10,      true},
    RoomCase{"an attribute's block, 1 short",   300 << 10, 304 << 10, 600 << 10,      1024, 300 << 10,  301 << 10,      false},
    RoomCase{"into the double level",           0,         0,         269 << 10,      1024, 1 << 20,    272 << 10,      true},
    RoomCase{"into the triple level",           0,         0,         65805ULL << 10, 1024, 1ULL << 30, 66066ULL << 10, true},
    RoomCase{"no block size: a sector's",       0,         0,         1000,           0,    1 << 20,    1024,           true}),
    [](const auto& info) { return "case" + std::to_string(info.index); });
// clang-format on

struct PlaceCase {
  const char* label;
  bool folder_writable;
  bool unnamed_files;  // whether the system makes files without a name
  bool temp_exists;
  // What open() gave and, once it worked, where the body waited (as
  // unnamed_files() shows it) while nothing of it had a name in the folder
  // or the temporary folder.
  const char* expected;
};
void PrintTo(const PlaceCase& c, std::ostream* os) { *os << c.label; }

class ScratchPlaceTest : public ::testing::TestWithParam<PlaceCase> {
 protected:
  TempDir dir_{"velto-partial"};
};

TEST_P(ScratchPlaceTest, TheBodyWaitsWithoutANameWhereverItCan) {
  const PlaceCase& c = GetParam();
  const fs::path folder = dir_.path() / "folder";
  const fs::path temp = dir_.path() / "temp";
  const fs::path dest = folder / "out.bin";
  const fs::path other = dir_.path() / "other name";
  write_file(dest, "old content");
  fs::create_hard_link(dest, other);
  if (c.temp_exists) fs::create_directory(temp);
  // The child may be another user: the tree is open to it, the folder
  // closed when the case says so.
  fs::permissions(dir_.path(), fs::perms::all);
  if (c.temp_exists) fs::permissions(temp, fs::perms::all);
  fs::permissions(dest, fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read |
                            fs::perms::group_write | fs::perms::others_read | fs::perms::others_write);
  if (!c.folder_writable) {
    fs::permissions(folder,
                    fs::perms::owner_read | fs::perms::owner_exec | fs::perms::others_read | fs::perms::others_exec);
  } else {
    fs::permissions(folder, fs::perms::all);
  }
  std::string result = in_unprivileged_child([&] {
    EnvGuard tmpdir("TMPDIR", temp.string());
    if (!c.unnamed_files && !refuse_unnamed_files()) return std::string("no seccomp");
    DestinationFile file;
    if (int err = file.open(dest); err != 0) return "open: " + os_error_text(err);
    std::string out = "open=0";
    if (file.write("the new ") != 0 || file.write("content") != 0) return std::string("write failed");
    out += " scratch=" + unnamed_files(folder, temp) + " folder=" + listing(folder) + " temp=" + listing(temp);
    std::optional<PartialFile::CommitFailure> failed = file.commit();
    out += failed ? " commit=" + std::to_string(failed->error) : " commit=ok";
    out += " held=" + read_file(dest) + "|" + read_file(other) + " folder=" + listing(folder) +
           " temp=" + listing(temp) + " left=" + unnamed_files(folder, temp);
    return out;
  });
  fs::permissions(folder, fs::perms::all);
  if (result == "no seccomp") {
    GTEST_SKIP() << "this system takes no seccomp filter, which stands for a file system without unnamed files";
  }
  const std::string after = " commit=ok held=the new content|the new content folder=out.bin temp= left=";
  EXPECT_EQ(result, c.temp_exists ? c.expected + after : c.expected);
}

// Before, the body waited under a fresh name beside the file, and a folder
// that takes no new file stopped the download.
// clang-format off
INSTANTIATE_TEST_SUITE_P(Places, ScratchPlaceTest, ::testing::Values(
    PlaceCase{"beside the file", true, true, true,
              "open=0 scratch=FOLDER/# folder=out.bin temp="},
    PlaceCase{"in the temporary folder when the folder takes no new file", false, true, true,
              "open=0 scratch=TEMP/# folder=out.bin temp="},
    PlaceCase{"under a name removed at once where no file can be unnamed", false, false, true,
              "open=0 scratch=TEMP/.velto-download-*.part folder=out.bin temp="},
    PlaceCase{"nowhere: the refusal of the folder", false, true, false,
              "open: Permission denied"}),
    [](const auto& info) { return "case" + std::to_string(info.index); });
// clang-format on

}  // namespace
}  // namespace velto
