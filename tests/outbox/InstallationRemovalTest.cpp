// The removal against a private home: exactly what the marker lists and the old installers go, never the
// student's other files beside them, and nothing a link points at.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fstream>
#include <functional>
#include <map>

#include "core/LogLevel.h"
#include "outbox/InstallationRemoval.h"
#include "support/TestHome.h"

namespace qv {
namespace {

namespace fs = std::filesystem;
using ::testing::HasSubstr;
using ::testing::Not;

class FixedLocator final : public platform::InstallationLocator {
 public:
  explicit FixedLocator(platform::InstallationFacts facts) : facts_(std::move(facts)) {}
  platform::InstallationFacts locate() const override { return facts_; }

 private:
  platform::InstallationFacts facts_;
};

constexpr double kLaunch = 800000000.0;

void touch(const fs::path& path, const std::string& text = "x") {
  fs::create_directories(path.parent_path());
  std::ofstream(path) << text;
}

class InstallationRemovalTest : public ::testing::Test {
 protected:
  InstallationRemovalTest() {
    fs::create_directories(home());
    touch(outside() / "secret.txt", "keep me");
    touch(outside() / "dir" / "file");
    touch(outside() / "target.dmg");
  }

  fs::path home() const { return root_ / "home"; }
  fs::path downloads() const { return home() / "Downloads"; }
  fs::path outside() const { return root_ / "outside"; }
  // An archive unpacked on the desktop: the installation shares its folder with the student's files.
  fs::path install() const { return home() / "Desktop"; }

  // The installation's files (a subfolder, a link inside it) with the marker that lists them, and the
  // student's files beside them: a note, a folder, a link pointing outside.
  void makeInstallation() {
    touch(install() / "quorvantis");
    touch(install() / "lib" / "libqv.so");
    fs::create_symlink("libqv.so", install() / "lib" / "libqv.so.1");
    touch(install() / "share" / "deep" / "data.json");
    writeMarker(
        "quorvantis\nlib/libqv.so\nlib/libqv.so.1\r\nlib/\n\nshare\nshare/deep\nshare/deep/data.json\n");
    touch(install() / "noter.txt", "the student's");
    touch(install() / "Rapport" / "rapport.odt", "the student's");
    fs::create_directory_symlink(outside(), install() / "link-out");
  }
  // A table's case starts again from the installation and the student's files alone.
  void remakeInstallation() {
    fs::remove_all(home());
    fs::create_directories(home());
    dates_.clear();
    makeInstallation();
  }
  void writeMarker(const std::string& text) {
    fs::remove(install() / "quorvantis.install");
    touch(install() / "quorvantis.install", text);
  }

  void expectTheStudentsFilesKept() {
    EXPECT_EQ(test::readFile(install() / "noter.txt"), "the student's");
    EXPECT_EQ(test::readFile(install() / "Rapport" / "rapport.odt"), "the student's");
    EXPECT_TRUE(fs::is_symlink(install() / "link-out"));
  }
  void expectTheInstallationKept() {
    EXPECT_TRUE(fs::exists(install() / "quorvantis"));
    EXPECT_TRUE(fs::exists(install() / "lib" / "libqv.so"));
    EXPECT_TRUE(fs::exists(install() / "share" / "deep" / "data.json"));
  }

  platform::InstallationFacts facts() const {
    platform::InstallationFacts f;
    f.executable = install() / "quorvantis";
    f.downloads = downloads();
    f.home = home();
    f.launchDate = Date(kLaunch);
    return f;
  }

  void run(const platform::InstallationFacts& f) {
    const auto date = [this](const fs::path& p) -> std::optional<Date> {
      const auto it = dates_.find(p.filename().string());
      return Date(kLaunch + (it == dates_.end() ? -100 : it->second));
    };
    InstallationRemoval removal({std::make_shared<FixedLocator>(f), date, date, log_.get()});
    removal.removeInstallation();
    removal.removeInstallation();  // once per process: the second call does nothing
  }
  // Runs the removal and gives what it logged.
  std::string runLogged(const platform::InstallationFacts& f) {
    const auto before = log_.text().size();
    run(f);
    return log_.text().substr(before);
  }

