#include "ui/PermissionsSetupView.h"

#include <QCoreApplication>
#include <QFrame>
#include <QGraphicsDropShadowEffect>
#include <QHBoxLayout>
#include <QLabel>
#include <QPainter>
#include <QPainterPath>
#include <QPixmap>
#include <QPointer>
#include <QPushButton>
#include <QScrollArea>
#include <QScrollBar>
#include <QVBoxLayout>
#include <QWidget>
#include <utility>

#include "permissions/SetupScreenModel.h"
#include "runtime/SerialQueue.h"

namespace qv {

namespace {

constexpr int kMargin = 16;  // the standard margin and spacing
constexpr int kCardRadius = 12;
constexpr int kButtonRowHeight = 83;
constexpr int kLoginButtonHeight = 54;
constexpr int kDotSize = 18;

const char* const kGreen = "#34C759";
const char* const kOrange = "#FF9500";
const char* const kBlue = "#007AFF";
const char* const kGray = "#8E8E93";
const char* const kUnderPage = "#E3E3E8";
const char* const kText75 = "rgba(0, 0, 0, 191)";
const char* const kSecondaryText = "rgba(60, 60, 67, 153)";

QString text(std::string_view value) {
  return QString::fromUtf8(value.data(), static_cast<qsizetype>(value.size()));
}

QFont scaled(const QFont& base, double factor, bool bold) {
  QFont font = base;
  if (font.pointSizeF() > 0) font.setPointSizeF(font.pointSizeF() * factor);
  font.setBold(bold);
  return font;
}

// Black at 10 %, 4 points of blur, 2 points down: the shadow of the header and of every card.
void addShadow(QWidget* widget) {
  auto* shadow = new QGraphicsDropShadowEffect(widget);
  shadow->setColor(QColor(0, 0, 0, 26));
  shadow->setBlurRadius(4);
  shadow->setOffset(0, 2);
  widget->setGraphicsEffect(shadow);
}

QFrame* roundedCard(const char* fill) {
  auto* card = new QFrame;
  card->setObjectName("card");
  card->setStyleSheet(QString("#card { background: %1; border-radius: %2px; }").arg(fill).arg(kCardRadius));
  addShadow(card);
  return card;
}

// The application's image "logo": a blue rounded square with a white tick.
QPixmap logoImage() {
  constexpr int kSide = 64;
  QPixmap image(kSide, kSide);
  image.fill(Qt::transparent);
  QPainter painter(&image);
  painter.setRenderHint(QPainter::Antialiasing);
  QPainterPath square;
  square.addRoundedRect(QRectF(2, 2, kSide - 4, kSide - 4), 14, 14);
  painter.fillPath(square, QColor(kBlue));
  QPen pen(Qt::white, 6, Qt::SolidLine, Qt::RoundCap, Qt::RoundJoin);
  painter.setPen(pen);
  painter.drawPolyline(QPolygonF({QPointF(18, 33), QPointF(28, 43), QPointF(47, 22)}));
  return image;
}

// What the model last published, drawn by the widget.
struct Screen {
  SetupScreenModel::Checklist checklist;
  bool canContinue = false;
};

class SetupView;

// Shared by the widget and the main queue: each side touches only its own member.
struct Bridge {
  QPointer<SetupView> view;                 // GUI thread only
  std::shared_ptr<SetupScreenModel> model;  // main queue only
};

// On the main queue: hands what the model shows now to the widget, on the GUI thread.
void publish(const std::shared_ptr<Bridge>& bridge);

class SetupView final : public QWidget {
 public:
  explicit SetupView(std::shared_ptr<Bridge> bridge) : bridge_(std::move(bridge)) {
    setAttribute(Qt::WA_StyledBackground, true);
    setObjectName("permissionsSetupView");
    setStyleSheet(QString("#permissionsSetupView { background: %1; }").arg(kUnderPage));
    auto* column = new QVBoxLayout(this);
    column->setContentsMargins(0, 0, 0, 0);
    column->setSpacing(0);
    column->addWidget(makeHeader());
    column->addWidget(makeChecklist(), 1);
    column->addWidget(makeButtonRow());
  }

  ~SetupView() override {
    // The model goes where it lives; its polling stops with it.
    mainQueue()->async([bridge = bridge_] { bridge->model.reset(); });
  }

  SetupView(const SetupView&) = delete;
  SetupView& operator=(const SetupView&) = delete;

  void render(const Screen& screen) {
    loginButton_->setEnabled(screen.canContinue);
    const QStringList key = keyOf(screen.checklist);
    if (key == shownKey_) return;
    shownKey_ = key;
    rebuildChecklist(screen.checklist);
  }

 protected:
  void showEvent(QShowEvent* event) override {
    QWidget::showEvent(event);
    onModel([](SetupScreenModel& model) { model.shown(); });
  }
  void hideEvent(QHideEvent* event) override {
    QWidget::hideEvent(event);
    onModel([](SetupScreenModel& model) { model.hidden(); });
  }

