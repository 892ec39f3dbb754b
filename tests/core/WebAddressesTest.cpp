#include <gtest/gtest.h>

#include <utility>
#include <vector>

#include "core/Settings.h"
#include "core/UrlComponents.h"
#include "core/WebAddresses.h"

namespace qv {
namespace {

using QueryItems = std::vector<std::pair<std::string, std::string>>;

std::string decode(std::string_view s) {
  std::string out;
  for (std::size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '%' && i + 2 < s.size()) {
      out += static_cast<char>(std::stoi(std::string(s.substr(i + 1, 2)), nullptr, 16));
      i += 2;
    } else {
      out += s[i];
    }
  }
  return out;
}

QueryItems queryItems(const std::string& address) {
  const auto components = UrlComponents::parse(address);
  EXPECT_TRUE(components.has_value()) << address;
  QueryItems items;
  if (!components || !components->percentEncodedQuery) return items;
  std::string_view query = *components->percentEncodedQuery;
  while (!query.empty()) {
    const auto amp = query.find('&');
    const std::string_view item = query.substr(0, amp);
    const auto eq = item.find('=');
    items.emplace_back(decode(item.substr(0, eq)),
                       eq == std::string_view::npos ? "" : decode(item.substr(eq + 1)));
    query = amp == std::string_view::npos ? std::string_view() : query.substr(amp + 1);
  }
  return items;
}

class WebAddressesTest : public ::testing::Test {
 protected:
  static Settings exampleSettings() {
    Settings settings = Settings::testDefaults();
    settings.webClientHost = "klient.example.dk";
    settings.webSiteHost = "www.example.dk";
    return settings;
  }
  const Settings settings_ = exampleSettings();
};

TEST_F(WebAddressesTest, PagesOnTheWebSite) {
  EXPECT_EQ(web::terms(settings_), "https://www.example.dk/vilkaar-betingelser");
  EXPECT_EQ(web::manualLogin(settings_), "https://www.example.dk/clientui/manlogin.html");
  EXPECT_EQ(web::messageURL(settings_), "https://www.example.dk/clientui/message.html");
  EXPECT_EQ(web::oldVersions(settings_), "https://www.example.dk/gamle-versioner/");
  EXPECT_EQ(web::clientUIHosts(settings_), (std::set<std::string>{"klient.example.dk", "www.example.dk"}));
}

TEST_F(WebAddressesTest, MessagePageQueryItems) {
  struct Case {
    MessageType type;
    std::optional<std::string> message;
    QueryItems expected;
  };
  const Case cases[] = {
      {MessageType::error,
       std::nullopt,
       {{"icon", "1"}, {"text", "Der er opstået en ukendt fejl"}, {"confirm", "Tilbage"}}},
      {MessageType::loading, std::nullopt, {{"icon", "2"}, {"text", "Arbejder..."}}},
      {MessageType::success, std::nullopt, {{"icon", "0"}, {"text", "Success!"}}},
      {MessageType::success, "", {{"icon", "0"}, {"text", ""}}},
      {MessageType::error,
       "a&b=c+d e?f#g/h%",
       {{"icon", "1"}, {"text", "a&b=c+d e?f#g/h%"}, {"confirm", "Tilbage"}}},
  };
  for (const auto& c : cases) {
    const std::string address = web::messageURL(settings_, c.type, c.message);
    SCOPED_TRACE(address);
    EXPECT_EQ(address.rfind("https://www.example.dk/clientui/message.html?", 0), 0u);
    EXPECT_EQ(queryItems(address), c.expected);
  }
}

TEST_F(WebAddressesTest, QueryTextsAreEncodedLikeUrlComponents) {
  EXPECT_EQ(web::messageURL(settings_, MessageType::loading, "Vent venligst"),
            "https://www.example.dk/clientui/message.html?icon=2&text=Vent%20venligst");
  EXPECT_EQ(web::messageURL(settings_, MessageType::success, "æ+1"),
            "https://www.example.dk/clientui/message.html?icon=0&text=%C3%A6%2B1");
}

}  // namespace
}  // namespace qv
