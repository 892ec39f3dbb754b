#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <nlohmann/json.hpp>
#include <thread>

#include "monitoring/KeystrokeSensor.h"
#include "session/SessionTestSupport.h"
#include "support/FakeKeystrokeCounting.h"
#include "support/ScriptedHelper.h"

namespace qv {
namespace {

using State = ExamContext::State;

constexpr const char* kWaiting =
    "Keystroke: ingen tilladelse til Inputovervågning endnu; prøver igen hvert 10. sek.";
constexpr const char* kDropped = "Keystroke: prøven er ikke (længere) i gang; sidste interval kasseres";

// A session world with the sensor on a fake probe: first run after 15 s, then every 15 s.
struct KeystrokeWorld : test::SessionWorld {
  std::shared_ptr<test::FakeKeystrokeCounting> counting = std::make_shared<test::FakeKeystrokeCounting>();
  std::shared_ptr<KeystrokeSensor> sensor;

  KeystrokeWorld() {
    sensor = BaseSensor::make<KeystrokeSensor>("KeystrokeSensor", SensorTiming{15, 15, std::nullopt, 1},
                                               SensorGate{{State::inProgress}}, deps(), SensorMisc{},
                                               counting, logger.get());
  }
  ~KeystrokeWorld() {
    sensor->stop();
    rt->runUntilIdle();
  }

  // The exam runs from `begin` to `end` seconds after t0, confirmed now.
  void examFromTo(double begin, double end) {
    exam->update(test::makeExam(t0 + begin, t0 + end), test::makeStudent());
    exam->markVerified();
  }

