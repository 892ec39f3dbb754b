#pragma once

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>
#include <string>
#include <vector>

namespace qv::test {

// The source tree the checks read, as given by the build.
inline std::filesystem::path sourceRoot() {
  return QV_SOURCE_ROOT;
}

// Every .h and .cpp under src/, as paths relative to the source root ("src/core/Token.h"), sorted.
inline std::vector<std::string> sourceFiles() {
  std::vector<std::string> files;
  for (const auto& entry : std::filesystem::recursive_directory_iterator(sourceRoot() / "src")) {
    const auto extension = entry.path().extension();
    if (entry.is_regular_file() && (extension == ".h" || extension == ".cpp")) {
      files.push_back(entry.path().lexically_relative(sourceRoot()).generic_string());
    }
  }
  std::sort(files.begin(), files.end());
  return files;
}

inline std::string readText(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

inline std::vector<std::string> linesOf(const std::string& text) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

// The known violations beside the check: one per line; blank lines and lines starting with '#' are skipped.
inline std::set<std::string> allowList(const std::string& name) {
  std::set<std::string> entries;
  for (const std::string& line : linesOf(readText(sourceRoot() / "tests" / "structure" / name))) {
    if (!line.empty() && line.front() != '#') entries.insert(line);
  }
  return entries;
}

// What a check found against its allow-list: violations nobody listed, and listed ones that are gone
// (a fixed violation must leave the list, so the list only ever shrinks).
struct AllowListDiff {
  std::vector<std::string> unlisted;
  std::vector<std::string> stale;
};

inline AllowListDiff compare(const std::set<std::string>& found, const std::set<std::string>& allowed) {
  AllowListDiff diff;
  std::set_difference(found.begin(), found.end(), allowed.begin(), allowed.end(),
                      std::back_inserter(diff.unlisted));
  std::set_difference(allowed.begin(), allowed.end(), found.begin(), found.end(),
                      std::back_inserter(diff.stale));
  return diff;
}

inline std::string joined(const std::vector<std::string>& lines) {
  std::string text;
  for (const std::string& line : lines) text += "  " + line + "\n";
  return text;
}

}  // namespace qv::test
