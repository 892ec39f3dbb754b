#include <gtest/gtest.h>

#include "core/Formats.h"
#include "session/ExamStateSnapshot.h"

namespace qv {
namespace {

using State = ExamContext::State;

ExamContext::Snapshot snapshotWith(std::optional<Date> start, std::optional<Date> calculatedEnd) {
  ExamContext::Snapshot s;
  s.start = start;
  s.calculatedEnd = calculatedEnd;
  return s;
}

// 2024-05-01 08:00 UTC, 10:00 in Copenhagen.
const Date kExamStart = Date::fromUnix(1714550400);
const Date kExamEnd = kExamStart + 4 * 3600;

TEST(ExamStateSnapshotTest, TextsForEveryState) {
  struct Case {
    State state;
    const char* title;
    const char* message;
    const char* icon;
  };
  const Case cases[] = {
      {State::waiting, "Success!",
       "Du er nu logget ind, din eksamen er ikke\nstartet og programmet er ikke aktivt.\nEksamen begynder: "
       "01-05-2024 10:00",
       "yellow"},
      {State::inProgress, "Starter...", "Eksamen er nu begyndt og programmet er aktivt", "green"},
      {State::cancelledByUser, "Afbrudt!", "Du har valgt at afslutte.\nProgrammet lukker om et øjeblik",
       "blue"},
      {State::ended, "Færdig", "Eksamen er slut og programmet lukker om et øjeblik", "blue"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(static_cast<int>(c.state));
    const auto info = ExamStateSnapshot{c.state, snapshotWith(kExamStart, kExamEnd)}.info();
    ASSERT_TRUE(info.has_value());
    EXPECT_EQ(info->title, c.title);
    EXPECT_EQ(info->message, c.message);
    EXPECT_EQ(info->icon, c.icon);
  }
}

TEST(ExamStateSnapshotTest, NoneHasNoInfoAndWaitingWithoutStartEndsAfterTheLabel) {
  EXPECT_FALSE((ExamStateSnapshot{State::none, snapshotWith(kExamStart, kExamEnd)}.info().has_value()));
  const auto info = ExamStateSnapshot{State::waiting, snapshotWith(std::nullopt, kExamEnd)}.info();
  ASSERT_TRUE(info.has_value());
  const std::string tail = "Eksamen begynder: ";
  ASSERT_GE(info->message.size(), tail.size());
  EXPECT_EQ(info->message.substr(info->message.size() - tail.size()), tail);
}

TEST(ExamStateSnapshotTest, EqualityLooksAtStateStartAndCalculatedEnd) {
  auto a = snapshotWith(kExamStart, kExamEnd);
  auto b = a;
  b.id = 3;
  b.name = "Other";
  b.studentExtensionSeconds = 600;
  b.examExtensionSeconds = 300;
  EXPECT_EQ((ExamStateSnapshot{State::inProgress, a}), (ExamStateSnapshot{State::inProgress, b}));
  EXPECT_FALSE((ExamStateSnapshot{State::inProgress, a}) == (ExamStateSnapshot{State::waiting, a}));
  EXPECT_FALSE((ExamStateSnapshot{State::inProgress, a}) ==
               (ExamStateSnapshot{State::inProgress, snapshotWith(kExamStart, kExamEnd + 60)}));
  EXPECT_EQ((ExamStateSnapshot{State::none, snapshotWith(std::nullopt, std::nullopt)}),
            (ExamStateSnapshot{State::none, snapshotWith(std::nullopt, std::nullopt)}));
  EXPECT_FALSE((ExamStateSnapshot{State::none, snapshotWith(std::nullopt, kExamEnd)}) ==
               (ExamStateSnapshot{State::none, snapshotWith(std::nullopt, std::nullopt)}));
}

}  // namespace
}  // namespace qv
