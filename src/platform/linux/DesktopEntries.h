#pragma once

#include <cstdint>
#include <filesystem>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "runtime/ProcessEnvironment.h"

// The desktop entries (".desktop" files) of the installed applications, which give an application its
// desktop-file ID and its name.
namespace qv::platform::desktop {

struct DesktopEntry {
  std::string id;    // the desktop-file ID: the file's path under "applications", "/" as "-", no ".desktop"
  std::string name;  // "Name" of the [Desktop Entry] group; may be empty
  std::string startupWMClass;  // "StartupWMClass"; may be empty
  std::string program{};       // the program its "Exec" line starts (the first word); may be empty
  friend bool operator==(const DesktopEntry&, const DesktopEntry&) = default;
};

// The entry in a file's text; none when it has no [Desktop Entry] group. Values are cut to a sane length
// and cleared of control characters.
std::optional<DesktopEntry> parse(std::string_view text, std::string id);

// The "applications" folders in lookup order: $XDG_DATA_HOME (default ~/.local/share), then
// $XDG_DATA_DIRS (default /usr/local/share:/usr/share), as the program's entry read them.
std::vector<std::filesystem::path> applicationFolders(const ProcessEnvironment& environment);
// The "applications" folders that only the system's administrator fills (packages, system-wide Flatpak
// and Snap exports), whatever the environment says: no user can add an entry there.
std::vector<std::filesystem::path> systemApplicationFolders();

// The entries of a list of folders, read at first use and again when a minute has passed. An ID found
// in an earlier folder hides the same ID in later ones. Safe from any thread.
class DesktopEntryIndex {
 public:
  explicit DesktopEntryIndex(std::vector<std::filesystem::path> folders);

  std::optional<DesktopEntry> byID(std::string_view id);
  // The entry whose StartupWMClass is the window's class (then instance), else whose ID is the class
  // (then instance) in any letter case.
  std::optional<DesktopEntry> byWindowClass(std::string_view instance, std::string_view windowClass);
  // The ID and program of every entry that names a program.
  std::vector<std::pair<std::string, std::string>> programs();
  // A number that changes whenever what this index answers does: answers derived from it stay right while
  // it stays the same.
  std::uint64_t generation();

 private:
  void refreshIfStale();  // with mutex_ held

  const std::vector<std::filesystem::path> folders_;
  std::mutex mutex_;  // guards the three below
  std::map<std::string, DesktopEntry> byID_;
  std::optional<double> readAt_;  // uptime of the last scan
  std::uint64_t generation_ = 0;
};

}  // namespace qv::platform::desktop
