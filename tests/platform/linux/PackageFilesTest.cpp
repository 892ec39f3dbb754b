#include <gtest/gtest.h>

#include <fstream>

#include "platform/linux/PackageFiles.h"
#include "support/TestHome.h"

namespace qv::platform::packages {
namespace {

TEST(PackageFilesTest, ReadsDesktopEntriesAndPathsOfPackageLists) {
  EXPECT_EQ(
      desktopIDsOf("/.\n/usr/share/applications\n/usr/share/applications/chromium.desktop\n"
                   "/usr/share/applications/kde/org.kde.Tool.desktop\n/usr/share/applications/readme.txt\n"
                   "/usr/share/doc/x.desktop\n"),
      (std::vector<std::string>{"chromium", "kde-org.kde.Tool"}));
  EXPECT_TRUE(desktopIDsOf("/usr/bin/xcalc\n").empty());
  EXPECT_EQ(mergedUsrPath("/bin/sh"), "/usr/bin/sh");
  EXPECT_EQ(mergedUsrPath("/lib/x86_64-linux-gnu/x"), "/usr/lib/x86_64-linux-gnu/x");
  EXPECT_EQ(mergedUsrPath("/usr/bin/x"), "/usr/bin/x");
  EXPECT_EQ(mergedUsrPath("/opt/bin/x"), "/opt/bin/x");
}

TEST(PackageFilesTest, TheDesktopEntryOfThePackageThatInstalledAProgram) {
  test::TempFolder info;
  std::ofstream(info / "chromium.list") << "/usr/bin/chromium\n/usr/lib/chromium/chromium\n"
                                           "/usr/share/applications/chromium.desktop\n";
  std::ofstream(info / "vim.list") << "/bin/vim.basic\n/usr/share/applications/gvim.desktop\n"
                                      "/usr/share/applications/vim.desktop\n";
  std::ofstream(info / "x11-apps.list") << "/usr/bin/xcalc\n";
  std::ofstream(info / "notes.txt") << "/usr/bin/xlogo\n/usr/share/applications/notes.desktop\n";
  PackageDesktopIndex index(info.path());

  struct Case {
    const char* executable;
    std::optional<std::string> id;
  };
  const std::vector<Case> cases = {
      {"/usr/lib/chromium/chromium", "chromium"},
      {"/usr/bin/vim.basic", "gvim"},    // the merged-/usr path, the first entry when none is named like it
      {"/usr/bin/xcalc", std::nullopt},  // its package installs no entry
      {"/usr/bin/xlogo", std::nullopt},  // only ".list" files are package lists
      {"/home/student/chromium", std::nullopt},  // no package installed it
      {"/usr/share/applications/chromium.desktop", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.executable);
    EXPECT_EQ(index.desktopIDFor(c.executable), c.id);
  }
}

}  // namespace
}  // namespace qv::platform::packages
