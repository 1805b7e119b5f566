// Entity file limits and their messages, the file category, and the folder
// listing behind folder entries.
#include "datasets/entity_files.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <filesystem>
#include <string>
#include <utility>
#include <vector>

#include "core/error.h"
#include "test_fixtures.h"

namespace velto {
namespace {

namespace fs = std::filesystem;

constexpr std::uint64_t kGiB = 1073741824ULL;

EntityFile sized(std::string name, std::uint64_t size) {
  EntityFile file;
  file.part.file_name = std::move(name);
  file.size = size;
  return file;
}

TEST(FormatBytes, UnitsAndRoundingHalfToEven) {
  const std::vector<std::pair<std::uint64_t, std::string>> cases = {
      {0, "0 bytes"},
      {1048575, "1048575 bytes"},
      {1048576, "1 MB"},
      {1572864, "2 MB"},  // 1.5 MiB: the tie goes to the even 2
      {2621440, "2 MB"},  // 2.5 MiB: and here to the even 2
      {1073741823, "1024 MB"},
      {kGiB, "1 GB"},
      {kGiB + kGiB / 2, "2 GB"},
      {2 * kGiB + 1, "2 GB"},
      {3 * kGiB, "3 GB"},
  };
  for (const auto& [bytes, text] : cases) EXPECT_EQ(format_bytes(bytes), text) << bytes;
}

TEST(EntityFileSizes, TwoGibibytesExactlyPassAndOneByteMoreFails) {
  check_entity_file_sizes({sized("a", 1), sized("edge.bin", 2 * kGiB)});
  Error over = error_of([] { check_entity_file_sizes({sized("a", 1), sized("edge.bin", 2 * kGiB + 1)}); });
  EXPECT_EQ(over.kind(), ErrorKind::ValueError);
  EXPECT_EQ(over.message(), "entity file 'edge.bin' exceeds maximum upload size (2 GB). Max is 2 GB.");
}

TEST(EntityFileSizes, FirstOffendingFileWins) {
  Error first = error_of([] { check_entity_file_sizes({sized("big", 5 * kGiB), sized("empty", 0)}); });
  EXPECT_EQ(first.message(), "entity file 'big' exceeds maximum upload size (5 GB). Max is 2 GB.");
  Error empty = error_of([] { check_entity_file_sizes({sized("empty", 0), sized("big", 5 * kGiB)}); });
  EXPECT_EQ(empty.message(), "entity file is empty: empty");
}

TEST(FileCategory, TrimmedAndAsciiLowerCased) {
  EXPECT_EQ(normalize_file_category(" \u3000INPUT\t"), "input");
  EXPECT_EQ(normalize_file_category("Output"), "output");
  for (const char* bad : {"", "  ", "inputs", "\u0130nput"}) {
    Error e = error_of([&] { normalize_file_category(bad); });
    EXPECT_EQ(e.message(), "file_category must be 'input' or 'output'") << bad;
  }
}

TEST(DirectoryFiles, RegularFilesAndLinksToThemOnly) {
  TempDir dir;
  write_file(dir.path() / "b.txt", "b");
  write_file(dir.path() / "a.txt", "a");
  fs::create_directory(dir.path() / "sub");
  write_file(dir.path() / "sub" / "deep.txt", "d");
  fs::create_symlink(dir.path() / "a.txt", dir.path() / "link");
  fs::create_symlink(dir.path() / "nowhere", dir.path() / "dangling");
  fs::create_symlink(dir.path() / "sub", dir.path() / "folder-link");
  ASSERT_EQ(::mkfifo((dir.path() / "pipe").c_str(), 0600), 0);
  std::vector<fs::path> files = list_directory_files(dir.path());
  std::vector<std::string> names;
  for (const fs::path& p : files) names.push_back(p.filename().string());
  std::sort(names.begin(), names.end());
  EXPECT_EQ(names, (std::vector<std::string>{"a.txt", "b.txt", "link"}));

  Error missing = error_of([&] { list_directory_files(dir.path() / "missing"); });
  EXPECT_EQ(missing.kind(), ErrorKind::OSError);
  EXPECT_EQ(missing.message(), "No such file or directory");
}

}  // namespace
}  // namespace velto
