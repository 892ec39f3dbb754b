#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>

#include "core/Formats.h"
#include "permissions/RequirementsCache.h"

namespace qv {

class CurlRuntime;
class HTTPClient;
class LoggerUtil;
class PermissionsContext;
class ScreenRecordingProbe;
struct Settings;
namespace platform {
class ScreenCaptureAccess;
}

// The checks of the machine before sign-in: screen recording (recorded in the permission mask), free
// disk space, the client version and the operating system. Each answers once through its callback,
// never fails (a failure is a "no", or the built-in rule) and may answer on any thread.
class SystemCheck : public std::enable_shared_from_this<SystemCheck> {
 public:
  using Answer = std::function<void(bool)>;

  struct Dependencies {
    // A short-lived client per backend call; null: a new HTTPS client of `settings` on `curl`, without the
    // shared clock.
    std::function<std::shared_ptr<HTTPClient>()> makeClient;
    // Free bytes at "/"; null: the file system's figure.
    std::function<std::optional<std::int64_t>()> freeDiskBytes;
    // The running system; none: the kernel's release.
    std::optional<OperatingSystemVersion> systemVersion;
    std::shared_ptr<ScreenRecordingProbe> probe;              // required
    std::shared_ptr<platform::ScreenCaptureAccess> displays;  // required
    LoggerUtil* logger = nullptr;                             // required
    std::shared_ptr<const Settings> settings{};               // required: the backend and its trust anchors
    std::shared_ptr<CurlRuntime> curl{};                      // required when `makeClient` is null
  };

  // The oldest kernel this client runs on; the backend's list of system versions names another system.
  static constexpr OperatingSystemVersion kMinimumSystem{5, 10, 0};

  // One per process: every user of the checks shares its requirements cache.
  static std::shared_ptr<SystemCheck> make(Dependencies dependencies);

  // Asks the probe unless every display sleeps, and records a definite answer in mask bit 15; without
  // one the mask answers and is left alone.
  void checkScreenRecording(std::shared_ptr<PermissionsContext> context, Answer done);
  // At least the backend's positive minimum free, else more than 999,999,999 bytes.
  void checkDiskCapacity(Answer done);
  // The backend accepts this client's version (answer result 0).
  void checkVersion(Answer done);
  // The running kernel is at least kMinimumSystem.
  void checkOperatingSystem(Answer done);

  RequirementsCache& requirements() { return *requirements_; }

 private:
  explicit SystemCheck(Dependencies dependencies);
  std::shared_ptr<HTTPClient> makeClient() const;
  void fetchRequirement(RequirementsCache::Answer done);
  LoggerUtil& logger() const;

  const Dependencies dependencies_;
  std::shared_ptr<RequirementsCache> requirements_;
};

// "GetRequirement: macOS [...], min. disk N bytes, min. version V", every backend text escaped.
std::string requirementLogLine(const RequirementResponse::Requirement& requirement);

}  // namespace qv
