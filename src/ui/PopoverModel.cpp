#include "ui/PopoverModel.h"

#include <any>
#include <iostream>
#include <utility>

#include "core/LoggerUtil.h"
#include "core/NotificationNames.h"
#include "runtime/Fatal.h"
#include "runtime/SerialQueue.h"
#include "session/ExamExtensionSnapshot.h"
#include "session/ExamStateSnapshot.h"

namespace qv {

namespace {

const char* caseName(ExamContext::State state) {
  switch (state) {
    case ExamContext::State::none:
      return "none";
    case ExamContext::State::waiting:
      return "waiting";
    case ExamContext::State::inProgress:
      return "inProgress";
    case ExamContext::State::cancelledByUser:
      return "cancelledByUser";
    case ExamContext::State::ended:
      return "ended";
  }
  return "unknown";
}

// Size and inset of the stand-in anchor: about a tray icon, clear of the screen's right edge.
constexpr double kStandInSize = 24.0;
constexpr double kStandInInset = 8.0;

}  // namespace

std::shared_ptr<PopoverModel> PopoverModel::make(Dependencies dependencies) {
  QV_CHECK(dependencies.presenter != nullptr, "a popover model needs a presenter");
  auto model = std::make_shared<PopoverModel>(Key{}, dependencies);
  model->subscribe();
  return model;
}

PopoverModel::PopoverModel(Key, Dependencies dependencies)
    : presenter_(*dependencies.presenter),
      center_(QV_REQUIRED(dependencies.center, "no notification centre given")),
      logger_(QV_REQUIRED(dependencies.logger, "no log given")),
      out_(dependencies.out ? *dependencies.out : std::cout) {}

PopoverModel::~PopoverModel() {
  for (auto id : subscriptions_) center_.removeObserver(id);
  if (dismissWork_) dismissWork_->cancel();
}

void PopoverModel::subscribe() {
  std::weak_ptr<PopoverModel> weak = weak_from_this();
  subscriptions_.push_back(center_.addObserver(
      std::string(notification::examStateDidChange), mainQueue(), [weak](const Notification& note) {
        if (auto self = weak.lock()) self->onStateChange(std::any_cast<ExamStateSnapshot>(&note.object));
      }));
  subscriptions_.push_back(center_.addObserver(
      std::string(notification::examTimeDidChange), mainQueue(), [weak](const Notification& note) {
        const auto* extension = std::any_cast<ExamExtensionSnapshot>(&note.object);
        auto self = weak.lock();
        if (extension && self) self->onTimeChange(*extension);
      }));
}

void PopoverModel::onStateChange(const ExamStateSnapshot* state) {
  if (!state) {
    trace("⚠️ examStateDidChange notification received but no ExamStateSnapshot");
    return;
  }
  auto info = state->info();
  if (!info) {
    trace(std::string("ℹ️ ExamStateSnapshot has no info (state: ") + caseName(state->examState) + ")");
    return;
  }
  trace("✅ Showing notification popover: " + info->title);
  enqueueNotification(std::move(info->title), std::move(info->message), std::move(info->icon));
}

void PopoverModel::onTimeChange(const ExamExtensionSnapshot& extension) {
  auto info = extension.info();
  // A change without a kind carries empty texts: nothing to tell.
  if (info.title.empty() && info.message.empty()) return;
  enqueueNotification(std::move(info.title), std::move(info.message), std::move(info.icon));
}

void PopoverModel::setAnchorProvider(AnchorProvider provider) {
  QV_CHECK_ON_QUEUE(*mainQueue());
  anchorProvider_ = std::move(provider);
}

void PopoverModel::setDisplayTime(double seconds) {
  QV_CHECK_ON_QUEUE(*mainQueue());
  displayTime_ = seconds;
}

double PopoverModel::displayTime() const {
  QV_CHECK_ON_QUEUE(*mainQueue());
  return displayTime_;
}

bool PopoverModel::isShowingNotice() const {
  QV_CHECK_ON_QUEUE(*mainQueue());
  return showingNotice_;
}

std::size_t PopoverModel::pendingCount() const {
  QV_CHECK_ON_QUEUE(*mainQueue());
  return pending_.size();
}

void PopoverModel::enqueueNotification(std::optional<std::string> title, std::optional<std::string> message,
                                       std::optional<std::string> icon) {
  QV_CHECK_ON_QUEUE(*mainQueue());
  pending_.push_back(Notice{std::move(title), std::move(message), std::move(icon)});
  if (!showingNotice_) showNextNotification();
}

void PopoverModel::showNextNotification() {
  if (showingNotice_ || pending_.empty()) return;

  // One look at the anchor per check, shared by both tests.
  const std::optional<Anchor> anchor = anchorProvider_ ? anchorProvider_() : std::nullopt;
  bool ready = anchorIsReady(anchor);
  if (!ready && anchorAttempts_ > kWeakTestAfter) ready = anchorIsVisible(anchor);

  if (ready && anchor) {
    anchorAttempts_ = 0;
    const Notice notice = std::move(pending_.front());
    pending_.pop_front();
    showingNotice_ = true;
    presenter_.showNotice(notice, *anchor);
    std::weak_ptr<PopoverModel> weak = weak_from_this();
    const double stay = displayTime_ > 0 ? displayTime_ : kFallbackDisplayTime;
    dismissWork_ = mainQueue()->asyncAfter(stay, [weak] {
      if (auto self = weak.lock()) self->dismissCurrentNotification(false);
    });
    return;
  }

  // A retry is already coming: this check does not count.
  if (anchorRetryScheduled_) return;
  ++anchorAttempts_;
  if (anchorAttempts_ > kGiveUpAfter) {
    logger_.write(kGiveUpLine, LogLevel::warning);
    pending_.clear();
    anchorAttempts_ = 0;
    return;
  }
  scheduleRetry();
}

void PopoverModel::scheduleRetry() {
  anchorRetryScheduled_ = true;
  std::weak_ptr<PopoverModel> weak = weak_from_this();
  mainQueue()->asyncAfter(kRetryDelay, [weak] {
    auto self = weak.lock();
    if (!self) return;
    self->anchorRetryScheduled_ = false;
    self->showNextNotification();
  });
}

bool PopoverModel::anchorIsReady(const std::optional<Anchor>& anchor) {
  if (!anchor || !anchor->window || !anchor->visible || !anchor->screen) {
    lastAnchorFrame_.reset();
    return false;
  }
  const Rect frame = *anchor->window;
  if (!(frame.width > 0)) {
    lastAnchorFrame_ = frame;
    return false;
  }
  const Rect& screen = *anchor->screen;
  const bool steady = lastAnchorFrame_ && *lastAnchorFrame_ == frame;
  lastAnchorFrame_ = frame;
  const double middleX = frame.x + frame.width / 2;
  const double middleY = frame.y + frame.height / 2;
  const bool nearTop = middleY < screen.y + kTopBand;
  if (anchor->anyEdge) {
    const bool nearEdge = nearTop || middleY > screen.y + screen.height - kTopBand ||
                          middleX < screen.x + kTopBand || middleX > screen.x + screen.width - kTopBand;
    // A frame at the screen's very origin is an icon the tray has not placed yet.
    const bool placed = frame.x != screen.x || frame.y != screen.y;
    return nearEdge && placed && steady;
  }
  const bool insideLeft = frame.x > screen.x;
  return nearTop && insideLeft && steady;
}

bool PopoverModel::anchorIsVisible(const std::optional<Anchor>& anchor) {
  return anchor && anchor->window && anchor->visible && anchor->window->width > 0 && anchor->screen;
}

void PopoverModel::dismissCurrentNotification(bool byUser) {
  QV_CHECK_ON_QUEUE(*mainQueue());
  if (dismissWork_) {
    dismissWork_->cancel();
    dismissWork_.reset();
  }
  if (showingNotice_) {
    presenter_.closeNotice();
    showingNotice_ = false;
  }
  if (byUser) logger_.write(kClickLine, LogLevel::debug);
  showNextNotification();
}

void PopoverModel::showPermissionsPopover() {
  QV_CHECK_ON_QUEUE(*mainQueue());
  const std::optional<Anchor> anchor = anchorProvider_ ? anchorProvider_() : std::nullopt;
  if (!anchor) {
    trace("⚠️ Cannot show permissions popover - no target button");
    return;
  }
  presenter_.showPermissions(*anchor);
}

PopoverModel::Rect PopoverModel::topRightAnchor(const Rect& screen) {
  return Rect{screen.x + screen.width - kStandInSize - kStandInInset, screen.y, kStandInSize, kStandInSize};
}

void PopoverModel::trace(const std::string& text) {
  out_ << text << '\n';
  out_.flush();
}

}  // namespace qv
