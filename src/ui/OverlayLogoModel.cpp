#include "ui/OverlayLogoModel.h"

#include <algorithm>
#include <cmath>
#include <string>
#include <utility>

#include "core/NetworkContext.h"
#include "core/NotificationNames.h"
#include "permissions/MissingPermission.h"
#include "runtime/Clock.h"
#include "runtime/Fatal.h"
#include "runtime/SerialQueue.h"
#include "session/PermissionsContext.h"

namespace qv {

namespace {

constexpr OverlayLogoModel::Spring kSpring;

// The spring's decay rate and damped angular frequency; it is underdamped, so it overshoots and rings.
struct SpringShape {
  double decay;
  double omega;
};

SpringShape springShape() {
  const double beta = kSpring.damping / (2 * kSpring.mass);
  const double omega0Squared = kSpring.stiffness / kSpring.mass;
  QV_CHECK(omega0Squared > beta * beta, "the bounce spring must be underdamped");
  return {beta, std::sqrt(omega0Squared - beta * beta)};
}

// Ease-in-out as the cubic Bézier curve through (0.42, 0) and (0.58, 1): progress at a fraction of time.
double easeInOut(double t) {
  if (t <= 0) return 0;
  if (t >= 1) return 1;
  constexpr double x1 = 0.42, x2 = 0.58, y1 = 0, y2 = 1;
  auto bezier = [](double s, double p1, double p2) {
    const double u = 1 - s;
    return 3 * u * u * s * p1 + 3 * u * s * s * p2 + s * s * s;
  };
  // x(s) rises monotonically on [0, 1], so halving finds s for the time fraction.
  double lo = 0, hi = 1;
  for (int i = 0; i < 40; ++i) {
    const double mid = (lo + hi) / 2;
    (bezier(mid, x1, x2) < t ? lo : hi) = mid;
  }
  return bezier((lo + hi) / 2, y1, y2);
}

// Less than a fiftieth of a point at 40 points: nothing moves on screen any more.
constexpr double kSettled = 5e-4;

}  // namespace

std::string_view stateIconName(StateIcon icon) {
  switch (icon) {
    case StateIcon::magenta:
      return "magenta";
    case StateIcon::yellow:
      return "yellow";
    case StateIcon::green:
      return "green";
    case StateIcon::blue:
      return "blue";
    case StateIcon::red:
      return "red";
  }
  return "blue";
}

ScreenRect OverlayLogoModel::frame(const ScreenRect& visibleFrame,
                                   const OverlayLogoController::Placement& placement) {
  return {visibleFrame.x + visibleFrame.width - placement.margin - placement.width,
          visibleFrame.y + visibleFrame.height - placement.margin - placement.height, placement.width,
          placement.height};
}

// MARK: Animations

double OverlayLogoModel::SpringMotion::valueAt(double uptime) const {
  const auto [beta, omega] = springShape();
  const double t = std::max(0.0, uptime - start);
  const double a = from - target;
  const double b = (velocity + beta * a) / omega;
  return target + std::exp(-beta * t) * (a * std::cos(omega * t) + b * std::sin(omega * t));
}

double OverlayLogoModel::SpringMotion::velocityAt(double uptime) const {
  const auto [beta, omega] = springShape();
  const double t = std::max(0.0, uptime - start);
  const double a = from - target;
  const double b = (velocity + beta * a) / omega;
  return std::exp(-beta * t) *
         ((omega * b - beta * a) * std::cos(omega * t) - (beta * b + omega * a) * std::sin(omega * t));
}

double OverlayLogoModel::Fade::valueAt(double uptime) const {
  return from + (to - from) * easeInOut((uptime - start) / kFadeSeconds);
}

// MARK: Model

std::shared_ptr<OverlayLogoModel> OverlayLogoModel::make(ExamBridge& bridge,
                                                         std::shared_ptr<PermissionsContext> permissions,
                                                         NotificationCenter* center) {
  QV_CHECK_ON_QUEUE(*mainQueue());
  QV_CHECK(permissions != nullptr, "the floating logo needs the permissions context");
  auto model = std::make_shared<OverlayLogoModel>(Key{}, bridge.shared_from_this(), std::move(permissions),
                                                  QV_REQUIRED(center, "no notification centre given"));
  model->subscribe();
  // The first look, before any notice: the state may already be there.
  model->refreshPermission();
  return model;
}

OverlayLogoModel::OverlayLogoModel(Key, std::shared_ptr<ExamBridge> bridge,
                                   std::shared_ptr<PermissionsContext> permissions,
                                   NotificationCenter& center)
    : bridge_(std::move(bridge)), permissions_(std::move(permissions)), center_(center) {}

OverlayLogoModel::~OverlayLogoModel() {
  for (auto id : subscriptions_) center_.removeObserver(id);
  // The bridge is ours, so it is still there; removing the observer touches only its main-queue map.
  if (bridgeObserver_ != 0 && mainQueue()->isCurrent()) bridge_->removeObserver(bridgeObserver_);
}

void OverlayLogoModel::subscribe() {
  std::weak_ptr<OverlayLogoModel> weak = weak_from_this();
  bridgeObserver_ = bridge_->addObserver([weak](ExamBridge::Change) {
    if (auto self = weak.lock()) self->stateMayHaveChanged();
  });
  subscriptions_.push_back(center_.addObserver(std::string(notification::permissionsDidChange), mainQueue(),
                                               [weak](const Notification&) {
                                                 if (auto self = weak.lock()) {
                                                   self->refreshPermission();
                                                   self->changed();
                                                 }
                                               }));
  subscriptions_.push_back(center_.addObserver(
      std::string(notification::networkAvailabilityDidChange), mainQueue(), [weak](const Notification& note) {
        const auto* network = std::any_cast<std::shared_ptr<NetworkContext>>(&note.object);
        auto self = weak.lock();
        if (!self || !network || !*network) return;
        self->isNetworkOnline_ = (*network)->isOnline();
        self->changed();
      }));
}

void OverlayLogoModel::setOnChange(std::function<void()> onChange) {
  QV_CHECK_ON_QUEUE(*mainQueue());
  onChange_ = std::move(onChange);
}

std::optional<StateIcon> OverlayLogoModel::icon() const {
  QV_CHECK_ON_QUEUE(*mainQueue());
  if (permissionMissing_) return StateIcon::magenta;
  const auto& state = bridge_->stateSignal();
  if (!state) return std::nullopt;
  if (!isNetworkOnline_) return StateIcon::red;
  switch (state->examState) {
    case ExamContext::State::waiting:
      return StateIcon::yellow;
    case ExamContext::State::inProgress:
      return StateIcon::green;
    case ExamContext::State::none:
    case ExamContext::State::cancelledByUser:
    case ExamContext::State::ended:
      return StateIcon::blue;
  }
  return StateIcon::blue;
}

bool OverlayLogoModel::showTop() const {
  QV_CHECK_ON_QUEUE(*mainQueue());
  return showTop_;
}

bool OverlayLogoModel::isNetworkOnline() const {
  QV_CHECK_ON_QUEUE(*mainQueue());
  return isNetworkOnline_;
}

bool OverlayLogoModel::permissionMissing() const {
  QV_CHECK_ON_QUEUE(*mainQueue());
  return permissionMissing_;
}

double OverlayLogoModel::targetScale() const {
  QV_CHECK_ON_QUEUE(*mainQueue());
  return scale_.target;
}

double OverlayLogoModel::topOpacity(double uptime) const {
  QV_CHECK_ON_QUEUE(*mainQueue());
  return fade_.valueAt(uptime);
}

double OverlayLogoModel::bottomOpacity(double uptime) const {
  return 1 - topOpacity(uptime);
}

double OverlayLogoModel::scale(double uptime) const {
  QV_CHECK_ON_QUEUE(*mainQueue());
  return scale_.valueAt(uptime);
}

bool OverlayLogoModel::isAnimating(double uptime) const {
  QV_CHECK_ON_QUEUE(*mainQueue());
  if (uptime - fade_.start < kFadeSeconds && fade_.from != fade_.to) return true;
  // The envelope of the spring's swing around its target.
  const auto [beta, omega] = springShape();
  const double t = std::max(0.0, uptime - scale_.start);
  const double a = scale_.from - scale_.target;
  const double b = (scale_.velocity + beta * a) / omega;
  return std::exp(-beta * t) * std::hypot(a, b) > kSettled;
}

void OverlayLogoModel::stateMayHaveChanged() {
  const auto& state = bridge_->stateSignal();
  if (state == lastState_) return;
  lastState_ = state;
  refreshPermission();
  const double now = uptimeNow();
  showTop_ = !showTop_;
  fade_ = Fade{now, fade_.valueAt(now), showTop_ ? 1.0 : 0.0};
  runRubberBounce();
  changed();
}

void OverlayLogoModel::refreshPermission() {
  const auto& state = bridge_->stateSignal();
  const bool running = state && (state->examState == ExamContext::State::waiting ||
                                 state->examState == ExamContext::State::inProgress);
  permissionMissing_ = running && MissingPermission::current(*permissions_).has_value();
}

void OverlayLogoModel::runRubberBounce() {
  std::weak_ptr<OverlayLogoModel> weak = weak_from_this();
  for (const auto& keyframe : kBounce) {
    mainQueue()->asyncAfter(keyframe.delay, [weak, scale = keyframe.scale] {
      if (auto self = weak.lock()) self->applyKeyframe(scale);
    });
  }
}

void OverlayLogoModel::applyKeyframe(double scale) {
  const double now = uptimeNow();
  scale_ = SpringMotion{now, scale_.valueAt(now), scale_.velocityAt(now), scale};
  changed();
}

void OverlayLogoModel::changed() {
  if (onChange_) onChange_();
}

}  // namespace qv
