#pragma once

#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "runtime/Date.h"
#include "session/InputCounts.h"

namespace qv {

namespace platform {
class ShutdownInhibitor;
}

class DefaultsFolder;
class LoggerUtil;
class NotificationCenter;
class OfflineStore;

// Removes the installed application from the machine.
class InstallationRemover {
 public:
  virtual ~InstallationRemover() = default;
  virtual void removeInstallation() = 0;
};

// Ends the application; called on the main queue once termination is approved.
class AppTerminator {
 public:
  virtual ~AppTerminator() = default;
  virtual void terminate() = 0;
};

// What the shutdown works with besides the sensors' shared objects.
struct ShutdownServices {
  std::shared_ptr<OfflineStore> store;
  // Null: no counts are drained (no probe in this build).
  std::shared_ptr<InputCountDrain> input;
  std::shared_ptr<InstallationRemover> remover;
  std::shared_ptr<AppTerminator> terminator;
  // The log text the session-log upload still holds unsent; empty: none.
  std::function<std::string()> takeHeldLogText;
  // Deletes the session file kept for a resume; empty: there is none.
  std::function<void()> deleteSessionFile;
  // Seals the running sign-in into the session file (closing time, the exam's end); true when written.
  // Empty: no session can be sealed, so a quit from the system signs out.
  std::function<bool(Date closedAt, std::optional<Date> examEnd)> saveSession;
  // The hold on the machine's power-off while signed in; released when a quit from the system is done.
  // Null: none.
  std::shared_ptr<platform::ShutdownInhibitor> inhibitor;
  // Ends every transfer still open, within the given seconds: each completes as cancelled, and its
  // completion has stored what must be kept while the exam's window is still known. False when that did
  // not happen in time; nothing can be sent afterwards. Empty: nothing to end.
  std::function<bool(double seconds)> endTransfers;
  // The folder of the local files; required.
  std::function<std::optional<std::filesystem::path>()> storageFolder;
  // The defaults suites, of which the shutdown wipes the run's; required.
  std::shared_ptr<DefaultsFolder> defaults;
  // Required.
  LoggerUtil* logger = nullptr;
  // Required.
  NotificationCenter* center = nullptr;
};

}  // namespace qv
