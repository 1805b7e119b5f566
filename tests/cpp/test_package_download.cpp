// The streamed download, the archive and sharded package downloads and the
// response sink of the HTTP client under them, against the fake platform
// server.
#include "utils/package_download.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/file.h>

#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <ostream>
#include <set>
#include <stdexcept>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "core/error.h"
#include "core/json_value.h"
#include "core/json_writer.h"
#include "fake_server.h"
#include "net/http_client.h"
#include "net/runtime.h"
#include "test_fixtures.h"
#include "utils/cache_paths.h"
#include "utils/digest.h"
#include "utils/file_utils.h"

namespace velto {
namespace {

namespace fs = std::filesystem;
using Tree = std::map<std::string, std::string>;

// ---------------------------------------------------------------------------
// Helpers

// One scripted answer of the fake server.
struct Reply {
  // The request path this reply is scripted for; the tests give each path its own reply.
  std::string path;
  int status = 200;
  std::string body;                                          // bytes
  std::vector<std::pair<std::string, std::string>> headers;  // none: JSON type
  // With chunked set, the body goes out in pieces of chunk_size bytes; the sink test uses
  // 1000-byte pieces over a 50 000-byte body.
  bool chunked = false;
  int chunk_size = 1024;
  // Passed to the server script as a double; the racing test uses 0.2 and 0.3 so that one transfer
  // is still running when the other callers arrive.
  double delay = 0;
  // Paired with a Content-Length larger than the body, this cuts the transfer off short, as in the
  // cut-off test.
  bool close = false;
  // Without repeat the reply is used up after one request; every test that asks for a path more
  // than once sets it.
  bool repeat = false;

  // Serialises the reply for FakeServer::script. The body is base64-encoded because it is raw
  // bytes (ZIP data, a lone latin1 0xE9) that need not be valid UTF-8 inside JSON text.
  std::string script() const {
    JsonObject o{{"path", path},       {"status", status},         {"body_b64", base64_encode(body)},
                 {"chunked", chunked}, {"chunk_size", chunk_size}, {"delay", delay},
                 {"close", close},     {"repeat", repeat}};
    // Headers are sent only when some are given, so an empty list leaves the server's default
    // content type; insert_or_assign keeps the last value of a repeated header name.
    if (!headers.empty()) {
      JsonObject h;
      for (const auto& [name, value] : headers) h.insert_or_assign(name, value);
      o.insert_or_assign("headers", std::move(h));
    }
    return write_json(JsonValue(std::move(o)));
  }
};

// The names directly inside a folder, hidden ones included.
std::set<std::string> names_in(const fs::path& dir) {
  // A set, so comparisons against expected names ignore order; directory_iterator throws if `dir`
  // does not exist, which is why callers only list folders that must be there.
  std::set<std::string> out;
  for (const auto& entry : fs::directory_iterator(dir)) out.insert(entry.path().filename().string());
  return out;
}

// A std::string copy of the marker's name, so it can be a key of a Tree.
const std::string kMarker(kCacheCompleteMarker);

// One FakeServer serves the whole suite and is reset before each test. Each test gets its own
// HttpClient and its own temporary folder, so neither pooled connections nor files carry over
// between tests.
class PackageDownloadTest : public ::testing::Test {
 protected:
  // The server is created once for all tests; bypass_proxies runs before it, ahead of any request.
  static void SetUpTestSuite() {
    bypass_proxies();
    server_ = new FakeServer();
  }
  static void TearDownTestSuite() {
    delete server_;
    server_ = nullptr;
  }
  void SetUp() override {
    // reset() empties what the server has recorded: the tests that call it midway then expect an
    // empty recorded(*server_).
    server_->reset();
    http_ = HttpClient::create();
  }

  // Queues one scripted reply; scripts for several paths can wait side by side.
  static void serve(const Reply& reply) { server_->script(reply.script()); }
  // Plain concatenation, with no encoding: a path such as "/archive/1#x" reaches the code under
  // test exactly as written.
  static std::string url(const std::string& path) { return server_->url() + path; }
  // A ZIP archive of `entries` (written by Python's zipfile) as bytes.
  std::string zip(const std::vector<std::pair<std::string, std::string>>& entries) {
    // The counter gives every fixture archive its own file, so several zips built in one test
    // never overwrite each other; the returned value is the archive's bytes.
    return make_python_zip(dir_.path() / ("fixture" + std::to_string(zips_++) + ".zip"), entries);
  }
  // Runs download_file, which is expected to throw, and returns the message for an exact
  // comparison; the kind check is a nonfatal EXPECT, so a wrong kind still shows its message.
  std::string download_error(const std::string& path, const fs::path& dest,
                             const std::optional<std::string>& token = std::nullopt) {
    Error e = error_of([&] { download_file(*http_, url(path), token, dest); });
    EXPECT_EQ(e.kind(), ErrorKind::ValueError) << e.message();
    return e.message();
  }

