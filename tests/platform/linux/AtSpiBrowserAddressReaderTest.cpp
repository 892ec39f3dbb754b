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
    EXPECT_EQ(reader.read(c.pid, "google-chrome", BrowserPage::activeTab), BrowserAddress::failure());
    EXPECT_LT(uptimeNow() - before, 2.0);
  }
}

}  // namespace
}  // namespace qv::platform::atspi
