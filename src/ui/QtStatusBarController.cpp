#include "ui/QtStatusBarController.h"

#include <QAbstractButton>
#include <QColor>
#include <QCursor>
#include <QGuiApplication>
#include <QIcon>
#include <QKeyEvent>
#include <QMenu>
#include <QMessageBox>
#include <QPainter>
#include <QPixmap>
#include <QPushButton>
#include <QSystemTrayIcon>
#include <QTimer>
#include <QWidgetAction>
#include <algorithm>
#include <utility>

#include "runtime/Fatal.h"
#include "runtime/SerialQueue.h"

namespace qv {
namespace {

QColor colourOf(StatusIcon icon) {
  switch (icon) {
    case StatusIcon::magenta:
      return QColor(0xE0, 0x1F, 0x8C);
    case StatusIcon::red:
      return QColor(0xD3, 0x2F, 0x2F);
    case StatusIcon::yellow:
      return QColor(0xF2, 0xB1, 0x1B);
    case StatusIcon::green:
      return QColor(0x2E, 0x9D, 0x46);
    case StatusIcon::blue:
      return QColor(0x1E, 0x6F, 0xD9);
  }
  return Qt::gray;
}

QString text(const std::string& utf8) {
  return QString::fromUtf8(utf8.data(), static_cast<qsizetype>(utf8.size()));
}

QKeySequence keySequence(const MenuShortcut& shortcut) {
  Qt::KeyboardModifiers modifiers;
  if (shortcut.control) modifiers |= Qt::ControlModifier;
  if (shortcut.alt) modifiers |= Qt::AltModifier;
  return QKeySequence(QKeyCombination(modifiers, static_cast<Qt::Key>(Qt::Key_A + (shortcut.key - 'a'))));
}

// The chord of a key press, when it is a letter with Control.
std::optional<MenuShortcut> shortcutOf(const QKeyEvent& event) {
  const int key = event.key();
  if (key < Qt::Key_A || key > Qt::Key_Z || !(event.modifiers() & Qt::ControlModifier)) return std::nullopt;
  return MenuShortcut{static_cast<char>('a' + (key - Qt::Key_A)), true,
                      (event.modifiers() & Qt::AltModifier) != 0};
}

}  // namespace

QPixmap statusIconPixmap(StatusIcon icon, int size) {
  QPixmap pixmap(size, size);
  pixmap.fill(Qt::transparent);
  QPainter painter(&pixmap);
  painter.setRenderHint(QPainter::Antialiasing);
  const QColor colour = colourOf(icon);
  const double inset = size / 9.0;
  painter.setPen(QPen(colour.darker(140), size / 12.0));
  painter.setBrush(colour);
  painter.drawEllipse(QRectF(inset, inset, size - 2 * inset, size - 2 * inset));
  return pixmap;
}

QIcon statusIconImage(StatusIcon icon) {
  QIcon image;
  image.addPixmap(statusIconPixmap(icon, 18));
  image.addPixmap(statusIconPixmap(icon, 36));
  return image;
}

std::shared_ptr<QtStatusBarController> QtStatusBarController::make(
    StatusBarModel::Dependencies dependencies) {
  QV_CHECK_ON_QUEUE(*mainQueue());
  auto controller = std::make_shared<QtStatusBarController>(Key{});
  controller->model_ =
      StatusBarModel::make(std::move(dependencies), std::weak_ptr<StatusBarView>(controller));
  return controller;
}

QtStatusBarController::QtStatusBarController(Key) : menu_(std::make_unique<QMenu>()) {
  buildMenu();
  if (!QSystemTrayIcon::isSystemTrayAvailable()) return;
  tray_ = std::make_unique<QSystemTrayIcon>();
  tray_->setIcon(statusIconImage(StatusIcon::blue));
  tray_->setToolTip(QStringLiteral("Quorvantis"));
  connect(tray_.get(), &QSystemTrayIcon::activated, this, [this](QSystemTrayIcon::ActivationReason reason) {
    if (!buttonEnabled_ || !model_) return;
    // A right click opens the attached menu by itself; while it is detached the click is ours.
    if (reason == QSystemTrayIcon::Trigger || (reason == QSystemTrayIcon::Context && !menuAttached_)) {
      clickPoint_ = QCursor::pos();
      model_->iconClicked();
    }
  });
  tray_->show();
}

QtStatusBarController::~QtStatusBarController() {
  if (question_) delete question_.data();
  if (tray_) tray_->setContextMenu(nullptr);
}

void QtStatusBarController::buildMenu() {
  menu_->installEventFilter(this);
  connect(menu_.get(), &QMenu::aboutToShow, this,
          [this] { showAlternates(QGuiApplication::queryKeyboardModifiers() & Qt::AltModifier); });
  for (const auto& item : StatusBarModel::menuItems()) {
    switch (item.kind) {
      case MenuItem::Kind::header:
        header_ = new QWidgetAction(menu_.get());
        header_->setVisible(false);  // until the header is given
        menu_->addAction(header_);
        break;
      case MenuItem::Kind::separator:
        menu_->addSeparator();
        break;
      case MenuItem::Kind::action: {
        QAction* action = menu_->addAction(text(item.title));
        const std::string identifier(menuActionName(*item.action));
        action->setObjectName(QString::fromStdString(identifier));
        if (item.shortcut) {
          action->setShortcut(keySequence(*item.shortcut));
          // The menu's own key handling chooses it; no shortcut elsewhere in the application.
          action->setShortcutContext(Qt::WidgetShortcut);
        }
        connect(action, &QAction::triggered, this, [this, identifier] {
          if (model_) model_->menuItemChosen(identifier);
        });
        if (item.alternate) {
          log_ = action;
        } else if (*item.action == MenuAction::openPermissions) {
          permissions_ = action;
        }
        break;
      }
    }
  }
  showAlternates(false);
}

void QtStatusBarController::fitAlternates() {
  if (!permissions_ || !log_) return;
  // The menu is placed inside the screen for the width it has as it opens; as wide as the wider of the
  // two alternates, it does not grow past the screen's edge (cutting "Ctrl+Alt+P" short) when Alt swaps
  // them. The tray opens the attached menu by itself, so attaching fits it too.
  menu_->setMinimumWidth(0);
  showAlternates(true);
  const int withLog = menu_->sizeHint().width();
  showAlternates(false);
  const int withPermissions = menu_->sizeHint().width();
  menu_->setMinimumWidth(std::max(withLog, withPermissions));
  // The menu lays its items out once per change of them and places itself at the next opening by that
  // layout: the one just measured, without the minimum, would place it as if narrower than it is, past
  // the screen's edge. Swapping the alternates back and forth lays it out again, at its real width.
  showAlternates(true);
  showAlternates(false);
}

void QtStatusBarController::showAlternates(bool altHeld) {
  if (!permissions_ || !log_) return;
  permissions_->setVisible(!altHeld);
  log_->setVisible(altHeld);
}

bool QtStatusBarController::eventFilter(QObject* watched, QEvent* event) {
  if (watched != menu_.get() || (event->type() != QEvent::KeyPress && event->type() != QEvent::KeyRelease)) {
    return QObject::eventFilter(watched, event);
  }
  auto* key = static_cast<QKeyEvent*>(event);
  if (key->key() == Qt::Key_Alt) {
    showAlternates(event->type() == QEvent::KeyPress);
    return true;
  }
  if (event->type() == QEvent::KeyPress && model_) {
    if (auto shortcut = shortcutOf(*key)) {
      if (auto action = StatusBarModel::actionForShortcut(*shortcut)) {
        menu_->hide();
        model_->perform(*action);
        return true;
      }
    }
  }
  return QObject::eventFilter(watched, event);
}

QMessageBox* QtStatusBarController::quitQuestion() const {
  return question_.data();
}

bool QtStatusBarController::hasButton() const {
  return tray_ != nullptr;
}

std::optional<QRect> QtStatusBarController::iconGeometry() const {
  if (!tray_) return std::nullopt;
  const QRect geometry = tray_->geometry();
  if (!geometry.isValid() || geometry.isEmpty()) return std::nullopt;
  return geometry;
}

void QtStatusBarController::setMenuPositionProvider(std::function<std::optional<QPoint>()> provider) {
  menuPosition_ = std::move(provider);
}

void QtStatusBarController::showMenuAt(QPoint point) {
  clickPoint_ = point;
  model_->showMenu();
}

void QtStatusBarController::setHeaderWidget(QWidget* header) {
  header_->setDefaultWidget(header);
  header_->setVisible(header != nullptr);
  // A menu asks a widget action for its widget only when the action is added: added again, at the top.
  menu_->removeAction(header_);
  const auto actions = menu_->actions();
  menu_->insertAction(actions.isEmpty() ? nullptr : actions.front(), header_);
  if (menuAttached_) fitAlternates();
}

void QtStatusBarController::setShutdownDisabled(bool disabled) {
  model_->setShutdownDisabled(disabled);
}

void QtStatusBarController::removeMenuAndDisableButton() {
  model_->removeMenuAndDisableButton();
}

void QtStatusBarController::showMenu() {
  clickPoint_.reset();
  model_->showMenu();
}

void QtStatusBarController::setOnSelect(std::function<void(MenuAction)> onSelect) {
  model_->setOnSelect(std::move(onSelect));
}

void QtStatusBarController::setIcon(StatusIcon icon) {
  if (tray_) tray_->setIcon(statusIconImage(icon));
}

void QtStatusBarController::setMenuAttached(bool attached) {
  menuAttached_ = attached;
  if (attached) fitAlternates();
  if (tray_) tray_->setContextMenu(attached ? menu_.get() : nullptr);
  if (!attached) menu_->hide();
}

void QtStatusBarController::setButtonEnabled(bool enabled) {
  buttonEnabled_ = enabled;
}

QPoint QtStatusBarController::menuPoint() const {
  if (auto geometry = iconGeometry()) return geometry->bottomLeft() + QPoint(0, 1);
  if (clickPoint_) return *clickPoint_;
  if (menuPosition_) {
    if (auto point = menuPosition_()) return *point;
  }
  return QCursor::pos();
}

void QtStatusBarController::popUpMenu() {
  const QPoint point = menuPoint();
  clickPoint_.reset();
  fitAlternates();
  menu_->popup(point);
}

void QtStatusBarController::confirmQuit(const QuitConfirmation& texts, std::function<void(bool)> answered) {
  if (question_) {
    // One question at a time; the open one answers.
    question_->raise();
    question_->activateWindow();
    return;
  }
  // Titled like every window of the application, not after its executable.
  auto* box = new QMessageBox(QMessageBox::Warning, QGuiApplication::applicationDisplayName(),
                              text(texts.message), QMessageBox::NoButton);
  box->setInformativeText(text(texts.informativeText));
  QPushButton* cancel = box->addButton(text(texts.cancelTitle), QMessageBox::RejectRole);
  QPushButton* confirm = box->addButton(text(texts.confirmTitle), QMessageBox::AcceptRole);
  // Return cancels; confirming takes a deliberate click.
  box->setDefaultButton(cancel);
  box->setEscapeButton(cancel);
  confirm->setAutoDefault(false);
  box->setWindowModality(Qt::ApplicationModal);
  box->setWindowFlag(Qt::WindowStaysOnTopHint);
  box->setAttribute(Qt::WA_DeleteOnClose);
  question_ = box;
  connect(box, &QMessageBox::finished, this,
          [box, confirm, answered = std::move(answered)] { answered(box->clickedButton() == confirm); });
  box->show();
  box->raise();
  box->activateWindow();
  // The tray's menu may still hold the focus as the box appears; bring it to the front once more.
  QTimer::singleShot(50, box, [box] {
    box->raise();
    box->activateWindow();
  });
}

}  // namespace qv
