#include <gtest/gtest.h>

#include <atomic>
#include <cmath>
#include <cstdint>
#include <limits>
#include <thread>

#include "session/ExamContext.h"
#include "session/SessionTestSupport.h"

namespace qv {
namespace {

using State = ExamContext::State;
using test::ExamWorld;
using test::makeExam;
using test::makeStudent;

constexpr const char* kHoldLine =
    "Prøvetiden skal bekræftes af serveren (GetExamInformation), før indsamlingen starter";
constexpr const char* kFallbackLine =
    "Prøvetiden kunne ikke bekræftes i 2 min. Indsamlingen starter med de kendte tider";

TEST(ExamContextTest, UpdateStoresTimesExtensionsAndStudent) {
  ExamWorld w;
  const Date begin = w.t0 + 100, end = w.t0 + 3700;
  const auto snap = w.exam->update(makeExam(begin, end, 10, 5), makeStudent());

  EXPECT_EQ(snap.start, begin);
  EXPECT_EQ(snap.originalEnd, end);
  EXPECT_EQ(snap.calculatedEnd, end + 900);
  EXPECT_EQ(snap.examExtensionSeconds, 600);
  EXPECT_EQ(snap.studentExtensionSeconds, 300);
  EXPECT_EQ(snap.totalExtensionSeconds, 900);
  EXPECT_EQ(snap.id, 7);
  EXPECT_EQ(snap.description, "Matematik A");
  EXPECT_EQ(snap.name, "Ada Jensen");
  EXPECT_EQ(snap.className, "3.b");
  EXPECT_EQ(snap.userName, "ada01");
  EXPECT_EQ(w.defaults->number("exam.totalExtSeconds"), 900.0);
  EXPECT_EQ(w.defaults->string("student.userName"), "ada01");
  EXPECT_EQ(w.exam->start(), begin);
  EXPECT_EQ(w.exam->calculatedEnd(), end + 900);

  // A later answer without a student clears the names; the cancelled flag is not the update's.
  w.exam->markCancelledByUser(true);
  const auto again = w.exam->update(makeExam(begin, end), std::nullopt);
  EXPECT_EQ(again.name, "");
  EXPECT_EQ(again.className, "");
  EXPECT_EQ(again.userName, "");
  EXPECT_EQ(again.calculatedEnd, end);
  EXPECT_TRUE(again.cancelledByUser);
}

TEST(ExamContextTest, StateAndWindowAtTheirBoundaries) {
  ExamWorld w;
  const Date start = w.t0 + 1000, end = w.t0 + 4600;
  w.exam->update(makeExam(start, end - 300, 5), std::nullopt);  // calculated end = end
  const auto snap = w.exam->snapshot();

  struct Case {
    Date now;
    State state;
    bool inWindow;
  };
  const Case cases[] = {
      {start - 0.001, State::waiting, false},  {start, State::inProgress, true},
      {start + 1800, State::inProgress, true}, {end, State::inProgress, true},
      {end + 0.001, State::ended, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.now.seconds - start.seconds);
    EXPECT_EQ(snap.state(c.now), c.state);
    EXPECT_EQ(w.exam->isWithinWindow(c.now), c.inWindow);
  }
  // The state follows the clock when no time is given.
  EXPECT_EQ(snap.state(), State::waiting);
  w.rt->advance(1000);
  EXPECT_EQ(w.exam->snapshot().state(), State::inProgress);

  // Cancelled wins whatever the times say.
  w.exam->markCancelledByUser(true);
  EXPECT_EQ(w.exam->snapshot().state(start - 10), State::cancelledByUser);
  EXPECT_EQ(w.exam->snapshot().state(end + 10), State::cancelledByUser);
}

TEST(ExamContextTest, MissingTimesGiveNoneAClosedWindowAndNoHold) {
  ExamWorld w;
  EXPECT_EQ(w.exam->snapshot().state(), State::none);
  EXPECT_FALSE(w.exam->snapshot().start.has_value());
  EXPECT_FALSE(w.exam->isWithinWindow(w.t0));
  EXPECT_FALSE(w.exam->isCollecting());
  EXPECT_FALSE(w.exam->isConfirmed(w.t0));
  EXPECT_FALSE(w.exam->isWaitingForConfirmation());
  EXPECT_EQ(w.logCount("Prøvetiden"), 0);
}

TEST(ExamContextTest, DistantPastStartClosesTheWindow) {
  ExamWorld w;
  w.exam->update(makeExam(Date::distantPast(), w.t0 + 3600), std::nullopt);
  for (const Date d : {Date::distantPast(), w.t0, w.t0 + 3600}) EXPECT_FALSE(w.exam->isWithinWindow(d));
}

// The extensions come from the server as whole minutes: no value may overflow or give a time that is not
// finite; an end that cannot be represented counts as absent.
TEST(ExamContextTest, ExtremeExtensionsNeverOverflow) {
  constexpr auto kMax = std::numeric_limits<std::int64_t>::max();
  constexpr auto kMin = std::numeric_limits<std::int64_t>::min();
  struct Case {
    std::int64_t examExt, studentExt;
    bool endKnown;
  };
  const Case cases[] = {
      {kMax, kMax, false},       {kMin, kMin, false},      {kMax, 0, false},
      {0, kMin, false},          {1'000'000'000, 0, true},  // about 1900 years: still a date
      {2'000'000'000, 0, false},                            // beyond year 4000
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::to_string(c.examExt) + " " + std::to_string(c.studentExt));
    ExamWorld w;
    const Date start = w.t0 - 60, end = w.t0 + 3600;
    const auto snap = w.exam->update(makeExam(start, end, c.examExt, c.studentExt), std::nullopt);
    EXPECT_TRUE(std::isfinite(snap.totalExtensionSeconds));
    EXPECT_EQ(snap.calculatedEnd.has_value(), c.endKnown);
    if (snap.calculatedEnd) {
      EXPECT_TRUE(std::isfinite(snap.calculatedEnd->seconds));
    }
    EXPECT_EQ(snap.originalEnd, end);
    EXPECT_EQ(snap.state(), c.endKnown ? State::inProgress : State::none);
    EXPECT_EQ(w.exam->isWithinWindow(w.t0), c.endKnown);
    EXPECT_FALSE(snap.timeSnapshotString().interval.empty());
  }
}

TEST(ExamContextTest, ConfirmationAtStartMinus120SecondsCounts) {
  {
    ExamWorld w;  // confirmed exactly 120 s before the start
    w.exam->update(makeExam(w.t0 + 120, w.t0 + 3720), std::nullopt);
    w.exam->markVerified();
    EXPECT_TRUE(w.exam->isCollecting(w.t0 + 120));
    EXPECT_EQ(w.logCount("Prøvetiden"), 0);
  }
  {
    ExamWorld w;  // a moment earlier: a hold starts
    w.exam->update(makeExam(w.t0 + 120.001, w.t0 + 3720), std::nullopt);
    w.exam->markVerified();
    EXPECT_FALSE(w.exam->isCollecting(w.t0 + 120.001));
    EXPECT_TRUE(w.exam->isWaitingForConfirmation());
    EXPECT_EQ(w.logCount(kHoldLine), 1);
  }
}

TEST(ExamContextTest, HoldGrantsTheFallbackAt120SecondsAndAWakeStartsANewHold) {
  ExamWorld w;
  const Date start = w.t0 + 1000;
  w.exam->update(makeExam(start, start + 3600), std::nullopt);

  EXPECT_FALSE(w.exam->isCollecting(start - 1));  // waiting: no hold
  EXPECT_EQ(w.logCount("Prøvetiden"), 0);

  EXPECT_FALSE(w.exam->isCollecting(start));
  EXPECT_FALSE(w.exam->isCollecting(start + 119.9));
  EXPECT_EQ(w.logCount(kHoldLine), 1);
  EXPECT_EQ(w.logCount(kFallbackLine), 0);
  EXPECT_TRUE(w.exam->isCollecting(start + 120.0));
  EXPECT_TRUE(w.exam->isCollecting(start + 500));
  EXPECT_TRUE(w.exam->isCollecting(start + 900));

  auto lines = w.logLines();
  ASSERT_EQ(lines.size(), 4u);  // each plain entry: an empty line, then the line
  EXPECT_EQ(lines[1], std::string("T 🟢 ") + kHoldLine);
  EXPECT_EQ(lines[3], std::string("T 🔴 ") + kFallbackLine);

  // A wake inside the exam moves the requirement: a new hold of 120 s.
  w.rt->advance(1200);
  w.exam->markWake();
  const Date woke = start + 200;
  EXPECT_FALSE(w.exam->isCollecting(woke));
  EXPECT_FALSE(w.exam->isCollecting(woke + 119.9));
  EXPECT_TRUE(w.exam->isCollecting(woke + 120));
  EXPECT_EQ(w.logCount(kHoldLine), 2);
  EXPECT_EQ(w.logCount(kFallbackLine), 2);
}

TEST(ExamContextTest, ConfirmationEndsARunningHoldWithItsSeconds) {
  ExamWorld w;
  const Date start = w.t0 + 1000;
  w.exam->update(makeExam(start, start + 3600), std::nullopt);
  w.rt->advance(1000);
  EXPECT_FALSE(w.exam->isCollecting());
  w.rt->advance(37.5);
  w.exam->markVerified();
  EXPECT_TRUE(w.exam->isCollecting());
  EXPECT_FALSE(w.exam->isWaitingForConfirmation());
  w.exam->markVerified();  // no hold runs: nothing written

  const auto lines = w.logLines();
  ASSERT_EQ(lines.size(), 4u);
  EXPECT_EQ(lines[3], "T 🟢 Prøvetiden er bekræftet af serveren efter 37 sek.");
}

TEST(ExamContextTest, PostWakeConfirmationIsPendingForLessThan120Seconds) {
  ExamWorld w;
  w.exam->update(makeExam(w.t0 - 600, w.t0 + 3600), std::nullopt);
  w.exam->markVerified();
  EXPECT_FALSE(w.exam->secondsSinceWake().has_value());
  EXPECT_FALSE(w.exam->isAwaitingPostWakeConfirmation());

  w.rt->advance(5);
  w.exam->markWake();
  w.rt->advance(119);
  EXPECT_TRUE(w.exam->isAwaitingPostWakeConfirmation());
  EXPECT_TRUE(w.exam->isWaitingForConfirmation());
  EXPECT_EQ(w.exam->secondsSinceWake(), 119.0);
  w.rt->advance(1);
  EXPECT_FALSE(w.exam->isAwaitingPostWakeConfirmation());
  EXPECT_FALSE(w.exam->isWaitingForConfirmation());

  w.exam->markWake();
  w.rt->advance(10);
  w.exam->markVerified();
  EXPECT_FALSE(w.exam->isAwaitingPostWakeConfirmation());
}

TEST(ExamContextTest, SnapshotEqualityLooksAtTimesAndExtensionsOnly) {
  ExamWorld w;
  const Date start = w.t0 + 100, end = w.t0 + 3700;
  const auto a = w.exam->update(makeExam(start, end, 10, 0), makeStudent());
  auto b = a;
  b.id = 99;
  b.code = "X";
  b.description = "Y";
  b.name = "Z";
  b.totalExtensionSeconds = 1;
  b.cancelledByUser = true;
  EXPECT_EQ(a, b);

  auto moved = a;
  moved.calculatedEnd = *a.calculatedEnd + 60;
  EXPECT_FALSE(a == moved);
  auto student = a;
  student.studentExtensionSeconds = 60;
  EXPECT_FALSE(a == student);
  auto noStart = a;
  noStart.start.reset();
  EXPECT_FALSE(a == noStart);
}

TEST(ExamContextTest, TimeTextsPerState) {
  ExamWorld w;
  EXPECT_EQ(w.exam->snapshot().timeSnapshotString().label, "Ukendt");
  EXPECT_EQ(w.exam->snapshot().timeSnapshotString().interval, "00:00:00");

  const Date start = w.t0 + 3930, end = start + 7200;
  w.exam->update(makeExam(start, end), std::nullopt);
  const auto snap = w.exam->snapshot();
  struct Case {
    Date now;
    const char* label;
    const char* interval;
  };
  const Case cases[] = {
      {w.t0, "Starter om", "01:05:30"},         {start - 0.9, "Starter om", "00:00:00"},
      {start + 10, "Tid tilbage", "01:59:50"},  {end, "Tid tilbage", "00:00:00"},
      {end + 5, "Eksamen er slut", "00:00:00"},
  };
  for (const auto& c : cases) {
    const auto texts = snap.timeSnapshotString(c.now);
    EXPECT_EQ(texts.label, c.label);
    EXPECT_EQ(texts.interval, c.interval);
  }
  w.exam->markCancelledByUser(true);
  const auto cancelled = w.exam->snapshot().timeSnapshotString(start + 3600);
  EXPECT_EQ(cancelled.label, "Tid tilbage");
  EXPECT_EQ(cancelled.interval, "01:00:00");
}

TEST(ExamContextTest, CollectionDecisionReadsTheStoredExamOnce) {
  // Exam A has ended; exam B runs but is not confirmed yet. Either one alone never collects; the state
  // of B with the start of A would.
  ExamWorld w;
  const Date now = w.t0 + 1000;
  const auto examA = makeExam(now - 1000, now - 500);
  const auto examB = makeExam(now - 10, now + 1000);
  w.rt->advance(1000 - 500);
  w.exam->markVerified();  // at now - 500: confirms A (needs after now - 1120), not B (after now - 130)
  std::atomic<bool> stop{false};
  std::thread writer([&] {
    for (int i = 0; i < 400; ++i) w.exam->update(i % 2 ? examA : examB, std::nullopt);
    stop = true;
  });
  int collected = 0;
  while (!stop) collected += w.exam->isCollecting(now) ? 1 : 0;
  writer.join();
  EXPECT_EQ(collected, 0);
}

}  // namespace
}  // namespace qv
