#include "ui/ExamHeaderModel.h"

#include <cmath>
#include <utility>

#include "runtime/Clock.h"
#include "runtime/Fatal.h"
#include "runtime/SerialQueue.h"

namespace qv {

std::optional<std::string> ExamHeaderModel::extensionText(double totalExtensionSeconds) {
  if (!(totalExtensionSeconds > 0)) return std::nullopt;
  const auto minutes = static_cast<long long>(std::trunc(totalExtensionSeconds / 60));
  return std::to_string(minutes) + (minutes < 2 ? " minut" : " minutter");
}

ExamHeaderModel::Row ExamHeaderModel::countdownRow(const ExamContext::Snapshot& snapshot) {
  auto texts = snapshot.timeSnapshotString();
  return {Row::Kind::countdown, std::move(texts.label), std::move(texts.interval)};
}

std::vector<ExamHeaderModel::Row> ExamHeaderModel::rows(const std::optional<ExamContext::Snapshot>& snapshot,
                                                        const DateFormatter& df, Date now) {
  if (!snapshot) return {};
  using Kind = Row::Kind;
  std::vector<Row> rows = {
      {Kind::title, "Elev", ""},
      {Kind::value, "Navn:", snapshot->name},
      {Kind::value, "Klasse:", snapshot->className},
      {Kind::title, "Eksamen", ""},
      {Kind::value, "Navn", snapshot->description},
      {Kind::title, "Status", ""},
      {Kind::value, "Start:", df(snapshot->start.value_or(now))},
      {Kind::value, "Slut:", df(snapshot->calculatedEnd.value_or(now))},
  };
  if (auto extension = extensionText(snapshot->totalExtensionSeconds)) {
    rows.push_back({Kind::extension, "Forlænget", std::move(*extension)});
  }
  rows.push_back(countdownRow(*snapshot));
  return rows;
}

std::shared_ptr<ExamHeaderModel> ExamHeaderModel::make(ExamBridge& bridge, DateFormatter df) {
  QV_CHECK_ON_QUEUE(*mainQueue());
  QV_CHECK(df != nullptr, "the exam header needs a date formatter");
  auto model = std::make_shared<ExamHeaderModel>(Key{}, bridge.shared_from_this(), std::move(df));
  std::weak_ptr<ExamHeaderModel> weak = model;
  model->bridgeObserver_ = model->bridge_->addObserver([weak](ExamBridge::Change) {
    if (auto self = weak.lock()) self->rebuild();
  });
  model->rows_ = rows(model->bridge_->snapshot(), model->df_, wallNow());
  return model;
}

ExamHeaderModel::ExamHeaderModel(Key, std::shared_ptr<ExamBridge> bridge, DateFormatter df)
    : bridge_(std::move(bridge)), df_(std::move(df)) {}

ExamHeaderModel::~ExamHeaderModel() {
  if (countdown_) countdown_->cancel();
  if (bridgeObserver_ != 0 && mainQueue()->isCurrent()) bridge_->removeObserver(bridgeObserver_);
}

const std::vector<ExamHeaderModel::Row>& ExamHeaderModel::currentRows() const {
  QV_CHECK_ON_QUEUE(*mainQueue());
  return rows_;
}

void ExamHeaderModel::setOnChange(std::function<void()> onChange) {
  QV_CHECK_ON_QUEUE(*mainQueue());
  onChange_ = std::move(onChange);
}

void ExamHeaderModel::setShown(bool shown) {
  QV_CHECK_ON_QUEUE(*mainQueue());
  if (shown == (countdown_ != nullptr)) return;
  if (!shown) {
    countdown_->cancel();
    countdown_.reset();
    return;
  }
  std::weak_ptr<ExamHeaderModel> weak = weak_from_this();
  countdown_ = RepeatingTimer::start(mainQueue(), kCountdownInterval, kCountdownInterval, 0, [weak] {
    if (auto self = weak.lock()) self->tick();
  });
  tick();  // what was shown last may be long out of date
}

void ExamHeaderModel::rebuild() {
  rows_ = rows(bridge_->snapshot(), df_, wallNow());
  if (onChange_) onChange_();
}

void ExamHeaderModel::tick() {
  const auto& snapshot = bridge_->snapshot();
  if (!snapshot || rows_.empty()) return;
  rows_.back() = countdownRow(*snapshot);
  if (onChange_) onChange_();
}

}  // namespace qv
