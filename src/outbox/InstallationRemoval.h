#pragma once

#include <atomic>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "outbox/ShutdownServices.h"
#include "platform/InstallationLocator.h"
#include "runtime/Date.h"

namespace qv {

class LoggerUtil;

// Removes the client from the machine at the end of an exam, once per process: the installers of the
// product in the download folder that were there before the client started, and the installation itself
// (the AppImage the client runs from, or the files that the marker file beside the executable lists).
//
// The marker is written by whoever packs the client: UTF-8 text, one entry a line, each a path relative to
// the marker's folder ("quorvantis", "lib/libqv.so", "lib/"); blank lines are skipped and a carriage
// return or slash at a line's end ignored. The folder may be one the student keeps other things in (an
// archive unpacked on the desktop), so only the listed entries go, deepest first, then the marker: a file
// or link is unlinked, a folder removed only once it is empty, the marker's folder itself kept. A marker
// that lists nothing, names anything outside its folder (an absolute path, "..", a path through a link, a
// link leading out) or was made or changed after the launch refuses the whole removal with a warning
// before anything is deleted. A listed entry made or changed after the launch (the student's work saved
// under a listed name) stays with a line, and so does one that is no file, link or folder.
//
// Deleting is the whole job, so every target is checked first: nothing outside the installation and the
// matched installer files, never a symbolic link followed (a link is deleted as a link), never a system
// folder, the home folder or one above it, the download folder or one above it, never a build tree (a
// folder with CMakeCache.txt at or above the target); an installation refused for its place says so in
// the log. Linux lets a running executable's file be deleted, so nothing waits for the exit and no other
// program runs. No failure stops the other steps.
class InstallationRemoval final : public InstallationRemover {
 public:
  struct Dependencies {
    std::shared_ptr<platform::InstallationLocator> locator;
    // When a file came to be; empty: its creation time, else its modification time.
    std::function<std::optional<Date>(const std::filesystem::path&)> fileDate;
    // When an entry was made or last changed (a link not followed); empty: the later of its creation and
    // modification times.
    std::function<std::optional<Date>(const std::filesystem::path&)> changeDate;
    // Required.
    LoggerUtil* logger = nullptr;
  };

  static constexpr std::string_view kMarkerFile = "quorvantis.install";
  static constexpr std::string_view kProductPrefix = "Quorvantis";
  // The launch is known to the second at best (the boot time is kept in whole seconds): an entry counts as
  // made or changed after it only when it is newer by more than this.
  static constexpr double kLaunchSlackSeconds = 2;

  explicit InstallationRemoval(Dependencies dependencies);

  void removeInstallation() override;

  // Whether `path` may be deleted at all: absolute and plain, not a system folder or anything in one, not
  // the home folder or above it, not in a build tree.
  static bool isDeletable(const std::filesystem::path& path,
                          const std::optional<std::filesystem::path>& home);
  // Why `path` may not be deleted, for the log; none when it may.
  static std::optional<std::string> refusal(const std::filesystem::path& path,
                                            const std::optional<std::filesystem::path>& home);

 private:
  // What to delete: entries of one folder, relative to it, in the order of deletion.
  struct Installation {
    std::filesystem::path folder;
    std::vector<std::filesystem::path> entries;
  };

  // The installation to delete; none when there is none or it may not be deleted.
  std::optional<Installation> installation(const platform::InstallationFacts& facts) const;
  std::optional<Installation> appImage(const platform::InstallationFacts& facts) const;
  std::optional<Installation> markedFolder(const platform::InstallationFacts& facts) const;
  // The marker's entries, checked; none (with a warning) when it lists nothing or anything outside.
  std::optional<std::vector<std::filesystem::path>> listedEntries(
      const std::filesystem::path& folder, const platform::InstallationFacts& facts) const;
  // The listed entries that may go: those made or changed after the launch, and those that are no file,
  // link or folder, stay with a line. Decided before anything is deleted (a folder changes as its
  // entries go).
  std::vector<std::filesystem::path> unchangedEntries(const std::filesystem::path& folder,
                                                      std::vector<std::filesystem::path> entries,
                                                      const platform::InstallationFacts& facts) const;
  bool changedAfterLaunch(const std::filesystem::path& path, const platform::InstallationFacts& facts) const;
  // Whether `path` may be deleted; a refusal is logged.
  bool placeAllowed(const std::filesystem::path& path, const platform::InstallationFacts& facts) const;
  void deleteOldInstallers(const std::filesystem::path& folder, const platform::InstallationFacts& facts);
  // Deletes the entry `relative` of `folder` (a folder only when it is empty, a link as a link), never
  // reaching it through a link, with its line.
  void deletePermanently(const std::filesystem::path& folder, const std::filesystem::path& relative);
  LoggerUtil& logger() const;

  Dependencies deps_;
  std::atomic<bool> didRun_{false};
};

}  // namespace qv
