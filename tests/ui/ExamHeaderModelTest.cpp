#include <gtest/gtest.h>

#include <ostream>
#include <string>
#include <type_traits>
#include <utility>
#include <vector>

#include "core/MasterClock.h"
#include "core/NotificationNames.h"
#include "runtime/Clock.h"
#include "runtime/DefaultsSuite.h"
#include "session/ExamStateSnapshot.h"
#include "support/TestHome.h"
#include "support/VirtualRuntime.h"
#include "ui/ExamHeaderModel.h"

namespace qv {
namespace {

using HeaderRow = ExamHeaderModel::Row;
using Kind = HeaderRow::Kind;

}  // namespace

void PrintTo(const ExamHeaderModel::Row& row, std::ostream* out) {
  *out << "{" << static_cast<int>(row.kind) << ", \"" << row.label << "\", \"" << row.value << "\"}";
}

namespace {

std::string stamp(Date date) {
  return "@" + std::to_string(static_cast<long long>(date.seconds));
}

ExamContext::Snapshot student(double extensionSeconds) {
  ExamContext::Snapshot s;
  s.name = "Ada Lovelace";
  s.className = "3.b";
  s.description = "Matematik A";
  s.start = Date(1000);
  s.calculatedEnd = Date(4600);
  s.totalExtensionSeconds = extensionSeconds;
  return s;
}

TEST(ExamHeaderModelTest, ExtensionTextTruncatesToWholeMinutes) {
  struct Case {
    double seconds;
    std::optional<std::string> text;
  };
  const std::vector<Case> cases = {
      {0, std::nullopt}, {-60, std::nullopt}, {30, "0 minut"},     {60, "1 minut"},
      {90, "1 minut"},   {120, "2 minutter"}, {150, "2 minutter"}, {3600, "60 minutter"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.seconds);
    EXPECT_EQ(ExamHeaderModel::extensionText(c.seconds), c.text);
    const auto rows = ExamHeaderModel::rows(student(c.seconds), stamp, Date(0));
    const bool hasRow = rows.size() > 8 && rows[8].kind == Kind::extension;
    ASSERT_EQ(hasRow, c.text.has_value());
    if (hasRow) {
      EXPECT_EQ(rows[8].label, "Forlænget");
      EXPECT_EQ(rows[8].value, *c.text);
    }
  }
}

TEST(ExamHeaderModelTest, RowsInOrderWithTheirLabels) {
  const auto withExtension = ExamHeaderModel::rows(student(600), stamp, Date(7));
  const std::vector<HeaderRow> expected = {
      {Kind::title, "Elev", ""},
      {Kind::value, "Navn:", "Ada Lovelace"},
      {Kind::value, "Klasse:", "3.b"},
      {Kind::title, "Eksamen", ""},
      {Kind::value, "Navn", "Matematik A"},
      {Kind::title, "Status", ""},
      {Kind::value, "Start:", "@1000"},
      {Kind::value, "Slut:", "@4600"},
      {Kind::extension, "Forlænget", "10 minutter"},
      {Kind::countdown, student(600).timeSnapshotString().label, student(600).timeSnapshotString().interval},
  };
  EXPECT_EQ(withExtension, expected);

  // Without start or end the formatter gets the current time; without extension the row goes.
  auto open = student(0);
  open.start.reset();
  open.calculatedEnd.reset();
  const auto rows = ExamHeaderModel::rows(open, stamp, Date(7));
  ASSERT_EQ(rows.size(), 9u);
  EXPECT_EQ(rows[6], (HeaderRow{Kind::value, "Start:", "@7"}));
  EXPECT_EQ(rows[7], (HeaderRow{Kind::value, "Slut:", "@7"}));
  EXPECT_EQ(rows[8].kind, Kind::countdown);

  EXPECT_TRUE(ExamHeaderModel::rows(std::nullopt, stamp, Date(7)).empty());
}

class ExamHeaderModelLiveTest : public ::testing::Test {
 protected:
  template <class F>
  auto onMain(F f) -> std::invoke_result_t<F&> {
    return test::runBlockingOn(*rt_, *mainQueue(), std::move(f), 5);
  }

  void post(ExamContext::State state, ExamContext::Snapshot snapshot) {
    center_.post(std::string(notification::examStateDidChange),
                 ExamStateSnapshot{state, std::move(snapshot)});
    rt_->runUntilIdle();
  }

  std::vector<HeaderRow> rows() {
    return onMain([&] { return model_->currentRows(); });
  }

