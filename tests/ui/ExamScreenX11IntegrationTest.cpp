// What the student sees of the exam's interface, read back from a private Xvfb: the real Qt interface on
// the xcb platform under jwm (no compositing manager), with trayer's tray at the top, at the bottom, or no
// tray at all.
#include <gtest/gtest.h>
#include <xcb/xcb.h>

#include <QAction>
#include <QApplication>
#include <QImage>
#include <QKeyEvent>
#include <QLabel>
#include <QMenu>
#include <QScreen>
#include <QWidget>
#include <QWidgetAction>
#include <algorithm>
#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "core/NotificationNames.h"
#include "session/ExamStateSnapshot.h"
#include "ui/ExamScreenDesktop.h"

namespace qv {
namespace {

using test::kDesktopColour;
using test::serveQtUntil;
using test::settleQt;
using test::TrayAt;
using test::windowViewable;

// A notice anchors on the tray's second look (0.2 s); a loaded machine may add to that, but it stays far
// below the weak-anchor wait (24 looks, 4.8 s) that a tray at the bottom used to need.
constexpr double kScreenNoticeCeiling = 2.5;
// Well past the 27 looks after which the notices are dropped.
constexpr double kScreenGiveUp = 15;

std::string screenTrayName(const ::testing::TestParamInfo<TrayAt>& info) {
  switch (info.param) {
    case TrayAt::none:
      return "NoTray";
    case TrayAt::top:
      return "TrayAtTheTop";
    case TrayAt::bottom:
      return "TrayAtTheBottom";
  }
  return "Unknown";
}

int screenLuminance(std::uint32_t rgb) {
  return (299 * int((rgb >> 16) & 0xFF) + 587 * int((rgb >> 8) & 0xFF) + 114 * int(rgb & 0xFF)) / 1000;
}

ExamContext::Snapshot screenStudent() {
  ExamContext::Snapshot s;
  s.name = "Ada Lovelace";
  s.className = "3.b";
  s.description = "Matematik A";
  s.start = Date(1000);
  s.calculatedEnd = Date(4600);
  return s;
}

// The one visible notice window, if any.
QWidget* screenNotice() {
  for (QWidget* widget : QApplication::topLevelWidgets()) {
    if (widget->objectName() == QLatin1String("notice") && widget->isVisible()) return widget;
  }
  return nullptr;
}

class ExamScreenFixture : public test::ExamScreenDesktop {
 protected:
  void start(TrayAt tray) {
    startExamScreen({"ExamScreenX11IntegrationTest", tray, std::nullopt}, [&] {
      popover_->setAnchoredAtStatusItem(statusBar_->hasButton());
      popover_->setDisplayTime(60);
    });
    if (HasFatalFailure() || IsSkipped()) return;
    if (tray == TrayAt::none) {
      ASSERT_FALSE(statusBar_->hasButton());
      return;
    }
    ASSERT_TRUE(statusBar_->hasButton());
    // The tray has taken the icon once it places it away from the screen's origin.
    ASSERT_TRUE(serveQtUntil([&] {
      const auto icon = statusBar_->iconGeometry();
      return icon && icon->topLeft() != QPoint(0, 0);
    })) << "the tray never placed the icon";
  }

  void post(ExamContext::State state) {
    center_.post(std::string(notification::examStateDidChange), ExamStateSnapshot{state, screenStudent()});
  }

  QRect screen() const { return QGuiApplication::primaryScreen()->geometry(); }
  QRect logoFrame() const { return logo_->window()->frameGeometry(); }

  // The state's notice is open and the X server shows it.
  bool noticeViewable() {
    QWidget* notice = screenNotice();
    return notice && windowViewable(x_.get(), static_cast<std::uint32_t>(notice->winId()));
  }

  // The share of the pixels in `frame` that show the bare desktop.
  double desktopShare(const QRect& frame) {
    const auto pixels = painter_->capture(frame.x(), frame.y(), frame.width(), frame.height());
    if (pixels.empty()) return 1;
    std::size_t desktop = 0;
    for (const auto pixel : pixels) desktop += pixel == kDesktopColour;
    return double(desktop) / double(pixels.size());
  }

