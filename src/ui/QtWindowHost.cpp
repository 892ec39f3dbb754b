#include "ui/QtWindowHost.h"

#include <QCloseEvent>
#include <QCoreApplication>
#include <QGuiApplication>
#include <QLabel>
#include <QPushButton>
#include <QScreen>
#include <QTimer>
#include <QVBoxLayout>
#include <cmath>
#include <utility>

#include "core/api/SignInResponse.h"
#include "runtime/Fatal.h"
#include "session/PermissionsContext.h"
#include "ui/PermissionsSetupView.h"

namespace qv {

namespace {

int points(double value) {
  return static_cast<int>(std::lround(value));
}

// Stands in for the start view where no web login was handed in.
QWidget* makeStartViewPlaceholder() {
  auto* view = new QWidget;
  view->setObjectName("StartViewPlaceholder");
  auto* layout = new QVBoxLayout(view);
  layout->addWidget(new QLabel("Login", view), 0, Qt::AlignCenter);
  return view;
}

}  // namespace

class QtHostedWindow::Frame final : public QWidget {
 public:
  Frame() { setAttribute(Qt::WA_DeleteOnClose, false); }

  void closeFromProgram() {
    programmaticClose_ = true;
    QWidget::close();
    programmaticClose_ = false;
  }

  void setOnWindowClose(std::function<void()> action) { onWindowClose_ = std::move(action); }

 protected:
  void closeEvent(QCloseEvent* event) override {
    event->accept();  // the window always closes (and stays alive, hidden)
    if (programmaticClose_ || !onWindowClose_) return;
    // A copy: the action may drop the hosted window, which clears the stored one.
    const std::function<void()> action = onWindowClose_;
    action();
  }

 private:
  bool programmaticClose_ = false;
  std::function<void()> onWindowClose_;
};

QtHostedWindow::QtHostedWindow(const WindowSpec& spec, QWidget* content) {
  auto* frame = new Frame;
  frame_ = frame;
  frame->setWindowTitle(QString::fromStdString(spec.title));
  auto* layout = new QVBoxLayout(frame);
  layout->setContentsMargins(0, 0, 0, 0);
  layout->addWidget(content);
  frame->setMinimumSize(points(spec.minimumSize.width), points(spec.minimumSize.height));
  frame->resize(points(spec.initialSize.width), points(spec.initialSize.height));
  if (QScreen* screen = QGuiApplication::primaryScreen()) {
    QRect placed = frame->geometry();
    placed.moveCenter(screen->availableGeometry().center());
    frame->move(placed.topLeft());
  }
}

QtHostedWindow::~QtHostedWindow() {
  Frame* frame = frame_.data();
  if (!frame) return;
  frame->setOnWindowClose(nullptr);
  frame->hide();
  frame->deleteLater();
}

void QtHostedWindow::show() {
  Frame* frame = frame_.data();
  if (!frame) return;
  frame->show();
  frame->raise();
  frame->activateWindow();
}

void QtHostedWindow::orderOut() {
  if (Frame* frame = frame_.data()) frame->hide();
}

void QtHostedWindow::close() {
  if (Frame* frame = frame_.data()) frame->closeFromProgram();
}

void QtHostedWindow::setOnWindowClose(std::function<void()> action) {
  if (Frame* frame = frame_.data()) frame->setOnWindowClose(std::move(action));
}

QWidget* QtHostedWindow::window() const {
  return frame_.data();
}

QtWindowHost::QtWindowHost(std::shared_ptr<SystemCheck> checks, Check::Services services,
                           std::shared_ptr<const Settings> settings, NotificationCenter* center)
    : checks_(std::move(checks)),
      services_(std::move(services)),
      settings_(std::move(settings)),
      center_(center) {
  QV_CHECK(checks_ != nullptr && center_ != nullptr && settings_ != nullptr,
           "the windows need the system checks, the settings and the centre");
  QV_CHECK(services_.access && services_.opener && services_.log,
           "the windows need the capture access, the URL opener and the log");
}

std::unique_ptr<HostedWindow> QtWindowHost::makePermissionsSetupWindow(
    const WindowSpec& spec, std::function<void()> onCompletion,
    std::shared_ptr<PermissionsContext> permissions, std::shared_ptr<NetworkContext> network) {
  auto view = makePermissionsSetupView(std::move(onCompletion), std::move(permissions), std::move(network),
                                       checks_, services_, center_, settings_);
  return std::make_unique<QtHostedWindow>(spec, view.release());
}

std::unique_ptr<HostedWindow> QtWindowHost::makeLoginWindow(
    const WindowSpec& spec, std::function<void(const SignInResponse&)> onLogin,
    std::function<void()> onCancel) {
  (void)onCancel;  // no page of the start view cancels: the window's close button does
  if (!makeStartViewParts_) return std::make_unique<QtHostedWindow>(spec, makeStartViewPlaceholder());
  return std::make_unique<QtHostedWindow>(spec, new StartView(makeStartViewParts_(), std::move(onLogin)));
}

void QtWindowHost::setStartViewParts(std::function<StartViewParts()> makeParts) {
  makeStartViewParts_ = std::move(makeParts);
}

std::optional<double> QtWindowHost::mainScreenVisibleHeight() const {
  QScreen* screen = QGuiApplication::primaryScreen();
  if (!screen) return std::nullopt;
  return static_cast<double>(screen->availableGeometry().height());
}

void QtWindowHost::runOnNextLoopPass(std::function<void()> task) {
  QTimer::singleShot(0, QCoreApplication::instance(), std::move(task));
}

}  // namespace qv