  void TearDown() override {
    onMain([&] { model_.reset(); });
  }

  test::ScopedVirtualRuntime rt_;
  test::TempHome home_;
  NotificationCenter center_;
  std::shared_ptr<ExamBridge> bridge_ = onMain([&] { return ExamBridge::make(&center_); });
  std::shared_ptr<ExamHeaderModel> model_;
  int changes_ = 0;
};

TEST_F(ExamHeaderModelLiveTest, CountdownTicksEverySecondFromTheSnapshotsClock) {
  auto clock = std::make_shared<MasterClock>(home_.suite());
  onMain([&] {
    model_ = ExamHeaderModel::make(*bridge_, stamp);
    model_->setOnChange([&] { ++changes_; });
    model_->setShown(true);
  });
  EXPECT_TRUE(rows().empty());

  auto snapshot = student(0);
  snapshot.clock = clock;
  snapshot.start = clock->now() + 65;
  snapshot.calculatedEnd = clock->now() + 3665;
  post(ExamContext::State::waiting, snapshot);
  EXPECT_EQ(rows().back(), (HeaderRow{Kind::countdown, "Starter om", "00:01:05"}));
  const int afterPublish = changes_;

  rt_->advance(1);
  EXPECT_EQ(rows().back(), (HeaderRow{Kind::countdown, "Starter om", "00:01:04"}));
  rt_->advance(1);
  EXPECT_EQ(rows().back(), (HeaderRow{Kind::countdown, "Starter om", "00:01:03"}));
  EXPECT_EQ(changes_, afterPublish + 2);

  // Past the start the snapshot's own clock turns it into the time left.
  rt_->advance(65);
  EXPECT_EQ(rows().back(), (HeaderRow{Kind::countdown, "Tid tilbage", "00:59:58"}));
  EXPECT_EQ(rows()[1], (HeaderRow{Kind::value, "Navn:", "Ada Lovelace"}));
}

TEST_F(ExamHeaderModelLiveTest, CountdownMovesOnlyWhileShownAndCatchesUpWhenShownAgain) {
  auto clock = std::make_shared<MasterClock>(home_.suite());
  onMain([&] {
    model_ = ExamHeaderModel::make(*bridge_, stamp);
    model_->setOnChange([&] { ++changes_; });
  });
  auto snapshot = student(0);
  snapshot.clock = clock;
  snapshot.start = clock->now() + 65;
  snapshot.calculatedEnd = clock->now() + 3665;
  post(ExamContext::State::waiting, snapshot);
  const int afterPublish = changes_;

  rt_->advance(10);
  EXPECT_EQ(changes_, afterPublish) << "no tick while the menu is closed";
  EXPECT_EQ(rows().back(), (HeaderRow{Kind::countdown, "Starter om", "00:01:05"}));

  onMain([&] { model_->setShown(true); });
  EXPECT_EQ(rows().back(), (HeaderRow{Kind::countdown, "Starter om", "00:00:55"})) << "up to date at once";
  rt_->advance(1);
  EXPECT_EQ(rows().back(), (HeaderRow{Kind::countdown, "Starter om", "00:00:54"}));

  onMain([&] { model_->setShown(false); });
  const int whenHidden = changes_;
  rt_->advance(5);
  EXPECT_EQ(changes_, whenHidden);
  EXPECT_EQ(rows().back(), (HeaderRow{Kind::countdown, "Starter om", "00:00:54"}));
}

TEST_F(ExamHeaderModelLiveTest, EveryPublishRebuildsTheRowsAndTheEndFollowsAnExtension) {
  onMain([&] { model_ = ExamHeaderModel::make(*bridge_, stamp); });
  post(ExamContext::State::inProgress, student(0));
  EXPECT_EQ(rows()[7], (HeaderRow{Kind::value, "Slut:", "@4600"}));

  ExamExtensionSnapshot extension{ExamContext::ExtensionType::student, student(0), student(300)};
  extension.updated.calculatedEnd = Date(4900);
  center_.post(std::string(notification::examTimeDidChange), extension);
  rt_->runUntilIdle();
  const auto after = rows();
  ASSERT_EQ(after.size(), 10u);
  EXPECT_EQ(after[7], (HeaderRow{Kind::value, "Slut:", "@4900"}));
  EXPECT_EQ(after[8], (HeaderRow{Kind::extension, "Forlænget", "5 minutter"}));
}

}  // namespace
}  // namespace qv
