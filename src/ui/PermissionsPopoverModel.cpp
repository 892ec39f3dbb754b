#include "ui/PermissionsPopoverModel.h"

#include <cctype>
#include <utility>

#include "core/LoggerUtil.h"
#include "core/NotificationNames.h"
#include "monitoring/InputMonitoringProbe.h"
#include "permissions/Check.h"
#include "permissions/SettingsPane.h"
#include "runtime/Fatal.h"
#include "runtime/RepeatingTimer.h"
#include "runtime/SerialQueue.h"

namespace qv {

PermissionsPopoverModel::KeystrokeAccess PermissionsPopoverModel::KeystrokeAccess::of(
    std::shared_ptr<InputMonitoringProbe> probe) {
  QV_CHECK(probe != nullptr, "keystroke access needs a probe");
  return KeystrokeAccess{
      [probe] { return probe->requestAttempts() > 0 || probe->enabled(); },
      [probe] { return probe->isPermissionGranted(); },
      [probe](bool activate) { probe->requestAccess(activate); },
      [probe] { probe->openSettings(); },
  };
}

std::shared_ptr<PermissionsPopoverModel> PermissionsPopoverModel::make(
    std::shared_ptr<PermissionsContext> permissions, KeystrokeAccess keystroke, Check::Services services,
    NotificationCenter* center) {
  QV_CHECK_ON_QUEUE(*mainQueue());
  QV_CHECK(permissions != nullptr, "the permissions popover needs the permissions context");
  QV_CHECK(keystroke.rowShown && keystroke.granted && keystroke.requestAccess && keystroke.openSettings,
           "the permissions popover needs every keystroke access function");
  QV_CHECK(services.access && services.opener && services.log,
           "the permissions popover needs the capture access, the opener and the log");
  auto model = std::make_shared<PermissionsPopoverModel>(Key{}, std::move(permissions), std::move(keystroke),
                                                         std::move(services),
                                                         QV_REQUIRED(center, "no notification centre given"));
  model->start();
  return model;
}

PermissionsPopoverModel::PermissionsPopoverModel(Key, std::shared_ptr<PermissionsContext> permissions,
                                                 KeystrokeAccess keystroke, Check::Services services,
                                                 NotificationCenter& center)
    : permissions_(std::move(permissions)),
      keystroke_(std::move(keystroke)),
      services_(std::move(services)),
      center_(center) {}

PermissionsPopoverModel::~PermissionsPopoverModel() {
  if (tick_) tick_->cancel();
  if (subscription_ != 0) center_.removeObserver(subscription_);
}

void PermissionsPopoverModel::start() {
  snapshot_ = permissions_->snapshot();
  keystrokeTapAlive_ = keystroke_.granted();

  std::weak_ptr<PermissionsPopoverModel> weak = weak_from_this();
  subscription_ = center_.addObserver(std::string(notification::permissionsDidChange), mainQueue(),
                                      [weak](const Notification&) {
                                        auto self = weak.lock();
                                        if (!self) return;
                                        self->snapshot_ = self->permissions_->snapshot();
                                        self->changed();
                                      });
  tick_ = RepeatingTimer::start(mainQueue(), kTickInterval, kTickInterval, 0, [weak] {
    auto self = weak.lock();
    if (!self) return;
    self->keystrokeTapAlive_ = self->keystroke_.granted();
    self->changed();
  });
}

void PermissionsPopoverModel::setOnChange(std::function<void()> onChange) {
  QV_CHECK_ON_QUEUE(*mainQueue());
  onChange_ = std::move(onChange);
}

void PermissionsPopoverModel::changed() {
  if (onChange_) onChange_();
}

PermissionsPopoverModel::Content PermissionsPopoverModel::content() const {
  QV_CHECK_ON_QUEUE(*mainQueue());
  Content content;
  content.permissions.push_back(Row{"Skærmoptagelse", snapshot_.screenRecordingGranted,
                                    [opener = services_.opener, log = services_.log] {
                                      (void)openSettingsPane(kScreenCapturePane, *opener, *log);
                                    }});
  if (keystroke_.rowShown()) {
    content.permissions.push_back(Row{"Tastaturaktivitet", keystrokeTapAlive_, [access = keystroke_] {
                                        access.requestAccess(true);
                                        mainQueue()->asyncAfter(kSettingsDelay, access.openSettings);
                                      }});
  }
  // The set is ordered by raw value already.
  for (const PermissionRule rule : snapshot_.deniedBrowsers) {
    // The same pane as the check list's failed browser row.
    auto open = Check::browser(rule, false).actionOnFalse(services_);
    content.deniedBrowsers.push_back(
        Row{rule.name().empty() ? std::string("Browser") : capitalised(rule.name()), false,
            open ? std::move(*open) : std::function<void()>([] {})});
  }
  return content;
}

std::string PermissionsPopoverModel::capitalised(std::string_view name) {
  std::string text(name);
  bool wordStart = true;
  for (char& c : text) {
    const auto byte = static_cast<unsigned char>(c);
    if (std::isspace(byte)) {
      wordStart = true;
      continue;
    }
    c = static_cast<char>(wordStart ? std::toupper(byte) : std::tolower(byte));
    wordStart = false;
  }
  return text;
}

}  // namespace qv
