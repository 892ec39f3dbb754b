#include <gtest/gtest.h>

#include "core/Formats.h"
#include "session/ExamExtensionSnapshot.h"
#include "support/VirtualRuntime.h"

namespace qv {
namespace {

using Kind = ExamContext::ExtensionType;

// 2024-05-01 08:00 UTC, 10:00 in Copenhagen.
const Date kStart = Date::fromUnix(1714550400);
const Date kEnd = kStart + 4 * 3600;

ExamContext::Snapshot times(std::optional<Date> start, Date originalEnd, double examExt, double studentExt) {
  ExamContext::Snapshot s;
  s.start = start;
  s.originalEnd = originalEnd;
  s.examExtensionSeconds = examExt;
  s.studentExtensionSeconds = studentExt;
  s.totalExtensionSeconds = examExt + studentExt;
  s.calculatedEnd = originalEnd + examExt + studentExt;
  return s;
}

TEST(ExamExtensionSnapshotTest, StudentExtensionShowsTheCalculatedEndWithoutAnExamExtension) {
  test::ScopedVirtualRuntime rt(kStart + 60);
  const auto info =
      ExamExtensionSnapshot{Kind::student, times(kStart, kEnd, 0, 0), times(kStart, kEnd, 0, 300)}.info();
  EXPECT_EQ(info.title, "Eleven er tildelt mere tid.");
  EXPECT_EQ(info.message,
            "Eleven er tildelt mere tid.\nEksamen slutter: 01-05-2024 14:05\nEkstra elev tid: 5 minutter");
  EXPECT_EQ(info.icon, "green");
}

TEST(ExamExtensionSnapshotTest, ExamExtensionShowsTheOriginalEndPlusTheExtension) {
  test::ScopedVirtualRuntime rt(kStart + 60);
  struct Case {
    double studentExt;
    const char* studentText;
  };
  const Case cases[] = {{300, "5 minutter"}, {60, "1 minut"}, {0, "0 minutter"}};
  for (const auto& c : cases) {
    const auto info = ExamExtensionSnapshot{Kind::student, times(kStart, kEnd, 0, 0),
                                            times(kStart, kEnd, 1800, c.studentExt)}
                          .info();
    EXPECT_EQ(info.message,
              std::string("Eleven er tildelt mere tid.\nEksamen slutter: 01-05-2024 14:00 +00:30\n"
                          "Ekstra elev tid: ") +
                  c.studentText);
  }
  // 90 minutes of exam extension, shown as hours and minutes.
  const auto info =
      ExamExtensionSnapshot{Kind::exam, times(kStart, kEnd, 0, 0), times(kStart, kEnd, 5400, 0)}.info();
  EXPECT_EQ(
      info.message,
      "Eksamen er opdateret\nStarttidspunkt: 01-05-2024 10:00\nNyt sluttidspunkt: 01-05-2024 14:00 +01:30");
}

TEST(ExamExtensionSnapshotTest, ExamUpdateLabelsWhatMoved) {
  test::ScopedVirtualRuntime rt(kStart - 600);
  struct Case {
    ExamContext::Snapshot current, updated;
    const char* message;
  };
  const Case cases[] = {
      {times(kStart, kEnd, 0, 0), times(kStart, kEnd + 1800, 0, 0),
       "Eksamen er opdateret\nStarttidspunkt: 01-05-2024 10:00\nNyt sluttidspunkt: 01-05-2024 14:30"},
      {times(kStart, kEnd, 0, 0), times(kStart + 900, kEnd, 0, 0),
       "Eksamen er opdateret\nNyt starttidspunkt: 01-05-2024 10:15\nSluttidspunkt: 01-05-2024 14:00"},
      {times(std::nullopt, kEnd, 0, 0), times(std::nullopt, kEnd, 0, 0),
       "Eksamen er opdateret\nStarttidspunkt: \nSluttidspunkt: 01-05-2024 14:00"},
  };
  for (const auto& c : cases) {
    const auto info = ExamExtensionSnapshot{Kind::exam, c.current, c.updated}.info();
    EXPECT_EQ(info.title, "Eksamen er opdateret");
    EXPECT_EQ(info.message, c.message);
  }
}

TEST(ExamExtensionSnapshotTest, IconFollowsTheWallClockAgainstTheNewStart) {
  const auto snap = times(kStart, kEnd, 0, 0);
  {
    test::ScopedVirtualRuntime rt(kStart - 1);
    EXPECT_EQ((ExamExtensionSnapshot{Kind::exam, snap, snap}.info().icon), "yellow");
    EXPECT_EQ((ExamExtensionSnapshot{Kind::exam, snap, times(std::nullopt, kEnd, 0, 0)}.info().icon),
              "green");
  }
  {
    test::ScopedVirtualRuntime rt(kStart);
    EXPECT_EQ((ExamExtensionSnapshot{Kind::student, snap, snap}.info().icon), "green");
  }
}

TEST(ExamExtensionSnapshotTest, NoneGivesEmptyTexts) {
  test::ScopedVirtualRuntime rt(kStart - 1);
  const auto snap = times(kStart, kEnd, 0, 0);
  const auto info = ExamExtensionSnapshot{Kind::none, snap, snap}.info();
  EXPECT_EQ(info.title, "");
  EXPECT_EQ(info.message, "");
  EXPECT_EQ(info.icon, "yellow");
}

}  // namespace
}  // namespace qv
