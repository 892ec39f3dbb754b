#include <gtest/gtest.h>

#include <QAbstractButton>
#include <QAction>
#include <QApplication>
#include <QGuiApplication>
#include <QKeyEvent>
#include <QMenu>
#include <QMessageBox>
#include <QPushButton>
#include <memory>
#include <string>
#include <vector>

#include "core/NotificationNames.h"
#include "runtime/DefaultsSuite.h"
#include "runtime/SerialQueue.h"
#include "session/PermissionsContext.h"
#include "support/TestHome.h"
#include "support/VirtualRuntime.h"
#include "ui/QtStatusBarController.h"

namespace qv {
namespace {

// The widgets live on the main queue's thread, which is the Qt thread in these tests. The offscreen
// platform has no system tray.
class QtEnvironment : public ::testing::Environment {
 public:
  void SetUp() override {
    qputenv("QT_QPA_PLATFORM", "offscreen");
    mainQueue()->sync([this] { app_ = std::make_unique<QApplication>(argc_, argv_); });
  }
  void TearDown() override {
    mainQueue()->sync([this] { app_.reset(); });
  }

 private:
  int argc_ = 1;
  char name_[16] = "statusbar-test";
  char* argv_[2] = {name_, nullptr};
  std::unique_ptr<QApplication> app_;
};

[[maybe_unused]] const auto* const kEnvironment = ::testing::AddGlobalTestEnvironment(new QtEnvironment);

void pump() {
  for (int i = 0; i < 5; ++i) {
    QCoreApplication::processEvents();
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
  }
}

void press(QObject* target, int key, Qt::KeyboardModifiers modifiers, QEvent::Type type = QEvent::KeyPress) {
  QKeyEvent event(type, key, modifiers);
  QCoreApplication::sendEvent(target, &event);
}

class QtStatusBarControllerTest : public ::testing::Test {
 protected:
  template <class F>
  auto onMain(F f) {
    return test::runBlockingOn(*runtime_, *mainQueue(), std::move(f), 5);
  }

  QtStatusBarControllerTest() {
    onMain([&] {
      bridge_ = ExamBridge::make(&center_);
      StatusBarModel::Dependencies deps;
      deps.bridge = bridge_;
      deps.permissions = permissions_;
      deps.center = &center_;
      deps.openSettings = [](MissingPermission, std::function<void()> opened) { opened(); };
      controller_ = QtStatusBarController::make(std::move(deps));
      controller_->setMenuPositionProvider([] { return std::optional<QPoint>(QPoint(100, 120)); });
      controller_->setOnSelect([this](MenuAction action) { selected_.push_back(action); });
    });
  }
  ~QtStatusBarControllerTest() override {
    onMain([&] {
      controller_.reset();
      bridge_.reset();
      pump();
    });
    runtime_->runUntilIdle();
  }

  QAction* action(const char* identifier) { return controller_->menu()->findChild<QAction*>(identifier); }

  // Chooses "Luk Quorvantis" and answers the question with `answer`.
  void quitAndAnswer(const std::function<void(QMessageBox&)>& answer) {
    action("quit")->trigger();
    pump();
    QMessageBox* box = controller_->quitQuestion();
    ASSERT_NE(box, nullptr);
    EXPECT_TRUE(box->isVisible());
    EXPECT_TRUE(selected_.empty());
    answer(*box);
    pump();
    EXPECT_EQ(controller_->quitQuestion(), nullptr);
  }

