// Query strings and the bearer header of the net layer.
#include <gtest/gtest.h>

#include <cstdint>
#include <optional>
#include <string>

#include "net/headers.h"
#include "net/query.h"

namespace velto {
namespace {

TEST(UrlQuery, ParametersInTheOrderAddedWithTextsEncoded) {
  const std::optional<std::string> unset;
  const std::optional<int32_t> count = -4;
  UrlQuery query;
  query.add("page", 1)
      .add("name", "a b/\u00e9")
      .add("unset", unset)
      .add("count", count)
      .add("flag", false)
      .add("literal", "true?")  // a text, never a bool
      .add_raw("path", "a/b");
  // The empty optional adds no parameter at all. add percent-encodes the space, "/" and "?", and
  // sends "é" as its two UTF-8 bytes, while add_raw keeps "a/b" as given.
  EXPECT_EQ(query.text(), "page=1&name=a%20b%2F%C3%A9&count=-4&flag=false&literal=true%3F&path=a/b");
  EXPECT_EQ(query.after("/x"), "/x?" + query.text());
}

TEST(UrlQuery, NoParametersMeansNoQuestionMark) {
  const std::optional<bool> unset;
  // An empty optional adds no parameter, so the query stays empty and after returns the path with
  // no "?".
  EXPECT_EQ(UrlQuery().add("x", unset).after("/p"), "/p");
  EXPECT_TRUE(UrlQuery().empty());
}

TEST(BearerToken, AddedOnlyWithAToken) {
  HttpHeaders headers{{"accept", "*/*"}};
  // With no token the headers stay as they were; with one, the new header goes after the existing
  // entry.
  add_bearer_token(headers, std::nullopt);
  ASSERT_EQ(headers.size(), 1u);
  add_bearer_token(headers, std::string("t0k"));
  ASSERT_EQ(headers.size(), 2u);
  EXPECT_EQ(headers[1].name, "Authorization");
  EXPECT_EQ(headers[1].value, "Bearer t0k");
}

}  // namespace
}  // namespace velto
