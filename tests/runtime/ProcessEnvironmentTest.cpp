#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "runtime/ProcessEnvironment.h"

namespace qv {
namespace {

// Each variable lands in its own field, and one that is not set reads as empty, like one set empty.
TEST(ProcessEnvironmentTest, EachVariableLandsInItsFieldAndUnsetReadsAsEmpty) {
  struct Row {
    const char* name;
    std::string ProcessEnvironment::*field;
  };
  const std::vector<Row> rows = {
      {"HOME", &ProcessEnvironment::home},
      {"XDG_DATA_HOME", &ProcessEnvironment::dataHome},
      {"XDG_DATA_DIRS", &ProcessEnvironment::dataDirs},
      {"XDG_RUNTIME_DIR", &ProcessEnvironment::runtimeDir},
      {"XDG_DOWNLOAD_DIR", &ProcessEnvironment::downloadDir},
      {"XDG_SESSION_TYPE", &ProcessEnvironment::sessionType},
      {"WAYLAND_DISPLAY", &ProcessEnvironment::waylandDisplay},
      {"APPIMAGE", &ProcessEnvironment::appImage},
      {"APPDIR", &ProcessEnvironment::appDir},
  };
  // Every variable set to its own name: a field holding another's name was read from the wrong one.
  const ProcessEnvironment named = ProcessEnvironment::read([](const char* name) { return name; });
  const ProcessEnvironment unset = ProcessEnvironment::read([](const char*) { return nullptr; });
  const ProcessEnvironment empty = ProcessEnvironment::read([](const char*) { return ""; });
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    EXPECT_EQ(named.*row.field, row.name);
    EXPECT_EQ(unset.*row.field, "");
    EXPECT_EQ(empty.*row.field, "");
  }
}

}  // namespace
}  // namespace qv
