// The exam's interface at a scale factor of 1 and of 2 (QT_SCALE_FACTOR, read when the application is made),
// read back from a private Xvfb under jwm without a compositing manager and without a tray: the logo's
// window shape in the server's own pixels, the menu inside the screen at every opening, and the permissions
// popover staying open while it follows the mask.
#include <gtest/gtest.h>
#include <xcb/shape.h>
#include <xcb/xcb.h>

#include <QApplication>
#include <QKeyEvent>
#include <QLabel>
#include <QMenu>
#include <QPointer>
#include <QPushButton>
#include <QScreen>
#include <QWidget>
#include <chrono>
#include <cmath>
#include <fstream>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "core/NotificationNames.h"
#include "monitoring/InputMonitoringProbe.h"
#include "runtime/DefaultsSuite.h"
#include "runtime/NotificationCenter.h"
#include "session/ExamStateSnapshot.h"
#include "session/PermissionRule.h"
#include "session/PermissionsContext.h"
#include "session/SensorDependencies.h"
#include "support/FakeChildProcessLauncher.h"
#include "support/FakeTerminalLauncher.h"
#include "support/IdleSystemCheck.h"
#include "support/TestHome.h"
#include "support/XcbPainter.h"
#include "support/Xvfb.h"
#include "support/qt/RealLogoDesktop.h"
#include "ui/QtExamInterface.h"
#include "ui/QtMainQueue.h"
#include "ui/QtOverlayLogoController.h"
#include "ui/QtStatusBarController.h"

namespace qv {
namespace {

namespace xcb = platform::xcb;

// Wide: a loaded machine starts X clients slowly.
constexpr double kScaledStartCeiling = 60;
constexpr std::uint32_t kScaledDesktop = 0x20C0C0;

constexpr const char* kScaledWmConfig = R"(<?xml version="1.0"?>
<JWM>
  <Desktops width="1" height="1"/>
</JWM>
)";

// A window's frame on the root, in the server's pixels.
struct ServerFrame {
  int x = 0;
  int y = 0;
  int width = 0;
  int height = 0;
};

std::optional<ServerFrame> serverFrame(xcb_connection_t* c, xcb_window_t window, xcb_window_t root) {
  xcb::Reply<xcb_get_geometry_reply_t> geometry(
      xcb_get_geometry_reply(c, xcb_get_geometry(c, window), nullptr));
  xcb::Reply<xcb_translate_coordinates_reply_t> origin(
      xcb_translate_coordinates_reply(c, xcb_translate_coordinates(c, window, root, 0, 0), nullptr));
  if (!geometry || !origin) return std::nullopt;
  return ServerFrame{origin->dst_x, origin->dst_y, geometry->width, geometry->height};
}

bool scaledViewable(xcb_connection_t* c, xcb_window_t window) {
  xcb::Reply<xcb_get_window_attributes_reply_t> reply(
      xcb_get_window_attributes_reply(c, xcb_get_window_attributes(c, window), nullptr));
  return reply && reply->map_state == XCB_MAP_STATE_VIEWABLE;
}

// Serves Qt's loop on the test thread (the main queue's) until `done`; false after `seconds`.
bool serveScaledUntil(const std::function<bool()>& done, double seconds = kScaledStartCeiling) {
  const auto until = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
  while (true) {
    QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
    if (done()) return true;
    if (std::chrono::steady_clock::now() > until) return false;
  }
}

void settleScaled(double seconds) {
  (void)serveScaledUntil([] { return false; }, seconds);
}

std::string scaleName(const ::testing::TestParamInfo<int>& info) {
  return "Scale" + std::to_string(info.param);
}

class ScaledExamScreenFixture : public ::testing::Test {
 protected:
  void start(int scale) {
    std::string why;
    server_ = test::XvfbServer::start(&why);
    if (!server_) GTEST_SKIP() << why;
    if (test::findProgram("jwm").empty()) GTEST_SKIP() << "jwm missing";
    painter_ = test::XcbPainter::connect(server_->display());
    ASSERT_TRUE(painter_);
    painter_->fill(painter_->root(), kScaledDesktop);
    const auto config = home_.root() / "jwmrc";
    std::ofstream(config) << kScaledWmConfig;
    wm_ = server_->startWindowManager({"jwm", "-f", config.string()});
    ASSERT_TRUE(wm_) << "jwm did not come up";
    auto opened = xcb::connect(server_->display());
    ASSERT_TRUE(opened);
    x_ = std::move(opened->connection);
    display_.emplace("DISPLAY", server_->display());
    platform_.emplace("QT_QPA_PLATFORM", "xcb");
    scale_.emplace("QT_SCALE_FACTOR", std::to_string(scale));
    static int argc = 1;
    static char name[] = "ExamScreenScaleX11IntegrationTest";
    static char* argv[] = {name, nullptr};
    app_ = std::make_unique<QApplication>(argc, argv);
    ASSERT_EQ(QGuiApplication::platformName(), "xcb");
    ASSERT_DOUBLE_EQ(QGuiApplication::primaryScreen()->devicePixelRatio(), scale);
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

  // As the application delegate makes the interface when the exam starts; "Tilladelser" opens the popover.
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
    ASSERT_FALSE(statusBar_->hasButton());
    popover_->setAnchoredAtStatusItem(false);
    statusBar_->setOnSelect([this](MenuAction action) {
      if (action == MenuAction::openPermissions) popover_->showPermissionsPopover();
    });
    logo_ = std::dynamic_pointer_cast<QtOverlayLogoController>(interface_->makeOverlayLogoController());
    ASSERT_TRUE(logo_);
    ASSERT_TRUE(logo_->show(*bridge_, permissions_, OverlayLogoController::Placement{}));
    ASSERT_TRUE(serveScaledUntil([&] { return scaledViewable(x_.get(), logoWindow()); }))
        << "the logo never showed";
  }

