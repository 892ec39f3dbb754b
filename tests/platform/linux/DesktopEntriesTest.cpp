#include <gtest/gtest.h>

#include <fstream>

#include "platform/linux/DesktopEntries.h"
#include "support/TestHome.h"

namespace qv::platform::desktop {
namespace {

TEST(DesktopEntriesTest, ParsesTheDesktopEntryGroupOnly) {
  struct Case {
    const char* name;
    std::string text;
    std::optional<DesktopEntry> entry;
  };
  const std::vector<Case> cases = {
      {"plain", "[Desktop Entry]\nType=Application\nName=Logo Viewer\nStartupWMClass=XLogo\n",
       DesktopEntry{"id", "Logo Viewer", "XLogo"}},
      {"blanks around the equals sign, comments, CR LF",
       "# c\r\n[Desktop Entry]\r\nName = Viewer \r\nStartupWMClass= X \r\n",
       DesktopEntry{"id", "Viewer", "X"}},
      {"localised names do not replace Name", "[Desktop Entry]\nName[da]=Fremviser\nName=Viewer\n",
       DesktopEntry{"id", "Viewer", ""}},
      {"the first Name counts", "[Desktop Entry]\nName=One\nName=Two\n", DesktopEntry{"id", "One", ""}},
      {"keys of other groups do not count",
       "[Desktop Entry]\nName=Main\n[Desktop Action new]\nName=Other\nStartupWMClass=Y\n",
       DesktopEntry{"id", "Main", ""}},
      {"control characters are dropped",
       std::string("[Desktop Entry]\nName=A\x01\x7F"
                   "B\tC\n"),
       DesktopEntry{"id", "ABC", ""}},
      {"values are bounded", "[Desktop Entry]\nName=" + std::string(5000, 'n') + "\n",
       DesktopEntry{"id", std::string(255, 'n'), ""}},
      {"the program of Exec, its arguments left", "[Desktop Entry]\nName=V\nExec=/opt/v/viewer --new %U\n",
       DesktopEntry{"id", "V", "", "/opt/v/viewer"}},
      {"a quoted program", "[Desktop Entry]\nName=V\nExec=\"/opt/my viewer/v\" %f\n",
       DesktopEntry{"id", "V", "", "/opt/my viewer/v"}},
      {"a quoted program with escapes is not read", "[Desktop Entry]\nName=V\nExec=\"/opt/a\\\"b\" %f\n",
       DesktopEntry{"id", "V", "", ""}},
      {"a bare name", "[Desktop Entry]\nExec=xlogo\n", DesktopEntry{"id", "", "", "xlogo"}},
      {"no group", "Name=Loose\n", std::nullopt},
      {"another group only", "[Other]\nName=X\n", std::nullopt},
      {"empty", "", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(parse(c.text, "id"), c.entry);
  }
}

TEST(DesktopEntriesTest, ApplicationFoldersFollowTheDataHomeThenTheDataFolders) {
  struct Case {
    const char* name;
    std::string dataHome;
    std::string dataDirs;
    std::vector<std::filesystem::path> folders;
  };
  const std::vector<Case> cases = {
      {"both given",
       "/data",
       "/opt/share:/usr/share",
       {"/data/applications", "/opt/share/applications", "/usr/share/applications"}},
      {"neither given",
       "",
       "",
       {"/home/ada/.local/share/applications", "/usr/local/share/applications", "/usr/share/applications"}},
      {"relative values are skipped",
       "data",
       "share::/usr/share:",
       {"/home/ada/.local/share/applications", "/usr/share/applications"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ProcessEnvironment environment;
    environment.home = "/home/ada";
    environment.dataHome = c.dataHome;
    environment.dataDirs = c.dataDirs;
    EXPECT_EQ(applicationFolders(environment), c.folders);
  }
}

TEST(DesktopEntriesTest, LooksUpByIDAndByWindowClass) {
  test::TempHome home;
  const auto first = home.root() / "first";
  const auto second = home.root() / "second";
  std::filesystem::create_directories(first / "sub");
  std::filesystem::create_directories(second);
  std::ofstream(first / "org.example.Logo.desktop")
      << "[Desktop Entry]\nName=Logo Viewer\nStartupWMClass=XLogo\n";
  std::ofstream(first / "sub" / "tool.desktop") << "[Desktop Entry]\nName=Sub Tool\n";
  std::ofstream(first / "xeyes.desktop") << "[Desktop Entry]\nName=Eyes\n";
  std::ofstream(second / "xeyes.desktop") << "[Desktop Entry]\nName=Hidden Eyes\n";
  std::ofstream(second / "notes.txt") << "[Desktop Entry]\nName=Not an entry\n";
  std::ofstream(second / "broken.desktop") << "garbage";
  std::ofstream(second / "forged\nline.desktop") << "[Desktop Entry]\nName=Forged\nStartupWMClass=Forge\n";

  DesktopEntryIndex index({first, second, home.root() / "missing"});
  EXPECT_EQ(index.byID("org.example.Logo"), (DesktopEntry{"org.example.Logo", "Logo Viewer", "XLogo"}));
  EXPECT_EQ(index.byID("sub-tool"), (DesktopEntry{"sub-tool", "Sub Tool", ""}));
  EXPECT_EQ(index.byID("xeyes")->name, "Eyes");  // the earlier folder wins
  EXPECT_FALSE(index.byID("broken"));
  EXPECT_FALSE(index.byID("notes"));

  struct Case {
    const char* instance;
    const char* windowClass;
    std::optional<std::string> id;
  };
  const std::vector<Case> cases = {
      {"xlogo", "XLogo", "org.example.Logo"},  // StartupWMClass
      {"XLogo", "Other", "org.example.Logo"},  // StartupWMClass by instance
      {"xlogo", "xlogo", std::nullopt},        // StartupWMClass is compared exactly
      {"xeyes", "XEyes", "xeyes"},             // the file name in any letter case
      {"SUB-TOOL", "", "sub-tool"},
      {"", "", std::nullopt},
      {"unknown", "Unknown", std::nullopt},
      {"forge", "Forge", std::nullopt},  // a file name with a line break is no desktop-file ID
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.instance) + "/" + c.windowClass);
    const auto entry = index.byWindowClass(c.instance, c.windowClass);
    EXPECT_EQ(entry ? std::optional<std::string>(entry->id) : std::nullopt, c.id);
  }
}

}  // namespace
}  // namespace qv::platform::desktop
