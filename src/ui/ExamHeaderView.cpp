#include "ui/ExamHeaderView.h"

#include <QDateTime>
#include <QHBoxLayout>
#include <QLabel>
#include <QLocale>
#include <QScrollArea>
#include <QVBoxLayout>
#include <cmath>
#include <utility>

namespace qv {

namespace {

using Row = ExamHeaderModel::Row;

QLabel* makeLabel(const std::string& text, QWidget* parent) {
  auto* label = new QLabel(QString::fromStdString(text), parent);
  label->setTextFormat(Qt::PlainText);
  return label;
}

void setTextColour(QLabel* label, const QColor& colour) {
  QPalette palette = label->palette();
  palette.setColor(QPalette::WindowText, colour);
  label->setPalette(palette);
}

QColor secondaryColour(const QWidget* widget) {
  QColor colour = widget->palette().color(QPalette::WindowText);
  colour.setAlphaF(0.55f);
  return colour;
}

QWidget* titleWidget(const Row& row, QWidget* parent) {
  auto* title = makeLabel(row.label, parent);
  QFont font = title->font();
  font.setBold(true);
  font.setPointSizeF(font.pointSizeF() * 1.1);
  title->setFont(font);
  title->setContentsMargins(0, 10, 0, 0);
  return title;
}

}  // namespace

ExamHeaderView::ExamHeaderView(ExamBridge& bridge, ExamHeaderModel::DateFormatter df, QWidget* parent)
    : QWidget(parent), model_(ExamHeaderModel::make(bridge, std::move(df))) {
  setFixedWidth(kWidth);
  auto* layout = new QVBoxLayout(this);
  layout->setContentsMargins(0, 0, 0, 0);
  scroll_ = new QScrollArea(this);
  scroll_->setFrameShape(QFrame::NoFrame);
  scroll_->setWidgetResizable(true);
  scroll_->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
  scroll_->setVerticalScrollBarPolicy(Qt::ScrollBarAsNeeded);
  layout->addWidget(scroll_);
  model_->setOnChange([this] { showRows(); });
  showRows();
}

ExamHeaderView::~ExamHeaderView() {
  model_->setOnChange(nullptr);
}

// The menu shows and hides its items with itself: the countdown runs only while the menu is open.
void ExamHeaderView::showEvent(QShowEvent* event) {
  QWidget::showEvent(event);
  model_->setShown(true);
}

void ExamHeaderView::hideEvent(QHideEvent* event) {
  QWidget::hideEvent(event);
  model_->setShown(false);
}

ExamHeaderModel::DateFormatter ExamHeaderView::shortDateTimeFormatter() {
  return [](Date date) {
    const auto msecs = static_cast<qint64>(std::llround((date.seconds + Date::kUnixOffset) * 1000));
    return QLocale::system()
        .toString(QDateTime::fromMSecsSinceEpoch(msecs), QLocale::ShortFormat)
        .toStdString();
  };
}

void ExamHeaderView::showRows() {
  const auto& rows = model_->currentRows();
  const bool onlyCountdownMoved = !rows.empty() && rows.size() == shown_.size() && countdownValue_ &&
                                  std::equal(rows.begin(), rows.end() - 1, shown_.begin());
  if (onlyCountdownMoved) {
    countdownLabel_->setText(QString::fromStdString(rows.back().label));
    countdownValue_->setText(QString::fromStdString(rows.back().value));
  } else {
    rebuild(rows);
  }
  shown_ = rows;
}

void ExamHeaderView::rebuild(const std::vector<Row>& rows) {
  countdownLabel_ = countdownValue_ = nullptr;
  content_ = new QWidget;
  stack_ = new QVBoxLayout(content_);
  stack_->setSpacing(5);
  stack_->setContentsMargins(10, 6, 10, 6);
  stack_->setAlignment(Qt::AlignLeft | Qt::AlignTop);
  const QColor secondary = secondaryColour(this);
  QColor green(52, 199, 89);
  green.setAlphaF(0.5f);
  for (const auto& row : rows) {
    if (row.kind == Row::Kind::title) {
      stack_->addWidget(titleWidget(row, content_));
      continue;
    }
    auto* line = new QWidget(content_);
    auto* hbox = new QHBoxLayout(line);
    hbox->setContentsMargins(0, row.kind == Row::Kind::countdown ? 10 : 0, 0, 0);
    auto* label = makeLabel(row.label, line);
    auto* value = makeLabel(row.value, line);
    value->setAlignment(Qt::AlignRight | Qt::AlignVCenter);
    value->setWordWrap(true);
    hbox->addWidget(label, 0, Qt::AlignVCenter);
    hbox->addStretch(1);
    hbox->addWidget(value, 0, Qt::AlignVCenter);
    if (row.kind == Row::Kind::extension) {
      setTextColour(label, green);
      setTextColour(value, green);
    } else {
      setTextColour(label, secondary);
    }
    if (row.kind == Row::Kind::countdown) {
      QFont bold = value->font();
      bold.setBold(true);
      value->setFont(bold);
      countdownLabel_ = label;
      countdownValue_ = value;
    }
    stack_->addWidget(line);
  }
  scroll_->setWidget(content_);  // deletes the previous content
  if (rows.empty()) {
    scroll_->hide();
    setFixedHeight(0);
    return;
  }
  scroll_->show();
  setFixedHeight(content_->sizeHint().height());
}

}  // namespace qv
