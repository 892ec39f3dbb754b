#pragma once

#include <map>
#include <set>
#include <string>

namespace qv::test {

// The floors of src/, from the bottom: a folder uses its own code and that of lower floors only. Folders on
// one floor do not use each other. platform/linux is seen only by the programs' entry folders, which put
// the application together and may use anything.
struct Floor {
  int level;
  bool entryOnly = false;
};

inline const std::map<std::string, Floor>& floors() {
  static const std::map<std::string, Floor> table = {
      {"runtime", {0}},     {"platform", {1}},  {"platform/linux", {2, true}},
      {"core", {3}},        {"core/api", {4}},  {"core/http", {5}},
      {"session", {6}},     {"outbox", {7}},    {"monitoring", {7}},
      {"permissions", {7}}, {"container", {8}}, {"login", {9}},
      {"webview", {10}},    {"ui", {10}},       {"app", {11}},
  };
  return table;
}

inline const std::set<std::string>& entryFolders() {
  static const std::set<std::string> folders = {"app/main", "webview/main", "monitoring/helper"};
  return folders;
}

// The first folders of src/ ("core" for "core/api"): an angle-bracket include that starts with one of them
// names the project's own header.
inline bool isProjectFolder(const std::string& first) {
  for (const auto& [folder, floor] : floors()) {
    if (folder.substr(0, folder.find('/')) == first) return true;
  }
  return false;
}

enum class Verdict { allowed, againstOrder, unplaced };

// Whether code in folder `from` may use code in folder `to` (both relative to src/; "" for `to` is the
// including file's own folder).
inline Verdict judgeFolders(const std::string& from, const std::string& to) {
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

inline std::string folderOf(const std::string& path) {
  const auto slash = path.rfind('/');
  return slash == std::string::npos ? std::string() : path.substr(0, slash);
}

}  // namespace qv::test
