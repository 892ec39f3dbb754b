#include <gtest/gtest.h>

#include "session/ExamStateSensor.h"
#include "session/ExamStateSnapshot.h"
#include "session/SensorTally.h"
#include "session/SessionTestSupport.h"
#include "session/ShutdownReason.h"

namespace qv {
namespace {

using State = ExamContext::State;
using test::makeExam;
using test::SessionWorld;

struct StateWorld : SessionWorld {
  std::shared_ptr<ExamStateSensor> make(double interval = 1) {
    return BaseSensor::make<ExamStateSensor>(
        "ExamStateSensor", SensorTiming{0, interval, std::nullopt, 1},
        SensorGate{{State::none, State::waiting, State::inProgress, State::ended}}, deps(), SensorMisc{},
        logger.get(), &center);
  }

  std::vector<State> announced() const {
    std::vector<State> out;
    for (const auto& post : recorder.posts()) {
      if (const auto* record = std::any_cast<ExamStateSnapshot>(&post.object))
        out.push_back(record->examState);
    }
    return out;
  }
};

const std::string kSuspensionTail = " sek. (dvale eller låg lukket). Prøvetiden skal bekræftes igen";

TEST(ExamStateSensorTest, AStandStillOfThirtySecondsOrMoreCountsAsAWake) {
  struct Case {
    const char* name;
    double interval;
    std::function<void(test::VirtualRuntime&)> between;  // between two runs
    std::optional<int> gap;                              // logged whole seconds; none: no wake
  };
  const std::vector<Case> cases = {
      {"a sleep of ten minutes shows in the wall clock", 1, [](auto& rt) { rt.sleepSystem(600); }, 601},
      {"exactly thirty seconds", 1, [](auto& rt) { rt.sleepSystem(29); }, 30},
      {"just under thirty", 1, [](auto& rt) { rt.sleepSystem(28.9); }, std::nullopt},
      {"the wall clock set back: uptime still counts", 40, [](auto& rt) { rt.setWallClock(wallNow() - 100); },
       40},
      {"the wall clock set forward", 1, [](auto& rt) { rt.setWallClock(wallNow() + 45.5); }, 46},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    StateWorld w;
    auto sensor = w.make(c.interval);
    sensor->start();
    w.rt->advance(0);  // the first run only stores the readings
    c.between(*w.rt);
    w.rt->advance(c.interval);
    if (c.gap) {
      EXPECT_EQ(w.logCount("T 🔴 Klienten har stået stille i " + std::to_string(*c.gap) + kSuspensionTail), 1);
      EXPECT_TRUE(w.exam->secondsSinceWake().has_value());
    } else {
      EXPECT_EQ(w.logCount("Klienten har stået stille"), 0);
      EXPECT_FALSE(w.exam->secondsSinceWake().has_value());
    }
    sensor->stop();
  }
}

TEST(ExamStateSensorTest, EveryChangeIsAnnouncedOnceAndTheEndStartsTheShutdown) {
  StateWorld w;
  w.exam->update(makeExam(w.t0 + 10, w.t0 + 30), test::makeStudent());
  w.exam->markVerified();  // a fresh sign-in counts as confirmed
  auto sensor = w.make();
  sensor->start();

  w.rt->advance(0);
  EXPECT_EQ(w.announced(), (std::vector{State::waiting}));
  w.rt->advance(10);
  EXPECT_EQ(w.announced(), (std::vector{State::waiting, State::inProgress}));
  w.rt->advance(25);
  w.rt->advance(60);
  const auto posts = w.recorder.posts();
  ASSERT_EQ(posts.size(), 4u);
  EXPECT_EQ(w.announced(), (std::vector{State::waiting, State::inProgress, State::ended}));
  EXPECT_EQ(posts[2].name, "ExamStateDidChange");
  EXPECT_EQ(posts[3].name, "AppInitiatedShutDown");
  EXPECT_TRUE(posts[3].onMainQueue);
  ASSERT_NE(std::any_cast<ShutdownReason>(&posts[3].object), nullptr);
  EXPECT_EQ(std::any_cast<ShutdownReason>(posts[3].object), ShutdownReason::examEnded());
  const auto* ended = std::any_cast<ExamStateSnapshot>(&posts[2].object);
  ASSERT_NE(ended, nullptr);
  EXPECT_EQ(ended->snapshot.calculatedEnd, w.t0 + 30);

  const std::vector<std::string> expected = {
      "T 👩🏽‍🎓 \x1B[1;94mExamStateSensor\x1B[0m @ID done in Nms",
      "T\t🟢 🪵 login completed",
      "T 👩🏽‍🎓 \x1B[1;94mExamStateSensor\x1B[0m @ID done in Nms",
      "T\t🟢 ⏰ exam started",
      "T 👩🏽‍🎓 \x1B[1;94mExamStateSensor\x1B[0m @ID done in Nms",
      "T\t🟢 👩🏽‍🎓 exam ended",
  };
  auto lines = w.logLines();
  std::erase_if(lines, [](const std::string& line) { return line.empty(); });
  EXPECT_EQ(lines, expected);

  for (const auto& [label, entry] : w.tally->drain()) {
    if (label == "ExamStateSensor") {
      EXPECT_EQ(entry.changed, 3);
    }
  }
  sensor->stop();
}

TEST(ExamStateSensorTest, AnEndReachedSoonAfterAWakeWaitsForConfirmationOrTheOfflineDelay) {
  struct Case {
    const char* name;
    bool online;
    std::optional<double> confirmAfter;  // seconds after the wake
    double announcedAfter;               // seconds after the wake, to the tick
    bool offlineLine;
  };
  const std::vector<Case> cases = {
      {"online, confirmed", true, 40, 40, false},
      {"online, never confirmed", true, std::nullopt, 120, false},
      {"offline", false, std::nullopt, 15, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    StateWorld w;
    w.setOnline(c.online);
    w.exam->update(makeExam(w.t0 - 60, w.t0 + 100), std::nullopt);
    w.exam->markVerified();
    auto sensor = w.make();
    sensor->start();
    w.rt->advance(90);
    ASSERT_EQ(w.announced(), (std::vector{State::inProgress}));

    // Asleep across the end; the next run sees the gap and marks the wake.
    w.rt->sleepSystem(60);
    w.rt->advance(1);
    ASSERT_TRUE(w.exam->secondsSinceWake().has_value());
    const double untilAnnounced = c.announcedAfter;
    if (c.confirmAfter) {
      w.rt->advance(*c.confirmAfter - 1 - 0.5);
      EXPECT_EQ(w.announced().size(), 1u);
      w.exam->markVerified();
      w.rt->advance(0.5);
    } else {
      w.rt->advance(untilAnnounced - 1);
      EXPECT_EQ(w.announced().size(), 1u) << "not yet, one tick before";
      w.rt->advance(1);
    }
    EXPECT_EQ(w.announced(), (std::vector{State::inProgress, State::ended}));
    EXPECT_EQ(
        w.logCount("Offline efter dvale: prøvetiden kan ikke bekræftes. Prøven afsluttes på de kendte tider"),
        c.offlineLine ? 1 : 0);
    sensor->stop();
  }
}

TEST(ExamStateSensorTest, TheStartIsAnnouncedOnlyOnceCollectingMayBegin) {
  StateWorld w;
  // Signed in long before the start: the sign-in does not confirm the start.
  w.exam->markVerified();
  w.exam->update(makeExam(w.t0 + 600, w.t0 + 3600), std::nullopt);
  auto sensor = w.make();
  sensor->start();
  w.rt->advance(600);  // the start: the hold begins
  EXPECT_EQ(w.announced(), (std::vector{State::waiting}));
  w.rt->advance(119);
  EXPECT_EQ(w.announced(), (std::vector{State::waiting}));
  EXPECT_EQ(w.logCount("Prøvetiden skal bekræftes af serveren"), 1);
  w.rt->advance(1);  // 120 seconds of hold: the fallback
  EXPECT_EQ(w.announced(), (std::vector{State::waiting, State::inProgress}));
  EXPECT_EQ(w.logCount("Prøvetiden kunne ikke bekræftes i 2 min."), 1);
  sensor->stop();
}

}  // namespace
}  // namespace qv
