#include "ui/QtPopoverController.h"

#include <QColor>
#include <QFontMetrics>
#include <QFrame>
#include <QGuiApplication>
#include <QHBoxLayout>
#include <QLabel>
#include <QMouseEvent>
#include <QPainter>
#include <QPixmap>
#include <QPushButton>
#include <QScreen>
#include <QVBoxLayout>
#include <algorithm>
#include <utility>

#include "monitoring/InputMonitoringProbe.h"
#include "runtime/Fatal.h"
#include "runtime/SerialQueue.h"

namespace qv {

namespace {

constexpr int kIconSide = 40;
constexpr int kNoticePadding = 20;
constexpr int kNoticeSpacing = 10;
constexpr int kMessageLineGap = 5;
constexpr int kPopoverMargin = 16;
constexpr int kRowSpacing = 12;
constexpr int kHeadlineGap = 4;
constexpr int kGlyphGap = 4;
// Between the anchor and the popup's edge.
constexpr int kAnchorGap = 4;
const char* const kOrange = "#ff9500";
const char* const kGreen = "#34c759";
const char* const kSecondary = "#8e8e93";

QRect toQRect(const PopoverModel::Rect& r) {
  return QRect(qRound(r.x), qRound(r.y), qRound(r.width), qRound(r.height));
}

PopoverModel::Rect toRect(const QRect& r) {
  return PopoverModel::Rect{double(r.x()), double(r.y()), double(r.width()), double(r.height())};
}

// The state image: a filled disc in the colour the name gives ("blue" when there is none).
QPixmap stateIcon(const std::optional<std::string>& name, qreal ratio) {
  QColor colour(QString::fromStdString(name.value_or("blue")));
  if (!colour.isValid()) colour = QColor("blue");
  QPixmap pixmap(QSize(kIconSide, kIconSide) * ratio);
  pixmap.setDevicePixelRatio(ratio);
  pixmap.fill(Qt::transparent);
  QPainter painter(&pixmap);
  painter.setRenderHint(QPainter::Antialiasing);
  painter.setPen(Qt::NoPen);
  painter.setBrush(colour);
  painter.drawEllipse(QRectF(2, 2, kIconSide - 4, kIconSide - 4));
  return pixmap;
}

QFont captionFont(const QFont& base) {
  QFont font = base;
  font.setPointSizeF(std::max(6.0, base.pointSizeF() - 2));
  return font;
}

QFont headlineFont(const QFont& base) {
  QFont font = base;
  font.setBold(true);
  font.setPointSizeF(base.pointSizeF() + 1);
  return font;
}

QLabel* plainLabel(const QString& text, QWidget* parent) {
  auto* label = new QLabel(parent);
  label->setTextFormat(Qt::PlainText);
  label->setText(text);
  return label;
}

// The titles of each section, which tell whether new content fits the rows on show.
std::vector<std::vector<std::string>> titlesOf(const PermissionsPopoverModel::Content& content) {
  std::vector<std::vector<std::string>> titles;
  for (const auto* rows : {&content.permissions, &content.deniedBrowsers}) {
    auto& section = titles.emplace_back();
    for (const auto& row : *rows) section.push_back(row.title);
  }
  return titles;
}

}  // namespace

// One line of the overview: the title, then at the right end "OK" with a check mark, or the "Mangler"
// button that runs the row's current action.
class PermissionRowView final : public QWidget {
 public:
  PermissionRowView(const PermissionsPopoverModel::Row& row, QWidget* parent)
      : QWidget(parent), layout_(new QHBoxLayout(this)) {
    layout_->setContentsMargins(0, 0, 0, 0);
    layout_->addWidget(plainLabel(QString::fromStdString(row.title), this));
    layout_->addStretch(1);
    setRow(row);
  }

  // The same row with its answer and action as they are now.
  void setRow(const PermissionsPopoverModel::Row& row) {
    action_ = row.action;
    if (granted_ == row.isGranted) return;
    granted_ = row.isGranted;
    if (state_) {
      // May be the button whose click led here: deleted once the event is done.
      layout_->removeWidget(state_);
      state_->hide();
      state_->deleteLater();
    }
    state_ = row.isGranted ? grantedMark() : missingButton();
    layout_->addWidget(state_);
    state_->show();
  }

 private:
  QWidget* grantedMark() {
    auto* mark = new QWidget(this);
    auto* layout = new QHBoxLayout(mark);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->setSpacing(0);
    auto* ok = plainLabel(QStringLiteral("OK"), mark);
    ok->setFont(captionFont(ok->font()));
    ok->setStyleSheet(QStringLiteral("color: %1").arg(kSecondary));
    auto* check = plainLabel(QStringLiteral("✔"), mark);
    check->setStyleSheet(QStringLiteral("color: %1").arg(kGreen));
    layout->addWidget(ok);
    layout->addSpacing(kGlyphGap);
    layout->addWidget(check);
    return mark;
  }

