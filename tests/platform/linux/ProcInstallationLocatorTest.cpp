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
  // The test program stands for the client: its folder is the mount of "its" AppImage.
  const auto exe = std::filesystem::canonical("/proc/self/exe");
  const std::string mount = exe.parent_path().string();
  const std::string above = exe.parent_path().parent_path().string();
  test::TempFolder elsewhere("qv-other-mount");
  struct Case {
    const char* name;
    std::string appImage;
    std::string appDir;
    const char* downloads;
    std::optional<std::filesystem::path> wantAppImage;
    std::filesystem::path wantDownloads;
  };
  const std::filesystem::path image("/home/ada/Apps/Quorvantis.AppImage");
  const std::vector<Case> cases = {
      {"plain", "", "", "", std::nullopt, "/home/ada/Downloads"},
      {"from an AppImage", image.string(), mount, "/data/hentet", image, "/data/hentet"},
      {"from an AppImage mounted above", image.string(), above, "", image, "/home/ada/Downloads"},
      {"relative values are not believed", "Quorvantis.AppImage", mount, "hentet", std::nullopt,
       "/home/ada/Downloads"},
      // Started from another program's AppImage, which exported its own names to its children.
      {"another AppImage's mount", "/home/ada/Apps/Editor.AppImage", elsewhere.path().string(), "",
       std::nullopt, "/home/ada/Downloads"},
      {"an AppImage without a mount", image.string(), "", "", std::nullopt, "/home/ada/Downloads"},
      {"a mount that does not exist", image.string(), "/tmp/.mount_gone", "", std::nullopt,
       "/home/ada/Downloads"},
      {"the root as the mount", image.string(), "/", "", std::nullopt, "/home/ada/Downloads"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    test::ScopedEnv appImage("APPIMAGE", c.appImage);
    test::ScopedEnv appDir("APPDIR", c.appDir);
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
