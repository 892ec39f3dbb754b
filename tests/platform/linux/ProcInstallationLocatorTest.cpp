#include <gtest/gtest.h>
#include <unistd.h>

#include "platform/linux/ProcInstallationLocator.h"
#include "runtime/Clock.h"
#include "support/TestHome.h"

namespace qv {
namespace {

using platform::proc::ProcInstallationLocator;

TEST(ProcInstallationLocatorTest, FindsTheExecutableTheStartAndTheFoldersFromTheEnvironment) {
  test::ScopedEnv home("HOME", "/home/ada");
  struct Case {
    const char* name;
    const char* appImage;
    const char* downloads;
    std::optional<std::filesystem::path> wantAppImage;
    std::filesystem::path wantDownloads;
  };
  const std::vector<Case> cases = {
      {"plain", "", "", std::nullopt, "/home/ada/Downloads"},
      {"from an AppImage", "/home/ada/Apps/Quorvantis.AppImage", "/data/hentet",
       std::filesystem::path("/home/ada/Apps/Quorvantis.AppImage"), "/data/hentet"},
      {"relative values are not believed", "Quorvantis.AppImage", "hentet", std::nullopt,
       "/home/ada/Downloads"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    test::ScopedEnv appImage("APPIMAGE", c.appImage);
    test::ScopedEnv downloads("XDG_DOWNLOAD_DIR", c.downloads);
    const auto facts = ProcInstallationLocator().locate();
    ASSERT_TRUE(facts.executable.has_value());
    EXPECT_EQ(*facts.executable, std::filesystem::canonical("/proc/self/exe"));
    EXPECT_EQ(facts.appImage, c.wantAppImage);
    EXPECT_EQ(facts.downloads, c.wantDownloads);
    EXPECT_EQ(facts.home, std::filesystem::path("/home/ada"));
    // The process started before now, and not long ago (the clock ticks are coarse: a little slack).
    const double age = wallNow().seconds - facts.launchDate.seconds;
    EXPECT_GT(age, -1);
    EXPECT_LT(age, 600);
  }
}

}  // namespace
}  // namespace qv
