#include <gtest/gtest.h>

#include <QApplication>
#include <QCloseEvent>
#include <QPointer>
#include <memory>

#include "QtTestApplication.h"
#include "runtime/NotificationCenter.h"
#include "support/IdleSystemCheck.h"
#include "ui/QtWindowHost.h"

namespace qv {
namespace {

class QtWindowHostTest : public ::testing::Test {
 protected:
  const WindowSpec spec{"Gør klar til eksamen", {450, 700}, {300, 300}};
};

TEST_F(QtWindowHostTest, OnlyTheStudentsCloseRunsTheCloseAction) {
  test::onQtThread([&] {
    QtHostedWindow window(spec, new QWidget);
    int closes = 0;
    window.setOnWindowClose([&] { ++closes; });
    window.show();
    ASSERT_TRUE(window.window()->isVisible());

    window.close();
    EXPECT_EQ(closes, 0);
    EXPECT_FALSE(window.window()->isVisible());

    window.show();
    window.window()->close();  // as the close button or the window manager closes it
    EXPECT_EQ(closes, 1);
    EXPECT_FALSE(window.window()->isVisible());

    window.show();
    QCloseEvent event;
    QApplication::sendEvent(window.window(), &event);
    EXPECT_EQ(closes, 2);
    EXPECT_TRUE(event.isAccepted());
  });
}

TEST_F(QtWindowHostTest, WindowTakesTheTitleAndSizesAndStaysWithinItsMinimum) {
  test::onQtThread([&] {
    QtHostedWindow window(spec, new QWidget);
    QWidget* frame = window.window();
    EXPECT_EQ(frame->windowTitle(), QString::fromUtf8("Gør klar til eksamen"));
    EXPECT_EQ(frame->size(), QSize(450, 700));
    EXPECT_EQ(frame->minimumSize(), QSize(300, 300));
    frame->resize(100, 100);
    EXPECT_EQ(frame->size(), QSize(300, 300));
  });
}

TEST_F(QtWindowHostTest, WindowMayBeDroppedFromItsOwnCloseAction) {
  test::onQtThread([&] {
    auto window = std::make_unique<QtHostedWindow>(spec, new QWidget);
    QPointer<QWidget> frame = window->window();
    window->setOnWindowClose([&] { window.reset(); });
    window->show();
    frame->close();
    EXPECT_FALSE(window);
    ASSERT_FALSE(frame.isNull()) << "deleted later, not under its own close";
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    EXPECT_TRUE(frame.isNull());
  });
}

TEST_F(QtWindowHostTest, HostRunsWorkOnTheNextLoopPassAndKnowsTheScreen) {
  test::onQtThread([&] {
    NotificationCenter center;
    QtWindowHost host(test::idleSystemCheck(&test::quietLog()), test::idleCheckServices(),
                      test::makeSettings(), &center);
    bool ran = false;
    host.runOnNextLoopPass([&] { ran = true; });
    EXPECT_FALSE(ran);
    QCoreApplication::processEvents();
    EXPECT_TRUE(ran);
    EXPECT_TRUE(host.mainScreenVisibleHeight().has_value());
  });
}

}  // namespace
}  // namespace qv
