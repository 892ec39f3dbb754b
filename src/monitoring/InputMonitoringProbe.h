#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "monitoring/KeystrokeCounting.h"
#include "monitoring/KeystrokeHelperClient.h"
#include "runtime/Date.h"
#include "runtime/SerialQueue.h"
#include "session/InputCounts.h"
#include "session/KeystrokeGrantSource.h"

namespace qv {

class LoggerUtil;

// The application's side of keystroke counting: the input-monitoring grant (asked of a probe child,
// cached for kGrantCacheSeconds), the counting helper through its client, and the key and paste counts
// of the current counting window. One per process, made by main; tests make their own.
//
// The probe's lock and the client's are never held together, and neither while a child runs or is
// waited for.
class InputMonitoringProbe final : public KeystrokeCounting,
                                   public InputCountDrain,
                                   public KeystrokeGrantSource,
                                   public std::enable_shared_from_this<InputMonitoringProbe> {
 public:
  static constexpr double kGrantCacheSeconds = 30.0;

  // `helper` required. `logger` required. `sessionLimit`: why the session's environment says it cannot be
  // observed whole (platform::observationLimit); while there is one, the grant is never given.
  static std::shared_ptr<InputMonitoringProbe> make(std::shared_ptr<KeystrokeHelperClient> helper,
                                                    LoggerUtil* logger,
                                                    std::optional<std::string> sessionLimit = std::nullopt);

  // The enabled switch: keystroke counting is part of this exam. Off at start.
  bool enabled() const;
  void setEnabled(bool enabled);
  bool isEnabled() const override { return enabled(); }
  // How often requestAccess() was called in this process.
  std::int64_t requestAttempts() const;

  // Whether input monitoring is granted. On the main queue it answers from the cache at once (false
  // without one) and refreshes the cache in the background; elsewhere it may block for a few seconds.
  bool isPermissionGranted() override;
  // X11 has nothing to ask the user for: the request is counted and logged.
  void requestAccess(bool activate);
  // There is no privacy pane to open here: logged.
  void openSettings();

  bool isHelperRunning() const override;
  bool startLiveTap() override;
  void stopLiveTap() override;
  void verifyStillGranted() override;
  InputCounts drain() override;
  bool hasUnreportedCounts() const override;

  KeystrokeHelperClient& helper() { return *helper_; }

  struct Key {
   private:
    Key() = default;
    friend class InputMonitoringProbe;
  };
  InputMonitoringProbe(Key, std::shared_ptr<KeystrokeHelperClient> helper, LoggerUtil* logger,
                       std::optional<std::string> sessionLimit);

 private:
  struct Grant {
    bool granted = false;
    Date learned;
  };

  void count(bool paste);
  void refreshGrantInBackground();
  // With lock_ held.
  Date windowStartLocked(Date now);

  const std::shared_ptr<KeystrokeHelperClient> helper_;
  LoggerUtil& logger_;
  const std::optional<std::string> sessionLimit_;
  std::atomic<bool> limitLogged_{false};  // the session's limit has been written to the log
  const std::shared_ptr<SerialQueue> refreshQueue_;

  mutable std::mutex lock_;  // guards everything below
  bool enabled_ = false;
  std::int64_t requestAttempts_ = 0;
  std::int64_t keyCount_ = 0;
  std::int64_t pasteCount_ = 0;
  std::optional<Date> windowStart_;  // wall clock; now at its first use
  std::optional<Grant> cachedGrant_;
};

}  // namespace qv
