#include <gtest/gtest.h>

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

TEST(StorageFolderTest, FollowsTheDataHomeOnEveryCall) {
  struct Case {
    const char* dataHome;
    const char* home;
    std::optional<std::string> folder;
  };
  const Case cases[] = {
      {"/data", "/home/anna", "/data/Quorvantis"},
      {nullptr, "/home/anna", "/home/anna/.local/share/Quorvantis"},
      {"", "/home/anna", "/home/anna/.local/share/Quorvantis"},
      {"relative", "/home/anna", "/home/anna/.local/share/Quorvantis"},
      {"/data", nullptr, "/data/Quorvantis"},
      {nullptr, nullptr, std::nullopt},
      {nullptr, "", std::nullopt},
  };
  for (const auto& c : cases) {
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