 private:
  // Runs `task` with the model on the main queue.
  template <class F>
  void onModel(F task) {
    mainQueue()->async([bridge = bridge_, task = std::move(task)] {
      if (bridge->model) task(*bridge->model);
    });
  }

  QWidget* makeHeader() {
    auto* outer = new QWidget;
    auto* outerLayout = new QVBoxLayout(outer);
    outerLayout->setContentsMargins(kMargin, kMargin, kMargin, 8);
    auto* card = roundedCard("white");
    outerLayout->addWidget(card);

    auto* column = new QVBoxLayout(card);
    column->setSpacing(kMargin / 2);
    column->setContentsMargins(0, kMargin, 0, 0);
    auto* logo = new QLabel;
    logo->setObjectName("logo");
    logo->setPixmap(logoImage());
    column->addWidget(logo, 0, Qt::AlignHCenter);
    auto* version = new QLabel(QString::fromStdString(SetupScreenModel::versionText()));
    version->setObjectName("version");
    version->setFont(scaled(font(), 0.85, false));
    version->setStyleSheet(QString("color: %1;").arg(kText75));
    column->addWidget(version, 0, Qt::AlignHCenter);

    auto* texts = new QVBoxLayout;
    texts->setSpacing(10);
    texts->setContentsMargins(kMargin, kMargin, kMargin, kMargin);
    auto* title = new QLabel(text(SetupScreenModel::kHeaderTitle));
    title->setObjectName("headerTitle");
    title->setFont(scaled(font(), 1.6, false));
    title->setStyleSheet(QString("color: %1;").arg(kText75));
    texts->addWidget(title);
    auto* body = new QLabel(text(SetupScreenModel::kHeaderText));
    body->setObjectName("headerText");
    body->setWordWrap(true);
    body->setAlignment(Qt::AlignLeft | Qt::AlignTop);
    body->setFont(scaled(font(), 1.0, true));
    body->setStyleSheet(QString("color: %1;").arg(kText75));
    texts->addWidget(body);
    auto* terms = new QPushButton(text(SetupScreenModel::kTermsButton));
    terms->setObjectName("termsButton");
    terms->setFlat(true);
    terms->setCursor(Qt::PointingHandCursor);
    terms->setFont(scaled(font(), 1.0, true));
    terms->setStyleSheet(
        QString("QPushButton { color: %1; border: none; text-align: left; padding: 0; }").arg(kBlue));
    connect(terms, &QPushButton::clicked, this,
            [this] { onModel([](SetupScreenModel& model) { model.openTerms(); }); });
    texts->addWidget(terms, 0, Qt::AlignLeft);
    column->addLayout(texts);
    return outer;
  }

  QWidget* makeChecklist() {
    auto* scroll = new QScrollArea;
    scroll->setObjectName("checklistScroll");
    scroll->setWidgetResizable(true);
    scroll->setFrameShape(QFrame::NoFrame);
    scroll->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    scroll->setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOn);
    scroll->setStyleSheet("QScrollArea { background: transparent; }");
    auto* outer = new QWidget;
    outer->setObjectName("checklist");
    outer->setStyleSheet("#checklist { background: transparent; }");
    auto* outerLayout = new QVBoxLayout(outer);
    outerLayout->setContentsMargins(kMargin, kMargin, kMargin, kMargin);
    auto* content = new QWidget;
    checklist_ = new QVBoxLayout(content);
    checklist_->setContentsMargins(16, 16, 16, 16);
    checklist_->setSpacing(12);
    outerLayout->addWidget(content);
    outerLayout->addStretch(1);
    scroll->setWidget(outer);
    return scroll;
  }

  QWidget* makeButtonRow() {
    auto* row = new QWidget;
    row->setFixedHeight(kButtonRowHeight);
    auto* layout = new QHBoxLayout(row);
    layout->setContentsMargins(kMargin, kMargin / 2, kMargin, kMargin / 2);
    loginButton_ = new QPushButton(text(SetupScreenModel::kLoginButton));
    loginButton_->setObjectName("loginButton");
    loginButton_->setEnabled(false);  // until the model has read the mask
    loginButton_->setMinimumHeight(kLoginButtonHeight);
    loginButton_->setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Fixed);
    loginButton_->setFont(scaled(font(), 1.0, true));
    loginButton_->setStyleSheet(
        QString("QPushButton#loginButton { background: %1; color: white; border: none; "
                "border-radius: 8px; } QPushButton#loginButton:disabled { background: %2; }")
            .arg(kBlue, kGray));
    connect(loginButton_, &QPushButton::clicked, this,
            [this] { onModel([](SetupScreenModel& model) { model.continueToLogin(); }); });
    layout->addWidget(loginButton_);
    return row;
  }