  test::ScopedVirtualRuntime runtime_;
  test::TempHome home_{"qv-qtstatusbar"};
  NotificationCenter center_;
  std::shared_ptr<PermissionsContext> permissions_ =
      std::make_shared<PermissionsContext>(home_.suite(), center_);
  std::shared_ptr<ExamBridge> bridge_;                 // main queue
  std::shared_ptr<QtStatusBarController> controller_;  // main queue
  std::vector<MenuAction> selected_;                   // main queue
};

TEST_F(QtStatusBarControllerTest, WithoutATrayTheMenuPopsUpAtTheGivenPlace) {
  onMain([&] {
    EXPECT_FALSE(controller_->hasButton());
    EXPECT_FALSE(controller_->iconGeometry().has_value());
    QMenu* menu = controller_->menu();
    EXPECT_FALSE(menu->isVisible());
    controller_->showMenu();
    pump();
    EXPECT_TRUE(menu->isVisible());
    EXPECT_EQ(menu->pos(), QPoint(100, 120));
    menu->hide();
    controller_->showMenuAt(QPoint(50, 60));
    pump();
    EXPECT_TRUE(menu->isVisible());
    EXPECT_EQ(menu->pos(), QPoint(50, 60));
    menu->hide();

    controller_->setShutdownDisabled(true);
    controller_->removeMenuAndDisableButton();
    controller_->showMenu();
    controller_->showMenuAt(QPoint(10, 10));
    pump();
    EXPECT_FALSE(menu->isVisible());
  });
}

TEST_F(QtStatusBarControllerTest, TheMenuHasItsItemsShortcutsAndTheAlternateUnderAlt) {
  onMain([&] {
    QMenu* menu = controller_->menu();
    std::vector<std::string> shown;
    for (QAction* item : menu->actions()) {
      if (!item->isVisible()) continue;
      shown.push_back(item->isSeparator()
                          ? "-"
                          : item->text().toStdString() + " " + item->shortcut().toString().toStdString());
    }
    EXPECT_EQ(shown, (std::vector<std::string>{"-", "Tilladelser Ctrl+P", "-", "Luk Quorvantis Ctrl+Q"}));
    ASSERT_NE(action("openLog"), nullptr);
    EXPECT_EQ(action("openLog")->text().toStdString(), "Vis log");
    EXPECT_EQ(action("openLog")->shortcut().toString().toStdString(), "Ctrl+Alt+P");

    controller_->showMenu();
    pump();
    press(menu, Qt::Key_Alt, Qt::AltModifier);
    EXPECT_TRUE(action("openLog")->isVisible());
    EXPECT_FALSE(action("openPermissions")->isVisible());
    press(menu, Qt::Key_Alt, Qt::NoModifier, QEvent::KeyRelease);
    EXPECT_FALSE(action("openLog")->isVisible());
    EXPECT_TRUE(action("openPermissions")->isVisible());

    press(menu, Qt::Key_P, Qt::ControlModifier | Qt::AltModifier);
    EXPECT_FALSE(menu->isVisible());
    action("openPermissions")->trigger();
    EXPECT_EQ(selected_, (std::vector<MenuAction>{MenuAction::openLog, MenuAction::openPermissions}));
  });
}

TEST_F(QtStatusBarControllerTest, QuitIsReportedOnlyAfterTheStudentConfirms) {
  onMain([&] {
    QGuiApplication::setApplicationDisplayName(QStringLiteral("Quorvantis"));
    quitAndAnswer([](QMessageBox& box) {
      // Named as the application, not as its executable.
      EXPECT_EQ(box.windowTitle().toStdString(), "Quorvantis");
      EXPECT_EQ(box.text().toStdString(), "Afslut eksamen?");
      EXPECT_EQ(
          box.informativeText().toStdString(),
          "Er du sikker på, at du vil afslutte eksamen og lukke Quorvantis?\n\nDette vil blive registreret.");
      ASSERT_EQ(box.buttons().size(), 2);
      ASSERT_NE(box.defaultButton(), nullptr);
      EXPECT_EQ(box.defaultButton()->text().toStdString(), "Annuller");
      press(&box, Qt::Key_Return, Qt::NoModifier);
    });
    quitAndAnswer([](QMessageBox& box) { box.escapeButton()->click(); });
    EXPECT_TRUE(selected_.empty());
    quitAndAnswer([](QMessageBox& box) {
      for (QAbstractButton* button : box.buttons()) {
        if (button->text() == QStringLiteral("Afslut eksamen")) button->click();
      }
    });
    EXPECT_EQ(selected_, std::vector<MenuAction>{MenuAction::quit});
  });
}

}  // namespace
}  // namespace qv
