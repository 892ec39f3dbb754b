#include <gtest/gtest.h>
#include <pwd.h>
#include <unistd.h>

#include <cstdlib>
#include <memory>
#include <optional>
#include <string>

#include "core/StorageFolder.h"
#include "support/TestHome.h"

namespace qv {
namespace {

// The storage folder of the user's password-database home, read here without the code under test.
std::optional<std::string> passwordDatabaseFolder() {
  const passwd* entry = ::getpwuid(::getuid());
  if (entry == nullptr || entry->pw_dir == nullptr || entry->pw_dir[0] == '\0') return std::nullopt;
  return std::string(entry->pw_dir) + "/.local/share/Quorvantis";
}

TEST(StorageFolderTest, FollowsTheDataHomeElseTheHome) {
  struct Case {
    std::string dataHome;  // empty: not set
    std::string home;
    std::optional<std::string> folder;
  };
  // Without HOME the home comes from the password database, as the defaults suite finds it.
  const Case cases[] = {
      {"/data", "/home/anna", "/data/Quorvantis"},
      {"", "/home/anna", "/home/anna/.local/share/Quorvantis"},
      {"relative", "/home/anna", "/home/anna/.local/share/Quorvantis"},
      {"/data", "", "/data/Quorvantis"},
      {"", "", passwordDatabaseFolder()},
      {"relative", "", passwordDatabaseFolder()},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE("XDG_DATA_HOME=" + c.dataHome + " HOME=" + c.home);
    ProcessEnvironment environment;
    environment.dataHome = c.dataHome;
    environment.home = c.home;
    const auto folder = storageURL(environment);
    ASSERT_EQ(folder.has_value(), c.folder.has_value());
    if (folder) {
      EXPECT_EQ(folder->string(), *c.folder);
    }
  }
}

TEST(StorageFolderTest, ReadingCreatesNothing) {
  const test::TempFolder root("qv-storage");
  const auto base = root / "data";
  ProcessEnvironment environment;
  environment.dataHome = base.string();
  ASSERT_EQ(storageURL(environment), base / "Quorvantis");
  EXPECT_FALSE(std::filesystem::exists(base));
}

}  // namespace
}  // namespace qv
