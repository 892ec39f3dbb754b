#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "session/BrowserURL.h"

namespace qv {
namespace {

struct Row {
  std::optional<std::string> text;
  bool valid;
};

TEST(BrowserURLTest, AcceptsOnlyUsableBrowserAddresses) {
  const std::vector<Row> rows = {
      {std::nullopt, false},
      {"", false},
      {"   ", false},
      {" \t\n\r ", false},
      {"\u00A0\u3000", false},
      {"not a url", false},                // does not parse
      {"https://exa mple.com/", false},    // a space inside does not parse
      {"https://example.com/%zz", false},  // a broken escape does not parse
      {"https://example.com/a#b#c", false},
      {"example.com/page", false},  // no scheme
      {"//example.com/page", false},
      {"about:blank", false},
      {"ftp://example.com/", false},
      {"javascript:alert(1)", false},
      {"https://", false},  // no host
      {"https:///path", false},
      {"https:example.com", false},
      {"http://user@/x", false},
      {"https://example.com", true},
      {"https://example.com/path?q=1#frag", true},
      {"HTTPS://EXAMPLE.COM/", true},  // the scheme compares in lower case
      {"  http://localhost:8080/x \n", true},
      {"http://user:pw@host.example/", true},
      {"http://[::1]:8080/", true},
      {"https://dr.dk/nyheder/%C3%A6", true},
      {"https://xn--kbenhavn-54a.dk/ø", true},
      {"https://københavn.dk/æ?q=ø#å", true},  // unescaped international addresses as browsers show them
      {"https://example.com/form?a[]=1&b[x]=2#[top]", true},
      {"file:///Users/student/notes.pdf", true},
      {"file:///home/student/a[1].txt", true},
      {"file:relative", true},  // file and chrome addresses need no host
      {"chrome://settings", true},
      {"Chrome://newtab/", true},
      // Printable characters outside the strict grammar, as browsers show them unescaped.
      {"https://example.com/a|b", true},
      {"https://example.com/{id}/x?q={\"a\":1}", true},
      {"https://example.com/search?q=hello world", true},
      {"https://example.com/a^b`c", true},
      {"https://example.com/<tag>", true},
      {"https://example.com/#a b|c", true},
      {"file:///home/student/my notes {1}.txt", true},
      // In the host they still make no host.
      {"https://exa|mple.com/", false},
      {"https://{example}.com/", false},
      {"https://exa^mple.com/", false},
  };
  for (const Row& row : rows) {
    const auto text = row.text ? std::optional<std::string_view>(*row.text) : std::nullopt;
    EXPECT_EQ(BrowserURL::isValid(text), row.valid) << (row.text ? "'" + *row.text + "'" : "nullopt");
  }
}

}  // namespace
}  // namespace qv