  std::vector<nlohmann::json> sent() { return bodies("api/AddKeystroke"); }
};

TEST(KeystrokeSensorTest, TheSupervisorStartsCountingWithinASecondOfTheExamCollecting) {
  KeystrokeWorld w;
  w.examFromTo(30, 3600);
  w.sensor->start();
  w.rt->advance(29);
  EXPECT_EQ(w.counting->starts(), 0) << "started before the exam";
  w.rt->advance(2);
  EXPECT_EQ(w.counting->starts(), 1);
  EXPECT_TRUE(w.counting->isHelperRunning());
  w.rt->advance(100);
  EXPECT_EQ(w.counting->starts(), 1) << "a running helper is not started again";
  // Verified at most every 30 s: at the first tick after the start, then every 30 s.
  EXPECT_EQ(w.counting->verifications(), 4);
}

TEST(KeystrokeSensorTest, ARefusedStartIsLoggedOncePerStretchOfFailure) {
  KeystrokeWorld w;
  w.examFromTo(-60, 3600);
  w.counting->setGranted(false);
  w.sensor->start();
  w.rt->advance(30);
  EXPECT_GE(w.counting->starts(), 30) << "the supervisor asks every second";
  EXPECT_EQ(w.logCount(kWaiting), 1);

  w.counting->setGranted(true);
  w.rt->advance(1);
  w.counting->helperDies();
  w.counting->setGranted(false);
  w.rt->advance(20);
  EXPECT_EQ(w.logCount(kWaiting), 2) << "after the helper ran, a new failure is reported again";
}

TEST(KeystrokeSensorTest, EachRunReportsTheDrainedCountsAndNothingWhenThereAreNone) {
  KeystrokeWorld w;
  w.examFromTo(-60, 3600);
  w.sensor->start();
  w.rt->advance(2);
  w.counting->addCounts(12, 2);
  w.rt->advance(13);  // the first run, 15 s after the start
  ASSERT_EQ(w.sent().size(), 1u);
  EXPECT_EQ(w.sent()[0], nlohmann::json::parse(R"json({"Token":"3f2504e0-4f89-11d3-9a0c-0305e82c3301",
      "TimeStamp":"2026-05-09T08:13:35.000","KeyCount":12,"PasteCount":2,"WindowSeconds":15})json"));
  EXPECT_EQ(w.logCount("keys=12 pastes=2 over 15s"), 1);

  const auto linesBefore = w.logLines().size();
  w.rt->advance(15);
  EXPECT_EQ(w.sent().size(), 1u) << "an empty interval is not sent";
  EXPECT_EQ(w.logLines().size(), linesBefore) << "nor logged";
  EXPECT_EQ(w.counting->drains(), 2) << "but its window is drained";

  w.ledger->flush();
  const auto ledger = w.defaults->object(BaseSensor::kLastActivityKey);
  ASSERT_TRUE(ledger.has_value());
  EXPECT_TRUE(ledger->contains("KeystrokeSensor"));
}

TEST(KeystrokeSensorTest, CountsOfAHelperThatEndedAreStillReported) {
  KeystrokeWorld w;
  w.examFromTo(-60, 3600);
  w.counting->setGranted(false);  // it cannot be started again
  w.sensor->start();
  w.rt->advance(1);
  w.counting->setGranted(true);
  w.rt->advance(1);
  ASSERT_TRUE(w.counting->isHelperRunning());
  w.counting->addCounts(5, 1);
  w.counting->helperDies();
  w.counting->setGranted(false);

  w.rt->advance(13);
  ASSERT_EQ(w.sent().size(), 1u) << "the counts of the helper that died were lost";
  EXPECT_EQ(w.sent()[0]["KeyCount"], 5);
  EXPECT_EQ(w.sent()[0]["PasteCount"], 1);
}

TEST(KeystrokeSensorTest, WhenTheExamStopsCollectingCountingStopsAndUnreportedCountsAreDropped) {
  struct Case {
    const char* name;
    std::int64_t keys;
    bool helperDiedFirst;
    int droppedLines;
  };
  const std::vector<Case> cases = {
      {"counts present", 7, false, 1},
      {"no counts: no line", 0, false, 0},
      {"counts of a helper that had ended", 3, true, 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    KeystrokeWorld w;
    w.examFromTo(-60, 20);
    w.sensor->start();
    w.rt->advance(16);  // counting, and one empty run at 15 s
    ASSERT_TRUE(w.counting->isHelperRunning());
    w.counting->addCounts(c.keys, 0);
    if (c.helperDiedFirst) {
      w.counting->setGranted(false);
      w.counting->helperDies();
    }
    w.rt->advance(6);  // ended at 20 s
    EXPECT_FALSE(w.counting->isHelperRunning());
    EXPECT_EQ(w.counting->stops(), c.helperDiedFirst ? 0 : 1);
    EXPECT_FALSE(w.counting->hasUnreportedCounts());
    EXPECT_EQ(w.logCount(kDropped), c.droppedLines);
    w.rt->advance(60);
    EXPECT_TRUE(w.sent().empty());
  }
}

TEST(KeystrokeSensorTest, StopEndsCountingAndTheSupervisorForGood) {
  KeystrokeWorld w;
  w.examFromTo(-60, 3600);
  w.sensor->start();
  w.rt->advance(2);
  ASSERT_TRUE(w.counting->isHelperRunning());
  w.sensor->stop();
  EXPECT_FALSE(w.counting->isHelperRunning());
  const int starts = w.counting->starts();
  w.rt->advance(60);
  EXPECT_EQ(w.counting->starts(), starts);
  EXPECT_EQ(w.counting->drains(), 0) << "stop does not drain";
}

TEST(KeystrokeSensorTest, AStartThatCompletesWhileTheSensorStopsLeavesNoHelperRunning) {
  KeystrokeWorld w;
  w.examFromTo(-60, 3600);
  w.counting->holdStarts();
  w.sensor->start();
  w.rt->advance(1);  // the supervisor's tick is now waiting for the start
  ASSERT_TRUE(test::eventuallyReal([&] { return w.counting->startsBegun() == 1; }));
  std::atomic<bool> stopped{false};
  std::thread stopper([&] {
    w.sensor->stop();  // waits for the tick in progress
    stopped = true;
  });
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  EXPECT_FALSE(stopped) << "stop() did not wait for the supervisor's tick";
  w.counting->releaseStart();
  stopper.join();
  EXPECT_EQ(w.counting->starts(), 1);
  EXPECT_FALSE(w.counting->isHelperRunning());
}

}  // namespace
}  // namespace qv
