#include "permissions/SetupScreenModel.h"

#include <any>
#include <cctype>
#include <iostream>
#include <utility>

#include "core/Formats.h"
#include "core/NetworkContext.h"
#include "core/NotificationNames.h"
#include "core/WebAddresses.h"
#include "permissions/CheckModel.h"
#include "platform/ScreenCaptureAccess.h"
#include "platform/UrlOpener.h"
#include "runtime/Fatal.h"
#include "runtime/SerialQueue.h"
#include "session/PermissionsContext.h"

namespace qv {

namespace {

bool isRequirement(Check::Kind kind) {
  return kind == Check::Kind::diskCapacity || kind == Check::Kind::clientVersion ||
         kind == Check::Kind::operationSystemVersion;
}

std::string titleOf(const Check& row) {
  return row.kind() == Check::Kind::browser ? SetupScreenModel::browserTitle(row.rule().name()) : row.title();
}

}  // namespace

std::string SetupScreenModel::browserTitle(std::string_view name) {
  if (name.empty()) return "Browser";
  std::string title(name);
  bool wordStart = true;
  for (char& ch : title) {
    const auto c = static_cast<unsigned char>(ch);
    ch = static_cast<char>(wordStart ? std::toupper(c) : std::tolower(c));
    wordStart = std::isspace(c) != 0;
  }
  return title;
}

std::string SetupScreenModel::versionText() {
  return versionNumber();
}

SetupScreenModel::Card SetupScreenModel::cardFor(const Check& row, const Check::Services& services) {
  Card card{titleOf(row), row.message(), row.passed(), {}};
  if (!card.passed) {
    if (auto action = row.actionOnFalse(services)) card.action = std::move(*action);
  }
  return card;
}

SetupScreenModel::Card SetupScreenModel::networkCard(bool isOnline) {
  return Card{"Netværkstest",
              isOnline ? "Din netværksforbindelse fungerer" : "Din netværksforbindelse er nede",
              isOnline,
              {}};
}

SetupScreenModel::Checklist SetupScreenModel::checklistOf(const std::vector<Check>& list, bool isOnline,
                                                          const Check::Services& services) {
  Checklist checklist;
  checklist.network = networkCard(isOnline);
  for (const Check& row : list) {
    if (row.kind() == Check::Kind::screenRecording) {
      if (!checklist.screenRecording) checklist.screenRecording = cardFor(row, services);
    } else if (isRequirement(row.kind())) {
      checklist.requirements.push_back(cardFor(row, services));
    } else if (row.kind() == Check::Kind::browser) {
      checklist.browsers.push_back(cardFor(row, services));
    }
  }
  return checklist;
}

SetupScreenModel::SetupScreenModel(Dependencies dependencies, std::function<void()> onCompletion,
                                   NotificationCenter& center)
    : permissions_(std::move(dependencies.permissions)),
      network_(std::move(dependencies.network)),
      services_(std::move(dependencies.services)),
      settings_(std::move(dependencies.settings)),
      onCompletion_(std::move(onCompletion)),
      center_(center),
      checkModel_(CheckModel::make(permissions_, std::move(dependencies.checks), &center)),
      waylandSession_(services_.access->observationLimit().has_value()) {}

std::shared_ptr<SetupScreenModel> SetupScreenModel::make(Dependencies dependencies,
                                                         std::function<void()> onCompletion) {
  QV_CHECK_ON_QUEUE(*mainQueue());
  QV_CHECK(dependencies.permissions != nullptr, "the setup screen needs the permissions context");
  QV_CHECK(dependencies.checks != nullptr, "the setup screen needs the system checks");
  QV_CHECK(dependencies.services.access && dependencies.services.opener && dependencies.services.log,
           "the setup screen needs the capture access, the URL opener and the log");
  QV_CHECK(dependencies.settings != nullptr, "the setup screen needs the settings");
  NotificationCenter& center = QV_REQUIRED(dependencies.center, "no notification centre given");
  std::shared_ptr<SetupScreenModel> model(
      new SetupScreenModel(std::move(dependencies), std::move(onCompletion), center));
  model->startObserving();
  return model;
}

void SetupScreenModel::startObserving() {
  std::weak_ptr<SetupScreenModel> weak = weak_from_this();
  // Observers first, then the reads: a change between the two is seen either way.
  permissionsObserver_ = center_.addObserver(std::string(notification::permissionsDidChange), mainQueue(),
                                             [weak](const Notification&) {
                                               auto self = weak.lock();
                                               if (self && self->refreshGate()) self->changed();
                                             });
  if (network_) {
    networkObserver_ = center_.addObserver(std::string(notification::networkAvailabilityDidChange),
                                           mainQueue(), [weak](const Notification& notification) {
                                             if (auto self = weak.lock())
                                               self->networkDidChange(notification);
                                           });
    isOnline_ = network_->isOnline();
  }
  checkModel_->setListObserver([weak] {
    if (auto self = weak.lock()) {
      self->refreshGate();
      self->changed();
    }
  });
  refreshGate();
}

SetupScreenModel::~SetupScreenModel() {
  QV_CHECK_ON_QUEUE(*mainQueue());
  if (permissionsObserver_) center_.removeObserver(*permissionsObserver_);
  if (networkObserver_) center_.removeObserver(*networkObserver_);
  // A pass still running holds the check model beyond this object.
  checkModel_->setListObserver(nullptr);
  checkModel_->stopPolling();
}

SetupScreenModel::Checklist SetupScreenModel::checklist() const {
  QV_CHECK_ON_QUEUE(*mainQueue());
  Checklist checklist = checklistOf(checkModel_->list(), isOnline_, services_);
  // No settings pane can grant it: the student has to change the session.
  if (waylandSession_)
    checklist.screenRecording = Card{"Skærmoptagelse", std::string(kWaylandMessage), false, {}};
  return checklist;
}

bool SetupScreenModel::canContinue() const {
  QV_CHECK_ON_QUEUE(*mainQueue());
  return canContinue_;
}

bool SetupScreenModel::isOnline() const {
  QV_CHECK_ON_QUEUE(*mainQueue());
  return isOnline_;
}

void SetupScreenModel::setObserver(std::function<void()> observer) {
  QV_CHECK_ON_QUEUE(*mainQueue());
  observer_ = std::move(observer);
}

void SetupScreenModel::shown() {
  QV_CHECK_ON_QUEUE(*mainQueue());
  checkModel_->startPolling(kPollInterval);
}

void SetupScreenModel::hidden() {
  QV_CHECK_ON_QUEUE(*mainQueue());
  checkModel_->stopPolling();
}

void SetupScreenModel::openTerms() const {
  std::cout << kTermsButton << std::endl;
  services_.opener->open(web::terms(*settings_));
}

void SetupScreenModel::continueToLogin() {
  QV_CHECK_ON_QUEUE(*mainQueue());
  // The mask may have changed since the button was drawn, its notice still on its way.
  if (refreshGate()) changed();
  if (canContinue_ && onCompletion_) onCompletion_();
}

bool SetupScreenModel::refreshGate() {
  const bool granted = permissions_->snapshot().screenRecordingGranted;
  return std::exchange(canContinue_, granted) != granted;
}

void SetupScreenModel::networkDidChange(const Notification& notification) {
  const auto* object = std::any_cast<std::shared_ptr<NetworkContext>>(&notification.object);
  if (!object || object->get() != network_.get()) return;
  const bool online = network_->isOnline();
  if (std::exchange(isOnline_, online) != online) changed();
}

void SetupScreenModel::changed() {
  if (observer_) observer_();
}

}  // namespace qv
