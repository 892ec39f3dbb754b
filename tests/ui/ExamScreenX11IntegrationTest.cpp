// What the student sees of the exam's interface, read back from a private Xvfb: the real Qt interface on
// the xcb platform under jwm (no compositing manager), with trayer's tray at the top, at the bottom, or no
// tray at all. The desktop behind the windows is painted one flat colour, so that the pixels tell what
// covers what.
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
#include <fstream>
#include <functional>
#include <memory>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

#include "core/NotificationNames.h"
#include "monitoring/InputMonitoringProbe.h"
#include "runtime/DefaultsSuite.h"
#include "runtime/NotificationCenter.h"
#include "session/ExamStateSnapshot.h"
#include "session/PermissionsContext.h"
#include "session/SensorDependencies.h"
#include "support/Eventually.h"
#include "support/FakeChildProcessLauncher.h"
#include "support/FakeTerminalLauncher.h"
#include "support/IdleSystemCheck.h"
#include "support/TestHome.h"
#include "support/XcbPainter.h"
#include "support/Xvfb.h"
#include "support/qt/RealLogoDesktop.h"
#include "ui/PopoverModel.h"
#include "ui/QtExamInterface.h"
#include "ui/QtMainQueue.h"
#include "ui/QtOverlayLogoController.h"
#include "ui/QtStatusBarController.h"

