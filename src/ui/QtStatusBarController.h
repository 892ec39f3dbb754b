#pragma once

#include <QObject>
#include <QPoint>
#include <QPointer>
#include <QRect>
#include <functional>
#include <memory>
#include <optional>

#include "ui/ExamInterface.h"
#include "ui/StatusBarModel.h"

class QAction;
class QIcon;
class QMenu;
class QMessageBox;
class QPixmap;
class QSystemTrayIcon;
class QWidget;
class QWidgetAction;

namespace qv {

// A state image drawn in code, `size` pixels square: a disc of the state's colour.
QPixmap statusIconPixmap(StatusIcon icon, int size);
// The same at 18 pixels, with a 36-pixel version for dense screens.
QIcon statusIconImage(StatusIcon icon);

// The tray item on the desktop's system tray (StatusNotifierItem or XEmbed) with its menu and the quit
// question; the logic is the StatusBarModel's. Where the desktop has no tray, the menu pops up where
// the menu position provider says (the floating logo), so quitting stays reachable. Main queue, which
// is the Qt thread.
class QtStatusBarController final : public QObject, public StatusBarController, public StatusBarView {
  Q_OBJECT

 public:
  // `dependencies` as for StatusBarModel::make. Main queue.
  static std::shared_ptr<QtStatusBarController> make(StatusBarModel::Dependencies dependencies);
  ~QtStatusBarController() override;

  // StatusBarController
  void setShutdownDisabled(bool disabled) override;
  void removeMenuAndDisableButton() override;
  void showMenu() override;
  void setOnSelect(std::function<void(MenuAction)> onSelect) override;

  // StatusBarController and StatusBarView: whether the desktop has a system tray.
  bool hasButton() const override;

  // The tray icon's place on the screen, when the tray tells it; the popovers' anchor.
  std::optional<QRect> iconGeometry() const;
  // Where the menu pops up when the tray gives no place (no tray, or one that hides its geometry).
  void setMenuPositionProvider(std::function<std::optional<QPoint>()> provider);
  // The click path (settings of a missing permission first), with the menu popping up at `point`.
  void showMenuAt(QPoint point);
  // The menu's first item: the exam header, which the menu owns from now on.
  void setHeaderWidget(QWidget* header);

  QMenu* menu() const { return menu_.get(); }
  // The open quit question, if any.
  QMessageBox* quitQuestion() const;

 protected:
  bool eventFilter(QObject* watched, QEvent* event) override;

 private:
  struct Key {};

 public:
  explicit QtStatusBarController(Key);

 private:
  // StatusBarView
  void setIcon(StatusIcon icon) override;
  void setMenuAttached(bool attached) override;
  void setButtonEnabled(bool enabled) override;
  void popUpMenu() override;
  void confirmQuit(const QuitConfirmation& texts, std::function<void(bool)> answered) override;

  void buildMenu();
  void fitAlternates();
  void showAlternates(bool altHeld);
  QPoint menuPoint() const;

  std::unique_ptr<QMenu> menu_;
  std::unique_ptr<QSystemTrayIcon> tray_;  // none without a system tray
  QWidgetAction* header_ = nullptr;        // owned by the menu
  QAction* permissions_ = nullptr;         // owned by the menu
  QAction* log_ = nullptr;                 // owned by the menu; the alternate of permissions_
  QPointer<QMessageBox> question_;
  std::shared_ptr<StatusBarModel> model_;
  std::function<std::optional<QPoint>()> menuPosition_;
  std::optional<QPoint> clickPoint_;  // where the last click came from, until the next pop-up
  bool buttonEnabled_ = true;
  bool menuAttached_ = false;
};

}  // namespace qv
