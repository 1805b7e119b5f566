// The tests of a failure's text that decide what a refusal means: only the
// fallbacks to an older route take a wording ("not found") for a missing
// route; the others go on the status alone, and every test is a substring
// search over the whole text.
#include <gtest/gtest.h>

#include <string>

#include "net/failure_mapping.h"

namespace velto {
namespace {

TEST(FailureTexts, EachStepKeepsItsOwnRule) {
  struct Case {
    const char* text;
    bool not_found;  // the older-route fallbacks
    bool by_status;  // validation route, version list, single archive
  };
  const Case cases[] = {
      {"ValueError: HTTP 404 Not Found: no route", true, true},
      {"ValueError: HTTP 404 Not Found", true, true},
      // A wording alone, with another status.
      {"ValueError: HTTP 400 Bad Request: Model NOT FOUND", true, false},
      {"ValueError: HTTP 422 Unprocessable Entity: label not found in schema", true, false},
      // The search runs over the whole text.
      {"ValueError: HTTP 500 Internal Server Error: model 14049 failed", true, true},
      {"ValueError: HTTP 500 Internal Server Error: boom", false, false},
      {"Download failed with status: 404 Not Found", true, true},
      {"", false, false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(failure_means_not_found(c.text), c.not_found) << c.text;
    EXPECT_EQ(failure_means_no_validation_route(c.text), c.by_status) << c.text;
    EXPECT_EQ(failure_means_no_version_list(c.text), c.by_status) << c.text;
    EXPECT_EQ(failure_means_no_single_archive(c.text), c.by_status) << c.text;
  }
}

}  // namespace
}  // namespace velto
