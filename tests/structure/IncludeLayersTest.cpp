#include <gtest/gtest.h>

#include <optional>
#include <regex>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "structure/LayerOrder.h"
#include "structure/SourceScan.h"

namespace qv {
namespace {

using test::Verdict;

// Whether `file` (under src/) may include `header` (spelled "folder/Name.h").
Verdict judge(const std::string& file, const std::string& header) {
  return test::judgeFolders(test::folderOf(file.substr(4)), test::folderOf(header));  // without "src/"
}

// The header a line includes, when it names one of the project's: every quoted include, and an
// angle-bracket one that starts with a folder of src/ (the include roots resolve both spellings alike).
std::optional<std::string> projectInclude(const std::string& line) {
  static const std::regex include(R"re(^\s*#\s*include\s*(["<])([^">]+)[">])re");
  std::smatch match;
  if (!std::regex_search(line, match, include)) return std::nullopt;
  const std::string header = match[2];
  if (match[1] == "<" && !test::isProjectFolder(header.substr(0, header.find('/')))) return std::nullopt;
  return header;
}

struct IncludeScan {
  std::set<std::string> violations;  // "src/ui/X.cpp -> platform/linux/Y.h"
  std::set<std::string> unplaced;
};

IncludeScan scanIncludes() {
  IncludeScan scan;
  for (const std::string& file : test::sourceFiles()) {
    for (const std::string& line : test::linesOf(test::readText(test::sourceRoot() / file))) {
      const std::optional<std::string> header = projectInclude(line);
      if (!header) continue;
      switch (judge(file, *header)) {
        case Verdict::allowed:
          break;
        case Verdict::againstOrder:
          scan.violations.insert(file + " -> " + *header);
          break;
        case Verdict::unplaced:
          scan.unplaced.insert(file + " -> " + *header);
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

TEST(IncludeLayersTest, ReadsTheProjectsHeadersInEitherSpelling) {
  const std::vector<std::pair<std::string, std::optional<std::string>>> rows = {
      {"#include \"core/Token.h\"", "core/Token.h"},
      {"#include <platform/linux/X11WindowShape.h>", "platform/linux/X11WindowShape.h"},
      {"  #  include <core/http/HTTPClient.h>", "core/http/HTTPClient.h"},
      {"#include \"Local.h\"", "Local.h"},
      {"#include <linux/rtnetlink.h>", std::nullopt},
      {"#include <QtWidgets/QWidget>", std::nullopt},
      {"#include <memory>", std::nullopt},
      {"// #include <ui/StartView.h>", std::nullopt},
  };
  for (const auto& [line, header] : rows) {
    SCOPED_TRACE(line);
    EXPECT_EQ(projectInclude(line), header);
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
