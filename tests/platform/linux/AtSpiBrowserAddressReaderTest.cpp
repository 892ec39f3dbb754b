#include <gtest/gtest.h>
#include <unistd.h>

#include "platform/linux/AtSpiBrowserAddressReader.h"
#include "runtime/Clock.h"
#include "support/TestHome.h"

namespace qv::platform::atspi {
namespace {

TEST(AtSpiBrowserAddressReaderTest, WithoutAnAccessibilityBusTheReadFailsCleanlyAndFast) {
  test::TempHome home;
  const std::string nowhere = "unix:path=" + (home.root() / "no-such-bus").string();
  struct Case {
    const char* name;
    AtSpiBrowserAddressReader::Options options;
    std::int64_t pid;
  };
  const std::vector<Case> cases = {
      {"the accessibility bus is not there", {nowhere, nowhere, 3.0}, getpid()},
      {"no session bus to name it", {"", nowhere, 3.0}, getpid()},
      {"no process", {nowhere, nowhere, 3.0}, 0},
  };
  unsetenv("AT_SPI_BUS_ADDRESS");
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    AtSpiBrowserAddressReader reader(c.options);
    const double before = uptimeNow();
    RunningApplication browser;
    browser.pid = c.pid;
    EXPECT_EQ(reader.read(browser, BrowserPage::activeTab).kind, BrowserAddress::Kind::failed);
    EXPECT_LT(uptimeNow() - before, 2.0);
  }
}

TEST(AtSpiBrowserAddressReaderTest, AnAddressBarsTextGetsTheSchemeItHides) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"127.0.0.1:8765/a.html", "http://127.0.0.1:8765/a.html"},
      {"example.com/x?q=1", "http://example.com/x?q=1"},
      {"localhost:8080/x", "http://localhost:8080/x"},  // a port is no scheme
      {"[::1]:8080/", "http://[::1]:8080/"},
      {"  example.com  ", "http://example.com"},
      {"https://exam.example/opgave", "https://exam.example/opgave"},
      {"chrome://settings/", "chrome://settings/"},
      {"about:blank", "about:blank"},
      {"file:///home/elev/noter.txt", "file:///home/elev/noter.txt"},
      {"", ""},
      {"   ", ""},
  };
  for (const auto& [shown, expected] : cases) {
    SCOPED_TRACE(shown);
    EXPECT_EQ(AtSpiBrowserAddressReader::withScheme(shown), expected);
  }
}

}  // namespace
}  // namespace qv::platform::atspi
