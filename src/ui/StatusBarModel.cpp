#include "ui/StatusBarModel.h"

#include <any>
#include <utility>

#include "core/NetworkContext.h"
#include "core/NotificationNames.h"
#include "runtime/Fatal.h"
#include "runtime/SerialQueue.h"
#include "session/PermissionsContext.h"

namespace qv {

std::string_view statusIconName(StatusIcon icon) {
  switch (icon) {
    case StatusIcon::magenta:
      return "magenta";
    case StatusIcon::red:
      return "red";
    case StatusIcon::yellow:
      return "yellow";
    case StatusIcon::green:
      return "green";
    case StatusIcon::blue:
      return "blue";
  }
  return "blue";
}

StatusIcon statusIconFor(std::optional<ExamContext::State> state, bool isOnline, bool permissionMissing) {
  const bool active = state == ExamContext::State::waiting || state == ExamContext::State::inProgress;
  if (permissionMissing && active) return StatusIcon::magenta;
  if (!isOnline) return StatusIcon::red;
  if (state == ExamContext::State::waiting) return StatusIcon::yellow;
  if (state == ExamContext::State::inProgress) return StatusIcon::green;
  return StatusIcon::blue;
}

std::string_view menuActionName(MenuAction action) {
  switch (action) {
    case MenuAction::openLog:
      return "openLog";
    case MenuAction::openPermissions:
      return "openPermissions";
    case MenuAction::quit:
      return "quit";
  }
  return "";
}

std::optional<MenuAction> menuActionNamed(std::string_view identifier) {
  for (MenuAction action : {MenuAction::openLog, MenuAction::openPermissions, MenuAction::quit}) {
    if (menuActionName(action) == identifier) return action;
  }
  return std::nullopt;
}

const std::vector<MenuItem>& StatusBarModel::menuItems() {
  using Kind = MenuItem::Kind;
  static const std::vector<MenuItem> items = {
      {Kind::header, "", std::nullopt, std::nullopt, false},
      {Kind::separator, "", std::nullopt, std::nullopt, false},
      {Kind::action, "Tilladelser", MenuAction::openPermissions, MenuShortcut{'p', true, false}, false},
      {Kind::action, "Vis log", MenuAction::openLog, MenuShortcut{'p', true, true}, true},
      {Kind::separator, "", std::nullopt, std::nullopt, false},
      {Kind::action, "Luk Quorvantis", MenuAction::quit, MenuShortcut{'q', true, false}, false},
  };
  return items;
}

const QuitConfirmation& StatusBarModel::quitConfirmation() {
  static const QuitConfirmation texts{
      "Afslut eksamen?",
      "Er du sikker på, at du vil afslutte eksamen og lukke Quorvantis?\n\nDette vil blive registreret.",
      "Annuller",
      "Afslut eksamen",
  };
  return texts;
}

std::optional<MenuAction> StatusBarModel::actionForShortcut(MenuShortcut shortcut) {
  for (const auto& item : menuItems()) {
    if (item.shortcut == shortcut) return item.action;
  }
  return std::nullopt;
}

std::shared_ptr<StatusBarModel> StatusBarModel::make(Dependencies dependencies,
                                                     std::weak_ptr<StatusBarView> view) {
  QV_CHECK_ON_QUEUE(*mainQueue());
  QV_CHECK(dependencies.bridge && dependencies.permissions && dependencies.openSettings,
           "the tray item needs the bridge, the permissions and the settings opener");
  auto model = std::make_shared<StatusBarModel>(Key{}, std::move(dependencies), std::move(view));
  model->start();
  return model;
}

StatusBarModel::StatusBarModel(Key, Dependencies dependencies, std::weak_ptr<StatusBarView> view)
    : bridge_(std::move(dependencies.bridge)),
      permissions_(std::move(dependencies.permissions)),
      center_(QV_REQUIRED(dependencies.center, "no notification centre given")),
      openSettings_(std::move(dependencies.openSettings)),
      network_(dependencies.network),
      anyNetwork_(!dependencies.network),
      view_(std::move(view)) {}

StatusBarModel::~StatusBarModel() {
  for (auto id : subscriptions_) center_.removeObserver(id);
  if (!bridgeObserver_) return;
  // The bridge's observers belong to the main queue; the observer holds this model weakly, so a late
  // removal only drops a call that would have done nothing.
  if (mainQueue()->isCurrent()) {
    bridge_->removeObserver(*bridgeObserver_);
  } else {
    mainQueue()->async([bridge = bridge_, id = *bridgeObserver_] { bridge->removeObserver(id); });
  }
}

void StatusBarModel::start() {
  menuAttached_ = true;
  if (auto view = view_.lock()) view->setMenuAttached(true);
  updateIcon();
  bind();
}

void StatusBarModel::bind() {
  std::weak_ptr<StatusBarModel> weak = weak_from_this();
  std::weak_ptr<NetworkContext> network = network_;
  const bool anyNetwork = anyNetwork_;
  bridgeObserver_ = bridge_->addObserver([weak](ExamBridge::Change change) {
    auto self = weak.lock();
    if (self && change == ExamBridge::Change::state) self->updateIcon();
  });
  // Read where it is posted: the context has written the new value before posting. Any other object
  // (or none) says nothing about this machine's network.
  subscriptions_.push_back(center_.addObserver(
      std::string(notification::networkAvailabilityDidChange), nullptr,
      [weak, network, anyNetwork](const Notification& note) {
        const auto* context = std::any_cast<std::shared_ptr<NetworkContext>>(&note.object);
        if (!context || !*context) return;
        if (!anyNetwork && *context != network.lock()) return;
        const bool online = (*context)->isOnline();
        mainQueue()->async([weak, online] {
          auto self = weak.lock();
          if (!self) return;
          self->isOnline_ = online;
          self->updateIcon();
        });
      }));
  subscriptions_.push_back(center_.addObserver(std::string(notification::permissionsDidChange), mainQueue(),
                                               [weak](const Notification&) {
                                                 if (auto self = weak.lock()) self->updateIcon();
                                               }));
}

std::optional<MissingPermission> StatusBarModel::pinkMissing() const {
  const auto& state = bridge_->stateSignal();
  if (!state) return std::nullopt;
  if (state->examState != ExamContext::State::waiting && state->examState != ExamContext::State::inProgress) {
    return std::nullopt;
  }
  return MissingPermission::current(*permissions_);
}

void StatusBarModel::updateIcon() {
  QV_CHECK_ON_QUEUE(*mainQueue());
  const auto& state = bridge_->stateSignal();
  const auto missing = pinkMissing();
  icon_ =
      statusIconFor(state ? std::optional(state->examState) : std::nullopt, isOnline_, missing.has_value());
  auto view = view_.lock();
  if (view && view->hasButton()) view->setIcon(icon_);
  if (shutdownDisabled_) return;
  const bool attach = !missing;
  if (attach == menuAttached_) return;
  menuAttached_ = attach;
  if (view) view->setMenuAttached(attach);
}

bool StatusBarModel::hasButton() const {
  QV_CHECK_ON_QUEUE(*mainQueue());
  auto view = view_.lock();
  return view && view->hasButton();
}

void StatusBarModel::setShutdownDisabled(bool disabled) {
  QV_CHECK_ON_QUEUE(*mainQueue());
  shutdownDisabled_ = disabled;
}

void StatusBarModel::removeMenuAndDisableButton() {
  QV_CHECK_ON_QUEUE(*mainQueue());
  menuAttached_ = false;
  if (auto view = view_.lock()) {
    view->setMenuAttached(false);
    view->setButtonEnabled(false);
  }
}

void StatusBarModel::showMenu() {
  iconClicked();
}

void StatusBarModel::setOnSelect(std::function<void(MenuAction)> onSelect) {
  QV_CHECK_ON_QUEUE(*mainQueue());
  onSelect_ = std::move(onSelect);
}

void StatusBarModel::iconClicked() {
  QV_CHECK_ON_QUEUE(*mainQueue());
  if (shutdownDisabled_) return;
  const auto missing = pinkMissing();
  if (!missing) {
    popUpMenu();
    return;
  }
  std::weak_ptr<StatusBarModel> weak = weak_from_this();
  openSettings_(*missing, [weak] {
    auto self = weak.lock();
    if (self && !self->shutdownDisabled_) self->popUpMenu();
  });
}

void StatusBarModel::popUpMenu() {
  if (auto view = view_.lock()) view->popUpMenu();
}

void StatusBarModel::menuItemChosen(std::string_view identifier) {
  QV_CHECK_ON_QUEUE(*mainQueue());
  if (auto action = menuActionNamed(identifier)) perform(*action);
}

void StatusBarModel::perform(MenuAction action) {
  QV_CHECK_ON_QUEUE(*mainQueue());
  if (action != MenuAction::quit) {
    if (onSelect_) onSelect_(action);
    return;
  }
  auto view = view_.lock();
  if (!view) return;
  std::weak_ptr<StatusBarModel> weak = weak_from_this();
  view->confirmQuit(quitConfirmation(), [weak](bool confirmed) {
    auto self = weak.lock();
    if (confirmed && self && self->onSelect_) self->onSelect_(MenuAction::quit);
  });
}

StatusIcon StatusBarModel::icon() const {
  QV_CHECK_ON_QUEUE(*mainQueue());
  return icon_;
}

bool StatusBarModel::menuAttached() const {
  QV_CHECK_ON_QUEUE(*mainQueue());
  return menuAttached_;
}

bool StatusBarModel::isOnline() const {
  QV_CHECK_ON_QUEUE(*mainQueue());
  return isOnline_;
}

bool StatusBarModel::shutdownDisabled() const {
  QV_CHECK_ON_QUEUE(*mainQueue());
  return shutdownDisabled_;
}

}  // namespace qv