  void expectOutsideUntouched() {
    EXPECT_EQ(test::readFile(outside() / "secret.txt"), "keep me");
    EXPECT_TRUE(fs::exists(outside() / "dir" / "file"));
    EXPECT_TRUE(fs::exists(outside() / "target.dmg"));
  }

  test::TempFolder root_{"qv-removal"};
  test::PrivateLog log_{root_ / "log"};
  std::map<std::string, double> dates_;  // made or changed, in seconds after the launch, by file name
};

TEST_F(InstallationRemovalTest, TheListedFilesAndTheOldInstallersGoAndNothingElse) {
  makeInstallation();
  struct Installer {
    const char* name;
    bool folder;
    bool link;
    double age;  // seconds after the launch
    bool deleted;
  };
  const std::vector<Installer> files = {
      {"Quorvantis-1.0.dmg", false, false, -100, true},
      {"Quorvantis-1.0.ZIP", false, false, -100, true},
      {"Quorvantis-2.0.AppImage", false, false, -1, true},
      {"Quorvantis-new.zip", false, false, 10, false},
      {"quorvantis-lower.dmg", false, false, -100, false},
      {"Quorvantis-folder.dmg", true, false, -100, false},
      {"Quorvantis-link.dmg", false, true, -100, false},
      {"Quorvantis.txt", false, false, -100, false},
      {"Other.dmg", false, false, -100, false},
  };
  for (const auto& f : files) {
    const auto path = downloads() / f.name;
    if (f.folder) {
      touch(path / "inside");
    } else if (f.link) {
      fs::create_directories(downloads());
      fs::create_symlink(outside() / "target.dmg", path);
    } else {
      touch(path);
    }
    dates_[f.name] = f.age;
  }

  run(facts());

  for (const char* gone : {"quorvantis", "quorvantis.install", "lib", "share"}) {
    SCOPED_TRACE(gone);
    EXPECT_FALSE(fs::exists(fs::symlink_status(install() / gone)));
  }
  expectTheStudentsFilesKept();
  for (const auto& f : files) {
    SCOPED_TRACE(f.name);
    EXPECT_EQ(fs::exists(fs::symlink_status(downloads() / f.name)), !f.deleted);
  }
  expectOutsideUntouched();
  const auto log = log_.text();
  EXPECT_THAT(
      log, HasSubstr("Oprydning: appen ligger i " + install().string() + "; 0 Quorvantis-disk(e) er åbne"));
  for (const char* gone : {"quorvantis", "lib/libqv.so.1", "share/deep", "quorvantis.install"}) {
    EXPECT_THAT(log, HasSubstr("Oprydning: slettet " + (install() / gone).string() + "\n"));
  }
  EXPECT_THAT(log, HasSubstr("Oprydning: slettet " + (downloads() / "Quorvantis-1.0.ZIP").string()));
  EXPECT_THAT(log, HasSubstr("Oprydning: Quorvantis-new.zip er hentet efter start og bevares"));
  EXPECT_THAT(log, Not(HasSubstr("kunne ikke slette")));
}

TEST_F(InstallationRemovalTest, AnAppImageGoesButNeverWhatALinkOfThatNamePointsAt) {
  touch(home() / "Apps" / "Quorvantis.AppImage");
  auto f = facts();
  f.executable = fs::path("/tmp/.mount_QvXXXX/usr/bin/quorvantis");
  f.appImage = home() / "Apps" / "Quorvantis.AppImage";
  run(f);
  EXPECT_FALSE(fs::exists(home() / "Apps" / "Quorvantis.AppImage"));
  EXPECT_TRUE(fs::exists(home() / "Apps"));
  EXPECT_THAT(log_.text(), HasSubstr("Oprydning: appen ligger i " + f.appImage->string() + ";"));

  fs::create_symlink(outside() / "target.dmg", home() / "Apps" / "Linked.AppImage");
  f.appImage = home() / "Apps" / "Linked.AppImage";
  run(f);
  EXPECT_TRUE(fs::exists(fs::symlink_status(home() / "Apps" / "Linked.AppImage")));
  expectOutsideUntouched();
}

TEST_F(InstallationRemovalTest, AnInstallationThatIsNotClearlyOursIsLeftAlone) {
  // `warning`: the refusal's reason in its line; empty where the refusal has no line.
  struct Case {
    const char* name;
    std::function<void(platform::InstallationFacts&)> arrange;
    std::string warning;
  };
  const std::string marker = (install() / "quorvantis.install").string();
  const std::vector<Case> cases = {
      {"no marker", [&](auto&) { fs::remove(install() / "quorvantis.install"); }, ""},
      {"the marker is a link",
       [&](auto&) {
         fs::remove(install() / "quorvantis.install");
         fs::create_symlink(outside() / "secret.txt", install() / "quorvantis.install");
       },
       ""},
      {"a build tree above", [&](auto&) { touch(home() / "CMakeCache.txt"); },
       install().string() + " ligger i et byggetræ"},
      {"a build tree here", [&](auto&) { touch(install() / "CMakeCache.txt"); },
       install().string() + " ligger i et byggetræ"},
      {"the home folder itself",
       [&](auto& f) {
         touch(home() / "quorvantis.install", "quorvantis\n");
         touch(home() / "quorvantis");
         f.executable = home() / "quorvantis";
       },
       home().string() + " er hjemmemappen eller en mappe over den"},
      {"an AppImage in a system folder",
       [&](auto& f) { f.appImage = fs::path("/usr/bin/Quorvantis.AppImage"); },
       "/usr/bin/Quorvantis.AppImage ligger i systemmappen /usr"},
      {"a marker written during the exam", [&](auto&) { dates_["quorvantis.install"] = 60; },
       marker + " er lavet eller ændret efter start"},
      {"an AppImage of another name", [&](auto& f) { f.appImage = install() / "quorvantis"; }, ""},
      {"an empty marker", [&](auto&) { writeMarker(""); }, marker + " nævner ingen filer"},
      {"only blank lines", [&](auto&) { writeMarker("\n  \r\n\n"); }, marker + " nævner ingen filer"},
      {"an absolute path", [&](auto&) { writeMarker("quorvantis\n" + (outside() / "secret.txt").string()); },
       marker + " nævner " + (outside() / "secret.txt").string() + " uden for sin mappe"},
      {"a way up", [&](auto&) { writeMarker("quorvantis\n../../outside/secret.txt\n"); },
       marker + " nævner ../../outside/secret.txt uden for sin mappe"},
      {"a way up and down again", [&](auto&) { writeMarker("quorvantis\nlib/../quorvantis\n"); },
       marker + " nævner lib/../quorvantis uden for sin mappe"},
      {"a path through a link", [&](auto&) { writeMarker("quorvantis\nlink-out/secret.txt\n"); },
       marker + " nævner link-out/secret.txt uden for sin mappe"},
      {"a link leading out", [&](auto&) { writeMarker("quorvantis\nlink-out\n"); },
       marker + " nævner link-out uden for sin mappe"},
      {"the download folder",
       [&](auto& f) {
         f.downloads = install() / "Downloads";
         fs::create_directories(*f.downloads);
         writeMarker("quorvantis\nDownloads\n");
       },
       marker + " nævner overførselsmappen"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    remakeInstallation();
    auto f = facts();
    c.arrange(f);
    const auto log = runLogged(f);
    expectTheInstallationKept();
    expectTheStudentsFilesKept();
    expectOutsideUntouched();
    EXPECT_THAT(log, Not(HasSubstr("Oprydning: slettet")));
    if (!c.warning.empty()) {
      EXPECT_THAT(log, HasSubstr("Oprydning: " + c.warning + "; installationen slettes ikke"));
      EXPECT_THAT(log, HasSubstr(std::string(icon(LogLevel::warning))));
    }
  }
}

TEST_F(InstallationRemovalTest, AListedFolderThatHoldsTheStudentsFileStays) {
  makeInstallation();
  touch(install() / "share" / "deep" / "mine.txt", "the student's");
  run(facts());
  EXPECT_FALSE(fs::exists(install() / "quorvantis"));
  EXPECT_FALSE(fs::exists(install() / "share" / "deep" / "data.json"));
  EXPECT_EQ(test::readFile(install() / "share" / "deep" / "mine.txt"), "the student's");
  EXPECT_THAT(log_.text(), HasSubstr("Oprydning: kunne ikke slette deep ("));
  expectTheStudentsFilesKept();
}

TEST_F(InstallationRemovalTest, AListedEntryMadeOrChangedDuringTheExamStaysWithALine) {
  // `kept`: the entry stays, with `line`; otherwise it goes with the rest of the installation.
  struct Case {
    const char* name;
    std::string entry;
    std::function<void()> arrange;
    bool kept;
    std::string line;
  };
  const std::vector<Case> cases = {
      {"the student's notes saved during the exam", "eksamensnoter.txt",
       [&] {
         touch(install() / "eksamensnoter.txt", "the student's");
         dates_["eksamensnoter.txt"] = 1800;
       },
       true, "er lavet eller ændret efter start og bevares"},
      {"an installation file changed during the exam", "lib/libqv.so", [&] { dates_["libqv.so"] = 60; }, true,
       "er lavet eller ændret efter start og bevares"},
      {"changed within the uncertainty of the launch", "eksamensnoter.txt",
       [&] {
         touch(install() / "eksamensnoter.txt");
         dates_["eksamensnoter.txt"] = InstallationRemoval::kLaunchSlackSeconds;
       },
       false, ""},
      {"a FIFO", "kanal", [&] { ASSERT_EQ(::mkfifo((install() / "kanal").c_str(), 0600), 0); }, true,
       "er hverken fil, henvisning eller mappe og bevares"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    remakeInstallation();
    writeMarker("quorvantis\nlib/libqv.so.1\nlib/\n" + c.entry + "\n");
    c.arrange();
    const auto log = runLogged(facts());
    EXPECT_EQ(fs::exists(fs::symlink_status(install() / c.entry)), c.kept);
    EXPECT_FALSE(fs::exists(install() / "quorvantis"));
    EXPECT_FALSE(fs::exists(install() / "quorvantis.install"));
    EXPECT_FALSE(fs::exists(fs::symlink_status(install() / "lib" / "libqv.so.1")));
    if (c.kept) {
      EXPECT_THAT(log, HasSubstr("Oprydning: " + (install() / c.entry).string() + " " + c.line));
      EXPECT_THAT(log, Not(HasSubstr("Oprydning: slettet " + (install() / c.entry).string() + "\n")));
    } else {
      EXPECT_THAT(log, HasSubstr("Oprydning: slettet " + (install() / c.entry).string() + "\n"));
    }
    expectTheStudentsFilesKept();
  }
}

TEST(InstallationRemovalRuleTest, SystemFoldersTheHomeAndBuildTreesAreNeverDeletable) {
  test::TempFolder root("qv-rule");
  touch(root / "build" / "CMakeCache.txt");
  const fs::path home = root / "home";
  struct Case {
    fs::path path;
    bool deletable;
  };
  const std::vector<Case> cases = {
      {"/usr/lib/quorvantis", false},
      {"/usr", false},
      {"/opt/Quorvantis", false},
      {"/etc/quorvantis", false},
      {"/", false},
      {home, false},
      {root.path(), false},  // above the home
      {"relative/Quorvantis", false},
      {root / "home" / ".." / "x", false},
      {root / "build" / "bin" / "Quorvantis", false},
      {home / "apps" / "Quorvantis", true},
      {"/usrlocal/Quorvantis", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path.string());
    EXPECT_EQ(InstallationRemoval::isDeletable(c.path, home), c.deletable);
  }
}

}  // namespace
}  // namespace qv
