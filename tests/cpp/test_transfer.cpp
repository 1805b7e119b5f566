// The pieces of the transfer functions that need no server: the multipart
// layout, the progress arithmetic, the file-name rule and the job-reply
// test. The exchanges themselves are tested from Python (test_transfer.py).
#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <ostream>
#include <set>
#include <string>

#include "client/bulk_upload.h"
#include "core/json_reader.h"
#include "net/multipart.h"

namespace velto {
namespace {

using namespace std::string_literals;

// ---- multipart --------------------------------------------------------

TEST(MultipartForm, PartsInOrderWithExactFraming) {
  // A fixed boundary makes the body predictable enough to compare byte for byte.
  MultipartForm form("BND");
  form.add_text("new_dataset_entity", "{\"a\": 1}");
  // This body holds CRLF, the boundary text and a NUL, and must appear unchanged; the s suffix
  // keeps the NUL and the x after it.
  form.add_file("files", "same.bin", kOctetStream, "\r\n--BND\x00x"s);
  // A second part with the same field and file name is kept after the first. An empty body still
  // gets its headers and the blank line.
  form.add_file("files", "same.bin", kOctetStream, "");
  EXPECT_EQ(form.content_type(), "multipart/form-data; boundary=BND");
  // Each part is --BND and CRLF, the headers, a blank line and the body. The CRLF before the next
  // delimiter belongs to that delimiter, and the form ends with --BND-- and CRLF.
  EXPECT_EQ(form.finish(),
            "--BND\r\n"
            "Content-Disposition: form-data; name=\"new_dataset_entity\"\r\n"
            "\r\n"
            "{\"a\": 1}"
            "\r\n--BND\r\n"
            "Content-Disposition: form-data; name=\"files\"; filename=\"same.bin\"\r\n"
            "Content-Type: application/octet-stream\r\n"
            "\r\n"
            "\r\n--BND\x00x"s
            "\r\n--BND\r\n"
            "Content-Disposition: form-data; name=\"files\"; filename=\"same.bin\"\r\n"
            "Content-Type: application/octet-stream\r\n"
            "\r\n"
            "\r\n--BND--\r\n");
}

TEST(MultipartForm, StreamedPartIsClosedByTheClosingDelimiter) {
  MultipartForm whole("B");
  whole.add_text("sources", "[]");
  whole.add_file("file", "a.zip", kOctetStream, "DATA");

  MultipartForm streamed("B");
  streamed.reserve(4, 2);
  streamed.add_text("sources", "[]");
  // begin_file writes only the part headers; take_built hands back what is built so far. The
  // caller then sends the body, and closing() supplies the CRLF and final delimiter that end the
  // open part.
  streamed.begin_file("file", "a.zip", kOctetStream);
  std::string body = streamed.take_built() + "DATA" + streamed.closing();
  // The streamed pieces must join into exactly the body of the form built in one piece.
  EXPECT_EQ(body, whole.finish());
}

TEST(MultipartForm, NamesCannotEndTheirQuotedStringOrHeaderLine) {
  MultipartForm form("B");
  // Quote, CR and LF in either name are percent-encoded, so they cannot end the quoted string or
  // the header line; the backslash is left as it is.
  form.add_file("a\"b", "x\r\ny\"z\\w.txt", kOctetStream, "");
  std::string body = form.finish();
  EXPECT_NE(body.find("name=\"a%22b\"; filename=\"x%0D%0Ay%22z\\w.txt\"\r\n"), std::string::npos) << body;
}

TEST(MultipartForm, RandomBoundariesAreFreshHex) {
  std::set<std::string> seen;
  for (int i = 0; i < 50; ++i) {
    // A default-constructed form picks its own boundary of 32 lowercase hex characters.
    std::string b = MultipartForm().boundary();
    ASSERT_EQ(b.size(), 32u);
    EXPECT_EQ(b.find_first_not_of("0123456789abcdef"), std::string::npos) << b;
    seen.insert(b);
  }
  // Fifty distinct values show the boundary differs from form to form.
  EXPECT_EQ(seen.size(), 50u);
}

// ---- progress ---------------------------------------------------------

struct PercentCase {
  std::uint64_t sent;
  std::uint64_t total;
  std::int32_t expected;
};
void PrintTo(const PercentCase& c, std::ostream* os) { *os << c.sent << "/" << c.total; }

class UploadPercent : public ::testing::TestWithParam<PercentCase> {};

TEST_P(UploadPercent, RoundsHalfAwayFromZeroWithinZeroToHundred) {
  EXPECT_EQ(upload_percent(GetParam().sent, GetParam().total), GetParam().expected);
}

// The table keeps results within 0..100: a sent count above the total gives 100 and a zero total
// gives 0. The kMax rows check that the extremes do the same.
constexpr std::uint64_t kMax = std::numeric_limits<std::uint64_t>::max();

// clang-format off
INSTANTIATE_TEST_SUITE_P(Table, UploadPercent,
                         ::testing::Values(PercentCase{1, 200, 1},  // 0.5 rounds up
                                           PercentCase{1, 201, 0}, PercentCase{1, 8, 13},  // 12.5
                                           PercentCase{3, 8, 38},                          // 37.5
                                           PercentCase{4096, 10000, 41}, PercentCase{8192, 10000, 82},
                                           PercentCase{10000, 10000, 100}, PercentCase{0, 10, 0},
                                           PercentCase{0, 0, 0}, PercentCase{5, 0, 0},
                                           PercentCase{30000, 10000, 100},  // the file grew
                                           PercentCase{kMax, 1, 100}, PercentCase{1, kMax, 0},
                                           PercentCase{kMax, kMax, 100}));
// clang-format on

TEST(UploadProgressHook, CountsEveryChunkAndKeepsTheLastPercent) {
  UploadProgress progress;  // no callback: nothing reaches Python
  progress.total = 10000;
  // 4096 of 10000 is 40.96%, which rounds to 41.
  upload_progress_hook(progress, 4096);
  EXPECT_EQ(progress.sent.load(), 4096u);
  EXPECT_EQ(progress.last_percent.load(), 41);
  upload_progress_hook(progress, 4096);
  upload_progress_hook(progress, 1808);
  // Sent may pass the total; the sum stays exact at 10500 while the percent stays at 100.
  upload_progress_hook(progress, 500);  // more than the size query saw
  EXPECT_EQ(progress.sent.load(), 10500u);
  EXPECT_EQ(progress.last_percent.load(), 100);
}

// ---- file name ----------------------------------------------------------

struct NameCase {
  const char* path;
  const char* expected;
};
void PrintTo(const NameCase& c, std::ostream* os) { *os << '"' << c.path << '"'; }

class UploadFileName : public ::testing::TestWithParam<NameCase> {};

// The last component that is neither empty nor a single dot names the file. A path ending in .. or
// with no name falls back to upload.bin. Backslashes are not separators, so c:\dir\x.zip stays
// whole.
TEST_P(UploadFileName, LastComponentElseUploadBin) {
  EXPECT_EQ(upload_file_name(GetParam().path), GetParam().expected);
}

// clang-format off
INSTANTIATE_TEST_SUITE_P(
    Table, UploadFileName,
    ::testing::Values(NameCase{"archive.zip", "archive.zip"}, NameCase{"/data/in/archive.zip", "archive.zip"},
                      NameCase{"data/in/", "in"}, NameCase{"data/in/.", "in"}, NameCase{"data/./in//", "in"},
                      NameCase{"./a b.tar.gz", "a b.tar.gz"}, NameCase{"a/../b", "b"}, NameCase{"...", "..."},
                      NameCase{".hidden", ".hidden"}, NameCase{"c:\\dir\\x.zip", "c:\\dir\\x.zip"},
                      NameCase{"", "upload.bin"}, NameCase{".", "upload.bin"}, NameCase{"./", "upload.bin"},
                      NameCase{"/", "upload.bin"}, NameCase{"//", "upload.bin"}, NameCase{"..", "upload.bin"},
                      NameCase{"data/..", "upload.bin"}, NameCase{"data/../", "upload.bin"}));
// clang-format on

// ---- job reply -----------------------------------------------------------

struct JobCase {
  const char* json;
  bool expected;
};
void PrintTo(const JobCase& c, std::ostream* os) { *os << c.json; }

class JobReply : public ::testing::TestWithParam<JobCase> {};

TEST_P(JobReply, NamedJobThatNeedsCorrectionOrIsRetryable) {
  // A true result needs a non-empty string job id plus either status needs_correction in any case
  // or retryable as the boolean true. When jobId is present, it decides alone and job_id is
  // ignored. Only a top-level object counts.
  EXPECT_EQ(is_job_reply(parse_json(GetParam().json)), GetParam().expected);
}

// clang-format off
INSTANTIATE_TEST_SUITE_P(
    Table, JobReply,
    ::testing::Values(
        JobCase{R"({"jobId":"j","status":"needs_correction"})", true},
        JobCase{R"({"jobId":"j","status":"Needs_Correction"})", true},
        JobCase{R"({"job_id":"j","retryable":true})", true},
        JobCase{R"({"jobId":"j","status":"failed","retryable":true})", true},
        // "jobId" present but unusable: "job_id" is not consulted.
        JobCase{R"({"jobId":"","job_id":"j","retryable":true})", false},
        JobCase{R"({"jobId":null,"job_id":"j","retryable":true})", false},
        JobCase{R"({"jobId":7,"job_id":"j","retryable":true})", false},
        JobCase{R"({"job_id":"","retryable":true})", false},
        JobCase{R"({"status":"needs_correction","retryable":true})", false},
        JobCase{R"({"jobId":"j"})", false},
        JobCase{R"({"jobId":"j","status":"needs_correction "})", false},
        JobCase{R"({"jobId":"j","status":""})", false},
        JobCase{R"({"jobId":"j","retryable":"true"})", false},
        JobCase{R"({"jobId":"j","retryable":1})", false},
        JobCase{R"({"jobId":"j","retryable":false})", false},
        JobCase{R"({"data":{"jobId":"j","retryable":true}})", false},
        JobCase{R"([{"jobId":"j","retryable":true}])", false},
        JobCase{R"("jobId")", false}, JobCase{"null", false}));
// clang-format on

}  // namespace
}  // namespace velto