  std::uint32_t pixelAt(QPoint point) {
    const auto pixels = painter_->capture(point.x(), point.y(), 1, 1);
    return pixels.empty() ? 0xFFFFFFFF : pixels.front();
  }
};

class ExamScreenX11IntegrationTest : public ExamScreenFixture, public ::testing::WithParamInterface<TrayAt> {
 protected:
  void SetUp() override { start(GetParam()); }
};

class ExamScreenWithoutTrayX11IntegrationTest : public ExamScreenFixture {
 protected:
  void SetUp() override { start(TrayAt::none); }
};

INSTANTIATE_TEST_SUITE_P(Desktops, ExamScreenX11IntegrationTest,
                         ::testing::Values(TrayAt::none, TrayAt::top, TrayAt::bottom), screenTrayName);

TEST_P(ExamScreenX11IntegrationTest, ANoticeAppearsPromptlyBesideTheTrayInsideTheScreenClearOfTheLogo) {
  const auto posted = std::chrono::steady_clock::now();
  post(ExamContext::State::waiting);
  ASSERT_TRUE(serveQtUntil([&] { return noticeViewable(); }, kScreenGiveUp)) << "no notice was shown";
  const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - posted).count();
  EXPECT_LT(seconds, kScreenNoticeCeiling);
  RecordProperty("notice_seconds", std::to_string(seconds));

  settleQt(0.3);
  QWidget* notice = screenNotice();
  ASSERT_NE(notice, nullptr);
  const QRect frame = notice->frameGeometry();
  SCOPED_TRACE(QStringLiteral("notice at %1,%2 %3x%4")
                   .arg(frame.x())
                   .arg(frame.y())
                   .arg(frame.width())
                   .arg(frame.height())
                   .toStdString());
  EXPECT_TRUE(screen().contains(frame));
  EXPECT_FALSE(frame.intersects(logoFrame()));
  // Drawn where it says it is, and the logo still shows its state.
  EXPECT_LT(desktopShare(frame), 0.05);
  EXPECT_NE(pixelAt(logoFrame().center()), kDesktopColour);
  EXPECT_LT(desktopShare(logoFrame().adjusted(12, 12, -12, -12)), 0.05);

