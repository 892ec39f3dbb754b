#pragma once

#include <atomic>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "outbox/ShutdownServices.h"
#include "platform/InstallationLocator.h"
#include "runtime/Date.h"

namespace qv {

class LoggerUtil;

// Removes the client from the machine at the end of an exam, once per process: the installers of the
// product in the download folder that were there before the client started, and the installation itself
// (the executable's folder when it carries the marker file, or the AppImage the client runs from).
//
// Deleting is the whole job, so every target is checked first: nothing outside the installation and the
// matched installer files, never a symbolic link followed (a link is deleted as a link), never a system
// folder, the home folder or one above it, never a build tree (a folder with CMakeCache.txt at or above
// the target). Linux lets a running executable's file be deleted, so nothing waits for the exit and no
// other program runs. No failure stops the other steps.
class InstallationRemoval final : public InstallationRemover {
 public:
  struct Dependencies {
    std::shared_ptr<platform::InstallationLocator> locator;
    // When a file came to be; empty: its creation time, else its modification time.
    std::function<std::optional<Date>(const std::filesystem::path&)> fileDate;
    // Null: the process log.
    LoggerUtil* logger = nullptr;
  };

  static constexpr std::string_view kMarkerFile = "quorvantis.install";
  static constexpr std::string_view kProductPrefix = "Quorvantis";

  explicit InstallationRemoval(Dependencies dependencies);

  void removeInstallation() override;

  // Whether `path` may be deleted at all: absolute and plain, not a system folder or anything in one, not
  // the home folder or above it, not in a build tree.
  static bool isDeletable(const std::filesystem::path& path,
                          const std::optional<std::filesystem::path>& home);

 private:
  // The installation to delete; none when there is none or it may not be deleted.
  std::optional<std::filesystem::path> installation(const platform::InstallationFacts& facts) const;
  void deleteOldInstallers(const std::filesystem::path& folder, const platform::InstallationFacts& facts);
  void deletePermanently(const std::filesystem::path& path);
  LoggerUtil& logger() const;

  Dependencies deps_;
  std::atomic<bool> didRun_{false};
};

}  // namespace qv
