#include "net/url.h"

#include <gtest/gtest.h>

#include <optional>
#include <ostream>
#include <string>

namespace velto {
namespace {

struct EncodeCase {
  const char* joined;
  const char* expected;
};
void PrintTo(const EncodeCase& c, std::ostream* os) { *os << '"' << c.joined << '"'; }

class EncodeRequestUrl : public ::testing::TestWithParam<EncodeCase> {};

TEST_P(EncodeRequestUrl, EncodesAsAUrlParserWould) {
  EXPECT_EQ(encode_request_url(GetParam().joined), GetParam().expected) << "joined: " << GetParam().joined;
}

// clang-format off
INSTANTIATE_TEST_SUITE_P(
    Table, EncodeRequestUrl,
    ::testing::Values(
        // Path encode set, and what it leaves alone.
        EncodeCase{"http://127.0.0.1:8080/a b", "http://127.0.0.1:8080/a%20b"},
        EncodeCase{"http://h/{x}`<y>\"", "http://h/%7Bx%7D%60%3Cy%3E%22"},
        EncodeCase{"http://h/it's;a=b,c(d)*+$!~|^[]@:",
                   "http://h/it's;a=b,c(d)*+$!~|^[]@:"},
        EncodeCase{"http://h/\x01\x1f\x7f", "http://h/%01%1F%7F"},
        EncodeCase{"http://h/caf\xC3\xA9", "http://h/caf%C3%A9"},
        // Query encode set differs: quote yes, braces and backtick no.
        EncodeCase{"http://h/p?q=a b&c=\"d\"", "http://h/p?q=a%20b&c=%22d%22"},
        EncodeCase{"http://h/p?it's={x}`<>", "http://h/p?it%27s={x}`%3C%3E"},
        EncodeCase{"http://h/p?n=\xC3\xA9&m=\x02x", "http://h/p?n=%C3%A9&m=%02x"},
        EncodeCase{"http://h/p?a=/b?c", "http://h/p?a=/b?c"},
        // Existing escapes and stray percent signs stay.
        EncodeCase{"http://h/a%20b%zz?x=%41%", "http://h/a%20b%zz?x=%41%"},
        // A request has no fragment: "#" is part of an id joined into the
        // path or query, never the end of the URL.
        EncodeCase{"http://h/versions/7/1#x", "http://h/versions/7/1%23x"},
        EncodeCase{"http://h/p#frag ment/q", "http://h/p%23frag%20ment/q"},
        EncodeCase{"http://h/p?q#f?g", "http://h/p?q%23f?g"},
        EncodeCase{"http://h#x/y", "http://h/%23x/y"},
        // Trimming and removal of tabs and line breaks.
        EncodeCase{"  http://h/p\n ", "http://h/p"},
        EncodeCase{"http://h/a\tb\r\nc", "http://h/abc"},
        // Scheme and host case, default and odd ports, empty path.
        EncodeCase{"HTTP://Example.COM:80/X", "http://example.com/X"},
        EncodeCase{"https://h:443/", "https://h/"},
        EncodeCase{"https://h:8443", "https://h:8443/"},
        EncodeCase{"http://h:0080/", "http://h/"},
        EncodeCase{"http://h:/", "http://h/"},
        EncodeCase{"http://h", "http://h/"},
        EncodeCase{"http://[::1]:8080/x", "http://[::1]:8080/x"},
        // A host whose last part is a number is an IPv4 address, in any of
        // the forms a URL parser reads, with one trailing dot or none.
        EncodeCase{"http://127.0.0.1./x", "http://127.0.0.1/x"},
        EncodeCase{"http://127.1:8080", "http://127.0.0.1:8080/"},
        EncodeCase{"http://0X7f.1./", "http://127.0.0.1/"},
        EncodeCase{"http://0177.0.0.01/", "http://127.0.0.1/"},
        EncodeCase{"http://2130706433/", "http://127.0.0.1/"},
        EncodeCase{"http://4294967295/", "http://255.255.255.255/"},
        EncodeCase{"http://1.65536/", "http://1.1.0.0/"},
        EncodeCase{"http://1.0x/", "http://1.0.0.0/"},
        EncodeCase{"http://u@10.0.0.1.:81/p?q", "http://u@10.0.0.1:81/p?q"},
        // Not a number at the end: a name, its trailing dot kept.
        EncodeCase{"http://Example.COM./", "http://example.com./"},
        EncodeCase{"http://1.2.3.4../", "http://1.2.3.4../"},
        EncodeCase{"http://1.2.3.x/", "http://1.2.3.x/"},
        EncodeCase{"foo://127.1/", "foo://127.1/"},
        // Dot segments, also percent-encoded ones; a double slash stays.
        EncodeCase{"http://h/a/./b/../c", "http://h/a/c"},
        EncodeCase{"http://h/a/..", "http://h/"},
        EncodeCase{"http://h/a/%2e%2E/b/.%2e/c", "http://h/c"},
        EncodeCase{"http://h//x//y", "http://h//x//y"},
        // Backslashes and missing slashes of special schemes.
        EncodeCase{"http://h\\a\\b", "http://h/a/b"},
        EncodeCase{"http:h/x", "http://h/x"},
        EncodeCase{"http:///h/x", "http://h/x"},
        // Userinfo.
        EncodeCase{"http://u s:p@w@h/", "http://u%20s:p%40w@h/"},
        // Not an http(s) URL with a host: left for the transport to refuse.
        EncodeCase{"", ""},
        EncodeCase{"/just/a path", "/just/a path"},
        EncodeCase{"http://", "http://"},
        EncodeCase{"http://h:99999/x", "http://h:99999/x"},
        EncodeCase{"http://h:8o/x", "http://h:8o/x"},
        EncodeCase{"http://1.2.3.4.5/", "http://1.2.3.4.5/"},
        EncodeCase{"http://256.0.0.1/", "http://256.0.0.1/"},
        EncodeCase{"http://1.2.3.256/", "http://1.2.3.256/"},
        EncodeCase{"http://4294967296/", "http://4294967296/"},
        EncodeCase{"http://09.1/", "http://09.1/"},
        EncodeCase{"http://1..2/", "http://1..2/"},
        EncodeCase{"http://a.1/", "http://a.1/"},
        EncodeCase{"http://0x1g.1/", "http://0x1g.1/"},
        EncodeCase{"http://99999999999999999999999/", "http://99999999999999999999999/"},
        EncodeCase{"mailto:a b#x", "mailto:a b"}));
// clang-format on

TEST(EncodeRequestUrl, EncodingTwiceChangesNothing) {
  for (const char* joined :
       {"http://h/a b/../c d?x=\"y\" z#f", "HTTPS://U:P@Host:443/caf\xC3\xA9?it's", "http://h/%7B%zz"}) {
    std::string once = encode_request_url(joined);
    EXPECT_EQ(encode_request_url(once), once) << joined;
    // The HTTP client applies encode_given_url to every URL: it must keep
    // what request_url made, %23 included.
    EXPECT_EQ(encode_given_url(once), once) << joined;
  }
}

TEST(EncodeGivenUrl, HashStartsAFragmentThatIsDropped) {
  EXPECT_EQ(encode_given_url("http://h/put/part?sig=a b#frag"), "http://h/put/part?sig=a%20b");
  EXPECT_EQ(encode_given_url("http://h/p#x/y"), "http://h/p");
  EXPECT_EQ(encode_given_url("http://h#x/y"), "http://h/");
  EXPECT_EQ(encode_given_url(encode_request_url("http://h/versions/7/1#x")), "http://h/versions/7/1%23x");
}

struct OriginCase {
  const char* url;
  std::optional<UrlOrigin> expected;
};
void PrintTo(const OriginCase& c, std::ostream* os) { *os << '"' << c.url << '"'; }

class SplitOrigin : public ::testing::TestWithParam<OriginCase> {};

TEST_P(SplitOrigin, GivesSchemeHostAndPort) {
  std::optional<UrlOrigin> origin = split_origin(GetParam().url);
  ASSERT_EQ(origin.has_value(), GetParam().expected.has_value()) << GetParam().url;
  if (origin) {
    EXPECT_EQ(origin->scheme, GetParam().expected->scheme);
    EXPECT_EQ(origin->host, GetParam().expected->host);
    EXPECT_EQ(origin->port, GetParam().expected->port);
  }
}

// clang-format off
INSTANTIATE_TEST_SUITE_P(
    Table, SplitOrigin,
    ::testing::Values(
        OriginCase{"http://Example.COM/x", UrlOrigin{"http", "example.com", 80}},
        OriginCase{"HTTPS://h:8443/p?q", UrlOrigin{"https", "h", 8443}},
        OriginCase{"https://h/", UrlOrigin{"https", "h", 443}},
        OriginCase{"http://user:pw@h:81/", UrlOrigin{"http", "h", 81}},
        OriginCase{"http://h:/", UrlOrigin{"http", "h", 80}},
        OriginCase{"http://[::1]:9/", UrlOrigin{"http", "[::1]", 9}},
        OriginCase{"http://127.0.0.1.:9/", UrlOrigin{"http", "127.0.0.1", 9}},
        OriginCase{"http://0x7f.1/", UrlOrigin{"http", "127.0.0.1", 80}},
        OriginCase{"http://1.2.3.4.5/", std::nullopt},
        OriginCase{"ftp://f/", UrlOrigin{"ftp", "f", 21}},
        OriginCase{"foo://h/", UrlOrigin{"foo", "h", -1}},
        OriginCase{"", std::nullopt}, OriginCase{"/path", std::nullopt},
        OriginCase{"http://", std::nullopt}, OriginCase{"http://h:abc/", std::nullopt},
        OriginCase{"http://h:65536/", std::nullopt},
        OriginCase{"localhost:8080/x", std::nullopt},
        OriginCase{"mailto:x@y", std::nullopt}));
// clang-format on

TEST(SplitOrigin, OriginsCompareBySchemeHostAndPort) {
  EXPECT_EQ(*split_origin("http://h/a"), *split_origin("http://H:80/b?c"));
  EXPECT_NE(*split_origin("http://h/"), *split_origin("http://h:81/"));
  EXPECT_NE(*split_origin("http://h:443/"), *split_origin("https://h/"));
  EXPECT_NE(*split_origin("http://h/"), *split_origin("http://g/"));
  EXPECT_EQ(*split_origin("http://127.1/"), *split_origin("http://127.0.0.1./"));
}

struct RedirectCase {
  const char* location;
  std::optional<std::string> expected;
};
void PrintTo(const RedirectCase& c, std::ostream* os) { *os << '"' << c.location << '"'; }

class ResolveRedirect : public ::testing::TestWithParam<RedirectCase> {};

TEST_P(ResolveRedirect, ResolvesAgainstTheRedirectedUrl) {
  EXPECT_EQ(resolve_redirect("http://a:1/b/c?q", GetParam().location), GetParam().expected)
      << "location: " << GetParam().location;
}

// clang-format off
INSTANTIATE_TEST_SUITE_P(
    Table, ResolveRedirect,
    ::testing::Values(
        RedirectCase{"http://Other:2/x", "http://other:2/x"},
        RedirectCase{"https://s/", "https://s/"},
        RedirectCase{"//other/x", "http://other/x"},
        RedirectCase{"\\\\other\\x", "http://other/x"},
        RedirectCase{"/x y", "http://a:1/x%20y"},
        RedirectCase{"d", "http://a:1/b/d"},
        RedirectCase{"../d?e", "http://a:1/d?e"},
        RedirectCase{"./", "http://a:1/b/"},
        RedirectCase{"?z", "http://a:1/b/c?z"},
        RedirectCase{"#f", "http://a:1/b/c?q"},
        // A Location is a URL: its fragment is not sent.
        RedirectCase{"/x#f", "http://a:1/x"},
        RedirectCase{"?z#f?g", "http://a:1/b/c?z"},
        RedirectCase{"", "http://a:1/b/c?q"},
        RedirectCase{"http:d", "http://a:1/b/d"},
        RedirectCase{" /x\n", "http://a:1/x"},
        RedirectCase{"/caf\xC3\xA9", "http://a:1/caf%C3%A9"},
        RedirectCase{"http://127.0.0.1.:2/x", "http://127.0.0.1:2/x"},
        // Resolves; the HTTP client refuses the scheme when it gets there.
        RedirectCase{"ftp://f/x", "ftp://f/x"},
        // Does not resolve: the redirect reply becomes the final reply.
        RedirectCase{"http://", std::nullopt},
        RedirectCase{"https://:8/x", std::nullopt},
        RedirectCase{"http://1.2.3.4.5/", std::nullopt},
        RedirectCase{"/\xff", std::nullopt}));
// clang-format on

TEST(ResolveRedirect, BaseWithoutHostResolvesNothing) {
  EXPECT_EQ(resolve_redirect("not a url", "/x"), std::nullopt);
  EXPECT_EQ(resolve_redirect("", "http://h/"), std::nullopt);
}

}  // namespace
}  // namespace velto
