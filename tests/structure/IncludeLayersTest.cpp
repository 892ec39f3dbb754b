#include <gtest/gtest.h>

#include <map>
#include <regex>
#include <set>
#include <string>
#include <vector>

#include "structure/SourceScan.h"

namespace qv {
namespace {

// The floors of src/, from the bottom: a folder includes its own headers and those of lower floors only.
// Folders on one floor do not include each other. platform/linux is seen only by the programs' entry
// folders, which put the application together and may include anything.
struct Floor {
  int level;
  bool entryOnly = false;
};

const std::map<std::string, Floor>& floors() {
  static const std::map<std::string, Floor> table = {
      {"runtime", {0}},     {"platform", {1}},  {"platform/linux", {2, true}},
      {"core", {3}},        {"core/api", {4}},  {"core/http", {5}},
      {"session", {6}},     {"outbox", {7}},    {"monitoring", {7}},
      {"permissions", {7}}, {"container", {8}}, {"login", {9}},
      {"webview", {10}},    {"ui", {10}},       {"app", {11}},
  };
  return table;
}

const std::set<std::string>& entryFolders() {
  static const std::set<std::string> folders = {"app/main", "webview/main", "monitoring/helper"};
  return folders;
}

std::string folderOf(const std::string& path) {
  const auto slash = path.rfind('/');
  return slash == std::string::npos ? std::string() : path.substr(0, slash);
}

enum class Verdict { allowed, againstOrder, unplaced };

// Whether `file` (under src/) may include `header` (spelled "folder/Name.h").
Verdict judge(const std::string& file, const std::string& header) {
  const std::string from = folderOf(file.substr(4));  // without "src/"
  const std::string to = folderOf(header);
  const bool entry = entryFolders().count(from) > 0;
  const auto fromFloor = floors().find(from);
  const auto toFloor = floors().find(to);
  if ((!entry && fromFloor == floors().end()) || (!to.empty() && toFloor == floors().end()))
    return Verdict::unplaced;
  if (to.empty() || to == from || entry) return Verdict::allowed;
  if (toFloor->second.entryOnly || toFloor->second.level >= fromFloor->second.level)
    return Verdict::againstOrder;
  return Verdict::allowed;
}

struct IncludeScan {
  std::set<std::string> violations;  // "src/ui/X.cpp -> platform/linux/Y.h"
  std::set<std::string> unplaced;
};

IncludeScan scanIncludes() {
  static const std::regex include(R"re(^\s*#\s*include\s*"([^"]+)")re");
  IncludeScan scan;
  for (const std::string& file : test::sourceFiles()) {
    for (const std::string& line : test::linesOf(test::readText(test::sourceRoot() / file))) {
      std::smatch match;
      if (!std::regex_search(line, match, include)) continue;
      const std::string header = match[1];
      switch (judge(file, header)) {
        case Verdict::allowed:
          break;
        case Verdict::againstOrder:
          scan.violations.insert(file + " -> " + header);
          break;
        case Verdict::unplaced:
          scan.unplaced.insert(file + " -> " + header);
          break;
      }
    }
  }
  return scan;
}

TEST(IncludeLayersTest, JudgesAnIncludeByTheFloorsOfBothFolders) {
  struct Row {
    std::string file;
    std::string header;
    Verdict verdict;
  };
  const std::vector<Row> rows = {
      {"src/session/ExamContext.cpp", "session/ExamContext.h", Verdict::allowed},
      {"src/session/ExamContext.cpp", "Local.h", Verdict::allowed},
      {"src/session/ExamContext.cpp", "core/Token.h", Verdict::allowed},
      {"src/core/http/HTTPClient.cpp", "core/api/Endpoint.h", Verdict::allowed},
      {"src/ui/StartView.cpp", "login/StartViewModel.h", Verdict::allowed},
      {"src/core/Token.cpp", "core/http/HTTPClient.h", Verdict::againstOrder},
      {"src/session/ExamContext.cpp", "outbox/Shutdown.h", Verdict::againstOrder},
      {"src/monitoring/FrontAppSensor.cpp", "permissions/SystemCheck.h", Verdict::againstOrder},
      {"src/webview/QtWebPage.cpp", "ui/StartView.h", Verdict::againstOrder},
      {"src/ui/QtOverlayLogoController.cpp", "platform/linux/X11WindowShape.h", Verdict::againstOrder},
      {"src/app/main/quorvantis.cpp", "platform/linux/XcbDisplay.h", Verdict::allowed},
      {"src/platform/linux/XcbDisplay.cpp", "platform/Workspace.h", Verdict::allowed},
      {"src/shared/Thing.cpp", "core/Token.h", Verdict::unplaced},
      {"src/core/Token.cpp", "shared/Thing.h", Verdict::unplaced},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.file + " -> " + row.header);
    EXPECT_EQ(judge(row.file, row.header), row.verdict);
  }
}

TEST(IncludeLayersTest, EveryIncludeInSrcGoesDownTheLayerOrder) {
  const IncludeScan scan = scanIncludes();
  EXPECT_TRUE(scan.unplaced.empty())
      << "folders without a floor in the layer order (give them one in floors()):\n"
      << test::joined({scan.unplaced.begin(), scan.unplaced.end()});
  const test::AllowListDiff diff = test::compare(scan.violations, test::allowList("include-allowlist.txt"));
  EXPECT_TRUE(diff.unlisted.empty()) << "includes that go up or sideways against the layer order:\n"
                                     << test::joined(diff.unlisted);
  EXPECT_TRUE(diff.stale.empty()) << "fixed; remove them from tests/structure/include-allowlist.txt:\n"
                                  << test::joined(diff.stale);
}

}  // namespace
}  // namespace qv