  static QStringList keyOf(const SetupScreenModel::Checklist& checklist) {
    QStringList key;
    const auto add = [&key](const SetupScreenModel::Card& card) {
      key << QString::fromStdString(card.title) << QString::fromStdString(card.message)
          << (card.passed ? "1" : "0") << (card.showsGrantButton() ? "1" : "0");
    };
    if (checklist.screenRecording) add(*checklist.screenRecording);
    for (const auto& card : checklist.requirements) add(card);
    add(checklist.network);
    key << "|";
    for (const auto& card : checklist.browsers) add(card);
    return key;
  }

  void rebuildChecklist(const SetupScreenModel::Checklist& checklist) {
    // Called from a queued event, never from inside one of the widgets it removes.
    while (QLayoutItem* item = checklist_->takeAt(0)) {
      delete item->widget();
      delete item;
    }
    if (checklist.screenRecording) checklist_->addWidget(makeCard(*checklist.screenRecording));
    for (const auto& card : checklist.requirements) checklist_->addWidget(makeCard(card));
    checklist_->addWidget(makeCard(checklist.network));
    if (checklist.browsers.empty()) return;
    auto* heading = new QLabel(text(SetupScreenModel::kBrowserHeading));
    heading->setObjectName("browserHeading");
    heading->setFont(scaled(font(), 1.0, true));
    heading->setContentsMargins(0, 8, 0, 0);
    checklist_->addWidget(heading);
    for (const auto& card : checklist.browsers) checklist_->addWidget(makeCard(card));
  }

  QWidget* makeCard(const SetupScreenModel::Card& card) {
    auto* frame = roundedCard("rgba(255, 255, 255, 64)");
    auto* row = new QHBoxLayout(frame);
    row->setSpacing(12);
    row->setContentsMargins(kMargin, kMargin, kMargin, kMargin);
    row->setAlignment(Qt::AlignTop);

    auto* dot = new QLabel;
    dot->setObjectName("statusDot");
    dot->setProperty("passed", card.passed);
    dot->setFixedSize(kDotSize, kDotSize);
    dot->setStyleSheet(QString("background: %1; border-radius: %2px;")
                           .arg(card.passed ? kGreen : kOrange)
                           .arg(kDotSize / 2));
    auto* dotColumn = new QVBoxLayout;
    dotColumn->setContentsMargins(0, 2, 0, 0);
    dotColumn->addWidget(dot);
    dotColumn->addStretch(1);
    row->addLayout(dotColumn);

    auto* column = new QVBoxLayout;
    column->setSpacing(4);
    auto* title = new QLabel(QString::fromStdString(card.title));
    title->setObjectName("cardTitle");
    title->setFont(scaled(font(), 1.0, true));
    column->addWidget(title);
    auto* message = new QLabel(QString::fromStdString(card.message));
    message->setObjectName("cardMessage");
    message->setWordWrap(true);
    message->setStyleSheet(QString("color: %1;").arg(kSecondaryText));
    column->addWidget(message);
    if (card.showsGrantButton()) {
      column->addSpacing(8 - column->spacing());
      auto* line = new QHBoxLayout;
      line->addStretch(1);
      auto* grant = new QPushButton(text(SetupScreenModel::kGrantButton));
      grant->setObjectName("grantButton");
      connect(grant, &QPushButton::clicked, this, [action = card.action] { mainQueue()->async(action); });
      line->addWidget(grant);
      column->addLayout(line);
    }
    row->addLayout(column, 1);
    return frame;
  }

  const std::shared_ptr<Bridge> bridge_;
  QVBoxLayout* checklist_ = nullptr;
  QPushButton* loginButton_ = nullptr;
  QStringList shownKey_;
};

void publish(const std::shared_ptr<Bridge>& bridge) {
  Screen screen{bridge->model->checklist(), bridge->model->canContinue()};
  QCoreApplication* app = QCoreApplication::instance();
  if (!app) return;
  QMetaObject::invokeMethod(
      app,
      [bridge, screen = std::move(screen)] {
        if (SetupView* view = bridge->view.data()) view->render(screen);
      },
      Qt::QueuedConnection);
}

}  // namespace

std::unique_ptr<QWidget> makePermissionsSetupView(std::function<void()> onCompletion,
                                                  std::shared_ptr<PermissionsContext> permissions,
                                                  std::shared_ptr<NetworkContext> network,
                                                  std::shared_ptr<SystemCheck> checks,
                                                  Check::Services services, NotificationCenter* center,
                                                  std::shared_ptr<const Settings> settings) {
  auto bridge = std::make_shared<Bridge>();
  auto view = std::make_unique<SetupView>(bridge);
  bridge->view = view.get();
  SetupScreenModel::Dependencies dependencies{
      std::move(permissions), std::move(network), std::move(checks), std::move(services), center,
      std::move(settings)};
  mainQueue()->async(
      [bridge, dependencies = std::move(dependencies), onCompletion = std::move(onCompletion)] {
        bridge->model = SetupScreenModel::make(dependencies, onCompletion);
        std::weak_ptr<Bridge> weak = bridge;
        bridge->model->setObserver([weak] {
          if (auto held = weak.lock()) publish(held);
        });
        publish(bridge);
      });
  return view;
}

}  // namespace qv
