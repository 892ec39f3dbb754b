#include <gtest/gtest.h>
#include <unistd.h>

#include <fstream>

#include "platform/linux/ProcInstallationLocator.h"
#include "runtime/Clock.h"
#include "support/TestHome.h"

namespace qv {
namespace {

using platform::proc::ProcInstallationLocator;

// One line of a mount table: `point` mounted from `source` with the file system type `type`.
std::string mountLine(const std::string& point, const std::string& type, const std::string& source) {
  return "101 29 0:61 / " + point + " ro,nosuid,nodev,relatime shared:55 - " + type + " " + source +
         " ro,user_id=1000,group_id=1000\n";
}

TEST(ProcInstallationLocatorTest, FindsTheExecutableTheStartAndTheFoldersFromTheEnvironment) {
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
    std::string mounts;  // the mount table
    std::optional<std::filesystem::path> wantAppImage;
    std::filesystem::path wantDownloads;
  };
  const std::filesystem::path image("/home/ada/Apps/Quorvantis.AppImage");
  const std::string system = mountLine("/", "ext4", "/dev/sda1") + mountLine("/proc", "proc", "proc");
  const std::string ours = system + mountLine(mount, "fuse.Quorvantis.AppImage", "Quorvantis.AppImage");
  const std::vector<Case> cases = {
      {"plain", "", "", "", system, std::nullopt, "/home/ada/Downloads"},
      {"from an AppImage", image.string(), mount, "/data/hentet", ours, image, "/data/hentet"},
      {"from an AppImage mounted above", image.string(), above, "",
       system + mountLine(above, "fuse.Quorvantis.AppImage", "Quorvantis.AppImage"), image,
       "/home/ada/Downloads"},
      {"a runtime that names its mounts squashfuse", image.string(), mount, "",
       system + mountLine(mount, "fuse.squashfuse", "Quorvantis.AppImage"), image, "/home/ada/Downloads"},
      {"relative values are not believed", "Quorvantis.AppImage", mount, "hentet", ours, std::nullopt,
       "/home/ada/Downloads"},
      // Started from another program's AppImage, which exported its own names to its children.
      {"another AppImage's mount", "/home/ada/Apps/Editor.AppImage", elsewhere.path().string(), "",
       system + mountLine(elsewhere.path().string(), "fuse.Editor.AppImage", "Editor.AppImage"), std::nullopt,
       "/home/ada/Downloads"},
      // A folder above the client's own that is no mount at all, with another program named.
      {"a plain folder above with another program", "/home/ada/Apps/Editor.AppImage", above, "", ours,
       std::nullopt, "/home/ada/Downloads"},
      {"the client's mount with another program named", "/home/ada/Apps/Editor.AppImage", mount, "", ours,
       std::nullopt, "/home/ada/Downloads"},
      {"a mount that is no FUSE mount", image.string(), mount, "",
       system + mountLine(mount, "ext4", "Quorvantis.AppImage"), std::nullopt, "/home/ada/Downloads"},
      {"an AppImage mounted over by something else", image.string(), mount, "",
       ours + mountLine(mount, "tmpfs", "tmpfs"), std::nullopt, "/home/ada/Downloads"},
      {"an AppImage without a mount", image.string(), "", "", ours, std::nullopt, "/home/ada/Downloads"},
      {"a mount that does not exist", image.string(), "/tmp/.mount_gone", "", ours, std::nullopt,
       "/home/ada/Downloads"},
      {"the root as the mount", image.string(), "/", "", ours, std::nullopt, "/home/ada/Downloads"},
  };
  test::TempFolder tables("qv-mountinfo");
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ProcessEnvironment environment;
    environment.home = "/home/ada";
    environment.appImage = c.appImage;
    environment.appDir = c.appDir;
    environment.downloadDir = c.downloads;
    const auto table = tables / "mountinfo";
    std::ofstream(table, std::ios::trunc) << c.mounts;
    const auto facts = ProcInstallationLocator(environment, table).locate();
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
