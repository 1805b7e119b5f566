/*
 * Checks read_package_manifest and two message classifiers against tables of cases. Each
 * ManifestCase parses its JSON text and calls read_package_manifest. The result is compared with
 * an Outcome built by shards, single_archive or fails: a list of names, no names and no error, or
 * a thrown Error of a given kind and message. The not-ready message in those cases comes from
 * not_ready, which fills the status into one shared template. Separate TextCase tables pair a text
 * with the answer that is_approval_pending or is_access_denied_or_missing must give for it.
 */
#include "utils/package_manifest.h"

#include <gtest/gtest.h>

#include <optional>
#include <ostream>
#include <string>
#include <vector>

#include "core/error.h"
#include "core/json_reader.h"

namespace velto {
namespace {

// The whole message is compared with EXPECT_EQ, so every character here must match what the reader
// produces; "{}" marks where the status goes.
constexpr char kNotReady[] =
    "Version archive not ready (buildStatus={}). Wait for the version build job "
    "to complete before downloading.";

// Builds the expected not-ready text by replacing the two characters of "{}" with the status. For
// example, "building" gives "...(buildStatus=building). Wait for...".
std::string not_ready(const std::string& status) {
  std::string text = kNotReady;
  // The status is inserted exactly as given, so "ready " keeps its trailing blank inside the
  // parentheses.
  return text.replace(text.find("{}"), 2, status);
}

using Names = std::vector<std::string>;

// What read_package_manifest answers: shard names, "single archive", or an
// error of a kind with a message.
struct Outcome {
  // Set only when the reader should return a shard list. nullopt together with an empty kind means
  // it should return no names.
  std::optional<Names> names;
  // Set only when the reader should throw; its presence is what the test checks first.
  std::optional<ErrorKind> kind;
  // Used only when kind is set. It is compared in full with Error::message and also printed when
  // an expected error did not occur.
  std::string message;
};
// Expected shard names in order, with duplicates kept as listed.
Outcome shards(Names names) { return {std::move(names), std::nullopt, ""}; }
// An Outcome with neither names nor kind, which compares equal to a nullopt return.
Outcome single_archive() { return {std::nullopt, std::nullopt, ""}; }
// An Outcome with no names, so a test expecting a failure never also compares names.
Outcome fails(ErrorKind kind, std::string message) { return {std::nullopt, kind, std::move(message)}; }

struct ManifestCase {
  const char* label;
  const char* json;
  Outcome expected;
};
// Makes gtest print the case label instead of the struct's bytes when a case fails.
void PrintTo(const ManifestCase& c, std::ostream* os) { *os << c.label; }

class ReadPackageManifest : public ::testing::TestWithParam<ManifestCase> {};

// Exactly one branch runs per case: a normal return checks that no error was expected and compares
// names, while a thrown Error checks that one was expected and compares its kind and message.
TEST_P(ReadPackageManifest, Answers) {
  const ManifestCase& c = GetParam();
  // The case JSON is parsed outside the try, so a failure while parsing the fixture text cannot be
  // taken for an error from read_package_manifest.
  const JsonValue manifest = parse_json(c.json);
  try {
    std::optional<Names> names = read_package_manifest(manifest);
    // ASSERT stops the case here, so the names are not compared when an error was expected but
    // none came.
    ASSERT_FALSE(c.expected.kind) << "no error; expected: " << c.expected.message;
    // Comparing the optionals means that nullopt against nullopt passes, which is how
    // single_archive cases succeed.
    EXPECT_EQ(names, c.expected.names);
  } catch (const Error& e) {
    // Prints the reader's message when it threw for a case that expected names.
    ASSERT_TRUE(c.expected.kind) << "unexpected error: " << e.message();
    // Dereferencing kind is only reached after the ASSERT has confirmed it is set.
    EXPECT_EQ(e.kind(), *c.expected.kind);
    EXPECT_EQ(e.message(), c.expected.message);
  }
}

// clang-format off
INSTANTIATE_TEST_SUITE_P(
    Table, ReadPackageManifest,
    ::testing::Values(
        ManifestCase{"names in manifest order, duplicates kept",
                     R"({"shards": [{"name": "b.zip"}, {"name": "a/x.zip", "size": 3},
                                    {"name": "b.zip"}], "other": 1})",
                     shards({"b.zip", "a/x.zip", "b.zip"})},
        ManifestCase{"no usable shards", R"({"shards": []})", single_archive()},
        ManifestCase{"one shard is the single archive",
                     R"({"shards": [{"name": "only.zip"}, "bare.zip"]})",
                     single_archive()},
        ManifestCase{"unusable elements are skipped",
                     R"({"shards": ["bare.zip", {"name": 5}, {"size": 1}, null,
                                    {"name": "p1.zip"}, {"name": "p2.zip"}]})",
                     shards({"p1.zip", "p2.zip"})},
        ManifestCase{"shards that are not an array give no names",
                     R"({"shards": {"name": "a.zip"}})", single_archive()},
        ManifestCase{"legacy flag wins over many shards",
                     R"({"legacySingleZip": true,
                         "shards": [{"name": "a"}, {"name": "b"}, {"name": "c"}]})",
                     single_archive()},
        ManifestCase{"snake case legacy flag",
                     R"({"legacy_single_zip": true, "shards": [{"name": "a"}, {"name": "b"}]})",
                     single_archive()},
        ManifestCase{"camel case legacy false decides over snake case true",
                     R"({"legacySingleZip": false, "legacy_single_zip": true,
                         "shards": [{"name": "a"}, {"name": "b"}]})",
                     shards({"a", "b"})},
        ManifestCase{"legacy flag that is not a boolean is false",
                     R"({"legacySingleZip": "true", "shards": [{"name": "a"}, {"name": "b"}]})",
                     shards({"a", "b"})},
        ManifestCase{"camel case build status null skips the rule",
                     R"({"buildStatus": null, "build_status": "building",
                         "shards": [{"name": "a"}, {"name": "b"}]})",
                     shards({"a", "b"})},
        ManifestCase{"snake case build status is read when camel case is absent",
                     R"({"build_status": "building", "shards": [{"name": "a"}, {"name": "b"}]})",
                     fails(ErrorKind::RuntimeError, not_ready("building"))},
        ManifestCase{"READY in capitals passes",
                     R"({"buildStatus": "READY", "shards": [{"name": "a"}, {"name": "b"}]})",
                     shards({"a", "b"})},
        ManifestCase{"empty build status passes", R"({"buildStatus": ""})",
                     single_archive()},
        ManifestCase{"ready with a trailing blank is not ready",
                     R"({"buildStatus": "ready ", "shards": [{"name": "a"}, {"name": "b"}]})",
                     fails(ErrorKind::RuntimeError, not_ready("ready "))},
        ManifestCase{"not ready even with the legacy flag",
                     R"({"buildStatus": "queued", "legacySingleZip": true})",
                     fails(ErrorKind::RuntimeError, not_ready("queued"))},
        ManifestCase{"pending detail without shards",
                     R"({"detail": "  your_request_is_Pending "})",
                     fails(ErrorKind::PermissionError,
                           "Download approval is still pending:   your_request_is_Pending ")},
        ManifestCase{"status 208 in the message",
                     R"({"message": "HTTP 208 Already Reported"})",
                     fails(ErrorKind::PermissionError,
                           "Download approval is still pending: HTTP 208 Already Reported")},
        ManifestCase{"pending detail comes before the build status",
                     R"({"detail": "YOUR_REQUEST_IS_PENDING", "buildStatus": "building"})",
                     fails(ErrorKind::PermissionError,
                           "Download approval is still pending: YOUR_REQUEST_IS_PENDING")},
        ManifestCase{"a detail that is not a string decides as empty",
                     R"({"detail": 208, "message": "YOUR_REQUEST_IS_PENDING"})",
                     single_archive()},
        ManifestCase{"pending detail is ignored once shards are listed",
                     R"({"detail": "YOUR_REQUEST_IS_PENDING",
                         "shards": [{"name": "a"}, {"name": "b"}]})",
                     shards({"a", "b"})},
        ManifestCase{"shards holding null count as present",
                     R"({"shards": null, "detail": "YOUR_REQUEST_IS_PENDING"})",
                     single_archive()},
        ManifestCase{"an array is no manifest", R"([{"name": "a"}, {"name": "b"}])",
                     single_archive()},
        ManifestCase{"a bare string is no manifest", R"("YOUR_REQUEST_IS_PENDING")",
                     single_archive()}));
