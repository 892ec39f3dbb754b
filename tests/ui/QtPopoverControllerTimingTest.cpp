// The Qt popover controller driven as the application drives it: notices from the session's notifications,
// placed at the tray icon, closed by time or by a click; the permissions popover and its rows. Qt runs on
// the main queue's thread (offscreen), time is virtual.
#include <gtest/gtest.h>

#include <QApplication>
#include <QLabel>
#include <QMouseEvent>
#include <QPointer>
#include <QPushButton>
#include <QScreen>
#include <memory>
#include <optional>
#include <string>
#include <type_traits>

#include "QtTestApplication.h"
#include "core/NotificationNames.h"
#include "monitoring/InputMonitoringProbe.h"
#include "monitoring/KeystrokeHelperClient.h"
#include "runtime/DefaultsSuite.h"
#include "session/ExamStateSnapshot.h"
#include "session/PermissionRule.h"
#include "session/PermissionsContext.h"
#include "support/FakeChildProcessLauncher.h"
#include "support/IdleSystemCheck.h"
#include "support/TestHome.h"
#include "support/VirtualRuntime.h"
#include "ui/QtPopoverController.h"

namespace qv {
namespace {

// The top-level windows of `name` on screen now; closed ones are deleted first.
template <class W>
QList<W*> shown(const char* name) {
  QCoreApplication::processEvents();
  QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
  QList<W*> windows;
  for (QWidget* widget : QApplication::topLevelWidgets()) {
    if (widget->objectName() == QLatin1String(name) && widget->isVisible())
      windows << static_cast<W*>(widget);
  }
  return windows;
}

int topLevelsNamed(const char* name) {
  int count = 0;
  for (QWidget* widget : QApplication::topLevelWidgets())
    count += widget->objectName() == QLatin1String(name);
  return count;
}

QString titleOf(const QWidget& notice) {
  const auto* title = notice.findChild<QLabel*>("notice.title");
  return title ? title->text() : QString();
}

QStringList visibleTexts(const QWidget& widget) {
  QStringList texts;
  for (const auto* label : widget.findChildren<QLabel*>()) {
    if (label->isVisibleTo(&widget)) texts << label->text();
  }
  for (const auto* button : widget.findChildren<QPushButton*>()) {
    if (button->isVisibleTo(&widget)) texts << button->text();
  }
  return texts;
}

void press(QWidget& widget) {
  QMouseEvent event(QEvent::MouseButtonPress, QPointF(3, 3), widget.mapToGlobal(QPointF(3, 3)),
                    Qt::LeftButton, Qt::LeftButton, Qt::NoModifier);
  QApplication::sendEvent(&widget, &event);
}

class QtPopoverControllerTimingTest : public ::testing::Test {
 protected:
  QtPopoverControllerTimingTest() {
    auto defaults = home_.suite();
    defaults->wipe();
    permissions_ = std::make_shared<PermissionsContext>(defaults, center_);
    KeystrokeHelperClient::Options helper;
    helper.executable = (home_.root() / "no-helper").string();  // never started
    helper.logger = log_.get();
    helper.launcher = std::make_shared<test::FakeChildProcessLauncher>();
    onMain([&] {
      (void)test::qtApplication();
      SensorDependencies dependencies;
      dependencies.permissions = permissions_;
      QtPopoverController::Options options;
      options.center = &center_;
      options.logger = log_.get();
      options.probe = InputMonitoringProbe::make(std::make_shared<KeystrokeHelperClient>(helper), log_.get());
      options.services = test::idleCheckServices();
      controller_ = QtPopoverController::make(dependencies, options);
      controller_->setTrayGeometryProvider([this] { return tray_; });
    });
  }

  ~QtPopoverControllerTimingTest() override {
    onMain([&] {
      controller_.reset();
      QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
      // Nothing of the popovers outlives the controller.
      EXPECT_EQ(topLevelsNamed("notice"), 0);
      EXPECT_EQ(topLevelsNamed("permissions"), 0);
    });
    rt_->runUntilIdle();
  }

