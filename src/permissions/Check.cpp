#include "permissions/Check.h"

#include <cctype>

#include "core/LoggerUtil.h"
#include "permissions/SettingsPane.h"
#include "platform/ScreenCaptureAccess.h"
#include "runtime/Fatal.h"
#include "runtime/SerialQueue.h"

namespace qv {

namespace {

constexpr const char* kScreenCapturePane =
    "x-apple.systempreferences:com.apple.preference.security?Privacy_ScreenCapture";
constexpr const char* kAutomationPane =
    "x-apple.systempreferences:com.apple.preference.security?Privacy_Automation";
constexpr double kPaneDelay = 0.5;

std::string capitalised(std::string_view name) {
  std::string text(name);
  if (!text.empty()) text[0] = static_cast<char>(std::toupper(static_cast<unsigned char>(text[0])));
  return text;
}

}  // namespace

bool Check::passed() const {
  return kind_ == Kind::screenRecording ? state_ == PermissionState::granted : passed_;
}

std::string Check::title() const {
  switch (kind_) {
    case Kind::screenRecording:
      return "Skærmoptagelse";
    case Kind::diskCapacity:
      return "Harddisk plads";
    case Kind::clientVersion:
      return "Program version";
    case Kind::operationSystemVersion:
      return "Operativsystem";
    case Kind::browser:
      return rule_.name().empty() ? "Browser" : capitalised(rule_.name());
  }
  return {};
}

std::string Check::message() const {
  switch (kind_) {
    case Kind::screenRecording:
      switch (state_) {
        case PermissionState::granted:
          return "Skærmoptagelse er tilladt.";
        case PermissionState::notDetermined:
          return "Skærmoptagelse er ikke blevet anmodet endnu - tryk for at anmode.";
        case PermissionState::denied:
          return "Skærmoptagelse er blevet nægtet - tryk for at åbne indstillinger.";
      }
      return {};
    case Kind::diskCapacity:
      return passed_ ? "Der er tilstrækkelig plads på din harddisk."
                     : "Der er ikke tilstrækkelig plads på din harddisk.";
    case Kind::clientVersion:
      return passed_ ? "Programmet er en understøttet version."
                     : "Programmet er ikke en understøttet version, opdater venligst.";
    case Kind::operationSystemVersion:
      return passed_ ? "Dit operativsystem er understøttet"
                     : "Dit operativsystem er ikke understøttet, opdater venligst.";
    case Kind::browser:
      return passed_ ? "Browser automatisering er tilladt"
                     : "Browser automatisering er nødvendig - du vil blive spurgt når du åbner browseren";
  }
  return {};
}

Check Check::update(bool state) const {
  Check row = *this;
  if (kind_ == Kind::screenRecording) {
    if (state) {
      row.state_ = PermissionState::granted;
    } else if (state_ != PermissionState::notDetermined) {
      row.state_ = PermissionState::denied;
    }
  } else {
    row.passed_ = state;
  }
  return row;
}

std::optional<std::function<void()>> Check::actionOnFalse(const Services& services) const {
  QV_CHECK(services.access && services.opener && services.log,
           "a row's action needs the capture access, the opener and the log");
  if (kind_ == Kind::screenRecording && state_ != PermissionState::granted) {
    return [access = services.access, opener = services.opener, log = services.log] {
      access->requestAccess();
      mainQueue()->asyncAfter(kPaneDelay,
                              [opener, log] { (void)openSettingsPane(kScreenCapturePane, *opener, *log); });
    };
  }
  if (kind_ == Kind::browser && !passed_) {
    return [opener = services.opener, log = services.log] {
      (void)openSettingsPane(kAutomationPane, *opener, *log);
    };
  }
  return std::nullopt;
}

}  // namespace qv