// clang-format on

struct TextCase {
  // The input given to the classifier under test.
  const char* text;
  // Whether the classifier should answer true for text.
  bool expected;
};
// Quotes the text in test names and output, so the empty case shows as "" rather than nothing.
void PrintTo(const TextCase& c, std::ostream* os) { *os << '"' << c.text << '"'; }

class ApprovalPending : public ::testing::TestWithParam<TextCase> {};
// A single test body serves the whole table; each TextCase feeds one call to is_approval_pending.
TEST_P(ApprovalPending, Classifies) { EXPECT_EQ(is_approval_pending(GetParam().text), GetParam().expected); }
// clang-format off
INSTANTIATE_TEST_SUITE_P(Table, ApprovalPending,
                         ::testing::Values(TextCase{"YOUR_REQUEST_IS_PENDING", true},
                                           TextCase{"x your_request_is_pending y", true},
                                           TextCase{"HTTP 208", true},
                                           TextCase{"id 12085", true},
                                           TextCase{"YOUR REQUEST IS PENDING", false},
                                           TextCase{"20 8", false},
                                           TextCase{"", false}));
// clang-format on

class AccessDeniedOrMissing : public ::testing::TestWithParam<TextCase> {};
// Shares TextCase with the approval table, but here the answer comes from
// is_access_denied_or_missing.
TEST_P(AccessDeniedOrMissing, Classifies) {
  EXPECT_EQ(is_access_denied_or_missing(GetParam().text), GetParam().expected);
}
// clang-format off
INSTANTIATE_TEST_SUITE_P(
    Table, AccessDeniedOrMissing,
    ::testing::Values(TextCase{"HTTP 403 Forbidden: PRIVATE_VERSION_ORG_ONLY", false},
                      TextCase{"HTTP 404: missing PRIVATE_VERSION_ORG_ONLY", false},
                      TextCase{"HTTP 403: private_version_org_only", true},
                      TextCase{"HTTP 404 Not Found", true},
                      TextCase{"HTTP 401", true},
                      TextCase{"Version Not Found", true},
                      TextCase{"FORBIDDEN", true},
                      TextCase{"Not Authenticated. Call connect() first.", true},
                      TextCase{"PermissionError: HTTP 500", true},
                      TextCase{"HTTP 500 Internal Server Error", false},
                      TextCase{"notfound", false},
                      TextCase{"", false}));
// clang-format on

}  // namespace
}  // namespace velto
