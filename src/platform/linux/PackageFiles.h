#pragma once

#include <cstdint>
#include <filesystem>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

// Which installed package a program file belongs to, and the desktop entries that package installs,
// from the package manager's own file lists (dpkg's "info/*.list", written by root only). A program that
// a user put anywhere else has no package, however it names itself.
namespace qv::platform::packages {

// A path as dpkg lists it, as the kernel would name the same file on a merged-/usr system.
std::string mergedUsrPath(std::string_view path);

// The desktop-file IDs that a package's file list installs into /usr/share/applications, in list order.
std::vector<std::string> desktopIDsOf(std::string_view list);

// The desktop entry of the package that installed `executable` (a path as /proc/PID/exe gives it):
// among the package's desktop-file IDs, the one named like the program, else the first. The lists are
// read at first use and again when the folder changed (looked at no more than once a minute). Every file
// read is bounded. Safe from any thread.
class PackageDesktopIndex {
 public:
  explicit PackageDesktopIndex(std::filesystem::path infoFolder = "/var/lib/dpkg/info");

  std::optional<std::string> desktopIDFor(const std::string& executable);

  // The files of the packages that install desktop entries, paths as desktopIDFor knows them, when the
  // lists were read anew since `generation` was given out (which is then moved on); none otherwise.
  std::optional<std::vector<std::string>> filesIfNewerThan(std::uint64_t& generation);

 private:
  void refreshIfStale();  // with mutex_ held

  const std::filesystem::path folder_;
  std::mutex mutex_;  // guards the four below
  std::map<std::string, std::vector<std::string>> idsByFile_;
  std::optional<double> checkedAt_;  // uptime of the last look at the folder
  std::optional<std::filesystem::file_time_type> folderTime_;
  std::uint64_t generation_ = 1;  // moved on whenever idsByFile_ is replaced
};

}  // namespace qv::platform::packages
