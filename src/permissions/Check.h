#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "session/PermissionRule.h"

namespace qv {

class LoggerUtil;

namespace platform {
class ScreenCaptureAccess;
class UrlOpener;
}  // namespace platform

// One row of the check list before sign-in: what it checks, whether it passed, its Danish title and
// status sentence, and the action that fixes a failed row. Its identity is its message.
class Check {
 public:
  enum class PermissionState { notDetermined, denied, granted };
  enum class Kind { screenRecording, diskCapacity, clientVersion, operationSystemVersion, browser };

  // What the rows' actions reach: the access to ask for, the opener of the settings panes and the log that
  // notes a pane that did not open; all required.
  struct Services {
    std::shared_ptr<platform::ScreenCaptureAccess> access;
    std::shared_ptr<platform::UrlOpener> opener;
    LoggerUtil* log = nullptr;
  };

  static Check screenRecording(PermissionState state) {
    return Check(Kind::screenRecording, state, false, PermissionRule::safari);
  }
  static Check diskCapacity(bool passed) {
    return Check(Kind::diskCapacity, {}, passed, PermissionRule::safari);
  }
  static Check clientVersion(bool passed) {
    return Check(Kind::clientVersion, {}, passed, PermissionRule::safari);
  }
  static Check operationSystemVersion(bool passed) {
    return Check(Kind::operationSystemVersion, {}, passed, PermissionRule::safari);
  }
  static Check browser(PermissionRule rule, bool passed) { return Check(Kind::browser, {}, passed, rule); }

  Kind kind() const { return kind_; }
  // For a screen-recording row.
  PermissionState state() const { return state_; }
  // For a browser row.
  PermissionRule rule() const { return rule_; }
  // Granted for screen recording; the result for every other row.
  bool passed() const;

  std::string title() const;
  std::string message() const;
  std::string id() const { return message(); }

  // The row with result `state`; a screen-recording row not yet determined stays so on a failure.
  Check update(bool state) const;

  // What the "Giv tilladelse" button does: for a screen-recording row not granted, ask for access and
  // open the screen-recording pane half a second later on the main queue; for a failed browser row, open
  // the automation pane. None for every other row.
  std::optional<std::function<void()>> actionOnFalse(const Services& services) const;

  bool operator==(const Check&) const = default;

 private:
  Check(Kind kind, PermissionState state, bool passed, PermissionRule rule)
      : kind_(kind), state_(state), passed_(passed), rule_(rule) {}

  Kind kind_;
  PermissionState state_ = PermissionState::notDetermined;
  bool passed_ = false;
  PermissionRule rule_;
};

}  // namespace qv
