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

// Sets `name` for the life of the result, or removes it when `value` is null; restored afterwards.
std::unique_ptr<test::ScopedEnv> scopedVariable(const char* name, const char* value) {
  auto scoped = std::make_unique<test::ScopedEnv>(name, value != nullptr ? value : "");
  if (value == nullptr) ::unsetenv(name);
  return scoped;
}

// The storage folder of the user's password-database home, read here without the code under test.
std::optional<std::string> passwordDatabaseFolder() {
  const passwd* entry = ::getpwuid(::getuid());
  if (entry == nullptr || entry->pw_dir == nullptr || entry->pw_dir[0] == '\0') return std::nullopt;
  return std::string(entry->pw_dir) + "/.local/share/Quorvantis";
}

TEST(StorageFolderTest, FollowsTheDataHomeOnEveryCall) {
  struct Case {
    const char* dataHome;
    const char* home;
    std::optional<std::string> folder;
  };
  // Without HOME the home comes from the password database, as the defaults suite finds it.
  const Case cases[] = {
      {"/data", "/home/anna", "/data/Quorvantis"},
      {nullptr, "/home/anna", "/home/anna/.local/share/Quorvantis"},
      {"", "/home/anna", "/home/anna/.local/share/Quorvantis"},
      {"relative", "/home/anna", "/home/anna/.local/share/Quorvantis"},
      {"/data", nullptr, "/data/Quorvantis"},
      {nullptr, nullptr, passwordDatabaseFolder()},
      {nullptr, "", passwordDatabaseFolder()},
      {"relative", nullptr, passwordDatabaseFolder()},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.dataHome ? c.dataHome : "<unset>") + " " + (c.home ? c.home : "<unset>"));
    const auto dataHome = scopedVariable("XDG_DATA_HOME", c.dataHome);
    const auto home = scopedVariable("HOME", c.home);
    const auto folder = storageURL();
    ASSERT_EQ(folder.has_value(), c.folder.has_value());
    if (folder) {
      EXPECT_EQ(folder->string(), *c.folder);
    }
  }
}

TEST(StorageFolderTest, ReadingCreatesNothing) {
  const test::TempFolder root("qv-storage");
  const auto base = root / "data";
  const test::ScopedEnv dataHome("XDG_DATA_HOME", base.string());
  ASSERT_EQ(storageURL(), base / "Quorvantis");
  EXPECT_FALSE(std::filesystem::exists(base));
}

}  // namespace
}  // namespace qv
