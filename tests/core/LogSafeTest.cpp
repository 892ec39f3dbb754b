#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

#include "core/LogSafe.h"

namespace qv {
namespace {

struct LogSafeCase {
  std::optional<std::string> address;
  std::string logged;
};

TEST(LogSafeTest, ReducesAddressesToWhatMayBeLogged) {
  const LogSafeCase cases[] = {
      {std::nullopt, "ingen"},
      {"", "ingen"},
      // Scheme lower-cased; user, password, port and query never shown.
      {"HTTPS://anna:hemmelig@eksamen.example.dk:8443/opgaver/1?token=abc",
       "https://eksamen.example.dk/opgaver/1?<skjult>"},
      {"http://example.dk/side", "http://example.dk/side"},
      {"http://example.dk/side#", "http://example.dk/side?<skjult>"},
      {"http://example.dk/side?", "http://example.dk/side?<skjult>"},
      {"https://example.dk/#afsnit", "https://example.dk/?<skjult>"},
      {"https://example.dk", "https://example.dk"},
      {"https://example.dk/%C3%A6bler%20og%20p%C3%A6rer", "https://example.dk/æbler og pærer"},
      {"https://[::1]:8080/x", "https://[::1]/x"},
      {"chrome://settings/privacy", "chrome://settings/privacy"},
      {"Chrome://newtab/", "chrome://newtab/"},
      {"file:///Users/anna/Desktop/svar.docx", "fil"},
      {"FILE:///etc/passwd", "fil"},
      {"about:blank", "about:"},
      {"mailto:anna@example.dk", "mailto:"},
      {"data:text/html,hej", "data:"},
      {"http:side", "http://side"},
      // Without a scheme: the first 40 characters.
      {"www.example.dk/abcdefghijklmnopqrstuvwxyz0123456789", "www.example.dk/abcdefghijklmnopqrstuvwxy"},
      {"kort tekst", "kort tekst"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(LogSafe::text(c.address), c.logged) << c.address.value_or("<none>");
  }
}

TEST(LogSafeTest, UnreadableTextsLeakNoQueryFragmentOrUserInfo) {
  const LogSafeCase cases[] = {
      // A blank makes the address unreadable; still no query or fragment.
      {"https://example.dk/a b?token=hemmeligt", "https://example.dk/a b"},
      {"https://example.dk/a b#token=hemmeligt", "https://example.dk/a b"},
      {"https://anna:hemmelig@example.dk/a b", "example.dk/a b"},
      {"anna:hemmelig@example.dk/x?y", "anna:"},  // a scheme "anna": shown as a scheme only
      {"anna@example.dk/x y?y", "example.dk/x y"},
      {"https://example.dk/%zz?code=1", "https://example.dk/%zz"},
      {"example.dk?code=1", "example.dk"},
      {"?code=1", ""},
      {"https://a@b@example.dk/ x", "example.dk/ x"},
  };
  for (const auto& c : cases) {
    const std::string logged = LogSafe::text(c.address);
    EXPECT_EQ(logged, c.logged) << *c.address;
    EXPECT_EQ(logged.find("hemmelig"), std::string::npos) << *c.address;
    EXPECT_EQ(logged.find("code"), std::string::npos) << *c.address;
  }
}

// What is decoded for the log must not read as a query, a fragment or a new line, and user info must not
// hide in an address without "//".
TEST(LogSafeTest, DecodingShowsNoQueryFragmentLineBreakOrUserInfo) {
  const LogSafeCase cases[] = {
      // Escaped "?", "#" and "%" keep their escapes, as written.
      {"https://h.dk/a%3Ftoken=X", "https://h.dk/a%3Ftoken=X"},
      {"https://h.dk/a%3ftoken=X", "https://h.dk/a%3ftoken=X"},
      {"https://h.dk/a%23token=X", "https://h.dk/a%23token=X"},
      {"https://h.dk/a%253Ftoken=X", "https://h.dk/a%253Ftoken=X"},
      {"https://h.dk/%C3%A6%3F%C3%B8", "https://h.dk/æ%3Fø"},
      // Control characters and line separators too, in the path and in the host.
      {"https://h.dk/a%0D%0A12:00:00:000 forged", "https://h.dk/a%0D%0A12:00:00:000 forged"},
      {"https://h.dk/a%00b%09c%7Fd%1B", "https://h.dk/a%00b%09c%7Fd%1B"},
      {"https://h.dk/a%C2%85b%E2%80%A8c%E2%80%A9", "https://h.dk/a%C2%85b%E2%80%A8c%E2%80%A9"},
      {"https://h%0A.dk/x", "https://h%0A.dk/x"},
      // Everything else is still decoded.
      {"https://h.dk/a%20b%2Fc%21", "https://h.dk/a b/c!"},
      // Without "//" the first segment is what a browser takes as the authority.
      {"https:/anna:pw@h.dk/x", "https://h.dk/x"},
      {"https:anna:pw@h.dk/x?y", "https://h.dk/x?<skjult>"},
      {"https:////anna@h.dk/x", "https://h.dk/x"},
      {"http:/h.dk:8080/x", "http://h.dk/x"},
      {"chrome:/anna@settings/privacy", "chrome://settings/privacy"},
      // A raw line break makes the text unreadable; the fallback escapes it.
      {"https://h.dk/a\nforged", "https://h.dk/a%0Aforged"},
      {"kort\r\ntekst", "kort%0D%0Atekst"},
  };
  for (const auto& c : cases) {
    const std::string logged = LogSafe::text(c.address);
    EXPECT_EQ(logged, c.logged) << *c.address;
    EXPECT_EQ(logged.find_first_of("?#\r\n"), logged.find("?<skjult>")) << *c.address;
    EXPECT_EQ(logged.find("anna"), std::string::npos) << *c.address;
    EXPECT_EQ(logged.find("pw"), std::string::npos) << *c.address;
  }
}

TEST(LogSafeTest, FallbackCountsCharactersNotBytes) {
  // 45 "æ" (two bytes each) without a scheme: 40 characters, never half of one.
  std::string danish;
  for (int i = 0; i < 45; ++i) danish += "æ";
  std::string expected;
  for (int i = 0; i < 40; ++i) expected += "æ";
  EXPECT_EQ(LogSafe::text(danish), expected);

  const std::string emoji = "https://example.dk/\xF0\x9F\x98\x80";  // non-ASCII: unreadable, but short
  EXPECT_EQ(LogSafe::text(emoji), emoji);

  // A stray byte is replaced so the log stays UTF-8.
  EXPECT_EQ(LogSafe::text(std::string("ab\xFF"
                                      "cd")),
            "ab\xEF\xBF\xBD"
            "cd");
  EXPECT_EQ(LogSafe::text(std::string("ab\xC3")), "ab\xEF\xBF\xBD");
}

TEST(LogSafeTest, FiftyCharactersWithoutSchemeGiveTheFirstForty) {
  const std::string fifty(50, 'x');
  EXPECT_EQ(LogSafe::text(fifty), std::string(40, 'x'));
}

TEST(LogSafeTest, EscapedTextStaysOnOneLineAndCannotCloseAQuote) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"14.2", "14.2"},
      {"Skærm \U0001F512", "Skærm \U0001F512"},
      {"a\"b", "a\\\"b"},
      {"a\\b", "a\\\\b"},
      {"1\n00:00:00:000 \U0001F7E2 falsk", "1\\n00:00:00:000 \U0001F7E2 falsk"},
      {"x\r\ty", "x\\r\\ty"},
      {std::string("nul\0bell\a", 9), "nul\\u{0}bell\\u{7}"},
      {"sep\u2028x", "sep\\u{2028}x"},
      {"bad\xff", "bad\uFFFD"},
      {"", ""},
  };
  for (const auto& [text, expected] : cases) {
    SCOPED_TRACE(expected);
    EXPECT_EQ(LogSafe::escaped(text), expected);
  }
}

}  // namespace
}  // namespace qv
