#include "ui/QtOverlayLogoController.h"

#include <QCoreApplication>
#include <QGuiApplication>
#include <QMouseEvent>
#include <QPaintEvent>
#include <QPainter>
#include <QRadialGradient>
#include <QScreen>
#include <QTimer>
#include <QWidget>
#include <QWindow>
#include <algorithm>
#include <cmath>
#include <utility>
#include <vector>

#include "runtime/Clock.h"
#include "runtime/Fatal.h"
#include "runtime/SerialQueue.h"

namespace qv {

namespace {

QColor colourOf(StateIcon icon) {
  switch (icon) {
    case StateIcon::magenta:
      return QColor(214, 36, 159);
    case StateIcon::yellow:
      return QColor(240, 184, 0);
    case StateIcon::green:
      return QColor(40, 167, 69);
    case StateIcon::blue:
      return QColor(0, 122, 255);
    case StateIcon::red:
      return QColor(220, 38, 38);
  }
  return QColor(0, 122, 255);
}

// On X11 the logo joins every workspace; the window manager reads that when the window is mapped, so this
// runs between creating the native window and showing it. Other platforms (offscreen) have no workspaces.
void keepOnEveryWorkspace(QWidget& window, platform::StickyWindow& sticky) {
  if (QGuiApplication::platformName() != QLatin1String("xcb")) return;
  const platform::StickyHints hints{.above = true, .skipTaskbar = true, .skipPager = true};
  (void)sticky.makeStickyBeforeMap(static_cast<std::uint32_t>(window.winId()), hints);
}

// One rectangle per row of pixels: those whose centres lie in the ellipse inscribed in width x height, the
// same on both sides of each axis.
std::vector<platform::ShapeRect> discRows(int width, int height) {
  std::vector<platform::ShapeRect> rows;
  const double rx = width / 2.0;
  const double ry = height / 2.0;
  for (int y = 0; y < height; ++y) {
    const double dy = (y + 0.5 - ry) / ry;
    const double half = rx * std::sqrt(std::max(0.0, 1 - dy * dy));
    const int first = static_cast<int>(std::ceil(rx - half - 0.5));
    const int end = static_cast<int>(std::floor(rx + half - 0.5)) + 1;
    if (end > first) rows.push_back(platform::ShapeRect{first, y, end - first, 1});
  }
  return rows;
}

// Without a compositing manager the transparent corners would be drawn black: the window is cut to the
// disc instead, so that the desktop shows around it. The server counts in device pixels: with a scale
// factor the native window is larger than the widget, and the disc is cut to its size.
void showDesktopAroundDisc(QWidget& window, platform::WindowShape& shape) {
  if (QGuiApplication::platformName() != QLatin1String("xcb")) return;
  const auto id = static_cast<std::uint32_t>(window.winId());
  if (shape.compositing(id)) return;
  const QWindow* native = window.windowHandle();
  const qreal ratio = native ? native->devicePixelRatio() : window.devicePixelRatio();
  const QSize device = (QSizeF(window.size()) * ratio).toSize();
  (void)shape.setShape(id, discRows(device.width(), device.height()));
}

std::optional<ScreenRect> primaryScreenVisibleArea() {
  if (!qobject_cast<QGuiApplication*>(QCoreApplication::instance())) return std::nullopt;
  const QScreen* screen = QGuiApplication::primaryScreen();
  if (!screen) return std::nullopt;
  const QRect area = screen->availableGeometry();
  return ScreenRect{double(area.x()), double(area.y()), double(area.width()), double(area.height())};
}

}  // namespace

void paintStateIcon(QPainter& painter, StateIcon icon, const QRectF& bounds) {
  const QColor colour = colourOf(icon);
  const QRectF disc = bounds.adjusted(1.5, 1.5, -1.5, -1.5);
  QRadialGradient shade(disc.center() - QPointF(disc.width() / 6, disc.height() / 6), disc.width() * 0.7);
  shade.setColorAt(0, colour.lighter(135));
  shade.setColorAt(1, colour);
  painter.save();
  painter.setRenderHint(QPainter::Antialiasing);
  painter.setPen(QPen(QColor(255, 255, 255, 230), std::max(1.0, bounds.width() / 20)));
  painter.setBrush(shade);
  painter.drawEllipse(disc);
  painter.restore();
}

// The logo's two copies of the current icon, painted from the model at the moment of painting; a frame
// timer repaints while a fade or the spring still moves.
class QtOverlayLogoController::LogoWindow final : public QWidget {
 public:
  LogoWindow(std::shared_ptr<OverlayLogoModel> model, std::function<void()> onTap)
      : QWidget(nullptr,
                Qt::Tool | Qt::FramelessWindowHint | Qt::WindowStaysOnTopHint | Qt::WindowDoesNotAcceptFocus),
        model_(std::move(model)),
        onTap_(std::move(onTap)) {
    setAttribute(Qt::WA_TranslucentBackground);
    setAttribute(Qt::WA_ShowWithoutActivating);
    setFocusPolicy(Qt::NoFocus);
    setWindowTitle(QStringLiteral("Quorvantis"));
    frames_.setInterval(16);
    QObject::connect(&frames_, &QTimer::timeout, this, [this] { nextFrame(); });
    model_->setOnChange([this] { animate(); });
  }