  QWidget* missingButton() {
    auto* missing = new QPushButton(QStringLiteral("Mangler ⚠"), this);
    missing->setFlat(true);
    missing->setCursor(Qt::PointingHandCursor);
    missing->setFont(captionFont(missing->font()));
    missing->setStyleSheet(
        QStringLiteral("QPushButton { color: %1; border: none; padding: 0; }").arg(kOrange));
    QObject::connect(missing, &QPushButton::clicked, this, [this] {
      // A copy: the action may lead to new content, which replaces it.
      if (auto action = action_) action();
    });
    return missing;
  }

  QHBoxLayout* const layout_;
  QWidget* state_ = nullptr;
  std::optional<bool> granted_;
  std::function<void()> action_;
};

NoticePopup::NoticePopup(const PopoverModel::Notice& notice, std::function<void()> onClick)
    : QWidget(nullptr, Qt::Tool | Qt::FramelessWindowHint | Qt::WindowStaysOnTopHint |
                           Qt::WindowDoesNotAcceptFocus | Qt::X11BypassWindowManagerHint),
      onClick_(std::move(onClick)) {
  setAttribute(Qt::WA_ShowWithoutActivating);
  setObjectName(QStringLiteral("notice"));
  setAutoFillBackground(true);
  setCursor(Qt::PointingHandCursor);

  auto* layout = new QHBoxLayout(this);
  layout->setContentsMargins(kNoticePadding, kNoticePadding, kNoticePadding, kNoticePadding);
  layout->setSpacing(kNoticeSpacing);

  auto* icon = new QLabel(this);
  icon->setObjectName(QStringLiteral("notice.icon"));
  icon->setFixedSize(kIconSide, kIconSide);
  icon->setPixmap(stateIcon(notice.icon, devicePixelRatioF()));
  layout->addWidget(icon, 0, Qt::AlignVCenter);

  auto* texts = new QVBoxLayout;
  texts->setSpacing(kNoticeSpacing);
  auto* title = plainLabel(QString::fromStdString(notice.title.value_or("")), this);
  title->setObjectName(QStringLiteral("notice.title"));
  title->setFont(headlineFont(title->font()));
  auto* message = new QLabel(this);
  message->setObjectName(QStringLiteral("notice.message"));
  // Rich text only for the line spacing; the message itself is escaped.
  const int lineHeight = QFontMetrics(message->font()).height() + kMessageLineGap;
  QString body = QString::fromStdString(notice.message.value_or("")).toHtmlEscaped();
  body.replace(QLatin1Char('\n'), QStringLiteral("<br>"));
  message->setTextFormat(Qt::RichText);
  message->setText(QStringLiteral("<p style=\"line-height:%1px\">%2</p>").arg(lineHeight).arg(body));
  message->setAccessibleName(QString::fromStdString(notice.message.value_or("")));
  texts->addWidget(title);
  texts->addWidget(message);
  layout->addLayout(texts);
  adjustSize();
}

void NoticePopup::mousePressEvent(QMouseEvent* event) {
  event->accept();
  if (onClick_) onClick_();
}

PermissionsPopup::PermissionsPopup()
    : QWidget(nullptr, Qt::Popup | Qt::FramelessWindowHint), outer_(new QVBoxLayout(this)) {
  setObjectName(QStringLiteral("permissions"));
  setAutoFillBackground(true);
  outer_->setContentsMargins(0, 0, 0, 0);
  setContent({});
}

void PermissionsPopup::setOnClosed(std::function<void()> onClosed) {
  onClosed_ = std::move(onClosed);
}

void PermissionsPopup::setContent(const PermissionsPopoverModel::Content& content) {
  auto titles = titlesOf(content);
  if (body_ && titles == titles_) {
    std::size_t i = 0;
    for (const auto* rows : {&content.permissions, &content.deniedBrowsers}) {
      for (const auto& row : *rows) rows_[i++]->setRow(row);
    }
  } else {
    rebuild(content);
    titles_ = std::move(titles);
  }
  // Measured before its new rows were shown, a shown popup would shrink to nothing, which unmaps it and so
  // closes it; every row is shown by now.
  adjustSize();
}

void PermissionsPopup::rebuild(const PermissionsPopoverModel::Content& content) {
  rows_.clear();
  auto* body = new QWidget(this);
  body->setFixedWidth(kColumnWidth + 2 * kPopoverMargin);
  auto* column = new QVBoxLayout(body);
  column->setContentsMargins(kPopoverMargin, kPopoverMargin, kPopoverMargin, kPopoverMargin);
  column->setSpacing(kRowSpacing);

  auto* headline = plainLabel(QStringLiteral("Tilladelser"), body);
  headline->setFont(headlineFont(headline->font()));
  column->addWidget(headline);
  column->addSpacing(kHeadlineGap);
  auto addRow = [&](const PermissionsPopoverModel::Row& row) {
    rows_.push_back(new PermissionRowView(row, body));
    column->addWidget(rows_.back());
  };
  for (const auto& row : content.permissions) addRow(row);
  if (!content.deniedBrowsers.empty()) {
    auto* divider = new QFrame(body);
    divider->setFrameShape(QFrame::HLine);
    divider->setFrameShadow(QFrame::Sunken);
    column->addWidget(divider);
    auto* heading = plainLabel(QStringLiteral("Browsers (nægtet)"), body);
    heading->setFont(captionFont(heading->font()));
    heading->setStyleSheet(QStringLiteral("color: %1").arg(kSecondary));
    column->addWidget(heading);
    for (const auto& row : content.deniedBrowsers) addRow(row);
  }

  // The old rows may be the sender of the click that led here: deleted once the event is done.
  if (body_) {
    outer_->removeWidget(body_);
    body_->hide();
    body_->deleteLater();
  }
  body_ = body;
  outer_->addWidget(body_);
  body_->show();
}

void PermissionsPopup::hideEvent(QHideEvent* event) {
  QWidget::hideEvent(event);
  if (auto closed = std::exchange(onClosed_, nullptr)) closed();
}

QRect popupFrame(const QRect& anchor, const QSize& size, const QRect& available,
                 const std::optional<QRect>& keepClear) {
  int x = anchor.x() + anchor.width() / 2 - size.width() / 2;
  x = std::max(available.left(), std::min(x, available.right() + 1 - size.width()));
  // Never over a panel at the top.
  int y = std::max(available.top(), anchor.bottom() + 1 + kAnchorGap);
  if (y + size.height() > available.bottom() + 1) {
    const int above = anchor.top() - kAnchorGap - size.height();
    y = above >= available.top() ? above : std::max(available.top(), available.bottom() + 1 - size.height());
  }
  const QRect frame(QPoint(x, y), size);
  if (!keepClear || keepClear->isEmpty()) return frame;
  const QRect clear = keepClear->adjusted(-kAnchorGap, -kAnchorGap, kAnchorGap, kAnchorGap);
  if (!frame.intersects(clear)) return frame;
  // Beside it first, so that the popup stays next to the tray.
  const QRect candidates[] = {
      QRect(QPoint(clear.left() - size.width(), y), size),
      QRect(QPoint(clear.right() + 1, y), size),
      QRect(QPoint(x, clear.top() - size.height()), size),
      QRect(QPoint(x, clear.bottom() + 1), size),
  };
  for (const QRect& candidate : candidates) {
    if (available.contains(candidate) && !candidate.intersects(clear)) return candidate;
  }
  return frame;
}

std::shared_ptr<QtPopoverController> QtPopoverController::make(const SensorDependencies& dependencies,
                                                               Options options) {
  QV_CHECK_ON_QUEUE(*mainQueue());
  QV_CHECK(options.probe != nullptr, "the popovers need the input-monitoring probe");
  QV_CHECK(options.logger && options.services.access && options.services.opener && options.services.log,
           "the popovers need the log, the capture access and the URL opener");
  auto controller = std::make_shared<QtPopoverController>(Key{}, dependencies, std::move(options));
  controller->model_->setAnchorProvider([raw = controller.get()] { return raw->currentAnchor(); });
  return controller;
}

QtPopoverController::QtPopoverController(Key, const SensorDependencies& dependencies, Options options)
    : permissions_(dependencies.permissions), options_(std::move(options)) {
  PopoverModel::Dependencies d;
  d.presenter = this;
  d.center = options_.center;
  d.logger = options_.logger;
  model_ = PopoverModel::make(d);
}

QtPopoverController::~QtPopoverController() {
  model_.reset();
  delete notice_.data();
  if (permissionsPopup_) permissionsPopup_->setOnClosed(nullptr);
  delete permissionsPopup_.data();
}

void QtPopoverController::setAnchoredAtStatusItem(bool) {
  QV_CHECK_ON_QUEUE(*mainQueue());
  // Desktops without a tray are common on X11: the stand-in anchor serves them.
  anchored_ = true;
}

void QtPopoverController::setDisplayTime(double seconds) {
  model_->setDisplayTime(seconds);
}

void QtPopoverController::showPermissionsPopover() {
  model_->showPermissionsPopover();
}

void QtPopoverController::setTrayGeometryProvider(std::function<std::optional<QRect>()> provider) {
  QV_CHECK_ON_QUEUE(*mainQueue());
  trayGeometry_ = std::move(provider);
}

void QtPopoverController::setKeepClearProvider(std::function<std::optional<QRect>()> provider) {
  QV_CHECK_ON_QUEUE(*mainQueue());
  keepClear_ = std::move(provider);
}

std::optional<PopoverModel::Anchor> QtPopoverController::currentAnchor() const {
  if (!anchored_) return std::nullopt;
  if (trayGeometry_) {
    const std::optional<QRect> icon = trayGeometry_();
    if (icon && icon->width() > 0 && icon->height() > 0) {
      if (QScreen* screen = QGuiApplication::screenAt(icon->center())) {
        // X11 trays dock at any edge.
        return PopoverModel::Anchor{toRect(*icon), true, toRect(screen->geometry()), true};
      }
    }
  }
  QScreen* primary = QGuiApplication::primaryScreen();
  if (!primary) return PopoverModel::Anchor{};
  const PopoverModel::Rect screen = toRect(primary->geometry());
  return PopoverModel::Anchor{PopoverModel::topRightAnchor(screen), true, screen};
}

namespace {

// The room for a popup at `anchor`: its screen less the panels.
QRect availableAround(const QRect& anchor) {
  if (QScreen* screen = QGuiApplication::screenAt(anchor.center())) return screen->availableGeometry();
  if (QScreen* primary = QGuiApplication::primaryScreen()) return primary->availableGeometry();
  return anchor;
}

QRect anchorFrame(const PopoverModel::Anchor& anchor) {
  if (anchor.window) return toQRect(*anchor.window);
  if (QScreen* primary = QGuiApplication::primaryScreen()) {
    return toQRect(PopoverModel::topRightAnchor(toRect(primary->geometry())));
  }
  return QRect();
}

}  // namespace

void QtPopoverController::showNotice(const PopoverModel::Notice& notice, const PopoverModel::Anchor& anchor) {
  closeNotice();
  std::weak_ptr<PopoverModel> weak = model_;
  auto* popup = new NoticePopup(notice, [weak] {
    if (auto model = weak.lock()) model->dismissCurrentNotification(true);
  });
  popup->setGeometry(frameFor(anchor, popup->sizeHint()));
  popup->show();
  notice_ = popup;
}

QRect QtPopoverController::frameFor(const PopoverModel::Anchor& anchor, const QSize& size) const {
  const QRect at = anchorFrame(anchor);
  return popupFrame(at, size, availableAround(at), keepClear_ ? keepClear_() : std::nullopt);
}

void QtPopoverController::closeNotice() {
  if (!notice_) return;
  // May run inside the popup's own click: deleted once the event is done.
  notice_->hide();
  notice_->deleteLater();
  notice_ = nullptr;
}

void QtPopoverController::showPermissions(const PopoverModel::Anchor& anchor) {
  dropPermissions();
  permissionsModel_ = PermissionsPopoverModel::make(
      permissions_, PermissionsPopoverModel::KeystrokeAccess::of(options_.probe), options_.services,
      options_.center);
  auto* popup = new PermissionsPopup;
  popup->setContent(permissionsModel_->content());
  QPointer<PermissionsPopup> guarded = popup;
  std::weak_ptr<PermissionsPopoverModel> weakModel = permissionsModel_;
  // Updated in place; a change of size places it again, as it would have been placed at that size.
  permissionsModel_->setOnChange([this, guarded, weakModel, anchor] {
    auto model = weakModel.lock();
    PermissionsPopup* shown = guarded.data();
    if (!shown || !model) return;
    const QSize before = shown->size();
    shown->setContent(model->content());
    if (shown->size() != before) shown->setGeometry(frameFor(anchor, shown->size()));
  });
  // Closed by a click outside: the popover stops ticking and listening.
  popup->setOnClosed([this] { dropPermissions(); });
  popup->setGeometry(frameFor(anchor, popup->sizeHint()));
  permissionsPopup_ = popup;
  popup->show();
}

void QtPopoverController::dropPermissions() {
  permissionsModel_.reset();
  if (!permissionsPopup_) return;
  PermissionsPopup* popup = permissionsPopup_.data();
  permissionsPopup_ = nullptr;
  popup->setOnClosed(nullptr);
  popup->hide();
  popup->deleteLater();
}

}  // namespace qv