  // Raw pointer owned by the suite: created in SetUpTestSuite, deleted and nulled in
  // TearDownTestSuite.
  static FakeServer* server_;
  std::shared_ptr<HttpClient> http_;
  TempDir dir_{"velto-pkg"};
  // Number of fixture archives made so far in this test; it becomes part of the next archive's
  // file name.
  int zips_ = 0;
};

// Null until SetUpTestSuite runs.
FakeServer* PackageDownloadTest::server_ = nullptr;

// ---------------------------------------------------------------------------
// The response sink of the HTTP client

TEST_F(PackageDownloadTest, SinkGetsOnlyTheFinalReplyHeadFirstThenEveryChunkInOrder) {
  // 50 000 bytes in 1000-byte chunks give about fifty chunk callbacks.
  const std::string body = payload(50000, 7);
  // The 302 carries a body of its own; the sink must see neither its head nor its bytes, only
  // those of the reply it leads to.
  serve({.path = "/from", .status = 302, .body = "redirect body", .headers = {{"Location", "/to"}}});
  serve({.path = "/to", .body = body, .headers = {{"X-Final", "yes"}}, .chunked = true, .chunk_size = 1000});

  // events records the order of callback kinds, with chunks collapsed into one entry, so the
  // expectation does not depend on how the client splits the body.
  std::vector<std::string> events;
  std::string received;
  long head_status = 0;
  HttpRequest request{"GET", url("/from"), {}, {}};
  request.sink = ResponseSink{[&](const HttpResponse& head) {
                                events.push_back("head");
                                head_status = head.status;
                                EXPECT_NE(head.header("X-Final"), nullptr);
                                // The head callback gets status and headers before any body byte,
                                // so its body is still empty.
                                EXPECT_TRUE(head.body.empty());
                              },
                              [&](std::string_view chunk) {
                                // Appends "chunk" only after a different entry, so fifty chunk
                                // calls still leave {"head", "chunk"}.
                                if (events.empty() || events.back() != "chunk") events.push_back("chunk");
                                received.append(chunk);
                              }};
  HttpResponse response = http_->perform(request);
  EXPECT_EQ(response.status, 200);
  // With a sink set, the bytes go to the sink and none are kept in the returned response.
  EXPECT_TRUE(response.body.empty());
  EXPECT_FALSE(response.body_error);
  EXPECT_EQ(head_status, 200);
  EXPECT_EQ(events, (std::vector<std::string>{"head", "chunk"}));
  EXPECT_EQ(received.size(), body.size());
  // Compared through == inside EXPECT_TRUE, so a mismatch does not print both 50 000-byte strings.
  EXPECT_TRUE(received == body);
}

// A plain struct, not an Error, so the catch below shows that the client passes the sink's own
// exception object through without wrapping it.
struct SinkAbort {
  std::string where;
};

TEST_F(PackageDownloadTest, WhatTheSinkThrowsEndsTheTransferAndComesBackUnchanged) {
  // Two megabytes cannot arrive before the first callback throws, so each transfer is broken off
  // midway; repeat lets both loop passes ask for it.
  serve({.path = "/big", .body = payload(2000000, 3), .repeat = true});
  for (const char* where : {"head", "chunk"}) {
    SCOPED_TRACE(where);
    int chunks = 0;
    HttpRequest request{"GET", url("/big"), {}, {}};
    request.sink = ResponseSink{[&](const HttpResponse&) {
                                  // The head pass throws before any chunk, so `chunks` must stay
                                  // 0; in the chunk pass the head returns normally and the first
                                  // chunk throws, leaving exactly 1.
                                  if (std::string(where) == "head") throw SinkAbort{"head"};
                                },
                                [&](std::string_view) {
                                  ++chunks;
                                  throw SinkAbort{"chunk"};
                                }};
    try {
      http_->perform(request);
      // Reached only if perform returned normally, that is if the exception was lost.
      ADD_FAILURE() << "the sink's exception was swallowed";
    } catch (const SinkAbort& abort) {
      EXPECT_EQ(abort.where, where);
    }
    EXPECT_EQ(chunks, std::string(where) == "head" ? 0 : 1);
  }
  // The pooled connection of an aborted transfer does not spoil the next.
  serve({.path = "/after", .body = "fine"});
  // The same client that aborted two transfers must still complete a plain request.
  EXPECT_EQ(http_->perform(HttpRequest{"GET", url("/after"), {}, {}}).body, "fine");
}

// ---------------------------------------------------------------------------
// download_file

struct StatusCase {
  const char* label;
  int status;
  std::string body;
  std::vector<std::pair<std::string, std::string>> headers;
  // The expected ValueError message.
  std::string error;  // empty: success, and the file holds the body
};
// gtest prints a parameter through PrintTo, so failures name the case by its label instead of
// dumping its fields.
void PrintTo(const StatusCase& c, std::ostream* os) { *os << c.label; }

class DownloadStatus : public PackageDownloadTest, public ::testing::WithParamInterface<StatusCase> {};

// From the table: every 2xx status but 208 succeeds, even with an empty body; 208 fails with the
// body trimmed of ASCII and Unicode spaces and decoded from its charset as the phrase; 599 has no
// phrase; a 302 without Location is not followed. "old content" must be replaced on success and
// left alone on failure.
TEST_P(DownloadStatus, WritesOnlyA2xxBodyAndNeverHarmsTheFileThere) {
  const StatusCase& c = GetParam();
  serve({.path = "/file", .status = c.status, .body = c.body, .headers = c.headers});
  // The test folder starts empty, so file.bin is the only name that can appear there.
  const fs::path dest = dir_.path() / "file.bin";
  write_file(dest, "old content");
  if (c.error.empty()) {
    download_file(*http_, url("/file"), std::nullopt, dest);
    EXPECT_EQ(read_file(dest), c.body);
  } else {
    EXPECT_EQ(download_error("/file", dest), c.error);
    EXPECT_EQ(read_file(dest), "old content");
  }
  // No temporary file is left beside it either way.
  EXPECT_EQ(names_in(dir_.path()), std::set<std::string>{"file.bin"});
}

// clang-format off
INSTANTIATE_TEST_SUITE_P(
    Table, DownloadStatus,
    ::testing::Values(
        StatusCase{"not found", 404, "nope", {}, "Download failed with status: 404 Not Found"},
        StatusCase{"conflict", 409, "{\"detail\": \"building\"}", {},
                   "Download failed with status: 409 Conflict"},
        StatusCase{"no standard phrase", 599, "", {},
                   "Download failed with status: 599 <unknown status code>"},
        StatusCase{"redirect without location", 302, "", {{"X", "y"}},
                   "Download failed with status: 302 Found"},
        StatusCase{"pending", 208, " \t YOUR_REQUEST_IS_PENDING \u3000\n", {},
                   "Download failed with status: 208 YOUR_REQUEST_IS_PENDING"},
        StatusCase{"pending, empty", 208, "", {}, "Download failed with status: 208 "},
        StatusCase{"pending, charset", 208, " caf\xe9 ",
                   {{"Content-Type", "text/plain; charset=latin1"}},
                   "Download failed with status: 208 caf\u00e9"},
        StatusCase{"ok, empty body", 200, "", {}, ""},
        StatusCase{"created", 201, "created body", {}, ""},
        StatusCase{"no content", 204, "", {}, ""},
        StatusCase{"partial content", 206, "partial body", {}, ""}));
// clang-format on

TEST_F(PackageDownloadTest, SendsTheTokenOnlyWhenGivenAndStreamsALargeBody) {
  // 3 MiB is exactly 48 chunks of 65 536 bytes; the extra 17 bytes make a short 49th chunk, so the
  // last, partial chunk is tested too.
  const std::string body = payload(3 * 1024 * 1024 + 17, 11);
  serve({.path = "/with", .body = body, .chunked = true, .chunk_size = 65536});
  serve({.path = "/without", .body = "x"});
  // A given token goes out as "Authorization: Bearer tok-1"; with std::nullopt no Authorization
  // header is sent at all.
  download_file(*http_, url("/with"), std::string("tok-1"), dir_.path() / "with.bin");
  download_file(*http_, url("/without"), std::nullopt, dir_.path() / "without.bin");
  EXPECT_TRUE(read_file(dir_.path() / "with.bin") == body);
  EXPECT_EQ(read_file(dir_.path() / "without.bin"), "x");

  // Recorded in the order the requests arrived: the tokened download ran first.
  auto requests = recorded(*server_);
  ASSERT_EQ(requests.size(), 2u);
  ASSERT_NE(requests[0].header("Authorization"), nullptr);
  EXPECT_EQ(*requests[0].header("Authorization"), "Bearer tok-1");
  EXPECT_EQ(requests[1].header("Authorization"), nullptr);
  for (const Recorded& r : requests) {
    ASSERT_NE(r.header("accept"), nullptr);
    EXPECT_EQ(*r.header("accept"), "*/*");
  }
}

TEST_F(PackageDownloadTest, ABodyCutOffMidwayLeavesTheOldFileWhole) {
  // The reply promises 100 000 bytes, sends 5000 and then closes the connection, so the body
  // breaks off after the head was a 200.
  serve({.path = "/cut", .body = payload(5000, 5), .headers = {{"Content-Length", "100000"}}, .close = true});
  const fs::path dest = dir_.path() / "keep.bin";
  write_file(dest, "the good old file");
  std::string error = download_error("/cut", dest);
  // rfind(prefix, 0) == 0 checks that the message begins with the prefix; the next line requires
  // some detail after it.
  EXPECT_EQ(error.rfind("Download error: ", 0), 0u) << error;
  EXPECT_GT(error.size(), std::string("Download error: ").size());
  EXPECT_EQ(read_file(dest), "the good old file");
  EXPECT_EQ(names_in(dir_.path()), std::set<std::string>{"keep.bin"});
}

TEST_F(PackageDownloadTest, FailuresBeforeTheBodyHaveTheirOwnTexts) {
  // A port that refuses the connection: the request fails before any reply, which has its own
  // "Failed to download: " prefix.
  const std::string refused = "http://127.0.0.1:" + std::to_string(closed_port()) + "/x";
  Error sent = error_of([&] { download_file(*http_, refused, std::nullopt, dir_.path() / "a.bin"); });
  EXPECT_EQ(sent.kind(), ErrorKind::ValueError);
  EXPECT_EQ(sent.message().rfind("Failed to download: ", 0), 0u) << sent.message();

  serve({.path = "/ok", .body = "data"});
  // The destination's parent does not exist, so creating the file fails with the system text for
  // ENOENT and nothing is created, no folder either.
  EXPECT_EQ(download_error("/ok", dir_.path() / "missing" / "a.bin"),
            "Failed to create download file: No such file or directory");
  EXPECT_TRUE(names_in(dir_.path()).empty());
}

TEST_F(PackageDownloadTest, RefusesToRunOnARuntimeWorker) {
  // Every call below runs inside runtime->run, that is on one of the runtime's workers.
  auto runtime = Runtime::create();
  serve({.path = "/file", .body = "data"});
  const fs::path target = dir_.path() / "pkg";
  // which picks one of the three entry points per pass: 0 the plain file, 1 the archive, 2 the
  // shards.
  for (int which = 0; which < 3; ++which) {
    Error e = error_of([&] {
      runtime->run([&] {
        if (which == 0) download_file(*http_, url("/file"), std::nullopt, dir_.path() / "f");
        if (which == 1) download_and_extract_zip(*http_, url("/file"), target, std::nullopt);
        // An empty shard list and a null URL builder: the refusal comes before either is used.
        if (which == 2) download_package_shards(*http_, std::nullopt, target, {}, nullptr);
      });
    });
    // An InternalFault rather than a ValueError: the refusal is a misuse by the caller, not a
    // failed download.
    EXPECT_EQ(e.kind(), ErrorKind::InternalFault) << which;
  }
  // The refusal happens before any request is sent and before any folder or lock file is made.
  EXPECT_TRUE(recorded(*server_).empty());
  EXPECT_TRUE(names_in(dir_.path()).empty());
}

// ---------------------------------------------------------------------------
// download_and_extract_zip

TEST_F(PackageDownloadTest, ArchiveFillsTheFolderAndMarksItLast) {
  // The archive holds names that match the scratch names (temp_archive.zip, shards_tmp/) to show
  // that those live beside the folder and not inside it, so the dataset's own files of those names
  // are kept; "empty/" is a directory entry.
  serve({.path = "/archive",
         .body = zip({{"data/a.txt", "A"},
                      {"temp_archive.zip", "the dataset's own file"},
                      {"shards_tmp/keep.txt", "kept"},
                      {"empty/", ""}})});
  const fs::path parent = dir_.path() / "cache";
  const fs::path target = parent / "pkg";
  // A leftover of an earlier failed download is wiped first.
  fs::create_directories(target);
  // The folder exists without a marker, so it counts as unfinished and is emptied before
  // extraction.
  write_file(target / "stale.txt", "left from a failed try");

  download_and_extract_zip(*http_, url("/archive"), target, std::string("tok"));
  // tree_of lists folders with a trailing "/" and empty content; the marker holds "ok" and
  // stale.txt is gone.
  EXPECT_EQ(tree_of(target), (Tree{{"data/", ""},
                                   {"data/a.txt", "A"},
                                   {"temp_archive.zip", "the dataset's own file"},
                                   {"shards_tmp/", ""},
                                   {"shards_tmp/keep.txt", "kept"},
                                   {"empty/", ""},
                                   {kMarker, "ok"}}));
  // The scratch archive is removed, and only the lock file, "." + folder name + ".lock", stays
  // beside the folder.
  EXPECT_EQ(names_in(parent), (std::set<std::string>{"pkg", ".pkg.lock"}));
  auto requests = recorded(*server_);
  ASSERT_EQ(requests.size(), 1u);
  ASSERT_NE(requests[0].header("Authorization"), nullptr);
  EXPECT_EQ(*requests[0].header("Authorization"), "Bearer tok");

  // Complete now: a second call asks for nothing and changes nothing.
  server_->reset();
  // The marker is present, so the call returns at once: no request is sent, even without a token.
  download_and_extract_zip(*http_, url("/archive"), target, std::nullopt);
  EXPECT_TRUE(recorded(*server_).empty());
  EXPECT_EQ(read_file(target / "data" / "a.txt"), "A");
}

TEST_F(PackageDownloadTest, ArchiveEntryOutsideTheFolderIsRefusedAndNotMarked) {
  // The escaping entry sits between two harmless ones: the first is extracted before the refusal,
  // the third never is.
  serve({.path = "/archive", .body = zip({{"first.txt", "1"}, {"../evil.txt", "x"}, {"after.txt", "2"}})});
  const fs::path parent = dir_.path() / "cache";
  const fs::path target = parent / "pkg";
  Error e = error_of([&] { download_and_extract_zip(*http_, url("/archive"), target, std::nullopt); });
  EXPECT_EQ(e.kind(), ErrorKind::ValueError);
  EXPECT_EQ(e.message(), "Zip entry '../evil.txt' would escape the extraction directory");
  // first.txt stays, but there is no marker, so the folder still counts as unfinished.
  EXPECT_EQ(tree_of(target), (Tree{{"first.txt", "1"}}));
  // Neither the folder's parent nor the level above it received the entry.
  EXPECT_FALSE(fs::exists(parent / "evil.txt"));
  EXPECT_FALSE(fs::exists(dir_.path() / "evil.txt"));
}

TEST_F(PackageDownloadTest, ArchiveStatusFailureLeavesNoArchiveAndNoMarker) {
  // A status failure happens before any byte is written to the scratch archive.
  serve({.path = "/archive", .status = 404, .body = "{\"detail\": \"gone\"}"});
  const fs::path parent = dir_.path() / "cache";
  const fs::path target = parent / "pkg";
  Error e = error_of([&] { download_and_extract_zip(*http_, url("/archive"), target, std::nullopt); });
  EXPECT_EQ(e.kind(), ErrorKind::ValueError);
  EXPECT_EQ(e.message(), "Download failed with status: 404 Not Found");
  // The folder exists but is empty and unmarked; beside it there is only the lock, with no scratch
  // archive left.
  EXPECT_TRUE(names_in(target).empty());
  EXPECT_EQ(names_in(parent), (std::set<std::string>{"pkg", ".pkg.lock"}));
}

TEST_F(PackageDownloadTest, ArchiveFolderThatCannotBePreparedIsReported) {
  // A regular file where the folder's parent should be.
  write_file(dir_.path() / "blocked", "");
  Error e = error_of(
      [&] { download_and_extract_zip(*http_, url("/archive"), dir_.path() / "blocked" / "pkg", std::nullopt); });
  EXPECT_EQ(e.kind(), ErrorKind::ValueError);
  // The archive route wraps the system text in its own ValueError prefix, and fails before any
  // request is made.
  EXPECT_EQ(e.message(), "Failed to prepare cache dir: File exists");
  EXPECT_TRUE(recorded(*server_).empty());
}

// ---------------------------------------------------------------------------
// Sharded packages

constexpr char kShardsPath[] = "/data-micro-services/v2/datasets/versions/7/v1%2F%CE%B2/package/shards/";

TEST_F(PackageDownloadTest, ShardsArriveInOrderIntoTheFolderWithTheMarkerLast) {
  // The shard name keeps its slash but its space becomes %20 in the path asked for.
  serve({.path = std::string(kShardsPath) + "a/b%20c.zip",
         .body = zip({{"shared.txt", "from first"}, {"one/1.txt", "1"}})});
  serve({.path = std::string(kShardsPath) + "second.zip",
         .body = zip({{"shared.txt", "from second"}, {"shards_tmp/keep.txt", "the dataset's own folder"}})});
  const fs::path parent = dir_.path() / "cache";
  const fs::path target = parent / "pkg";

  // The base ends in "//", yet the recorded targets below show a single slash before
  // "data-micro-services"; shards are extracted in list order.
  download_dataset_version_shards(*http_, server_->url() + "//", std::string("tok"), 7, "v1/\u03b2", target,
                                  {"a/b c.zip", "second.zip"});
  // shared.txt holds the second shard's content: a later shard overwrites what an earlier one put
  // at the same name.
  EXPECT_EQ(tree_of(target), (Tree{{"one/", ""},
                                   {"one/1.txt", "1"},
                                   {"shared.txt", "from second"},
                                   {"shards_tmp/", ""},
                                   {"shards_tmp/keep.txt", "the dataset's own folder"},
                                   {kMarker, "ok"}}));
  // The scratch folder is gone; only the lock file stays beside the folder.
  EXPECT_EQ(names_in(parent), (std::set<std::string>{"pkg", ".pkg.lock"}));
  auto requests = recorded(*server_);
  ASSERT_EQ(requests.size(), 2u);
  EXPECT_EQ(requests[0].target, std::string(kShardsPath) + "a/b%20c.zip");
  EXPECT_EQ(requests[1].target, std::string(kShardsPath) + "second.zip");
  for (const Recorded& r : requests) {
    ASSERT_NE(r.header("Authorization"), nullptr);
    EXPECT_EQ(*r.header("Authorization"), "Bearer tok");
  }
}

// The same two archives are reused by the repeat below, so its expected tree can be stated
// exactly.
TEST_F(PackageDownloadTest, AFailedShardLeavesTheFolderUnmarkedAndARepeatStartsOver) {
  const std::string first = zip({{"first.txt", "1"}});
  const std::string second = zip({{"second.txt", "2"}});
  serve({.path = std::string(kShardsPath) + "p1.zip", .body = first});
  // The second shard answers 409, so the first is already extracted when the download fails.
  serve({.path = std::string(kShardsPath) + "p2.zip", .status = 409, .body = "{\"detail\": \"building\"}"});
  const fs::path parent = dir_.path() / "cache";
  const fs::path target = parent / "pkg";
  const std::vector<std::string> names = {"p1.zip", "p2.zip"};
  auto run = [&] {
    // A base without a trailing slash; the paths asked for are the same kShardsPath ones.
    download_dataset_version_shards(*http_, server_->url(), std::string("tok"), 7, "v1/\u03b2", target, names);
  };

  Error e = error_of(run);
  // The shard route wraps the status failure as a RuntimeError naming the shard, and adds the hint
  // about buildStatus.
  EXPECT_EQ(e.kind(), ErrorKind::RuntimeError);
  EXPECT_EQ(e.message(),
            "Failed to download shard 'p2.zip': Download failed with status: 409 "
            "Conflict. If status is 409, wait until buildStatus=ready.");
  // What the first shard brought stays, but unmarked, so the next call treats the folder as
  // unfinished.
  EXPECT_EQ(tree_of(target), (Tree{{"first.txt", "1"}}));
  // The scratch folder goes with the failed download.
  EXPECT_EQ(names_in(parent), (std::set<std::string>{"pkg", ".pkg.lock"}));

  // A file the repeat must wipe: an unmarked folder is emptied before the shards are fetched
  // again.
  write_file(target / "junk.txt", "from the failed try");
  server_->reset();
  serve({.path = std::string(kShardsPath) + "p1.zip", .body = first});
  serve({.path = std::string(kShardsPath) + "p2.zip", .body = second});
  run();
  EXPECT_EQ(tree_of(target), (Tree{{"first.txt", "1"}, {"second.txt", "2"}, {kMarker, "ok"}}));
  // Both shards are fetched anew, the first one included: nothing of the failed try counts.
  EXPECT_EQ(recorded(*server_).size(), 2u);
  EXPECT_EQ(names_in(parent), (std::set<std::string>{"pkg", ".pkg.lock"}));
}

TEST_F(PackageDownloadTest, AShardThatIsNoArchiveFailsItsExtraction) {
  // The server sends text in place of an archive, and the download itself succeeds.
  serve({.path = "/s/bad.zip", .body = "not a zip at all"});
  const fs::path target = dir_.path() / "pkg";
  Error e = error_of([&] {
    // The URL builder is called per shard; "never.zip" is never asked for, because the first
    // failure stops the loop (one request recorded).
    download_package_shards(*http_, std::nullopt, target, {"bad.zip", "never.zip"},
                            [&](const std::string& name) { return url("/s/" + name); });
  });
  EXPECT_EQ(e.kind(), ErrorKind::ValueError);
  // The extraction failure is a ValueError, not the RuntimeError of a failed download, and carries
  // the archive reader's own text after its prefix.
  EXPECT_EQ(e.message().rfind("Failed to extract shard 'bad.zip': Failed to read zip archive: ", 0), 0u) << e.message();
  EXPECT_FALSE(is_cache_complete(target));
  EXPECT_EQ(recorded(*server_).size(), 1u);
}

TEST_F(PackageDownloadTest, NoShardsStillGiveACompleteFolder) {
  const fs::path target = dir_.path() / "pkg";
  // The URL builder throws if it is ever called; with an empty list it never is, and the folder is
  // still created and marked.
  download_package_shards(*http_, std::nullopt, target, {},
                          [](const std::string&) -> std::string { throw std::logic_error("no shard"); });
  EXPECT_EQ(tree_of(target), (Tree{{kMarker, "ok"}}));
  // The lock file is made even when there is nothing to fetch.
  EXPECT_EQ(names_in(dir_.path()), (std::set<std::string>{"pkg", ".pkg.lock"}));
  EXPECT_TRUE(recorded(*server_).empty());
}

TEST_F(PackageDownloadTest, ShardFolderThatCannotBePreparedIsTheBareSystemText) {
  write_file(dir_.path() / "blocked", "");
  Error e = error_of([&] {
    download_package_shards(*http_, std::nullopt, dir_.path() / "blocked" / "pkg", {"a", "b"},
                            [&](const std::string& name) { return url("/" + name); });
  });
  // Unlike the archive route, the shard route reports a bare OSError with only the system text.
  EXPECT_EQ(e.kind(), ErrorKind::OSError);
  EXPECT_EQ(e.message(), "File exists");
}

TEST_F(PackageDownloadTest, ALeftoverThatCannotBeWipedFailsTheDownloadBeforeAnyRequest) {
  // Before, the half-wiped folder was filled and marked complete with the
  // old tree still inside.
  const fs::path pkg = dir_.path() / "pkg";
  // A folder inside the unfinished package that its owner can read and enter but not change, so
  // stale.bin in it cannot be deleted.
  const fs::path locked = pkg / "old" / "locked";
  serve({.path = "/archive", .body = zip({{"new.txt", "new"}}), .repeat = true});
  // Opens the test folder to every user, so the code running in in_unprivileged_child can create
  // and remove names in it.
  fs::permissions(dir_.path(), fs::perms::all);
  const std::string wiped = "could not remove the unfinished download in " + pkg.string() + ": Permission denied";
  // Each route is paired with the full text it must report, its kind written as a prefix.
  struct Case {
    const char* route;
    std::function<void()> download;
    std::string expected;
  } cases[] = {
      {"archive", [&] { download_and_extract_zip(*http_, url("/archive"), pkg, std::nullopt); },
       "ValueError: Failed to prepare cache dir: " + wiped},
      {"shards",
       [&] {
         download_package_shards(*http_, std::nullopt, pkg, {"archive"},
                                 [&](const std::string& name) { return url("/" + name); });
       },
       "OSError: " + wiped},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.route);
    // The folder is built inside the child and the download runs there; its kind and message come
    // back as one string.
    std::string result = in_unprivileged_child([&] {
      fs::create_directories(locked);
      write_file(locked / "stale.bin", "old");
      // Without the write bit, stale.bin cannot be unlinked, so emptying the unfinished folder
      // fails with EACCES.
      fs::permissions(locked, fs::perms::owner_read | fs::perms::owner_exec);
      Error e = error_of(c.download);
      return std::string(e.kind() == ErrorKind::ValueError ? "ValueError: " : "OSError: ") + e.message();
    });
    EXPECT_EQ(result, c.expected);
    // The half-emptied folder is not marked complete, and no request was sent.
    EXPECT_FALSE(fs::exists(pkg / kMarker));
    EXPECT_TRUE(recorded(*server_).empty());
    // Gives back the write bit, so remove_all can clear the folder before the next case.
    fs::permissions(locked, fs::perms::owner_all);
    fs::remove_all(pkg);
  }
}

TEST_F(PackageDownloadTest, WhatStandsAtANameBesideTheFolderAndCannotBeRemovedIsNamed) {
  // Before, a folder at the archive's name failed every archive download
  // with "Failed to create download file: Is a directory", and the sharded
  // route left it there.
  const fs::path pkg = dir_.path() / "pkg";
  serve({.path = "/archive", .body = zip({{"new.txt", "new"}}), .repeat = true});
  fs::permissions(dir_.path(), fs::perms::all);
  auto cannot_remove = [](const fs::path& path) {
    return "could not remove the unfinished download in " + path.string() + ": Permission denied";
  };
  // The names beside a folder called "pkg": "." + folder name + suffix, the same form
  // name_beside_package gives.
  const fs::path archive = dir_.path() / ".pkg.temp_archive.zip";
  const fs::path shards = dir_.path() / ".pkg.shards_tmp";
  // A folder at the lock's name is removed like the others; one that stays
  // is no lock, and the open says so.
  const fs::path lock = dir_.path() / ".pkg.lock";
  // A folder at the lock's name is tried for removal like the scratch names; when it cannot be
  // removed, opening it as the lock fails with EISDIR.
  const std::string not_a_lock = "could not lock " + lock.string() + ": Is a directory";
  struct Case {
    const char* label;
    fs::path obstacle;
    bool archive_route;
    std::string expected;
  } cases[] = {
      {"archive name, archive route", archive, true,
       "ValueError: Failed to prepare cache dir: " + cannot_remove(archive)},
      {"archive name, sharded route", archive, false, "OSError: " + cannot_remove(archive)},
      {"shards name, archive route", shards, true, "ValueError: Failed to prepare cache dir: " + cannot_remove(shards)},
      {"shards name, sharded route", shards, false, "OSError: " + cannot_remove(shards)},
      {"lock name, archive route", lock, true, "ValueError: Failed to prepare cache dir: " + not_a_lock},
      {"lock name, sharded route", lock, false, "OSError: " + not_a_lock},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    // Each obstacle gets an undeletable child, so removing it fails with EACCES.
    const fs::path locked = c.obstacle / "locked";
    std::string result = in_unprivileged_child([&] {
      fs::create_directories(locked);
      write_file(locked / "stale.bin", "old");
      fs::permissions(locked, fs::perms::owner_read | fs::perms::owner_exec);
      Error e = error_of([&] {
        if (c.archive_route) {
          download_and_extract_zip(*http_, url("/archive"), pkg, std::nullopt);
        } else {
          download_package_shards(*http_, std::nullopt, pkg, {"archive"},
                                  [&](const std::string& name) { return url("/" + name); });
        }
      });
      return std::string(e.kind() == ErrorKind::ValueError ? "ValueError: " : "OSError: ") + e.message();
    });
    EXPECT_EQ(result, c.expected);
    // The failure comes before the package folder itself is made.
    EXPECT_FALSE(fs::exists(pkg));
    EXPECT_TRUE(recorded(*server_).empty());
    fs::permissions(locked, fs::perms::owner_all);
    // Clears the whole test folder, the obstacle and any lock file included, so every case starts
    // from nothing.
    for (const auto& entry : fs::directory_iterator(dir_.path())) fs::remove_all(entry.path());
  }
}

// ---------------------------------------------------------------------------
// Waiting for the lock

// Another holder of a package folder's lock, with flock on the lock file
// as a download takes it. It lets go on release(), or after 10 s should
// nothing release it, so that a download that never looks up from its
// wait still comes back (and fails its test) instead of hanging it.
class HeldLock {
 public:
  // flock works on a read-only descriptor, and O_CREAT makes the lock file if no download has made
  // it yet.
  explicit HeldLock(const fs::path& lock_file) : fd_(::open(lock_file.c_str(), O_RDONLY | O_CREAT | O_CLOEXEC, 0666)) {
    EXPECT_TRUE(fd_);
    // LOCK_EX is taken without LOCK_NB: the constructor blocks until it holds the lock.
    EXPECT_EQ(::flock(fd_.get(), LOCK_EX), 0);
    // The watchdog lets go of the lock after ten seconds, or earlier once done_ is set.
    watchdog_ = std::thread([this] {
      std::unique_lock<std::mutex> lock(mutex_);
      // The predicate on done_ also covers a release() that came before the wait started, and
      // spurious wakeups.
      released_.wait_for(lock, std::chrono::seconds(10), [this] { return done_; });
      ::flock(fd_.get(), LOCK_UN);
    });
  }
  HeldLock(const HeldLock&) = delete;
  HeldLock& operator=(const HeldLock&) = delete;
  ~HeldLock() {
    release();
    watchdog_.join();
  }