  if (GetParam() == TrayAt::none) {
    // The stand-in anchor: the top right of the screen.
    EXPECT_LT(frame.top(), screen().top() + 60);
    EXPECT_GT(frame.right(), screen().center().x());
    return;
  }
  const QRect icon = *statusBar_->iconGeometry();
  if (GetParam() == TrayAt::top) {
    EXPECT_GT(frame.top(), icon.bottom());
    EXPECT_LT(frame.top(), icon.bottom() + 60);
  } else {
    EXPECT_LT(frame.bottom(), icon.top());
    EXPECT_GT(frame.bottom(), icon.top() - 60);
  }
  // Beside the icon: the two overlap horizontally or nearly so.
  EXPECT_LT(std::abs(frame.center().x() - icon.center().x()), frame.width() / 2 + logoFrame().width() + 40);
}

TEST_P(ExamScreenX11IntegrationTest, TheMenuOpensWithTheExamHeaderFirst) {
  post(ExamContext::State::inProgress);
  // The state's notice opens beside the tray too; the menu, opened after it, must lie above it.
  ASSERT_TRUE(serveQtUntil([&] { return noticeViewable(); }, kScreenGiveUp)) << "no notice was shown";
  settleQt(0.3);
  statusBar_->showMenu();
  QMenu* menu = statusBar_->menu();
  ASSERT_TRUE(serveQtUntil(
      [&] { return menu->isVisible() && windowViewable(x_.get(), std::uint32_t(menu->winId())); }));
  settleQt(0.3);

  QAction* first = nullptr;
  for (QAction* action : menu->actions()) {
    if (action->isVisible()) {
      first = action;
      break;
    }
  }
  ASSERT_NE(first, nullptr);
  auto* headerAction = qobject_cast<QWidgetAction*>(first);
  ASSERT_NE(headerAction, nullptr) << "the first item is " << first->text().toStdString();
  QWidget* header = headerAction->defaultWidget();
  ASSERT_NE(header, nullptr);
  ASSERT_TRUE(header->isVisible());
  QStringList texts;
  for (const QLabel* label : header->findChildren<QLabel*>()) {
    if (label->isVisibleTo(header)) texts << label->text();
  }
  EXPECT_TRUE(texts.contains(QStringLiteral("Ada Lovelace"))) << texts.join('|').toStdString();
  EXPECT_TRUE(texts.contains(QStringLiteral("Matematik A"))) << texts.join('|').toStdString();
  const auto countdown = screenStudent().timeSnapshotString();
  EXPECT_TRUE(texts.contains(QString::fromStdString(countdown.label))) << texts.join('|').toStdString();
  EXPECT_TRUE(texts.contains(QString::fromStdString(countdown.interval))) << texts.join('|').toStdString();

  // On screen: the header's text where the menu's first item lies, above every other item.
  const QRect item = menu->actionGeometry(first);
  for (QAction* action : menu->actions()) {
    if (action != first && action->isVisible()) {
      EXPECT_GE(menu->actionGeometry(action).top(), item.bottom());
    }
  }
  const QImage drawn = header->grab().toImage().convertToFormat(QImage::Format_RGB32);
  const QPoint origin = header->mapToGlobal(QPoint(0, 0));
  const auto shown = painter_->capture(origin.x(), origin.y(), drawn.width(), drawn.height());
  ASSERT_EQ(shown.size(), std::size_t(drawn.width()) * std::size_t(drawn.height()));
  int ink = 0;
  int inkShown = 0;
  for (int y = 0; y < drawn.height(); ++y) {
    for (int x = 0; x < drawn.width(); ++x) {
      if (screenLuminance(drawn.pixel(x, y) & 0xFFFFFF) >= 100) continue;
      ++ink;
      inkShown += screenLuminance(shown[std::size_t(y) * std::size_t(drawn.width()) + std::size_t(x)]) < 128;
    }
  }
  EXPECT_GT(ink, 200) << "the header draws no text";
  EXPECT_GT(inkShown, ink * 9 / 10) << "the screen does not show the header's text";
  menu->hide();
}

// The menu opens at the logo in the bottom right corner, flush with the screen's edge; holding Alt
// swaps in "Vis log" with its longer shortcut.
TEST_F(ExamScreenWithoutTrayX11IntegrationTest, TheAlternateShowsWholeWhileAltIsHeld) {
  post(ExamContext::State::inProgress);
  settleQt(0.3);
  statusBar_->showMenu();
  QMenu* menu = statusBar_->menu();
  ASSERT_TRUE(serveQtUntil(
      [&] { return menu->isVisible() && windowViewable(x_.get(), std::uint32_t(menu->winId())); }));
  settleQt(0.3);
  QKeyEvent alt(QEvent::KeyPress, Qt::Key_Alt, Qt::AltModifier);
  QCoreApplication::sendEvent(menu, &alt);
  settleQt(0.3);

  QAction* log = menu->findChild<QAction*>("openLog");
  ASSERT_NE(log, nullptr);
  ASSERT_TRUE(log->isVisible());
  EXPECT_TRUE(screen().contains(menu->frameGeometry()));
  // The shortcut's text ends close to the row's right end, on screen.
  const QRect row(menu->mapToGlobal(menu->actionGeometry(log).topLeft()), menu->actionGeometry(log).size());
  ASSERT_TRUE(screen().contains(row));
  const auto pixels = painter_->capture(row.x(), row.y(), row.width(), row.height());
  ASSERT_FALSE(pixels.empty());
  int rightmostInk = -1;
  for (int y = 0; y < row.height(); ++y) {
    for (int x = 0; x < row.width(); ++x) {
      if (screenLuminance(pixels[std::size_t(y) * std::size_t(row.width()) + std::size_t(x)]) < 100) {
        rightmostInk = std::max(rightmostInk, x);
      }
    }
  }
  EXPECT_GT(rightmostInk, row.width() - 40);
}

TEST_F(ExamScreenWithoutTrayX11IntegrationTest, TheLogoCornersShowTheDesktopBehindThem) {
  ASSERT_FALSE(test::selectionOwned(x_.get(), "_NET_WM_CM_S0")) << "a compositing manager runs";
  settleQt(0.5);
  const QRect frame = logoFrame();
  for (const QPoint corner : {frame.topLeft() + QPoint(1, 1), frame.topRight() + QPoint(-1, 1),
                              frame.bottomLeft() + QPoint(1, -1), frame.bottomRight() + QPoint(-1, -1)}) {
    EXPECT_EQ(pixelAt(corner), kDesktopColour) << corner.x() << "," << corner.y();
  }
  EXPECT_NE(pixelAt(frame.center()), kDesktopColour);
}

TEST_F(ExamScreenWithoutTrayX11IntegrationTest, ThePermissionsOpenAtTheTopRight) {
  popover_->showPermissionsPopover();
  QWidget* popup = nullptr;
  ASSERT_TRUE(serveQtUntil(
      [&] {
        for (QWidget* widget : QApplication::topLevelWidgets()) {
          if (widget->objectName() == QLatin1String("permissions") && widget->isVisible()) popup = widget;
        }
        return popup && windowViewable(x_.get(), static_cast<std::uint32_t>(popup->winId()));
      },
      kScreenGiveUp))
      << "the permissions popover did not open";
  settleQt(0.3);
  const QRect frame = popup->frameGeometry();
  EXPECT_TRUE(screen().contains(frame));
  EXPECT_LT(frame.top(), screen().top() + 60);
  EXPECT_GT(frame.right(), screen().center().x());
  EXPECT_LT(desktopShare(frame), 0.05);
  popup->hide();
}

}  // namespace
}  // namespace qv
