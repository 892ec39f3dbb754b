#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "structure/LayerOrder.h"
#include "structure/SourceScan.h"

namespace qv {
namespace {

// What the CMake files of src/ say about linking: the folder each target's code sits in, the folder each
// library is made from, and every library a target links or takes the include root of.
struct LinkGraph {
  struct Link {
    std::string file;  // "src/ui/CMakeLists.txt"
    std::string target;
    std::string library;
  };
  std::map<std::string, std::string> targetFolders;   // target -> folder under src/
  std::map<std::string, std::string> libraryFolders;  // qv_ library -> folder under src/
  std::vector<Link> links;
};

std::vector<std::string> wordsOf(const std::string& text) {
  std::vector<std::string> words;
  std::istringstream in(text);
  for (std::string word; in >> word;) words.push_back(word);
  return words;
}

std::string withoutComments(const std::string& text) {
  std::string code;
  for (const std::string& line : test::linesOf(text)) code += line.substr(0, line.find('#')) + "\n";
  return code;
}

// The folder under src/ of a source file named in `folder`'s CMakeLists.txt.
std::string sourceFolder(const std::string& folder, const std::string& source) {
  static const std::string project = "${PROJECT_SOURCE_DIR}/src/";
  static const std::string current = "${CMAKE_CURRENT_SOURCE_DIR}/";
  if (source.starts_with(project)) return test::folderOf(source.substr(project.size()));
  const std::string local = source.starts_with(current) ? source.substr(current.size()) : source;
  return test::folderOf(folder + "/" + local);
}

// Adds what the CMakeLists.txt of `folder` (under src/) declares and links.
void readCMake(const std::string& folder, const std::string& text, LinkGraph& graph) {
  static const std::regex command(
      R"(\b(qv_library|add_executable|target_link_libraries|target_include_directories|qv_include_root)\s*\(([^()]*)\))");
  const std::string file = "src/" + folder + "/CMakeLists.txt";
  const std::string code = withoutComments(text);
  std::map<std::string, std::string> roots;  // variable -> library whose include root it holds
  for (auto it = std::sregex_iterator(code.begin(), code.end(), command); it != std::sregex_iterator();
       ++it) {
    const std::string name = (*it)[1];
    const std::vector<std::string> args = wordsOf((*it)[2]);
    if (args.empty()) continue;
    const std::string& target = args[0];
    if (name == "qv_library") {
      graph.targetFolders[target] = folder;
      graph.libraryFolders[target] = folder;
    } else if (name == "add_executable" && args.size() > 1) {
      graph.targetFolders[target] = sourceFolder(folder, args[1]);
    } else if (name == "qv_include_root" && args.size() > 1) {
      roots[target] = args[1];
    }
    for (std::size_t i = 1; i < args.size(); ++i) {
      if ((name == "qv_library" || name == "target_link_libraries") && args[i].starts_with("qv_")) {
        graph.links.push_back({file, target, args[i]});
      } else if (name == "target_include_directories" && args[i].starts_with("${")) {
        const auto root = roots.find(args[i].substr(2, args[i].size() - 3));
        if (root != roots.end()) graph.links.push_back({file, target, root->second});
      }
    }
  }
}

struct LinkScan {
  std::set<std::string> violations;  // "src/ui/CMakeLists.txt: qv_ui -> qv_platform_linux"
  std::set<std::string> unplaced;
};

LinkScan judgeLinks(const LinkGraph& graph) {
  LinkScan scan;
  for (const LinkGraph::Link& link : graph.links) {
    const std::string text = link.file + ": " + link.target + " -> " + link.library;
    const auto from = graph.targetFolders.find(link.target);
    const auto to = graph.libraryFolders.find(link.library);
    if (from == graph.targetFolders.end() || to == graph.libraryFolders.end()) {
      scan.unplaced.insert(text);
      continue;
    }
    switch (test::judgeFolders(from->second, to->second)) {
      case test::Verdict::allowed:
        break;
      case test::Verdict::againstOrder:
        scan.violations.insert(text);
        break;
      case test::Verdict::unplaced:
        scan.unplaced.insert(text);
        break;
    }
  }
  return scan;
}

LinkScan scanTree(const std::map<std::string, std::string>& cmakeByFolder) {
  LinkGraph graph;
  for (const auto& [folder, text] : cmakeByFolder) readCMake(folder, text, graph);
  return judgeLinks(graph);
}

TEST(LibraryLinksTest, FindsEveryLinkThatGoesUpOrSideways) {
  // The floors below every row: libraries that are in order.
  const std::map<std::string, std::string> base = {
      {"runtime", "qv_library(qv_runtime DEPS Threads::Threads)\n"},
      {"platform", "qv_library(qv_platform DEPS qv_runtime)\n"},
      {"platform/linux", "qv_library(qv_platform_linux DEPS qv_platform qv_runtime PkgConfig::XCB)\n"},
      {"core", "qv_library(qv_core DEPS qv_runtime qv_platform)\n"},
      {"permissions", "qv_library(qv_permissions DEPS qv_core)\n"},
  };
  struct Row {
    std::string name;
    std::map<std::string, std::string> cmake;  // added to `base`
    std::set<std::string> violations;
    std::set<std::string> unplaced;
  };
  const std::vector<Row> rows = {
      {"in order; the entry folders link anything",
       {{"monitoring",
         "qv_library(qv_monitoring DEPS qv_core)\n"
         "add_executable(keys helper/keys.cpp ${PROJECT_SOURCE_DIR}/src/platform/linux/Tap.cpp)\n"
         "qv_include_root(linux_root qv_platform_linux)\n"
         "target_include_directories(keys PRIVATE ${linux_root})\n"},
        {"app",
         "qv_library(qv_app DEPS qv_monitoring qv_permissions)\n"
         "add_executable(login ${PROJECT_SOURCE_DIR}/src/webview/main/login.cpp)\n"
         "target_link_libraries(login PRIVATE qv_app)\n"
         "add_executable(client main/client.cpp)\n"
         "# target_link_libraries(qv_app PRIVATE qv_platform_linux)\n"
         "target_link_libraries(client PRIVATE qv_app qv_platform_linux)\n"}},
       {},
       {}},
      {"DEPS sideways and up",
       {{"monitoring", "qv_library(qv_monitoring DEPS qv_core\n  qv_permissions)\n"},
        {"session", "qv_library(qv_session DEPS qv_core qv_monitoring)\n"}},
       {"src/monitoring/CMakeLists.txt: qv_monitoring -> qv_permissions",
        "src/session/CMakeLists.txt: qv_session -> qv_monitoring"},
       {}},
      {"the Linux side from a library, linked or through its include root",
       {{"ui",
         "qv_library(qv_ui DEPS qv_core)\ntarget_link_libraries(qv_ui PRIVATE qv_platform_linux)\n"
         "qv_include_root(root qv_platform_linux)\ntarget_include_directories(qv_ui PRIVATE ${root})\n"},
        {"login",
         "qv_library(qv_login DEPS qv_core)\nadd_executable(tool tool.cpp)\n"
         "target_link_libraries(tool PRIVATE qv_platform_linux)\n"}},
       {"src/ui/CMakeLists.txt: qv_ui -> qv_platform_linux",
        "src/login/CMakeLists.txt: tool -> qv_platform_linux"},
       {}},
      {"a library or target nobody declared",
       {{"login",
         "qv_library(qv_login DEPS qv_core qv_shared)\ntarget_link_libraries(ghost PRIVATE qv_core)\n"}},
       {},
       {"src/login/CMakeLists.txt: qv_login -> qv_shared", "src/login/CMakeLists.txt: ghost -> qv_core"}},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    std::map<std::string, std::string> cmake = base;
    cmake.insert(row.cmake.begin(), row.cmake.end());
    const LinkScan scan = scanTree(cmake);
    EXPECT_EQ(scan.violations, row.violations);
    EXPECT_EQ(scan.unplaced, row.unplaced);
  }
}

TEST(LibraryLinksTest, EveryLibraryLinksOnlyLibrariesBelowIt) {
  std::map<std::string, std::string> cmakeByFolder;
  const std::filesystem::path src = test::sourceRoot() / "src";
  for (const auto& entry : std::filesystem::recursive_directory_iterator(src)) {
    if (entry.is_regular_file() && entry.path().filename() == "CMakeLists.txt" &&
        entry.path().parent_path() != src)
      cmakeByFolder[entry.path().parent_path().lexically_relative(src).generic_string()] =
          test::readText(entry.path());
  }
  ASSERT_GT(cmakeByFolder.size(), 10u) << "no CMakeLists.txt found under " << src;
  const LinkScan scan = scanTree(cmakeByFolder);
  EXPECT_TRUE(scan.unplaced.empty())
      << "links of targets or to libraries without a floor in the layer order:\n"
      << test::joined({scan.unplaced.begin(), scan.unplaced.end()});
  const test::AllowListDiff diff = test::compare(scan.violations, test::allowList("link-allowlist.txt"));
  EXPECT_TRUE(diff.unlisted.empty()) << "libraries linked up or sideways against the layer order:\n"
                                     << test::joined(diff.unlisted);
  EXPECT_TRUE(diff.stale.empty()) << "fixed; remove them from tests/structure/link-allowlist.txt:\n"
                                  << test::joined(diff.stale);
}

}  // namespace
}  // namespace qv
