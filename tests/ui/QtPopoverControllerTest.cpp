#include <gtest/gtest.h>

#include <QApplication>
#include <QCoreApplication>
#include <QFrame>
#include <QLabel>
#include <QMouseEvent>
#include <QPointer>
#include <QPushButton>
#include <cstdlib>
#include <memory>

#include "QtTestApplication.h"
#include "ui/QtPopoverController.h"

// fontconfig keeps its font cache for the life of the process; the leak checker would count it.

namespace qv {
namespace {

// The buttons the student can see: replaced rows are hidden at once and deleted later.
QList<QPushButton*> visibleButtons(const QWidget& widget) {
  QList<QPushButton*> buttons;
  for (auto* button : widget.findChildren<QPushButton*>()) {
    if (button->isVisibleTo(&widget)) buttons << button;
  }
  return buttons;
}

QStringList labelTexts(const QWidget& widget) {
  QStringList texts;
  for (const auto* label : widget.findChildren<QLabel*>()) {
    if (label->isVisibleTo(&widget)) texts << label->text();
  }
  return texts;
}

TEST(PopupFrameTest, APopupHangsUnderItsAnchorAndStaysOnItsScreen) {
  const QRect screen(0, 0, 1920, 1080);
  const QSize size(300, 100);
  struct Case {
    const char* name;
    QRect anchor;
    QRect available;
    QRect expected;
  };
  const std::vector<Case> cases = {
      {"centred under an icon in the middle", QRect(950, 0, 20, 24), screen, QRect(810, 28, 300, 100)},
      {"pushed in from the right edge", QRect(1888, 0, 24, 24), screen, QRect(1620, 28, 300, 100)},
      {"pushed in from the left edge", QRect(2, 0, 24, 24), screen, QRect(0, 28, 300, 100)},
      {"over a tray at the bottom", QRect(1800, 1056, 24, 24), screen, QRect(1620, 952, 300, 100)},
      {"below a panel", QRect(1800, 0, 24, 24), QRect(0, 30, 1920, 1050), QRect(1620, 30, 300, 100)},
      {"a second screen on the right", QRect(3000, 0, 24, 24), QRect(1920, 0, 1280, 1024),
       QRect(2862, 28, 300, 100)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(popupFrame(c.anchor, size, c.available), c.expected);
  }
}

TEST(PopupFrameTest, APopupMovesBesideTheFrameItMustKeepClearOf) {
  const QRect screen(0, 0, 1920, 1080);
  const QSize size(300, 100);
  const QRect trayBottomRight(1800, 1056, 24, 24);
  struct Case {
    const char* name;
    QRect anchor;
    QRect keepClear;
    QRect expected;
  };
  const std::vector<Case> cases = {
      {"a logo elsewhere changes nothing", trayBottomRight, QRect(100, 100, 40, 40),
       QRect(1620, 952, 300, 100)},
      {"left of a logo in the corner", trayBottomRight, QRect(1864, 1000, 40, 40),
       QRect(1560, 952, 300, 100)},
      {"right of it where the left has no room", QRect(2, 1056, 24, 24), QRect(40, 1000, 40, 40),
       QRect(84, 952, 300, 100)},
      {"below it where neither side has room", QRect(950, 0, 20, 24), QRect(0, 40, 1920, 40),
       QRect(810, 84, 300, 100)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const QRect frame = popupFrame(c.anchor, size, screen, c.keepClear);
    EXPECT_EQ(frame, c.expected);
    EXPECT_FALSE(frame.intersects(c.keepClear));
    EXPECT_TRUE(screen.contains(frame));
  }
}

TEST(NoticePopupTest, ShowsTheNoticeWithoutTakingFocusAndReportsAPressAnywhere) {
  test::onQtThread([] {
    int clicks = 0;
    NoticePopup popup({"Starter...", "Eksamen er <nu>\nbegyndt", std::nullopt}, [&] { ++clicks; });
    EXPECT_TRUE(popup.windowFlags() & Qt::FramelessWindowHint);
    EXPECT_TRUE(popup.windowFlags() & Qt::WindowStaysOnTopHint);
    EXPECT_TRUE(popup.windowFlags() & Qt::WindowDoesNotAcceptFocus);
    EXPECT_TRUE(popup.testAttribute(Qt::WA_ShowWithoutActivating));
    popup.show();
    QCoreApplication::processEvents();

    auto* title = popup.findChild<QLabel*>("notice.title");
    auto* message = popup.findChild<QLabel*>("notice.message");
    auto* icon = popup.findChild<QLabel*>("notice.icon");
    ASSERT_TRUE(title && message && icon);
    EXPECT_EQ(title->text(), "Starter...");
    EXPECT_TRUE(title->font().bold());
    EXPECT_TRUE(message->text().contains("Eksamen er &lt;nu&gt;<br>begyndt"))
        << message->text().toStdString();
    EXPECT_EQ(icon->size(), QSize(40, 40));
    // No icon given: the blue one.
    const QImage drawn = icon->pixmap().toImage();
    EXPECT_EQ(drawn.pixelColor(drawn.width() / 2, drawn.height() / 2), QColor("blue"));

    // On the message, on the title, on the padding: each press counts.
    for (QWidget* target :
         {static_cast<QWidget*>(message), static_cast<QWidget*>(title), static_cast<QWidget*>(&popup)}) {
      QMouseEvent press(QEvent::MouseButtonPress, QPointF(2, 2), target->mapToGlobal(QPointF(2, 2)),
                        Qt::LeftButton, Qt::LeftButton, Qt::NoModifier);
      QApplication::sendEvent(target, &press);
    }
    EXPECT_EQ(clicks, 3);
  });
}

TEST(PermissionsPopupTest, GrantedRowsSayOKAndMissingOnesOfferTheirAction) {
  test::onQtThread([] {
    int screenPresses = 0;
    int browserPresses = 0;
    PermissionsPopup popup;
    EXPECT_TRUE((popup.windowFlags() & Qt::Popup) == Qt::Popup);

    PermissionsPopoverModel::Content content;
    content.permissions = {
        {"Skærmoptagelse", false, [&] { ++screenPresses; }},
        {"Tastaturaktivitet", true, [] { ADD_FAILURE() << "a granted row is not clickable"; }}};
    popup.setContent(content);
    QCoreApplication::processEvents();
    QStringList texts = labelTexts(popup);
    EXPECT_TRUE(texts.contains("Tilladelser"));
    EXPECT_TRUE(texts.contains("Skærmoptagelse"));
    EXPECT_TRUE(texts.contains("OK"));
    EXPECT_FALSE(texts.contains("Browsers (nægtet)"));
    auto buttons = visibleButtons(popup);
    ASSERT_EQ(buttons.size(), 1);
    EXPECT_TRUE(buttons[0]->text().startsWith("Mangler"));
    buttons[0]->click();
    EXPECT_EQ(screenPresses, 1);

    // New content replaces the rows: screen recording granted, one browser refused.
    content.permissions = {{"Skærmoptagelse", true, [] {}}};
    content.deniedBrowsers = {{"Edge", false, [&] { ++browserPresses; }}};
    popup.setContent(content);
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    EXPECT_EQ(popup.findChildren<QPushButton*>().size(), 1);  // the old rows are gone
    texts = labelTexts(popup);
    EXPECT_TRUE(texts.contains("Browsers (nægtet)"));
    EXPECT_TRUE(texts.contains("Edge"));
    EXPECT_EQ(texts.count("Skærmoptagelse"), 1);
    buttons = visibleButtons(popup);
    ASSERT_EQ(buttons.size(), 1);
    buttons[0]->click();
    EXPECT_EQ(browserPresses, 1);
    EXPECT_EQ(screenPresses, 1);

    int closed = 0;
    popup.setOnClosed([&] { ++closed; });
    popup.show();
    QCoreApplication::processEvents();
    popup.close();
    QCoreApplication::processEvents();
    EXPECT_EQ(closed, 1);
  });
}

// An open popup follows new content without being torn down: a row whose answer changes keeps its place, and
// however the rows change the popup keeps the size of what it shows (shrunk to nothing, the window system
// would unmap it, which closes it).
TEST(PermissionsPopupTest, AnOpenPopupChangesInPlaceAndKeepsTheSizeOfItsContent) {
  test::onQtThread([] {
    int presses = 0;
    PermissionsPopup popup;
    PermissionsPopoverModel::Content content;
    content.permissions = {{"Skærmoptagelse", false, [&] { ++presses; }}};
    popup.setContent(content);
    popup.show();
    QCoreApplication::processEvents();
    const QSize opened = popup.size();
    ASSERT_FALSE(opened.isEmpty());
    QPointer<QLabel> title;
    for (auto* label : popup.findChildren<QLabel*>()) {
      if (label->text() == "Skærmoptagelse") title = label;
    }
    ASSERT_TRUE(title);

    // The same answer again, as every tick gives it: nothing changes.
    auto buttons = visibleButtons(popup);
    ASSERT_EQ(buttons.size(), 1);
    QPointer<QPushButton> missing = buttons[0];
    popup.setContent(content);
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    EXPECT_TRUE(missing && missing->isVisibleTo(&popup));
    missing->click();
    EXPECT_EQ(presses, 1);

    // A new answer: the same row, now "OK".
    content.permissions[0].isGranted = true;
    popup.setContent(content);
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    EXPECT_TRUE(title && title->isVisibleTo(&popup));
    EXPECT_TRUE(labelTexts(popup).contains("OK"));
    EXPECT_TRUE(visibleButtons(popup).isEmpty());
    EXPECT_TRUE(popup.isVisible());
    EXPECT_EQ(popup.size(), popup.sizeHint());

    // New rows: laid out anew at their full size, while the popup stays shown.
    content.permissions.push_back({"Tastaturaktivitet", false, [] {}});
    content.deniedBrowsers = {{"Edge", false, [] {}}, {"Arc", false, [] {}}};
    popup.setContent(content);
    QCoreApplication::processEvents();
    EXPECT_TRUE(popup.isVisible());
    EXPECT_GT(popup.height(), opened.height());
    EXPECT_EQ(popup.size(), popup.sizeHint());
    EXPECT_EQ(visibleButtons(popup).size(), 3);

    // And back to fewer.
    content.deniedBrowsers.clear();
    popup.setContent(content);
    QCoreApplication::processEvents();
    EXPECT_TRUE(popup.isVisible());
    EXPECT_EQ(popup.size(), popup.sizeHint());
    EXPECT_FALSE(labelTexts(popup).contains("Browsers (nægtet)"));
    popup.hide();
  });
}

}  // namespace
}  // namespace qv
