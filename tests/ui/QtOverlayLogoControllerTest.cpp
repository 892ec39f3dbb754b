#include <gtest/gtest.h>

#include <QApplication>
#include <QImage>
#include <QMouseEvent>
#include <QPointer>
#include <QWidget>
#include <string>
#include <type_traits>

#include "QtTestApplication.h"
#include "core/NotificationNames.h"
#include "runtime/DefaultsSuite.h"
#include "session/PermissionsContext.h"
#include "support/FakePlatform.h"
#include "support/TestHome.h"
#include "support/VirtualRuntime.h"
#include "ui/QtOverlayLogoController.h"

namespace qv {
namespace {

void click(QWidget& widget, QPoint at, Qt::MouseButton button) {
  QMouseEvent press(QEvent::MouseButtonPress, at, widget.mapToGlobal(at), button, button, Qt::NoModifier);
  QMouseEvent release(QEvent::MouseButtonRelease, at, widget.mapToGlobal(at), button, Qt::NoButton,
                      Qt::NoModifier);
  QApplication::sendEvent(&widget, &press);
  QApplication::sendEvent(&widget, &release);
}

class QtOverlayLogoControllerTest : public ::testing::Test {
 protected:
  QtOverlayLogoControllerTest() {
    auto defaults = home_.suite();
    defaults->wipe();
    permissions_ = std::make_shared<PermissionsContext>(defaults, center_);
    onMain([&] {
      (void)test::qtApplication();
      bridge_ = ExamBridge::make(&center_);
    });
  }

  ~QtOverlayLogoControllerTest() override {
    onMain([&] {
      controller_.reset();
      QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
      bridge_.reset();
    });
  }

  template <class F>
  auto onMain(F f) -> std::invoke_result_t<F&> {
    return test::runBlockingOn(*rt_, *mainQueue(), std::move(f), 5);
  }

  test::ScopedVirtualRuntime rt_;
  test::TempHome home_;
  NotificationCenter center_;
  std::shared_ptr<PermissionsContext> permissions_;
  std::shared_ptr<ExamBridge> bridge_;
  std::shared_ptr<QtOverlayLogoController> controller_;
  test::FakePlatform platform_;
};

TEST_F(QtOverlayLogoControllerTest, FloatingToolWindowInTheCornerThatCallsTheTapAction) {
  int taps = 0;
  QPointer<QWidget> window;
  onMain([&] {
    // 1920x1080 with a panel of 30 at the top: 1050 visible.
    controller_ = QtOverlayLogoController::make(LogoDesktop{platform_.stickyWindow, platform_.windowShape},
                                                &center_, [] {
                                                  return ScreenRect{0, 30, 1920, 1050};
                                                });
    controller_->setOnLogoTapped([&] { ++taps; });
    ASSERT_TRUE(controller_->show(*bridge_, permissions_, OverlayLogoController::Placement{}));
    QWidget* logo = controller_->window();
    ASSERT_NE(logo, nullptr);
    window = logo;
    const Qt::WindowFlags flags = logo->windowFlags();
    EXPECT_EQ(flags & Qt::WindowType_Mask, Qt::Tool);
    EXPECT_TRUE(flags.testFlag(Qt::FramelessWindowHint));
    EXPECT_TRUE(flags.testFlag(Qt::WindowStaysOnTopHint));
    EXPECT_TRUE(flags.testFlag(Qt::WindowDoesNotAcceptFocus));
    EXPECT_TRUE(logo->testAttribute(Qt::WA_ShowWithoutActivating));
    EXPECT_TRUE(logo->isVisible());
    EXPECT_EQ(logo->geometry(), QRect(1864, 1024, 40, 40));

    // Nothing is drawn before the first state.
    QCoreApplication::processEvents();
    EXPECT_EQ(logo->grab().toImage().pixelColor(20, 20).alpha(), 0);

    // A corner outside the disc is transparent and still counts; other buttons do not.
    click(*logo, QPoint(1, 1), Qt::LeftButton);
    click(*logo, QPoint(20, 20), Qt::RightButton);
    EXPECT_EQ(taps, 1);
  });

  center_.post(std::string(notification::examStateDidChange),
               ExamStateSnapshot{ExamContext::State::inProgress, {}});
  rt_->advance(3);
  onMain([&] {
    QWidget* logo = window.data();
    ASSERT_NE(logo, nullptr);
    QCoreApplication::processEvents();
    const QColor centre = logo->grab().toImage().pixelColor(20, 20);
    EXPECT_GT(centre.alpha(), 200);
    EXPECT_GT(centre.green(), centre.red());
    EXPECT_GT(centre.green(), centre.blue());

    controller_->dropWindow();
    EXPECT_EQ(controller_->window(), nullptr);
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    EXPECT_TRUE(window.isNull());
    controller_->dropWindow();  // nothing left to drop
  });
}

TEST_F(QtOverlayLogoControllerTest, WithoutAScreenNoWindowIsMade) {
  onMain([&] {
    controller_ = QtOverlayLogoController::make(LogoDesktop{platform_.stickyWindow, platform_.windowShape},
                                                &center_, [] { return std::optional<ScreenRect>(); });
    EXPECT_FALSE(controller_->show(*bridge_, permissions_, OverlayLogoController::Placement{}));
    EXPECT_EQ(controller_->window(), nullptr);
  });
}

}  // namespace
}  // namespace qv
