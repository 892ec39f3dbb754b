// The removal against a private home: exactly the installation and the old installers go, and nothing a
// link points at.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fstream>
#include <map>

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
  fs::path install() const { return home() / "apps" / "Quorvantis"; }

  // An installation folder with the marker, files, a subfolder and links pointing outside.
  void makeInstallation() {
    touch(install() / "quorvantis.install");
    touch(install() / "quorvantis");
    touch(install() / "lib" / "libqv.so");
    touch(install() / "share" / "deep" / "data.json");
    fs::create_directory_symlink(outside(), install() / "link-out");
    fs::create_symlink(outside() / "secret.txt", install() / "share" / "file-out");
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
    InstallationRemoval removal({std::make_shared<FixedLocator>(f),
                                 [this](const fs::path& p) -> std::optional<Date> {
                                   const auto it = dates_.find(p.filename().string());
                                   return Date(kLaunch + (it == dates_.end() ? -100 : it->second));
                                 },
                                 log_.get()});
    removal.removeInstallation();
    removal.removeInstallation();  // once per process: the second call does nothing
  }

  void expectOutsideUntouched() {
    EXPECT_EQ(test::readFile(outside() / "secret.txt"), "keep me");
    EXPECT_TRUE(fs::exists(outside() / "dir" / "file"));
    EXPECT_TRUE(fs::exists(outside() / "target.dmg"));
  }

  test::TempFolder root_{"qv-removal"};
  test::PrivateLog log_{root_ / "log"};
  std::map<std::string, double> dates_;  // seconds after the launch, by file name
};

TEST_F(InstallationRemovalTest, TheInstallationAndTheOldInstallersGoAndNothingElse) {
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

  EXPECT_FALSE(fs::exists(fs::symlink_status(install())));
  EXPECT_TRUE(fs::exists(install().parent_path()));
  for (const auto& f : files) {
    SCOPED_TRACE(f.name);
    EXPECT_EQ(fs::exists(fs::symlink_status(downloads() / f.name)), !f.deleted);
  }
  expectOutsideUntouched();
  const auto log = log_.text();
  EXPECT_THAT(
      log, HasSubstr("Oprydning: appen ligger i " + install().string() + "; 0 Quorvantis-disk(e) er åbne"));
  EXPECT_THAT(log, HasSubstr("Oprydning: slettet " + install().string()));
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
  struct Case {
    const char* name;
    std::function<void(platform::InstallationFacts&)> arrange;
    fs::path kept;
  };
  const std::vector<Case> cases = {
      {"no marker", [&](auto&) { fs::remove(install() / "quorvantis.install"); }, install()},
      {"the marker is a link",
       [&](auto&) {
         fs::remove(install() / "quorvantis.install");
         fs::create_symlink(outside() / "secret.txt", install() / "quorvantis.install");
       },
       install()},
      {"a build tree above", [&](auto&) { touch(home() / "apps" / "CMakeCache.txt"); }, install()},
      {"a build tree here", [&](auto&) { touch(install() / "CMakeCache.txt"); }, install()},
      {"the home folder itself",
       [&](auto& f) {
         touch(home() / "quorvantis.install");
         f.executable = home() / "quorvantis";
       },
       home() / "apps"},
      {"the download folder inside it",
       [&](auto& f) {
         f.downloads = install() / "Downloads";
         fs::create_directories(*f.downloads);
       },
       install()},
      {"an AppImage of another name", [&](auto& f) { f.appImage = install() / "quorvantis"; }, install()},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(home());
    fs::create_directories(home());
    makeInstallation();
    auto f = facts();
    c.arrange(f);
    run(f);
    EXPECT_TRUE(fs::exists(c.kept));
    EXPECT_TRUE(fs::exists(install() / "lib" / "libqv.so"));
    expectOutsideUntouched();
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