  xcb_window_t logoWindow() const { return static_cast<xcb_window_t>(logo_->window()->winId()); }
  xcb_window_t root() const { return painter_->root(); }
  ServerFrame rootFrame() const { return *serverFrame(x_.get(), root(), root()); }

  std::uint32_t pixelAt(int x, int y) {
    const auto pixels = painter_->capture(x, y, 1, 1);
    return pixels.empty() ? 0xFFFFFFFF : pixels.front();
  }

  void post(ExamContext::State state) {
    ExamContext::Snapshot student;
    student.name = "Ada Lovelace";
    student.description = "Matematik A";
    student.start = Date(1000);
    student.calculatedEnd = Date(4600);
    center_.post(std::string(notification::examStateDidChange), ExamStateSnapshot{state, student});
  }

  test::TempHome home_{"qv-examscale"};
  std::unique_ptr<test::XvfbServer> server_;
  std::unique_ptr<test::XcbPainter> painter_;
  std::optional<test::ChildProcess> wm_;
  xcb::Connection x_;
  std::optional<test::ScopedEnv> display_;
  std::optional<test::ScopedEnv> platform_;
  std::optional<test::ScopedEnv> scale_;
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

class ExamScreenScaleX11IntegrationTest : public ScaledExamScreenFixture,
                                          public ::testing::WithParamInterface<int> {
 protected:
  void SetUp() override { start(GetParam()); }
};

// The popover's waits are long: at one scale.
class ExamScreenPopoverX11IntegrationTest : public ScaledExamScreenFixture {
 protected:
  void SetUp() override { start(1); }
};

INSTANTIATE_TEST_SUITE_P(Scales, ExamScreenScaleX11IntegrationTest, ::testing::Values(1, 2), scaleName);

// The shape is what the server keeps of the window: it must be the whole disc at the window's real size.
TEST_P(ExamScreenScaleX11IntegrationTest, TheLogosShapeIsItsWholeDiscInTheServersPixels) {
  post(ExamContext::State::inProgress);
  settleScaled(0.5);
  const int side = 40 * GetParam();
  const auto frame = serverFrame(x_.get(), logoWindow(), root());
  ASSERT_TRUE(frame);
  ASSERT_EQ(frame->width, side);
  ASSERT_EQ(frame->height, side);

  xcb::Reply<xcb_shape_get_rectangles_reply_t> shape(xcb_shape_get_rectangles_reply(
      x_.get(), xcb_shape_get_rectangles(x_.get(), logoWindow(), XCB_SHAPE_SK_BOUNDING), nullptr));
  ASSERT_TRUE(shape);
  const xcb_rectangle_t* rects = xcb_shape_get_rectangles_rectangles(shape.get());
  const int count = xcb_shape_get_rectangles_rectangles_length(shape.get());
  ASSERT_GT(count, 1) << "the window is not cut at all";
  std::vector<bool> covered(std::size_t(side) * std::size_t(side), false);
  int left = side, top = side, right = 0, bottom = 0;
  for (int i = 0; i < count; ++i) {
    const auto& r = rects[i];
    left = std::min<int>(left, r.x);
    top = std::min<int>(top, r.y);
    right = std::max<int>(right, r.x + r.width);
    bottom = std::max<int>(bottom, r.y + r.height);
    for (int y = std::max<int>(r.y, 0); y < std::min<int>(r.y + r.height, side); ++y) {
      for (int x = std::max<int>(r.x, 0); x < std::min<int>(r.x + r.width, side); ++x) {
        covered[std::size_t(y) * std::size_t(side) + std::size_t(x)] = true;
      }
    }
  }
  // As large as the window, no larger.
  EXPECT_EQ(left, 0);
  EXPECT_EQ(top, 0);
  EXPECT_EQ(right, side);
  EXPECT_EQ(bottom, side);
  int uncoveredInDisc = 0;
  const double middle = side / 2.0;
  const double radius = middle - 1;
  for (int y = 0; y < side; ++y) {
    for (int x = 0; x < side; ++x) {
      const double dx = x + 0.5 - middle;
      const double dy = y + 0.5 - middle;
      if (dx * dx + dy * dy <= radius * radius) {
        uncoveredInDisc += !covered[std::size_t(y) * std::size_t(side) + std::size_t(x)];
      }
    }
  }
  EXPECT_EQ(uncoveredInDisc, 0);
  for (const auto& [x, y] : {std::pair{0, 0}, {side - 1, 0}, {0, side - 1}, {side - 1, side - 1}}) {
    EXPECT_FALSE(covered[std::size_t(y) * std::size_t(side) + std::size_t(x)]) << x << "," << y;
  }

  // On screen: the desktop in the corners, the disc inside it right up to its edge all round.
  for (const auto& [x, y] : {std::pair{1, 1}, {side - 2, 1}, {1, side - 2}, {side - 2, side - 2}}) {
    EXPECT_EQ(pixelAt(frame->x + x, frame->y + y), kScaledDesktop) << "corner " << x << "," << y;
  }
  const int in = side * 4 / 10;
  const int c = side / 2;
  for (const auto& [x, y] : {std::pair{c, c}, {c - in, c}, {c + in, c}, {c, c - in}, {c, c + in}}) {
    EXPECT_NE(pixelAt(frame->x + x, frame->y + y), kScaledDesktop) << "disc " << x << "," << y;
  }
}

// Five openings in a row at the logo in the bottom right corner, closed by Escape, after Alt, by choosing
// "Tilladelser" and "Vis log", and with the permissions popover open: each lies wholly on the screen.
TEST_P(ExamScreenScaleX11IntegrationTest, EveryOpeningOfTheMenuLiesInsideTheScreen) {
  post(ExamContext::State::inProgress);
  settleScaled(0.3);
  QMenu* menu = statusBar_->menu();
  const ServerFrame screen = rootFrame();
  const QRect logical = QGuiApplication::primaryScreen()->geometry();
  auto key = [&](Qt::Key k, QEvent::Type type, Qt::KeyboardModifiers modifiers = Qt::NoModifier) {
    QKeyEvent event(type, k, modifiers);
    QCoreApplication::sendEvent(menu, &event);
    settleScaled(0.2);
  };
  auto expectInside = [&](const std::string& when) {
    SCOPED_TRACE(when);
    const auto frame = serverFrame(x_.get(), static_cast<xcb_window_t>(menu->winId()), root());
    ASSERT_TRUE(frame);
    EXPECT_GE(frame->x, 0);
    EXPECT_GE(frame->y, 0);
    EXPECT_LE(frame->x + frame->width, screen.width)
        << "at x " << frame->x << ", " << frame->width << " wide";
    EXPECT_LE(frame->y + frame->height, screen.height);
    EXPECT_TRUE(logical.contains(menu->frameGeometry()));
  };
  auto open = [&](int opening) {
    SCOPED_TRACE("opening " + std::to_string(opening));
    statusBar_->showMenu();
    ASSERT_TRUE(serveScaledUntil([&] {
      return menu->isVisible() && scaledViewable(x_.get(), static_cast<xcb_window_t>(menu->winId()));
    })) << "the menu did not open";
    settleScaled(0.3);
    expectInside("as it opens");
  };
  auto closed = [&] { return serveScaledUntil([&] { return !menu->isVisible(); }, 10); };

  open(1);
  key(Qt::Key_Escape, QEvent::KeyPress);
  ASSERT_TRUE(closed());

  open(2);
  key(Qt::Key_Alt, QEvent::KeyPress, Qt::AltModifier);
  ASSERT_TRUE(menu->findChild<QAction*>("openLog")->isVisible());
  expectInside("with Alt held");
  key(Qt::Key_Alt, QEvent::KeyRelease);
  key(Qt::Key_Escape, QEvent::KeyPress);
  ASSERT_TRUE(closed());

  open(3);
  key(Qt::Key_P, QEvent::KeyPress, Qt::ControlModifier);
  ASSERT_TRUE(closed());
  ASSERT_TRUE(serveScaledUntil([&] {
    for (QWidget* widget : QApplication::topLevelWidgets()) {
      if (widget->objectName() == QLatin1String("permissions") && widget->isVisible()) return true;
    }
    return false;
  })) << "choosing \"Tilladelser\" opened no popover";

  open(4);
  key(Qt::Key_Alt, QEvent::KeyPress, Qt::AltModifier);
  expectInside("with Alt held over the popover");
  // "Vis log", chosen with Alt still held.
  key(Qt::Key_P, QEvent::KeyPress, Qt::ControlModifier | Qt::AltModifier);
  ASSERT_TRUE(closed());
  key(Qt::Key_Alt, QEvent::KeyRelease);

  open(5);
  menu->hide();
}

// Left alone, the popover stays open through its ticks; a row that changes while it is open changes in
// place, and so does the refused browsers' section; only a click outside it closes it.
TEST_F(ExamScreenPopoverX11IntegrationTest, ThePermissionsPopoverStaysOpenUntilAClickOutsideIt) {
  permissions_->update(PermissionRule(PermissionRule::screenRecording).bit(), true);
  settleScaled(0.2);
  popover_->showPermissionsPopover();
  QPointer<QWidget> popup;
  ASSERT_TRUE(serveScaledUntil([&] {
    for (QWidget* widget : QApplication::topLevelWidgets()) {
      if (widget->objectName() == QLatin1String("permissions") && widget->isVisible()) popup = widget;
    }
    return popup && scaledViewable(x_.get(), static_cast<xcb_window_t>(popup->winId()));
  })) << "the permissions popover did not open";
  auto shown = [&] {
    return popup && popup->isVisible() && scaledViewable(x_.get(), static_cast<xcb_window_t>(popup->winId()));
  };
  // What the row "Skærmoptagelse" shows at its right end, or the browser rows' titles.
  auto visibleTexts = [&] {
    QStringList texts;
    for (const auto* label : popup->findChildren<QLabel*>()) {
      if (label->isVisibleTo(popup)) texts << label->text();
    }
    for (const auto* button : popup->findChildren<QPushButton*>()) {
      if (button->isVisibleTo(popup)) texts << button->text();
    }
    return texts;
  };
  auto onScreen = [&] {
    const QRect frame = popup->frameGeometry();
    const auto pixels = painter_->capture(frame.x(), frame.y(), frame.width(), frame.height());
    std::size_t desktop = 0;
    for (const auto pixel : pixels) desktop += pixel == kScaledDesktop;
    return !pixels.empty() && desktop * 20 < pixels.size() &&
           QGuiApplication::primaryScreen()->geometry().contains(frame);
  };
  ASSERT_TRUE(visibleTexts().contains(QStringLiteral("Mangler ⚠")));

  // Three ticks of 2 seconds.
  settleScaled(7);
  ASSERT_TRUE(shown()) << "closed by itself with nothing touched";
  EXPECT_TRUE(visibleTexts().contains(QStringLiteral("Mangler ⚠")));

  permissions_->update(PermissionRule(PermissionRule::screenRecording).bit(), false);
  ASSERT_TRUE(serveScaledUntil([&] { return popup && visibleTexts().contains(QStringLiteral("OK")); }, 10))
      << "the row did not change";
  settleScaled(4);
  ASSERT_TRUE(shown()) << "closed after a row changed";
  EXPECT_TRUE(visibleTexts().contains(QStringLiteral("OK")));
  EXPECT_FALSE(visibleTexts().contains(QStringLiteral("Mangler ⚠")));
  EXPECT_TRUE(onScreen());

  permissions_->update(PermissionRule(PermissionRule::firefox).bit(), true);
  ASSERT_TRUE(
      serveScaledUntil([&] { return popup && visibleTexts().contains(QStringLiteral("Firefox")); }, 10))
      << "the refused browser was not listed";
  settleScaled(2.5);
  ASSERT_TRUE(shown()) << "closed after the browsers' section came";
  EXPECT_TRUE(onScreen());

  // A click on the desktop, away from every window.
  const ServerFrame screen = rootFrame();
  ASSERT_EQ(server_->run({"xdotool", "mousemove", std::to_string(screen.width / 4),
                          std::to_string(screen.height / 2), "click", "1"}),
            0);
  EXPECT_TRUE(serveScaledUntil([&] { return !popup || !popup->isVisible(); }, 10))
      << "a click outside did not close it";
}

}  // namespace
}  // namespace qv