  // Unlocks at once on the caller's thread, so a download waiting on the lock can go on without
  // waiting for the watchdog to wake; the watchdog's later LOCK_UN on the same descriptor changes
  // nothing.
  void release() {
    ::flock(fd_.get(), LOCK_UN);
    {
      std::lock_guard<std::mutex> lock(mutex_);
      done_ = true;
    }
    released_.notify_all();
  }

 private:
  // Owns the descriptor; closing it also ends any flock still held on it.
  UniqueFd fd_;
  std::mutex mutex_;
  std::condition_variable released_;
  // Guarded by mutex_; set once by release() and read by the watchdog's wait.
  bool done_ = false;
  std::thread watchdog_;
};

// An exception type that belongs only to the test, so EXPECT_THROW shows that the check's own
// exception reaches the caller.
struct Interrupted {};

TEST_F(PackageDownloadTest, TheWaitForTheLockRunsTheCheckAndGoesOnOnceTheLockIsFree) {
  // Before, the wait was one blocking flock: the check never ran, so
  // Ctrl-C was ignored until the other download ended.
  serve({.path = "/s/a.zip", .body = zip({{"a.txt", "a"}}), .repeat = true});
  // Both routes fetch the same one-file archive: the shard route as /s/a.zip, the archive route as
  // /archive.
  serve({.path = "/archive", .body = zip({{"a.txt", "a"}}), .repeat = true});
  for (bool archive_route : {true, false}) {
    SCOPED_TRACE(archive_route ? "archive" : "shards");
    const fs::path parent = dir_.path() / (archive_route ? "archive" : "shards");
    const fs::path target = parent / "pkg";
    // Takes the check the download runs while it waits for the lock; the null argument before it
    // is left null by both routes here.
    auto download = [&](const InterruptCheck& check) {
      if (archive_route) {
        download_and_extract_zip(*http_, url("/archive"), target, std::nullopt, nullptr, check);
      } else {
        download_package_shards(
            *http_, std::nullopt, target, {"a.zip"}, [&](const std::string& name) { return url("/s/" + name); },
            nullptr, check);
      }
    };
    // The parent is made here, because HeldLock must create the lock file inside it before any
    // download runs.
    fs::create_directories(parent);
    // The count so far, since the second pass adds to the first pass's requests.
    const std::size_t before = recorded(*server_).size();
    {
      HeldLock held(parent / ".pkg.lock");
      // The first call of the check throws, so the download gives up while still waiting, with
      // nothing made or fetched.
      EXPECT_THROW(download([] { throw Interrupted{}; }), Interrupted);
      // It never had the lock: nothing was made or fetched.
      EXPECT_EQ(names_in(parent), std::set<std::string>{".pkg.lock"});
      EXPECT_EQ(recorded(*server_).size(), before);

      // Let go while the download waits (from its own check): it takes the
      // lock and fills the folder.
      int waited = 0;
      // The check is called again and again during the wait; the third call releases the lock,
      // after which the download goes on and completes.
      download([&] {
        if (++waited == 3) held.release();
      });
      // At least three calls, so the check was polled repeatedly during the wait, not run just
      // once.
      EXPECT_GE(waited, 3);
    }
    // held has been destroyed by now, its watchdog joined; the folder holds the archive's file and
    // the marker.
    EXPECT_EQ(tree_of(target), (Tree{{"a.txt", "a"}, {kMarker, "ok"}}));
    EXPECT_EQ(names_in(parent), (std::set<std::string>{"pkg", ".pkg.lock"}));
  }
}

// ---------------------------------------------------------------------------
// A package folder taken away while its shards arrive

enum class TakeAway { kRemoved, kRenamed, kLinked };
struct TakeAwayCase {
  const char* label;
  TakeAway how;
  // With workers, the shards are handled through a Runtime, so the folder may be taken away while
  // a shard is still being written.
  bool workers;
};
// Names each parameter by its label in gtest's output.
void PrintTo(const TakeAwayCase& c, std::ostream* os) { *os << c.label; }

class FolderTakenAway : public PackageDownloadTest, public ::testing::WithParamInterface<TakeAwayCase> {};

TEST_P(FolderTakenAway, BetweenShardsFailsTheDownloadWritesNothingThereAndARepeatIsWhole) {
  // Before, a removed or renamed folder was made afresh and marked complete
  // with the first shard missing, and a link had the later shards and the
  // marker written into its target.
  const TakeAwayCase& c = GetParam();
  std::vector<std::string> names;
  Tree whole{{kMarker, "ok"}};
  // Four shards of twenty 500-byte files each; the seeds 20*s+k+1 run from 1 to 80, so every
  // file's content differs.
  for (int s = 0; s < 4; ++s) {
    std::vector<std::pair<std::string, std::string>> files;
    for (int k = 0; k < 20; ++k) {
      files.emplace_back("s" + std::to_string(s) + "_" + std::to_string(k) + ".txt", payload(500, 20 * s + k + 1));
      // whole collects the tree a complete download must give: all 80 files plus the marker.
      whole[files.back().first] = files.back().second;
    }
    names.push_back("p" + std::to_string(s) + ".zip");
    serve({.path = "/s/" + names.back(), .body = zip(files), .repeat = true});
  }
  const fs::path parent = dir_.path() / "cache";
  const fs::path target = parent / "pkg";
  const fs::path moved = dir_.path() / "moved";
  const fs::path elsewhere = dir_.path() / "elsewhere";
  fs::create_directories(elsewhere);
  // A null runtime means no workers.
  std::shared_ptr<Runtime> runtime = c.workers ? Runtime::create() : nullptr;

  bool taken = false;
  auto download = [&](bool take_away) {
    download_package_shards(
        *http_, std::nullopt, target, names,
        [&](const std::string& name) {
          // The second shard is asked for once the first is in (or, with
          // workers, while it is still being written).
          if (take_away && name == names[1] && !taken) {
            taken = true;
            if (c.how == TakeAway::kRemoved) {
              // Again until it is gone: a worker may still be creating names.
              std::error_code ec;
              while (fs::exists(target, ec)) fs::remove_all(target, ec);
            } else {
              fs::rename(target, moved);
              // A symbolic link to another folder now stands at the package folder's name.
              if (c.how == TakeAway::kLinked) fs::create_directory_symlink(elsewhere, target);
            }
          }
          return url("/s/" + name);
        },
        runtime.get());
  };

  Error e = error_of([&] { download(true); });
  ASSERT_TRUE(taken);
  // The download notices the folder is no longer the one it began with and fails rather than
  // marking it complete.
  EXPECT_EQ(e.kind(), ErrorKind::OSError);
  EXPECT_EQ(e.message(), "the package folder " + target.string() +
                             " was removed, renamed or replaced during the download, so it was "
                             "not marked complete");
  EXPECT_FALSE(is_cache_complete(target));
  // Nothing was written through the link into its target.
  EXPECT_TRUE(names_in(elsewhere).empty());
  if (c.how != TakeAway::kRemoved) {
    EXPECT_FALSE(fs::exists(moved / kMarker));
    // The moved folder keeps the first shard's files but no marker.
    EXPECT_EQ(read_file(moved / "s0_0.txt"), whole["s0_0.txt"]);
  }
  // Nothing was fetched after the shard during which it happened.
  EXPECT_LE(recorded(*server_).size(), 2u);
  // No scratch folder stays beside it either.
  EXPECT_FALSE(fs::exists(parent / ".pkg.shards_tmp"));

  // A repeat without interference gives the whole tree.
  download(false);
  // symlink_status does not follow links, so in the linked case this shows that the link was
  // replaced by a real folder.
  EXPECT_TRUE(fs::is_directory(fs::symlink_status(target)));
  EXPECT_EQ(tree_of(target), whole);
  EXPECT_TRUE(names_in(elsewhere).empty());
}

// clang-format off
INSTANTIATE_TEST_SUITE_P(
    Table, FolderTakenAway,
    ::testing::Values(TakeAwayCase{"removed", TakeAway::kRemoved, false},
                      TakeAwayCase{"renamed", TakeAway::kRenamed, false},
                      TakeAwayCase{"linked", TakeAway::kLinked, false},
                      TakeAwayCase{"removed_with_workers", TakeAway::kRemoved, true},
                      TakeAwayCase{"renamed_with_workers", TakeAway::kRenamed, true},
                      TakeAwayCase{"linked_with_workers", TakeAway::kLinked, true}));
// clang-format on

// ---------------------------------------------------------------------------
// Two downloads into one folder

TEST_F(PackageDownloadTest, RacingDownloadsTakeTurnsAndLeaveOneWholeFolder) {
  std::vector<std::pair<std::string, std::string>> files;
  // Forty files f/0 to f/39 of 3000 bytes each, with seeds 1 to 40.
  for (int i = 0; i < 40; ++i) files.emplace_back("f/" + std::to_string(i), payload(3000, i + 1));
  // Slow enough that the second caller arrives while the first still runs.
  serve({.path = "/archive", .body = zip(files), .delay = 0.3, .repeat = true});
  // The two shards split the same forty files twenty and twenty, so both routes must give the same
  // tree.
  serve({.path = "/s/1.zip", .body = zip({files.begin(), files.begin() + 20}), .delay = 0.2, .repeat = true});
  serve({.path = "/s/2.zip", .body = zip({files.begin() + 20, files.end()}), .delay = 0.2, .repeat = true});
  // The folder entry "f/" and the marker complete the expected tree.
  Tree expected{{"f/", ""}, {kMarker, "ok"}};
  for (const auto& [name, content] : files) expected[name] = content;

  for (const char* kind : {"archive", "shards"}) {
    SCOPED_TRACE(kind);
    const fs::path target = dir_.path() / kind / "pkg";
    auto download = [&] {
      if (std::string(kind) == "archive") {
        download_and_extract_zip(*http_, url("/archive"), target, std::nullopt);
      } else {
        download_package_shards(*http_, std::nullopt, target, {"1.zip", "2.zip"},
                                [&](const std::string& name) { return url("/s/" + name); });
      }
    };
    const std::size_t before = recorded(*server_).size();
    // Four callers; each slot stays empty unless that thread's download throws an Error.
    std::vector<std::optional<std::string>> failures(4);
    std::vector<std::thread> threads;
    for (std::size_t i = 0; i < failures.size(); ++i) {
      // Each thread runs the whole download at the same time as the others, into one target
      // folder.
      threads.emplace_back([&, i] {
        try {
          download();
        } catch (const Error& e) {
          failures[i] = e.message();
        }
      });
    }
    for (std::thread& t : threads) t.join();
    // gtest builds the streamed message only when the expectation fails, that is only when failure
    // holds a message.
    for (const auto& failure : failures) EXPECT_FALSE(failure) << *failure;
    EXPECT_EQ(tree_of(target), expected);
    // The first download did the work; the others found it done.
    EXPECT_EQ(recorded(*server_).size() - before, std::string(kind) == "archive" ? 1u : 2u);
  }
}

// ---------------------------------------------------------------------------
// Names and URLs

class EncodeUrlPath : public ::testing::TestWithParam<TextCase> {};
// Per the table: each piece between slashes is percent-encoded with upper-case hex, slashes
// (leading, trailing and doubled) stay, "~ . - _" stay, while "%" "+" "\\" "?" "#" and UTF-8 bytes
// are encoded; the empty string stays empty.
TEST_P(EncodeUrlPath, EncodesEachPieceAndKeepsTheSlashes) { EXPECT_EQ(encode_url_path(GetParam().in), GetParam().out); }
// clang-format off
INSTANTIATE_TEST_SUITE_P(
    Table, EncodeUrlPath,
    ::testing::Values(TextCase{"a/b c.zip", "a/b%20c.zip"},
                      TextCase{"/lead/and/trail/", "/lead/and/trail/"},
                      TextCase{"a//b", "a//b"}, TextCase{"", ""}, TextCase{"/", "/"},
                      TextCase{"100%+x~y.z-_", "100%25%2Bx~y.z-_"},
                      TextCase{"\u00e9t\u00e9/\\?#", "%C3%A9t%C3%A9/%5C%3F%23"}));
// clang-format on

// ---------------------------------------------------------------------------
// Names beside a package folder

const std::vector<std::string_view> kSuffixes = {kPackageLockSuffix, kTempArchiveSuffix, kShardTempSuffix};

TEST(NameBesidePackage, ANameThatFitsIsTheFolderNameWithADotAndTheSuffix) {
  // A name that fits keeps the form "." + folder name + suffix.
  EXPECT_EQ(name_beside_package("cats_1.0", kPackageLockSuffix), ".cats_1.0.lock");
  EXPECT_EQ(name_beside_package("cats_1.0", kTempArchiveSuffix), ".cats_1.0.temp_archive.zip");
  EXPECT_EQ(name_beside_package("cats_1.0", kShardTempSuffix), ".cats_1.0.shards_tmp");
  // Up to the longest folder name beside which the longest suffix fits,
  // every name keeps this form.
  const std::string longest(237, 'n');
  for (std::string_view suffix : kSuffixes) {
    EXPECT_EQ(name_beside_package(longest, suffix), "." + longest + std::string(suffix));
  }
}

// A UTF-8 character's first byte (or an ASCII one): no byte after it.
bool starts_a_character(unsigned char byte) { return (byte & 0xC0) != 0x80; }

// What a shortened stem, "." + <kept> + "~" + 32 lower-case hex digits,
// kept of the folder name; nothing when `stem` is not of that form.
std::optional<std::string> kept_by_shortened_stem(const std::string& stem) {
  // The smallest form is "." + "~" + 32 digits, 34 bytes, with nothing kept.
  constexpr std::size_t kDigits = 32;
  // The '~' is checked at size-33: just before the last 32 bytes.
  if (stem.size() < 2 + kDigits || stem.front() != '.' || stem[stem.size() - kDigits - 1] != '~') return std::nullopt;
  const std::string digits = stem.substr(stem.size() - kDigits);
  if (digits.find_first_not_of("0123456789abcdef") != std::string::npos) return std::nullopt;
  // Skips the dot and drops the "~" and digits: a 238-byte stem keeps 238 - 34 = 204 bytes.
  return stem.substr(1, stem.size() - kDigits - 2);
}

// For each character size, lengths up to 270 bytes are checked, past the 255-byte limit of a name.
TEST(NameBesidePackage, ALongerNameIsCutAtACharacterAndTakesADigestOfTheWholeName) {
  // Characters of one to four bytes, each filling names of every length up
  // to the longest folder name and beyond.
  const std::vector<std::string> characters = {"n", "\u00e9", "\u732b", "\U0001F408"};
  for (const std::string& character : characters) {
    for (std::size_t bytes = 1; bytes <= 270; ++bytes) {
      // The name begins with "x", so with multi-byte characters the characters begin at byte 1.
      std::string name = "x";
      while (name.size() < bytes) name += character;
      name.resize(bytes);  // may end inside a character: bytes from outside need not be whole
      SCOPED_TRACE(character + " " + std::to_string(bytes));
      // Every name is one stem and its suffix.
      std::set<std::string> stems;
      for (std::string_view suffix : kSuffixes) {
        const std::string made = name_beside_package(name, suffix);
        ASSERT_LE(made.size(), 255u) << suffix;
        ASSERT_TRUE(made.ends_with(suffix)) << made;
        stems.insert(made.substr(0, made.size() - suffix.size()));
      }
      // All three suffixes share one stem, so the lock and the two scratch names of a folder
      // always change together.
      ASSERT_EQ(stems.size(), 1u);
      const std::string& stem = *stems.begin();
      // Plain when the longest suffix still fits: 1 + name + 17 ≤ 255, that is names of up to 237
      // bytes.
      if (1 + name.size() + kTempArchiveSuffix.size() <= 255) {
        ASSERT_EQ(stem, "." + name);
        continue;
      }
      const std::optional<std::string> shortened = kept_by_shortened_stem(stem);
      ASSERT_TRUE(shortened) << stem;
      const std::string& kept = *shortened;
      // A beginning of the name, cut where a character starts, and as long
      // as the longest suffix allows.
      ASSERT_TRUE(name.starts_with(kept));
      // The byte after the kept part starts a character, so the cut never splits a multi-byte
      // character; kept is shorter than name here, so the index stays inside it.
      ASSERT_TRUE(starts_a_character(static_cast<unsigned char>(name[kept.size()])));
      // Cutting back to a character start can drop up to size-1 bytes, so for 4-byte characters
      // the stem may be 3 bytes shorter than 255 - 17 = 238.
      ASSERT_GE(stem.size() + kTempArchiveSuffix.size(), 255u - (character.size() - 1));
    }
  }
}

TEST(NameBesidePackage, LongNamesThatShareTheirBeginningStayApart) {
  // 240 + 10 + the endings gives 254 to 257 bytes: every name is shortened, and all of them share
  // the same first 204 bytes.
  const std::string common(240, 'n');
  for (std::string_view suffix : kSuffixes) {
    SCOPED_TRACE(suffix);
    std::set<std::string> made;
    // The endings differ only after the kept part (a trailing space, an extra 0, a CJK character),
    // so only the digest of the whole name keeps them apart.
    for (const char* end : {"_1.0", "_2.0", "_1.0 ", "_1.00", "_1.0\u732b"}) {
      made.insert(name_beside_package(common + std::string(10, 'm') + end, suffix));
    }
    EXPECT_EQ(made.size(), 5u);
    // The same name always gives the same name beside it: another process
    // must find the lock and the leftovers where this one put them.
    EXPECT_EQ(name_beside_package(common + "mmmmmmmmmm_1.0", suffix),
              name_beside_package(common + "mmmmmmmmmm_1.0", suffix));
  }
}

TEST(NameBesidePackage, TwoFoldersShareEitherEveryNameBesideThemOrNone) {
  // A folder name short enough to keep its plain names that spells out a
  // long one's beginning, "~" and digest. Cut where the long one's stem is
  // cut, it shares the lock too, so downloads of the two take turns; cut
  // where a name was once cut for the shards' or the lock's suffix alone,
  // it shares nothing. Before, each of them shared exactly one scratch
  // name, or the lock alone, and a download took the other's archive or
  // shards away while they were being written.
  const std::string long_name = std::string(200, 'a') + "_bcd" + std::string(43, 'e') + "_1.0";
  // 200 + 4 + 43 + 4 = 251 bytes: too long for plain names, so its stem is the 204 kept bytes, "~"
  // and the digest.
  ASSERT_EQ(long_name.size(), 251u);
  const std::string digest = sha256_hex(long_name).substr(0, 32);
  // 204 is where all three of the long name's names are cut (255 - 17 - 34); 210 and 216 are the
  // cuts that ".shards_tmp" (255 - 11 - 34) or ".lock" (255 - 5 - 34) alone would give.
  for (std::size_t cut : {204u, 210u, 216u}) {
    // At cut 204 this is 237 bytes, short enough to keep plain names, and "." + it is exactly the
    // long name's shortened stem.
    const std::string spelled_out = long_name.substr(0, cut) + "~" + digest;
    SCOPED_TRACE(spelled_out);
    std::set<std::string_view> shared;
    for (std::string_view suffix : kSuffixes) {
      if (name_beside_package(spelled_out, suffix) == name_beside_package(long_name, suffix)) shared.insert(suffix);
    }
    // All three names are shared or none is, so two such folders either take turns on one lock or
    // never touch each other's scratch names.
    EXPECT_EQ(shared.size(), cut == 204u ? kSuffixes.size() : 0u);
  }
}

TEST_F(PackageDownloadTest, FoldersWithNamesUpToTheLongestAreDownloadedByBothRoutes) {
  // Before, ".NAME.temp_archive.zip" was too long from 238 bytes,
  // ".NAME.shards_tmp" from 244 and the lock's name from 250, so the
  // downloads failed with "File name too long".
  serve({.path = "/archive", .body = zip({{"a.txt", "a"}}), .repeat = true});
  // The lengths sit on each side of the limits: 237/238 for the archive's name, 243/244 for the
  // shards folder's, 249/250 for the lock's, and 255, the longest name a folder can have.
  for (std::size_t bytes : {237u, 238u, 243u, 244u, 249u, 250u, 255u}) {
    for (bool archive_route : {true, false}) {
      SCOPED_TRACE(std::to_string(bytes) + (archive_route ? " archive" : " shards"));
      const std::string name(bytes, 'n');
      const fs::path parent = dir_.path() / "cache";
      const fs::path target = parent / name;
      if (archive_route) {
        download_and_extract_zip(*http_, url("/archive"), target, std::nullopt);
      } else {
        // The shard route fetches the same /archive reply as its single shard.
        download_package_shards(*http_, std::nullopt, target, {"archive"},
                                [&](const std::string& shard) { return url("/" + shard); });
      }
      EXPECT_EQ(tree_of(target), (Tree{{"a.txt", "a"}, {kMarker, "ok"}}));
      // Beside the folder there is the folder itself and its lock, under the name
      // name_beside_package gives.
      EXPECT_EQ(names_in(parent), (std::set<std::string>{name, name_beside_package(name, kPackageLockSuffix)}));
      fs::remove_all(parent);
    }
  }
}

TEST(ShardLocalName, IsTheZeroPaddedIndexAndTheFileName) {
  // A five-digit zero-padded index, "_", then the file name.
  EXPECT_EQ(local_shard_file_name(0, "part-a.zip"), "00000_part-a.zip");
  // Only the last piece of the shard path is kept.
  EXPECT_EQ(local_shard_file_name(3, "dir/part.zip"), "00003_part.zip");
  // A name with no usable file part becomes "shard.zip".
  EXPECT_EQ(local_shard_file_name(0, ".."), "00000_shard.zip");
  // An index beyond five digits is written in full, not cut.
  EXPECT_EQ(local_shard_file_name(100000, "x.zip"), "100000_x.zip");
  // The same file name in two folders stays apart through the index.
  EXPECT_NE(local_shard_file_name(1, "a/p.zip"), local_shard_file_name(2, "b/p.zip"));
}

TEST(ShardUrls, TheThreeRoutesBuildTheirUrls) {
  // Slashes at the end of the base collapse to one; the version name is encoded as one segment,
  // its slash included, while the shard name is encoded per piece with its slashes kept.
  EXPECT_EQ(dataset_shard_url("http://h//", 7, "v1/\u03b2", "a/b c.zip"),
            "http://h/data-micro-services/v2/datasets/versions/7/v1%2F%CE%B2/package/"
            "shards/a/b%20c.zip");
  // A path after the host is kept; a negative version is written as is; the shard's leading slash
  // gives "shards//x/".
  EXPECT_EQ(dataset_shard_url("http://h/api", -3, "1.0", "/x/"),
            "http://h/api/data-micro-services/v2/datasets/versions/-3/1.0/package/shards//x/");
  // The benchmark data-service route takes the base and version ready-made
  // and gives the dataset route's URL for them.
  EXPECT_EQ(benchmark_data_service_shard_url("http://h", 7, "v1%2F%CE%B2", "a/b c.zip"),
            dataset_shard_url("http://h/", 7, "v1/\u03b2", "a/b c.zip"));
  // The base is joined with a "/" of its own, so a base ending in "/" gives "//".
  EXPECT_EQ(benchmark_data_service_shard_url("http://h/", 7, "v", "s"),
            "http://h//data-micro-services/v2/datasets/versions/7/v/package/shards/s");
  // In the expected URL the benchmark id is inserted as given, space and slash included, and only
  // the shard name is encoded.
  EXPECT_EQ(benchmark_proxy_shard_url("http://h", "bm 1/x", "d/p 1.zip"),
            "http://h/model-micro-services/v2/benchmarks/datasets/bm 1/x/package/shards/"
            "d/p%201.zip");
}

TEST_F(PackageDownloadTest, BenchmarkRoutesRequestTheirShards) {
  const std::string shard = zip({{"x.txt", "x"}});
  serve({.path = "/data-micro-services/v2/datasets/versions/5/v%2F2/package/shards/a.zip",
         .body = shard,
         .repeat = true});
  serve({.path = "/data-micro-services/v2/datasets/versions/5/v%2F2/package/shards/b.zip",
         .body = shard,
         .repeat = true});
  serve({.path = "/model-micro-services/v2/benchmarks/datasets/bm-9/package/shards/a.zip",
         .body = shard,
         .repeat = true});
  serve({.path = "/model-micro-services/v2/benchmarks/datasets/bm-9/package/shards/b.zip",
         .body = shard,
         .repeat = true});
  // One route puts shards under the data-service dataset path, the other under the benchmark path;
  // each fetches two shards.
  download_benchmark_shards_via_data_service(*http_, server_->url(), std::string("t"), 5, "v%2F2", dir_.path() / "one",
                                             {"a.zip", "b.zip"});
  download_benchmark_shards_via_proxy(*http_, server_->url(), std::string("t"), "bm-9", dir_.path() / "two",
                                      {"a.zip", "b.zip"});
  EXPECT_TRUE(is_cache_complete(dir_.path() / "one"));
  EXPECT_TRUE(is_cache_complete(dir_.path() / "two"));
  // Two requests per route, with no retries and no duplicates.
  EXPECT_EQ(recorded(*server_).size(), 4u);
}

TEST_F(PackageDownloadTest, AHashInAnIdIsPartOfThePathNotAFragment) {
  // Read as a fragment, "1#x" would fetch version 1's package into the
  // folder of version 1#x.
  const std::string archive = zip({{"x.txt", "x"}});
  // The server answers only the path with "#" encoded as %23.
  serve({.path = "/archive/1%23x", .body = archive});
  serve({.path = "/model-micro-services/v2/benchmarks/datasets/bm%239/package/shards/a.zip", .body = archive});
  // "#" in the URL passed in is sent as %23, part of the path.
  download_and_extract_zip(*http_, url("/archive/1#x"), dir_.path() / "one", std::nullopt);
  // The benchmark id's "#" likewise appears as %23 in the path asked for.
  download_benchmark_shards_via_proxy(*http_, server_->url(), std::nullopt, "bm#9", dir_.path() / "two", {"a.zip"});
  EXPECT_TRUE(is_cache_complete(dir_.path() / "one"));
  EXPECT_TRUE(is_cache_complete(dir_.path() / "two"));
  std::vector<std::string> targets;
  // The targets come in the order asked for: the archive first, then the shard.
  for (const Recorded& r : recorded(*server_)) targets.push_back(r.target);
  EXPECT_EQ(targets,
            (std::vector<std::string>{"/archive/1%23x",
                                      "/model-micro-services/v2/benchmarks/datasets/bm%239/package/shards/a.zip"}));
}

}  // namespace
}  // namespace velto
