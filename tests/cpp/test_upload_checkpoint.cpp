// The artifact upload checkpoint (its text, its file and its name) and the
// small rules of the artifact flows that Python cannot reach directly.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <cstdint>
#include <limits>
#include <string>

#include "core/text_rules.h"
#include "model_artifacts/artifact_downloads.h"
#include "model_artifacts/artifact_upload.h"
#include "model_artifacts/plain_upload.h"
#include "model_artifacts/upload_checkpoint.h"
#include "model_artifacts/upload_session.h"
#include "test_fixtures.h"
#include "utils/digest.h"

namespace velto {
namespace {

namespace fs = std::filesystem;

// The id holds quotes, the file name is non-ASCII, and the parts come out of order with a negative
// number and an etag containing a newline, so writing must both sort and escape.
UploadState sample_state() {
  return UploadState{"up \"1\"", "w\u00e9.bin", 10, 1700000000, 4, {{3, "e3"}, {-1, "neg"}, {1, "e\n1"}}};
}

TEST(UploadCheckpoint, WritesCompactJsonInDeclaredOrder) {
  // No spaces, keys in the struct's order, and parts sorted by number: -1, 1, 3.
  EXPECT_EQ(write_upload_state(sample_state()),
            "{\"upload_id\":\"up \\\"1\\\"\",\"file_name\":\"w\u00e9.bin\",\"bytes\":10,\"mtime\":1700000000,"
            "\"part_size\":4,\"parts\":[[-1,\"neg\"],[1,\"e\\n1\"],[3,\"e3\"]]}");
  UploadState none = sample_state();
  none.parts.clear();
  // An empty part list is still written as [], since the reader refuses a text without parts.
  EXPECT_NE(write_upload_state(none).find("\"parts\":[]}"), std::string::npos);
}

TEST(UploadCheckpoint, ReadsWhatItWritesAndALittleMore) {
  // A round trip must give back an equal state.
  EXPECT_EQ(read_upload_state(write_upload_state(sample_state())), sample_state());
  const std::optional<UploadState> loose = read_upload_state(
      " {\"parts\": [[2, \"a\"], [2, \"b\"]], \"x\": {\"deep\": [1, {\"y\": null}]}, \"part_size\": "
      "18446744073709551615,"
      " \"mtime\": 0, \"bytes\": -0, \"file_name\": \"\", \"upload_id\": \"\\u0075\"}\n\t");
  ASSERT_TRUE(loose);
  EXPECT_EQ(loose->upload_id, "u");
  EXPECT_EQ(loose->part_size, std::numeric_limits<std::uint64_t>::max());
  EXPECT_EQ(loose->parts, (UploadedParts{{2, "b"}}));
  // Part numbers may span the whole int32 range.
  EXPECT_TRUE(
      read_upload_state("{\"upload_id\":\"u\",\"file_name\":\"f\",\"bytes\":1,\"mtime\":2,\"part_size\":3,"
                        "\"parts\":[[-2147483648,\"lo\"],[2147483647,\"hi\"]]}"));
}

TEST(UploadCheckpoint, RefusesEverythingElse) {
  const std::string good = write_upload_state(sample_state());
  // Stripping the outer braces lets the cases below rebuild nearly valid texts.
  const std::string body = good.substr(1, good.size() - 2);  // the members, without braces
  // Each text breaks exactly one rule. The breaks cover: not an object, trailing data, a repeated
  // key, missing parts, a negative, fractional, quoted or oversized size, a non-string id, parts
  // that are not [int32, string] pairs, and parts given as an object.
  for (const std::string& text : std::vector<std::string>{
           "",
           "[" + body + "]",
           good + " x",
           good + good,
           "{" + body + ",\"bytes\":10}",                                                        // a key twice
           "{\"upload_id\":\"u\",\"file_name\":\"f\",\"bytes\":1,\"mtime\":2,\"part_size\":3}",  // no parts
           "{\"upload_id\":\"u\",\"file_name\":\"f\",\"bytes\":-1,\"mtime\":2,\"part_size\":3,\"parts\":[]}",
           "{\"upload_id\":\"u\",\"file_name\":\"f\",\"bytes\":1.0,\"mtime\":2,\"part_size\":3,\"parts\":[]}",
           "{\"upload_id\":\"u\",\"file_name\":\"f\",\"bytes\":\"1\",\"mtime\":2,\"part_size\":3,\"parts\":[]}",
           "{\"upload_id\":\"u\",\"file_name\":\"f\",\"bytes\":18446744073709551616,\"mtime\":2,\"part_size\":3,"
           "\"parts\":[]}",
           "{\"upload_id\":1,\"file_name\":\"f\",\"bytes\":1,\"mtime\":2,\"part_size\":3,\"parts\":[]}",
           "{\"upload_id\":\"u\",\"file_name\":\"f\",\"bytes\":1,\"mtime\":2,\"part_size\":3,\"parts\":[[1,\"e\",3]]}",
           "{\"upload_id\":\"u\",\"file_name\":\"f\",\"bytes\":1,\"mtime\":2,\"part_size\":3,\"parts\":[[1]]}",
           "{\"upload_id\":\"u\",\"file_name\":\"f\",\"bytes\":1,\"mtime\":2,\"part_size\":3,\"parts\":[[\"1\",\"e\"]]"
           "}",
           "{\"upload_id\":\"u\",\"file_name\":\"f\",\"bytes\":1,\"mtime\":2,\"part_size\":3,"
           "\"parts\":[[2147483648,\"e\"]]}",
           "{\"upload_id\":\"u\",\"file_name\":\"f\",\"bytes\":1,\"mtime\":2,\"part_size\":3,\"parts\":{}}",
       }) {
    EXPECT_FALSE(read_upload_state(text)) << text;
  }
}

TEST(UploadCheckpoint, FileIsReplacedWholeAndLoadsBack) {
  TempDir dir;
  const fs::path path = dir.path() / "velto-ryn" / "uploads" / "c.json";
  // A missing file loads as nothing rather than failing.
  EXPECT_FALSE(load_upload_checkpoint(path));
  save_upload_checkpoint(path, sample_state());  // makes the folders
  EXPECT_EQ(load_upload_checkpoint(path), sample_state());
  UploadState next = sample_state();
  next.parts = {{1, "x"}};
  // Saving again replaces the whole file, so the old parts must not survive.
  save_upload_checkpoint(path, next);
  EXPECT_EQ(read_file(path), write_upload_state(next));
  // Nothing but the checkpoint is left in the folder: the temporary file
  // was renamed into place.
  EXPECT_EQ(tree_of(dir.path() / "velto-ryn" / "uploads"),
            (std::map<std::string, std::string>{{"c.json", write_upload_state(next)}}));
  delete_upload_checkpoint(path);
  delete_upload_checkpoint(path);  // a missing file is no failure
  EXPECT_FALSE(fs::exists(path));
}

TEST(UploadCheckpoint, UnwritableFolderIsNoFailure) {
  TempDir dir;
  // A plain file where the folder should be makes creating the folders fail. The save swallows
  // that, so nothing loads afterwards.
  write_file(dir.path() / "velto-ryn", "a file where the folder should be");
  const fs::path path = dir.path() / "velto-ryn" / "uploads" / "c.json";
  save_upload_checkpoint(path, sample_state());
  EXPECT_FALSE(load_upload_checkpoint(path));
}

TEST(UploadCheckpoint, NameComesFromTheTargetThePathAndTheFileFacts) {
  TempDir dir;
  // Points XDG_CACHE_HOME at the temporary folder so the checkpoint path lands under it.
  EnvGuard cache("XDG_CACHE_HOME", dir.path().string());
  write_file(dir.path() / "data" / "w.bin", "0123456789");
  const std::string file = (dir.path() / "data" / "w.bin").string();
  // A link to the data folder lets the test reach the same file by another path.
  fs::create_directory_symlink(dir.path() / "data", dir.path() / "link");
  const std::optional<fs::path> path = upload_checkpoint_path("m1", -5, file, 10, 77);
  ASSERT_TRUE(path);
  // The key joins target, number, resolved path, size and mtime with "|". The file name is the
  // first 32 hex digits of the key's SHA-256.
  const std::string key = "m1|-5|" + fs::canonical(file).string() + "|10|77";
  EXPECT_EQ(*path, dir.path() / "velto-ryn" / "uploads" / (sha256_hex(key).substr(0, 32) + ".json"));
  // The link and the "." resolve to the canonical path, so the name matches.
  EXPECT_EQ(upload_checkpoint_path("m1", -5, (dir.path() / "link" / "." / "w.bin").string(), 10, 77), path);
  // A change in size, mtime or number gives a different name.
  EXPECT_NE(upload_checkpoint_path("m1", -5, file, 11, 77), path);
  EXPECT_NE(upload_checkpoint_path("m1", -5, file, 10, 78), path);
  EXPECT_NE(upload_checkpoint_path("m1", 5, file, 10, 77), path);
  // A path that cannot be resolved is keyed as given.
  const std::string missing = "no/such/file";
  EXPECT_EQ(upload_checkpoint_path("m1", 1, missing, 0, 0)->filename().string(),
            sha256_hex("m1|1|no/such/file|0|0").substr(0, 32) + ".json");
  // Computing the path creates no folders; only saving does.
  EXPECT_FALSE(fs::exists(dir.path() / "velto-ryn"));  // nothing made yet
}

TEST(UploadSessionRules, PercentRoundsHalvesAwayFromZero) {
  // 8388608 of 10485760 is exactly 80%.
  EXPECT_EQ(session_progress_percent(8388608, 10485760), 80);
  EXPECT_EQ(session_progress_percent(1, 200), 1);  // 0.5
  // 1/3 is 33.3 and 2/3 is 66.7, giving 33 and 67 after rounding.
  EXPECT_EQ(session_progress_percent(1, 3), 33);
  EXPECT_EQ(session_progress_percent(2, 3), 67);
  // Nothing to send counts as complete here, whereas upload_percent gives 0 for a zero total.
  EXPECT_EQ(session_progress_percent(0, 0), 100);
}

TEST(UploadSessionRules, BytesCoveredByRecordedParts) {
  // Parts of size 4 in a 10-byte file: part 1 covers bytes 0 to 3 and part 3 only the 2 bytes
  // after 8, so 6 in all.
  EXPECT_EQ(bytes_covered_by_parts({{1, "a"}, {3, "c"}}, 4, 10), 6u);
  // Parts numbered 0 or below cover nothing, and part 4 would start at byte 12, past the end.
  EXPECT_EQ(bytes_covered_by_parts({{0, "a"}, {-3, "b"}, {4, "past"}}, 4, 10), 0u);
  // The largest part number times the largest part size lies far beyond the file, and the result
  // is 0.
  EXPECT_EQ(bytes_covered_by_parts({{std::numeric_limits<std::int32_t>::max(), "x"}},
                                   std::numeric_limits<std::uint64_t>::max(), 100),
            0u);
}

TEST(UploadSessionRules, UploadFileNameIsTheLastComponent) {
  EXPECT_EQ(artifact_upload_file_name("a/b/w.bin"), "w.bin");
  EXPECT_EQ(artifact_upload_file_name("a/w.bin/"), "w.bin");
  EXPECT_EQ(artifact_upload_file_name("a/w.bin/."), "w.bin");
  EXPECT_EQ(artifact_upload_file_name("a/.."), "artifact.bin");
  EXPECT_EQ(artifact_upload_file_name("/"), "artifact.bin");
  // A last component that is not valid UTF-8 also falls back to the default name.
  EXPECT_EQ(artifact_upload_file_name("a/\xff.bin"), "artifact.bin");
}

TEST(ArtifactRules, SyncCapRefusals) {
  EXPECT_TRUE(is_sync_cap_error("ValueError: HTTP 413 Payload Too Large: big"));
  EXPECT_TRUE(is_sync_cap_error("ValueError: HTTP 400 Bad Request: use_velto_ryn"));
  EXPECT_TRUE(is_sync_cap_error("ValueError: HTTP 500 Internal Server Error: id 94131"));
  // The marker must appear exactly as written in lower case; the upper-case, space-separated form
  // does not match.
  EXPECT_FALSE(is_sync_cap_error("ValueError: HTTP 400 Bad Request: USE VELTO RYN"));
}

TEST(ArtifactRules, ManifestEntriesLandDirectlyInTheFolder) {
  EXPECT_EQ(artifact_entry_file_name("w.bin"), "w.bin");
  EXPECT_EQ(artifact_entry_file_name("../../etc/passwd"), "passwd");
  EXPECT_EQ(artifact_entry_file_name("dir\\..\\..\\evil.bin"), "evil.bin");
  EXPECT_EQ(artifact_entry_file_name("/abs/x/"), "x");
  EXPECT_EQ(artifact_entry_file_name("x/."), "x");
  // No name for entries with no usable last component, with an embedded NUL or with invalid UTF-8.
  for (std::string_view none :
       std::vector<std::string_view>{"", "/", ".", "..", "a/..", "a\\..\\", std::string_view("a\0b", 3), "\xc3"}) {
    EXPECT_FALSE(artifact_entry_file_name(none)) << none;
  }
}

TEST(ArtifactRules, ManifestSizesNeedANameAndAWholeNonNegativeSize) {
  JsonValue manifest =
      JsonValue(JsonObject{{"files", JsonValue(JsonArray{
                                         JsonValue(JsonObject{{"fileName", JsonValue("a")}, {"bytes", JsonValue(1)}}),
                                         JsonValue(JsonObject{{"fileName", JsonValue("b")}, {"bytes", JsonValue(2.0)}}),
                                         JsonValue(JsonObject{{"fileName", JsonValue("c")}, {"bytes", JsonValue(-3)}}),
                                         JsonValue(JsonObject{{"fileName", JsonValue(4)}, {"bytes", JsonValue(4)}}),
                                         JsonValue("e"),
                                         JsonValue(JsonObject{{"fileName", JsonValue("a")}, {"bytes", JsonValue(5)}}),
                                     })}});
  // Only entries with a string fileName and a whole, non-negative bytes are kept, so 2.0 and -3
  // are dropped. The repeated name a keeps its later size, 5.
  EXPECT_EQ(manifest_file_sizes(manifest), (std::map<std::string, std::uint64_t>{{"a", 5}}));
  // A files value that is not an array yields an empty map.
  EXPECT_TRUE(manifest_file_sizes(JsonValue(JsonObject{{"files", JsonValue(JsonObject{})}})).empty());
}

TEST(ArtifactRules, FoldersAreWalkedWithoutLinksAndNamesKeptOnce) {
  TempDir dir;
  write_file(dir.path() / "d" / "a.bin", "a");
  write_file(dir.path() / "d" / "sub" / "deeper" / "b.bin", "b");
  write_file(dir.path() / "d" / "sub" / "a.bin", "second a");
  fs::create_symlink(dir.path() / "d" / "a.bin", dir.path() / "d" / "link.bin");
  fs::create_directory_symlink(dir.path() / "d" / "sub", dir.path() / "d" / "linked-folder");
  // A FIFO is neither a regular file nor a folder and must be skipped.
  ASSERT_EQ(::mkfifo((dir.path() / "d" / "fifo").c_str(), 0600), 0);
  std::vector<std::string> files;
  // The walk follows neither the file link nor the folder link, so the files in sub appear once,
  // under their real path.
  collect_artifact_files((dir.path() / "d").string(), files);
  // The walk order is not fixed, so the list is sorted before comparing.
  std::sort(files.begin(), files.end());
  const std::string d = (dir.path() / "d").string();
  EXPECT_EQ(files, (std::vector<std::string>{d + "/a.bin", d + "/sub/a.bin", d + "/sub/deeper/b.bin"}));
  // The first path with each file name wins; invalid UTF-8 and .. names are dropped.
  EXPECT_EQ(dedupe_by_file_name({"x/a.bin", "y/a.bin", "z/b.bin", "w/\xff", "v/.."}),
            (std::vector<std::string>{"x/a.bin", "z/b.bin"}));
}

}  // namespace
}  // namespace velto