  ~LogoWindow() override { model_->setOnChange(nullptr); }

 protected:
  void paintEvent(QPaintEvent*) override {
    const auto icon = model_->icon();
    if (!icon) return;
    const double now = uptimeNow();
    const QRectF bounds = rect();
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing);
    painter.setOpacity(model_->bottomOpacity(now));
    paintStateIcon(painter, *icon, bounds);
    const double scale = model_->scale(now);
    painter.translate(bounds.center());
    painter.scale(scale, scale);
    painter.translate(-bounds.center());
    painter.setOpacity(model_->topOpacity(now));
    paintStateIcon(painter, *icon, bounds);
  }

  // The whole square counts, transparent corners included.
  void mouseReleaseEvent(QMouseEvent* event) override {
    if (event->button() == Qt::LeftButton && rect().contains(event->position().toPoint())) onTap_();
  }

 private:
  void animate() {
    update();
    if (!frames_.isActive()) frames_.start();
  }

  void nextFrame() {
    update();
    if (!model_->isAnimating(uptimeNow())) frames_.stop();
  }

  const std::shared_ptr<OverlayLogoModel> model_;
  const std::function<void()> onTap_;
  QTimer frames_;
};

void QtOverlayLogoController::WindowDeleter::operator()(LogoWindow* window) const {
  // A click on the logo may end in the shutdown's hook that drops it: never delete it under its own event.
  window->hide();
  window->deleteLater();
}

std::shared_ptr<QtOverlayLogoController> QtOverlayLogoController::make(LogoDesktop desktop,
                                                                       NotificationCenter* center,
                                                                       ScreenProvider screen) {
  QV_CHECK(desktop.sticky != nullptr && desktop.shape != nullptr, "the logo needs its desktop services");
  return std::make_shared<QtOverlayLogoController>(
      Key{}, std::move(desktop), QV_REQUIRED(center, "no notification centre given"),
      screen ? std::move(screen) : ScreenProvider(primaryScreenVisibleArea));
}

QtOverlayLogoController::QtOverlayLogoController(Key, LogoDesktop desktop, NotificationCenter& center,
                                                 ScreenProvider screen)
    : desktop_(std::move(desktop)), center_(center), screen_(std::move(screen)) {}

QtOverlayLogoController::~QtOverlayLogoController() = default;

bool QtOverlayLogoController::show(ExamBridge& bridge, std::shared_ptr<PermissionsContext> permissions,
                                   Placement placement) {
  QV_CHECK_ON_QUEUE(*mainQueue());
  const auto visible = screen_();
  if (!visible) return false;
  std::weak_ptr<QtOverlayLogoController> weak = weak_from_this();
  auto onTap = [weak] {
    auto self = weak.lock();
    if (!self || !self->onLogoTapped_) return;
    // A copy: the action may replace itself.
    const auto onTapped = self->onLogoTapped_;
    onTapped();
  };
  auto model = OverlayLogoModel::make(bridge, std::move(permissions), &center_);
  window_.reset(new LogoWindow(std::move(model), std::move(onTap)));
  const ScreenRect frame = OverlayLogoModel::frame(*visible, placement);
  window_->setGeometry(static_cast<int>(std::lround(frame.x)), static_cast<int>(std::lround(frame.y)),
                       static_cast<int>(std::lround(frame.width)),
                       static_cast<int>(std::lround(frame.height)));
  window_->setFixedSize(window_->size());
  keepOnEveryWorkspace(*window_, *desktop_.sticky);
  showDesktopAroundDisc(*window_, *desktop_.shape);
  window_->show();
  return true;
}

void QtOverlayLogoController::setOnLogoTapped(std::function<void()> onTapped) {
  QV_CHECK_ON_QUEUE(*mainQueue());
  onLogoTapped_ = std::move(onTapped);
}

void QtOverlayLogoController::dropWindow() {
  QV_CHECK_ON_QUEUE(*mainQueue());
  window_.reset();
}

QWidget* QtOverlayLogoController::window() const {
  QV_CHECK_ON_QUEUE(*mainQueue());
  return window_.get();
}

}  // namespace qv
