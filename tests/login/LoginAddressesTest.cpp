#include <gtest/gtest.h>

#include "core/Settings.h"
#include "login/LoginAddresses.h"

namespace qv::login {
namespace {

class LoginAddressesTest : public ::testing::Test {
 protected:
  static Settings exampleSettings() {
    Settings settings = Settings::testDefaults();
    settings.webClientHost = "client.example";
    settings.webSiteHost = "www.example";
    return settings;
  }
  const Settings settings_ = exampleSettings();
};

TEST_F(LoginAddressesTest, ClientUIPages) {
  struct Case {
    const char* url;
    const char* name;
    bool expected;
  };
  const std::vector<Case> cases = {
      {"https://client.example", "index", true},
      {"https://client.example/", "index", true},
      {"https://client.example/index.html", "index", true},
      {"https://client.example/clientui", "index", true},
      {"https://client.example/clientui/", "index", true},
      {"https://client.example/clientui/index.html", "index", true},
      {"https://www.example/CLIENTUI/Index.HTML", "INDEX", true},
      {"https://CLIENT.example/clientui//", "index", true},
      {"https://client.example/clientui/login", "index", false},
      {"https://other.example/clientui/index.html", "index", false},
      {"https://client.example.evil/index.html", "index", false},
      {"file:///clientui/index.html", "index", false},
      {"https://client.example/clientui/message.html", "message", true},
      {"https://client.example/message", "message", true},
      {"https://client.example/clientui/message.html/", "message", false},  // ".html" counts only at the end
      {"https://client.example/clientui", "message", false},
      {"https://client.example/index.html.html", "index", false},
      {"not an address", "index", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.url) + " " + c.name);
    EXPECT_EQ(isClientUIPage(settings_, c.url, c.name), c.expected);
  }
}

TEST_F(LoginAddressesTest, QueryItems) {
  struct Case {
    const char* url;
    const char* name;
    std::optional<std::string> expected;
  };
  const std::vector<Case> cases = {
      {"https://a.example/x?Code=1&code=2", "code", "2"},
      {"https://a.example/x?code&code=2", "code", std::nullopt},
      {"https://a.example/x?code=", "code", ""},
      {"https://a.example/x?code=1&code=2", "code", "1"},
      {"https://a.example/x?pass=p%20a%2Bss%25%26", "pass", "p a+ss%&"},
      {"https://a.example/x?pass=a+b", "pass", "a+b"},
      {"https://a.example/x?state=s=t", "state", "s=t"},
      {"https://a.example/x", "code", std::nullopt},
      {"https://a.example/x?", "code", std::nullopt},
      {"https://a.example/x#code=1", "code", std::nullopt},
      {"https://a.example/x?code=1 2", "code", std::nullopt},
      {"https://a.example/x?code=%zz", "code", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.url) + " " + c.name);
    EXPECT_EQ(valueForQueryItem(c.url, c.name), c.expected);
  }
}

}  // namespace
}  // namespace qv::login
