#pragma once

#include <QWidget>
#include <memory>
#include <vector>

#include "ui/ExamHeaderModel.h"

class QLabel;
class QScrollArea;
class QVBoxLayout;

namespace qv {

// The exam header as the first entry of the tray menu (put it in a QWidgetAction): 250 points wide,
// empty and without height while the bridge has no snapshot. Main queue only.
class ExamHeaderView final : public QWidget {
 public:
  static constexpr int kWidth = 250;

  ExamHeaderView(ExamBridge& bridge, ExamHeaderModel::DateFormatter df, QWidget* parent = nullptr);
  ~ExamHeaderView() override;

  // Short date and short time in the user's locale and time zone.
  static ExamHeaderModel::DateFormatter shortDateTimeFormatter();

 protected:
  void showEvent(QShowEvent* event) override;
  void hideEvent(QHideEvent* event) override;

 private:
  void showRows();
  void rebuild(const std::vector<ExamHeaderModel::Row>& rows);

  std::shared_ptr<ExamHeaderModel> model_;
  QScrollArea* scroll_ = nullptr;
  QWidget* content_ = nullptr;
  QVBoxLayout* stack_ = nullptr;
  QLabel* countdownLabel_ = nullptr;
  QLabel* countdownValue_ = nullptr;
  std::vector<ExamHeaderModel::Row> shown_;
};

}  // namespace qv
