#include <gtest/gtest.h>

#include "core/UrlComponents.h"

namespace qv {
namespace {

TEST(UrlComponentsTest, SplitsAFullAddress) {
  const auto c = UrlComponents::parse("https://anna:pw@example.dk:8443/a/%C3%A6?x=1&y=2#top");
  ASSERT_TRUE(c.has_value());
  EXPECT_EQ(c->scheme, "https");
  EXPECT_TRUE(c->hasAuthority);
  EXPECT_EQ(c->userInfo, "anna:pw");
  EXPECT_EQ(c->host(), "example.dk");
  EXPECT_EQ(c->port, "8443");
  EXPECT_EQ(c->percentEncodedPath, "/a/%C3%A6");
  EXPECT_EQ(c->path(), "/a/æ");
  EXPECT_EQ(c->percentEncodedQuery, "x=1&y=2");
  EXPECT_EQ(c->percentEncodedFragment, "top");
}

TEST(UrlComponentsTest, EmptyQueryAndFragmentArePresent) {
  const auto c = UrlComponents::parse("http://h/p?#");
  ASSERT_TRUE(c.has_value());
  EXPECT_EQ(c->percentEncodedQuery, "");
  EXPECT_EQ(c->percentEncodedFragment, "");
  const auto plain = UrlComponents::parse("http://h/p");
  ASSERT_TRUE(plain.has_value());
  EXPECT_FALSE(plain->percentEncodedQuery.has_value());
  EXPECT_FALSE(plain->percentEncodedFragment.has_value());
}

TEST(UrlComponentsTest, SchemeRules) {
  struct Case {
    const char* text;
    std::optional<std::string> scheme;
  };
  const Case cases[] = {
      {"a+b-c.d://h", "a+b-c.d"},   {"about:blank", "about"},        {"HTTP://h", "HTTP"},
      {"/only/path", std::nullopt}, {"relative/path", std::nullopt}, {"//host/p", std::nullopt},
  };
  for (const auto& c : cases) {
    const auto parsed = UrlComponents::parse(c.text);
    ASSERT_TRUE(parsed.has_value()) << c.text;
    EXPECT_EQ(parsed->scheme, c.scheme) << c.text;
  }
}

TEST(UrlComponentsTest, RefusesWhatTheSyntaxDoesNotAllow) {
  for (const char* text : {"http://h/a b", "http://h/%", "http://h/%4", "http://h/%zz", "http://h/æ",
                           "http://h:80x/", "http://[::1/", "http://[::1]x/", "http://h/a#b#c", "1http:x",
                           "http://h/{x}", "http://a b/", "http://u ser@h/", "a:b/c:d?x y"}) {
    EXPECT_FALSE(UrlComponents::parse(text).has_value()) << text;
  }
}

TEST(UrlComponentsTest, UndecodablePathStaysEncoded) {
  const auto c = UrlComponents::parse("http://h/%FF");
  ASSERT_TRUE(c.has_value());
  EXPECT_EQ(c->path(), "/%FF");
}

}  // namespace
}  // namespace qv
