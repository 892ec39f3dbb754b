#include <gtest/gtest.h>

#include <cstdlib>
#include <optional>
#include <string>

#include "core/StorageFolder.h"

namespace qv {
namespace {

class ScopedVariable {
 public:
  ScopedVariable(const char* name, const char* value) : name_(name) {
    if (const char* old = std::getenv(name)) old_ = old;
    if (value != nullptr) {
      ::setenv(name, value, 1);
    } else {
      ::unsetenv(name);
    }
  }
  ~ScopedVariable() {
    if (old_) {
      ::setenv(name_, old_->c_str(), 1);
    } else {
      ::unsetenv(name_);
    }
  }

 private:
  const char* name_;
  std::optional<std::string> old_;
};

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
    ScopedVariable dataHome("XDG_DATA_HOME", c.dataHome);
    ScopedVariable home("HOME", c.home);
    const auto folder = storageURL();
    ASSERT_EQ(folder.has_value(), c.folder.has_value());
    if (folder) {
      EXPECT_EQ(folder->string(), *c.folder);
    }
  }
}

TEST(StorageFolderTest, ReadingCreatesNothing) {
  const auto base = std::filesystem::temp_directory_path() / ("qv-storage-" + std::to_string(::getpid()));
  ScopedVariable dataHome("XDG_DATA_HOME", base.c_str());
  ASSERT_EQ(storageURL(), base / "Quorvantis");
  EXPECT_FALSE(std::filesystem::exists(base));
}

}  // namespace
}  // namespace qv