namespace qv {
namespace {

// Wide: a loaded machine starts X clients slowly.
constexpr double kScreenStartCeiling = 60;
// A notice anchors on the tray's second look (0.2 s); a loaded machine may add to that, but it stays far
// below the weak-anchor wait (24 looks, 4.8 s) that a tray at the bottom used to need.
constexpr double kScreenNoticeCeiling = 2.5;
// Well past the 27 looks after which the notices are dropped.
constexpr double kScreenGiveUp = 15;
constexpr std::uint32_t kScreenDesktop = 0x20C0C0;

enum class TrayAt { none, top, bottom };

void PrintTo(TrayAt tray, std::ostream* out) {
  *out << (tray == TrayAt::none ? "no tray" : tray == TrayAt::top ? "tray at the top" : "tray at the bottom");
}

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

// A window manager without a panel of its own: the tray, when there is one, is trayer's.
constexpr const char* kScreenWmConfig = R"(<?xml version="1.0"?>
<JWM>
  <Desktops width="1" height="1"/>
</JWM>
)";

bool screenHasOwner(xcb_connection_t* c, const std::string& selection) {
  platform::xcb::Reply<xcb_intern_atom_reply_t> atom(xcb_intern_atom_reply(
      c, xcb_intern_atom(c, 0, static_cast<std::uint16_t>(selection.size()), selection.data()), nullptr));
  if (!atom) return false;
  platform::xcb::Reply<xcb_get_selection_owner_reply_t> owner(
      xcb_get_selection_owner_reply(c, xcb_get_selection_owner(c, atom->atom), nullptr));
  return owner && owner->owner != XCB_WINDOW_NONE;
}

bool screenViewable(xcb_connection_t* c, std::uint32_t window) {
  platform::xcb::Reply<xcb_get_window_attributes_reply_t> reply(
      xcb_get_window_attributes_reply(c, xcb_get_window_attributes(c, window), nullptr));
  return reply && reply->map_state == XCB_MAP_STATE_VIEWABLE;
}

int screenLuminance(std::uint32_t rgb) {
  return (299 * int((rgb >> 16) & 0xFF) + 587 * int((rgb >> 8) & 0xFF) + 114 * int(rgb & 0xFF)) / 1000;
}

// Serves Qt's loop on the test thread (the main queue's) until `done`; false after `seconds`.
bool serveScreenUntil(const std::function<bool()>& done, double seconds = kScreenStartCeiling) {
  const auto until = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
  while (true) {
    QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
    if (done()) return true;
    if (std::chrono::steady_clock::now() > until) return false;
  }
}

// Serves Qt's loop for a while, so that windows are drawn and the server has them.
void settleScreen(double seconds) {
  (void)serveScreenUntil([] { return false; }, seconds);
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

class ExamScreenFixture : public ::testing::Test {
 protected:
  void start(TrayAt tray) {
    tray_ = tray;
    std::string why;
    server_ = test::XvfbServer::start(&why);
    if (!server_) GTEST_SKIP() << why;
    for (const char* program : {"jwm", "trayer"}) {
      if (test::findProgram(program).empty()) GTEST_SKIP() << program << " missing";
    }
    painter_ = test::XcbPainter::connect(server_->display());
    ASSERT_TRUE(painter_);
    painter_->fill(painter_->root(), kScreenDesktop);
    const auto config = home_.root() / "jwmrc";
    std::ofstream(config) << kScreenWmConfig;
    wm_ = server_->startWindowManager({"jwm", "-f", config.string()});
    ASSERT_TRUE(wm_) << "jwm did not come up";
    auto opened = platform::xcb::connect(server_->display());
    ASSERT_TRUE(opened);
    x_ = std::move(opened->connection);
    if (tray_ != TrayAt::none) {
      const char* edge = tray_ == TrayAt::top ? "top" : "bottom";
      trayHost_ = server_->spawn({"trayer", "--edge", edge, "--align", "right", "--widthtype", "request"});
      ASSERT_TRUE(trayHost_);
      ASSERT_TRUE(test::eventuallyReal([&] { return screenHasOwner(x_.get(), "_NET_SYSTEM_TRAY_S0"); },
                                       kScreenStartCeiling))
          << "the tray host did not take the system tray";
    }
    display_.emplace("DISPLAY", server_->display());
    platform_.emplace("QT_QPA_PLATFORM", "xcb");
    static int argc = 1;
    static char name[] = "ExamScreenX11IntegrationTest";
    static char* argv[] = {name, nullptr};
    app_ = std::make_unique<QApplication>(argc, argv);
    ASSERT_EQ(QGuiApplication::platformName(), "xcb");
    setMainQueue(QtMainQueue::make());
    startExam();
  }

  void TearDown() override {
    if (!app_) return;
    logo_.reset();
    statusBar_.reset();
    popover_.reset();
    bridge_.reset();
    interface_.reset();
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    setMainQueue(nullptr);
    app_.reset();
  }

  // The exam's interface as the application delegate makes it when the exam starts.
  void startExam() {
    KeystrokeHelperClient::Options helper;
    helper.executable = (home_.root() / "no-helper").string();  // never started
    helper.launcher = std::make_shared<test::FakeChildProcessLauncher>();
    helper.logger = &test::quietLog();
    interface_ = std::make_unique<QtExamInterface>(
        std::make_shared<test::FakeTerminalLauncher>(), test::realLogoDesktop(), &center_,
        InputMonitoringProbe::make(std::make_shared<KeystrokeHelperClient>(helper), &test::quietLog()),
        test::idleCheckServices());
    SensorDependencies dependencies;
    dependencies.permissions = permissions_;
    popover_ = interface_->makePopoverController(dependencies);
    bridge_ = interface_->makeExamBridge();
    statusBar_ = std::dynamic_pointer_cast<QtStatusBarController>(
        interface_->makeStatusBarController(*bridge_, permissions_));
    ASSERT_TRUE(statusBar_);
    popover_->setAnchoredAtStatusItem(statusBar_->hasButton());
    popover_->setDisplayTime(60);
    logo_ = std::dynamic_pointer_cast<QtOverlayLogoController>(interface_->makeOverlayLogoController());
    ASSERT_TRUE(logo_);
    ASSERT_TRUE(logo_->show(*bridge_, permissions_, OverlayLogoController::Placement{}));
    const auto logoWindow = static_cast<std::uint32_t>(logo_->window()->winId());
    ASSERT_TRUE(serveScreenUntil([&] { return screenViewable(x_.get(), logoWindow); }))
        << "the logo never showed";
    if (tray_ == TrayAt::none) {
      ASSERT_FALSE(statusBar_->hasButton());
      return;
    }
    ASSERT_TRUE(statusBar_->hasButton());
    // The tray has taken the icon once it places it away from the screen's origin.
    ASSERT_TRUE(serveScreenUntil([&] {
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
    return notice && screenViewable(x_.get(), static_cast<std::uint32_t>(notice->winId()));
  }

  // The share of the pixels in `frame` that show the bare desktop.
  double desktopShare(const QRect& frame) {
    const auto pixels = painter_->capture(frame.x(), frame.y(), frame.width(), frame.height());
    if (pixels.empty()) return 1;
    std::size_t desktop = 0;
    for (const auto pixel : pixels) desktop += pixel == kScreenDesktop;
    return double(desktop) / double(pixels.size());
  }

  std::uint32_t pixelAt(QPoint point) {
    const auto pixels = painter_->capture(point.x(), point.y(), 1, 1);
    return pixels.empty() ? 0xFFFFFFFF : pixels.front();
  }

  TrayAt tray_ = TrayAt::none;
  test::TempHome home_{"qv-examscreen"};
  std::unique_ptr<test::XvfbServer> server_;
  std::unique_ptr<test::XcbPainter> painter_;
  std::optional<test::ChildProcess> wm_;
  std::optional<test::ChildProcess> trayHost_;
  platform::xcb::Connection x_;
  std::optional<test::ScopedEnv> display_;
  std::optional<test::ScopedEnv> platform_;
  std::unique_ptr<QApplication> app_;

  NotificationCenter center_;
  std::shared_ptr<PermissionsContext> permissions_ =
      std::make_shared<PermissionsContext>(home_.suite(), center_);
  std::unique_ptr<QtExamInterface> interface_;
  std::shared_ptr<PopoverController> popover_;
  std::shared_ptr<ExamBridge> bridge_;
  std::shared_ptr<QtStatusBarController> statusBar_;
  std::shared_ptr<QtOverlayLogoController> logo_;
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
  ASSERT_TRUE(serveScreenUntil([&] { return noticeViewable(); }, kScreenGiveUp)) << "no notice was shown";
  const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - posted).count();
  EXPECT_LT(seconds, kScreenNoticeCeiling);
  RecordProperty("notice_seconds", std::to_string(seconds));

  settleScreen(0.3);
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
  EXPECT_NE(pixelAt(logoFrame().center()), kScreenDesktop);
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
  ASSERT_TRUE(serveScreenUntil([&] { return noticeViewable(); }, kScreenGiveUp)) << "no notice was shown";
  settleScreen(0.3);
  statusBar_->showMenu();
  QMenu* menu = statusBar_->menu();
  ASSERT_TRUE(serveScreenUntil(
      [&] { return menu->isVisible() && screenViewable(x_.get(), std::uint32_t(menu->winId())); }));
  settleScreen(0.3);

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
  settleScreen(0.3);
  statusBar_->showMenu();
  QMenu* menu = statusBar_->menu();
  ASSERT_TRUE(serveScreenUntil(
      [&] { return menu->isVisible() && screenViewable(x_.get(), std::uint32_t(menu->winId())); }));
  settleScreen(0.3);
  QKeyEvent alt(QEvent::KeyPress, Qt::Key_Alt, Qt::AltModifier);
  QCoreApplication::sendEvent(menu, &alt);
  settleScreen(0.3);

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
  ASSERT_FALSE(screenHasOwner(x_.get(), "_NET_WM_CM_S0")) << "a compositing manager runs";
  settleScreen(0.5);
  const QRect frame = logoFrame();
  for (const QPoint corner : {frame.topLeft() + QPoint(1, 1), frame.topRight() + QPoint(-1, 1),
                              frame.bottomLeft() + QPoint(1, -1), frame.bottomRight() + QPoint(-1, -1)}) {
    EXPECT_EQ(pixelAt(corner), kScreenDesktop) << corner.x() << "," << corner.y();
  }
  EXPECT_NE(pixelAt(frame.center()), kScreenDesktop);
}

TEST_F(ExamScreenWithoutTrayX11IntegrationTest, ThePermissionsOpenAtTheTopRight) {
  popover_->showPermissionsPopover();
  QWidget* popup = nullptr;
  ASSERT_TRUE(serveScreenUntil(
      [&] {
        for (QWidget* widget : QApplication::topLevelWidgets()) {
          if (widget->objectName() == QLatin1String("permissions") && widget->isVisible()) popup = widget;
        }
        return popup && screenViewable(x_.get(), static_cast<std::uint32_t>(popup->winId()));
      },
      kScreenGiveUp))
      << "the permissions popover did not open";
  settleScreen(0.3);
  const QRect frame = popup->frameGeometry();
  EXPECT_TRUE(screen().contains(frame));
  EXPECT_LT(frame.top(), screen().top() + 60);
  EXPECT_GT(frame.right(), screen().center().x());
  EXPECT_LT(desktopShare(frame), 0.05);
  popup->hide();
}

}  // namespace
}  // namespace qv