  template <class F>
  auto onMain(F f) -> std::invoke_result_t<F&> {
    return test::runBlockingOn(*rt_, *mainQueue(), std::move(f), 5);
  }

  void post(ExamContext::State state) {
    center_.post(std::string(notification::examStateDidChange), ExamStateSnapshot{state, {}});
    rt_->runUntilIdle();
  }

  // The notice on screen: its title, and its frame against where it belongs under `anchor`.
  struct Seen {
    QString title;
    QRect frame;
    QRect expected;
  };
  std::optional<Seen> notice(const QRect& anchor) {
    return onMain([&]() -> std::optional<Seen> {
      const auto notices = shown<QWidget>("notice");
      EXPECT_LE(notices.size(), 1) << "one notice at a time";
      if (notices.isEmpty()) return std::nullopt;
      const QWidget* n = notices.front();
      const QRect available = QGuiApplication::primaryScreen()->availableGeometry();
      return Seen{titleOf(*n), n->frameGeometry(), popupFrame(anchor, n->size(), available)};
    });
  }

  test::ScopedVirtualRuntime rt_;
  test::TempHome home_;
  test::PrivateLog log_{home_.root() / "log"};
  NotificationCenter center_;
  std::shared_ptr<PermissionsContext> permissions_;
  std::shared_ptr<QtPopoverController> controller_;
  // Read on the main queue only, set before the controller is asked.
  std::optional<QRect> tray_;
};

TEST_F(QtPopoverControllerTimingTest, ANoticeHangsUnderTheTrayIconForItsDisplayTime) {
  const QRect icon(600, 0, 24, 24);
  tray_ = icon;
  onMain([&] {
    controller_->setAnchoredAtStatusItem(true);
    controller_->setDisplayTime(3);
  });
  post(ExamContext::State::inProgress);
  // The first check never passes: the icon has not been seen before.
  EXPECT_FALSE(notice(icon));
  rt_->advance(0.25);
  auto seen = notice(icon);
  ASSERT_TRUE(seen);
  EXPECT_EQ(seen->title, "Starter...");
  EXPECT_EQ(seen->frame, seen->expected);
  EXPECT_GE(seen->frame.top(), icon.bottom()) << "under the icon, not over it";

  rt_->advance(2.8);
  EXPECT_TRUE(notice(icon)) << "closed before its time";
  rt_->advance(0.4);
  EXPECT_FALSE(notice(icon)) << "still open after its time";
  EXPECT_EQ(onMain([] { return topLevelsNamed("notice"); }), 0) << "a closed notice is deleted";
}

TEST_F(QtPopoverControllerTimingTest, AClickClosesTheNoticeAtOnceAndTheNextFollowsForItsFullTime) {
  const QRect icon(300, 0, 24, 24);
  tray_ = icon;
  onMain([&] {
    controller_->setAnchoredAtStatusItem(true);
    controller_->setDisplayTime(4);
  });
  post(ExamContext::State::inProgress);
  post(ExamContext::State::ended);
  rt_->advance(0.25);
  ASSERT_TRUE(notice(icon));
  EXPECT_EQ(notice(icon)->title, "Starter...");

  // A press on its message, as the student would click it.
  onMain([] {
    const auto notices = shown<QWidget>("notice");
    ASSERT_EQ(notices.size(), 1);
    auto* message = notices.front()->findChild<QLabel*>("notice.message");
    ASSERT_NE(message, nullptr);
    press(*message);
  });
  auto next = notice(icon);
  ASSERT_TRUE(next) << "the next notice waits for nothing: the icon has not moved";
  EXPECT_EQ(next->title, "Færdig");
  EXPECT_EQ(next->frame, next->expected);

  // The first notice's auto-close is gone with it: the second one stays its whole time.
  rt_->advance(3.9);
  EXPECT_TRUE(notice(icon));
  rt_->advance(0.2);
  EXPECT_FALSE(notice(icon));
}

TEST_F(QtPopoverControllerTimingTest, WithoutTheTrayIconsFrameTheNoticeHangsAtTheTopRightOfTheScreen) {
  onMain([&] { controller_->setDisplayTime(2); });
  // Before the exam starts there is no anchor: the notices wait, then are dropped.
  post(ExamContext::State::waiting);
  rt_->advance(6);
  EXPECT_FALSE(notice(QRect()));
  EXPECT_NE(log_.text().find("Besked kunne ikke vises: statusikonet er ikke på plads"), std::string::npos);

  // Anchored, with a tray that tells nothing of its icon (and then one that gives an empty frame).
  for (const std::optional<QRect>& tray : {std::optional<QRect>(), std::optional<QRect>(QRect())}) {
    SCOPED_TRACE(tray ? "empty frame" : "no frame");
    tray_ = tray;
    onMain([&] { controller_->setAnchoredAtStatusItem(true); });
    post(ExamContext::State::inProgress);
    rt_->advance(0.25);
    const QRect stand = onMain([] {
      const QRect screen = QGuiApplication::primaryScreen()->geometry();
      const auto r = PopoverModel::topRightAnchor(
          {double(screen.x()), double(screen.y()), double(screen.width()), double(screen.height())});
      return QRect(qRound(r.x), qRound(r.y), qRound(r.width), qRound(r.height));
    });
    auto seen = notice(stand);
    ASSERT_TRUE(seen);
    EXPECT_EQ(seen->title, "Starter...");
    EXPECT_EQ(seen->frame, seen->expected);
    rt_->advance(2.1);
    EXPECT_FALSE(notice(stand));
  }
}

TEST_F(QtPopoverControllerTimingTest, ThePermissionsPopoverShowsTheRowsAndFollowsTheMask) {
  // No anchor before the exam starts: nothing.
  onMain([&] { controller_->showPermissionsPopover(); });
  EXPECT_TRUE(onMain([] { return shown<QWidget>("permissions").isEmpty(); }));

  const QRect icon(500, 0, 24, 24);
  tray_ = icon;
  onMain([&] {
    controller_->setAnchoredAtStatusItem(true);
    controller_->showPermissionsPopover();
  });
  onMain([&] {
    const auto popups = shown<QWidget>("permissions");
    ASSERT_EQ(popups.size(), 1);
    const QStringList texts = visibleTexts(*popups.front());
    EXPECT_TRUE(texts.contains("Tilladelser"));
    EXPECT_TRUE(texts.contains("Skærmoptagelse"));
    EXPECT_FALSE(texts.contains("Tastaturaktivitet")) << "keystrokes are not counted in this exam";
    EXPECT_FALSE(texts.contains("Browsers (nægtet)"));
    const QWidget& popup = *popups.front();
    EXPECT_EQ(popup.frameGeometry(),
              popupFrame(icon, popup.size(), QGuiApplication::primaryScreen()->availableGeometry()));
  });

  // A browser refuses: the open popover shows it without being opened again.
  permissions_->update(PermissionRule(PermissionRule::edge).bit(), true);
  rt_->runUntilIdle();
  onMain([&] {
    const auto popups = shown<QWidget>("permissions");
    ASSERT_EQ(popups.size(), 1);
    const QStringList texts = visibleTexts(*popups.front());
    EXPECT_TRUE(texts.contains("Browsers (nægtet)"));
    EXPECT_TRUE(texts.contains("Edge"));
  });

  // Opened again: one popover, in place of the first.
  QPointer<QWidget> first = onMain([] { return QPointer<QWidget>(shown<QWidget>("permissions").front()); });
  onMain([&] { controller_->showPermissionsPopover(); });
  onMain([&] {
    EXPECT_EQ(shown<QWidget>("permissions").size(), 1);
    EXPECT_TRUE(first.isNull());
  });

  // Closed by a click outside; later changes and ticks reach nothing that is gone.
  onMain([] { shown<QWidget>("permissions").front()->close(); });
  permissions_->update(PermissionRule(PermissionRule::edge).bit(), false);
  rt_->advance(4.5);
  onMain([] {
    EXPECT_TRUE(shown<QWidget>("permissions").isEmpty());
    EXPECT_EQ(topLevelsNamed("permissions"), 0);
  });
}

}  // namespace
}  // namespace qv
