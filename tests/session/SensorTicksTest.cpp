#include <gtest/gtest.h>

#include <atomic>
#include <optional>
#include <string>
#include <vector>

#include "session/BaseSensor.h"
#include "session/SensorTally.h"
#include "session/SessionTestSupport.h"
#include "support/SessionToken.h"
#include "support/TestSettings.h"

namespace qv {
namespace {

using State = ExamContext::State;

// How a sensor meets its ticks: woken by its timer at each, woken once and then sleeping through the
// rest (as while an answer is awaited), or never woken by the timer but by events between ticks.
enum class Waking { timer, sleeps, events };

class TickingSensor : public BaseSensor {
 public:
  TickingSensor(Key key, std::string label, SensorTiming timing, SensorGate gate, SensorDependencies deps,
                SensorMisc misc, Waking waking)
      : BaseSensor(key, std::move(label), timing, std::move(gate), std::move(deps), std::move(misc)),
        waking_(waking) {}

  void start() override {
    if (waking_ == Waking::events) {
      beginTicks();
    } else {
      BaseSensor::start();
    }
  }
  // An event: one look now.
  void wake() {
    onSensorQueue([this] { check(); });
  }
  int runs() const { return runs_; }

 protected:
  void run() override {
    runs_ += 1;
    if (waking_ == Waking::sleeps) skipTicksUntil(std::nullopt);
  }

 private:
  const Waking waking_;
  std::atomic<int> runs_{0};
};

TEST(SensorTicksTest, EveryTickTheGateLetsThroughCountsOnceHoweverTheSensorMeetsIt) {
  const std::vector<State> waitingOrRunning{State::waiting, State::inProgress};
  const std::vector<State> running{State::inProgress};
  struct Case {
    const char* name;
    std::vector<State> gate;
    double initialDelay;
    double interval;
    Waking waking;
    double verifiedAt;                // seconds after t0 when the server confirms the exam's times
    std::optional<double> stoppedAt;  // seconds after t0
    std::int64_t ran;
  };
  // The exam runs from t0 + 100 to t0 + 400; the tally is drained at t0 + 500.
  const Case cases[] = {
      {"timer, waiting or running", waitingOrRunning, 0, 1, Waking::timer, 0, {}, 401},
      {"sleeping through its ticks", waitingOrRunning, 0, 1, Waking::sleeps, 0, {}, 401},
      {"timer, held back 10 s after the start", running, 10, 1, Waking::timer, 0, {}, 291},
      {"events, held back 10 s after the start", running, 10, 0.5, Waking::events, 0, {}, 581},
      {"events, stopped on purpose", running, 10, 1, Waking::events, 0, 300, 191},
      {"timer, times confirmed late", running, 0, 1, Waking::timer, 149.5, {}, 251},
      {"events, times confirmed late", running, 0, 1, Waking::events, 149.5, {}, 251},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    test::ExamWorld w;
    w.exam->update(test::makeExam(w.t0 + 100, w.t0 + 400), std::nullopt);
    SensorDependencies deps{w.clock, nullptr,  w.exam,
                            nullptr, nullptr,  test::makeToken(),
                            w.tally, w.ledger, test::makeSettings()};
    auto sensor = BaseSensor::make<TickingSensor>("TickingSensor",
                                                  SensorTiming{c.initialDelay, c.interval, std::nullopt, 1},
                                                  SensorGate{c.gate}, deps, SensorMisc{}, c.waking);
    sensor->start();
    double at = 0;
    auto advanceTo = [&](double seconds) {
      w.rt->advance(seconds - at);
      w.rt->runUntilIdle();
      at = seconds;
    };
    advanceTo(c.verifiedAt);
    w.exam->markVerified();
    // Events between ticks, some of them in the hold-back and after the end: no tick counts twice.
    for (double event : {105.25, 123.3, 123.4, 250.7, 410.2}) {
      if (event < at) continue;
      if (c.stoppedAt && *c.stoppedAt <= event && *c.stoppedAt > at) {
        advanceTo(*c.stoppedAt);
        sensor->stop();
      }
      advanceTo(event);
      if (c.waking == Waking::events) sensor->wake();
    }
    advanceTo(500);

    std::int64_t ran = -1;
    for (const auto& [label, entry] : w.tally->drain()) {
      if (label == "TickingSensor") ran = entry.ran;
    }
    EXPECT_EQ(ran, c.ran);
    // Next drain: nothing new from a stopped or ended sensor.
    advanceTo(600);
    EXPECT_EQ(w.tally->drain().at(0).second.ran, 0);
    sensor->stop();
    w.rt->runUntilIdle();
  }
}

}  // namespace
}  // namespace qv
