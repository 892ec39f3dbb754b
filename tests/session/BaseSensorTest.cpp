#include <gtest/gtest.h>

#include <atomic>
#include <cmath>
#include <fstream>
#include <limits>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "session/BaseSensor.h"
#include "session/LastActivityLedger.h"
#include "session/SensorTally.h"
#include "session/SessionTestSupport.h"
#include "support/SessionToken.h"
#include "support/TestSettings.h"

namespace qv {
namespace {

using State = ExamContext::State;
using test::ExamWorld;
using test::makeExam;

// What a probe sensor saw; shared so that it outlives the sensor.
struct Seen {
  std::atomic<int> runs{0};
  std::atomic<int> pauses{0};
  std::atomic<std::int64_t> lastRunCount{0};
  std::mutex mutex;
  std::vector<Date> runTimes;  // guarded by mutex
};

class ProbeSensor : public BaseSensor {
 public:
  ProbeSensor(Key key, std::string label, SensorTiming timing, SensorGate gate, SensorDependencies deps,
              SensorMisc misc, std::shared_ptr<Seen> seen)
      : BaseSensor(key, std::move(label), timing, std::move(gate), std::move(deps), std::move(misc)),
        seen_(std::move(seen)) {}

  // For the ownership check: reads the queue-only count from wherever it is called.
  std::int64_t readRunCount() const { return runCount(); }

  ANSI logColor() const override { return ANSI::teal; }
  std::string logIcon() const override { return "P"; }

 protected:
  void run() override {
    seen_->runs += 1;
    seen_->lastRunCount = runCount();
    std::lock_guard lock(seen_->mutex);
    seen_->runTimes.push_back(dependencies().clock->now());
  }
  void collectionDidPause() override { seen_->pauses += 1; }

 private:
  std::shared_ptr<Seen> seen_;
};

struct SensorWorld : ExamWorld {
  std::shared_ptr<Seen> seen = std::make_shared<Seen>();

  std::shared_ptr<ProbeSensor> make(std::string label, double initialDelay, double interval,
                                    std::vector<State> gate) {
    SensorDependencies deps{
        clock, nullptr, exam, nullptr, nullptr, test::makeToken(), tally, ledger, test::makeSettings()};
    return BaseSensor::make<ProbeSensor>(std::move(label),
                                         SensorTiming{initialDelay, interval, std::nullopt, 1},
                                         SensorGate{std::move(gate)}, deps, SensorMisc{}, seen);
  }
  Date firstRun() {
    std::lock_guard lock(seen->mutex);
    return seen->runTimes.empty() ? Date() : seen->runTimes.front();
  }
};

std::optional<SensorTally::Entry> tallyEntry(SensorTally& tally, const std::string& label) {
  for (auto& [l, entry] : tally.drain()) {
    if (l == label) return entry;
  }
  return std::nullopt;
}

TEST(BaseSensorTest, InProgressSensorHoldsBackAfterTheStartAndPausesOnceWhenTheExamEnds) {
  SensorWorld w;
  const Date start = w.t0 + 100;
  w.exam->update(makeExam(start, start + 200), std::nullopt);
  w.exam->markVerified();
  auto sensor = w.make("HoldBackSensor", 10, 1, {State::inProgress});
  ASSERT_TRUE(sensor);
  sensor->start();

  w.rt->advance(100);  // the tick at the start itself is collecting but held back
  w.rt->advance(9.5);
  EXPECT_EQ(w.seen->runs, 0);
  EXPECT_EQ(w.seen->pauses, 0);

  w.rt->advance(0.5);
  EXPECT_EQ(w.seen->runs, 1);
  EXPECT_EQ(w.firstRun(), start + 10);

  w.rt->advance(190);  // through the calculated end, which still counts as in progress
  EXPECT_EQ(w.seen->runs, 191);
  EXPECT_EQ(w.seen->lastRunCount, 191);
  EXPECT_EQ(w.seen->pauses, 0);

  w.rt->advance(30);
  EXPECT_EQ(w.seen->runs, 191);
  EXPECT_EQ(w.seen->pauses, 1);

  const auto entry = tallyEntry(*w.tally, "HoldBackSensor");
  ASSERT_TRUE(entry);
  EXPECT_EQ(entry->ran, 191);
  EXPECT_EQ(entry->colored, "\x1B[38;5;37mHoldBackSensor\x1B[0m");
  EXPECT_EQ(entry->icon, "P");
  sensor->stop();
}

TEST(BaseSensorTest, CollectionStoppingDuringTheHoldBackStillPausesOnce) {
  SensorWorld w;
  const Date start = w.t0 + 100;
  w.exam->update(makeExam(start, start + 3600), std::nullopt);
  w.exam->markVerified();
  auto sensor = w.make("WakeSensor", 10, 1, {State::inProgress});
  sensor->start();

  w.rt->advance(105);
  w.exam->markWake();  // the confirmation no longer counts: a new hold starts at the next tick
  w.rt->advance(2);
  EXPECT_EQ(w.seen->runs, 0);
  EXPECT_EQ(w.seen->pauses, 1);

  // The hold started at start + 6 runs out at start + 126; collecting resumes from then.
  w.rt->advance(118);
  EXPECT_EQ(w.seen->runs, 0);
  w.rt->advance(1);
  EXPECT_EQ(w.seen->runs, 1);
  EXPECT_EQ(w.firstRun(), start + 126);
  EXPECT_EQ(w.seen->pauses, 1);
  sensor->stop();
}

TEST(BaseSensorTest, WaitingAndInProgressGateRunsInBothStatesWithoutTheCollectionRule) {
  SensorWorld w;
  const Date start = w.t0 + 20;
  w.exam->update(makeExam(start, start + 20), std::nullopt);  // never confirmed
  auto sensor = w.make("BothSensor", 0, 5, {State::waiting, State::inProgress});
  sensor->start();

  w.rt->advance(60);  // ticks at 0, 5, ..., 60: waiting 4, in progress 5, ended 4
  EXPECT_EQ(w.seen->runs, 9);
  EXPECT_EQ(w.seen->pauses, 0);
  EXPECT_EQ(w.firstRun(), w.t0);
  EXPECT_EQ(w.logCount("Prøvetiden"), 0);
  sensor->stop();
}

TEST(BaseSensorTest, IntervalThatIsNotPositiveYieldsNoSensor) {
  SensorWorld w;
  for (double interval : {0.0, -1.0, std::nan(""), -std::numeric_limits<double>::infinity()}) {
    EXPECT_EQ(w.make("Refused", 0, interval, {State::waiting}), nullptr) << interval;
  }
  EXPECT_NE(w.make("Accepted", 0, 0.1, {State::waiting}), nullptr);
}

TEST(BaseSensorTest, StoppedOrReleasedSensorDoesNothing) {
  SensorWorld w;
  w.exam->update(makeExam(w.t0 + 3600, w.t0 + 7200), std::nullopt);
  auto stopped = w.make("StoppedSensor", 0, 1, {State::waiting});
  stopped->start();
  w.rt->advance(2);
  stopped->stop();
  stopped->stop();  // twice is harmless
  const int afterStop = w.seen->runs;
  EXPECT_EQ(afterStop, 3);

  auto released = w.make("ReleasedSensor", 0, 1, {State::waiting});
  released->start();
  w.rt->advance(2);
  EXPECT_EQ(w.seen->runs, afterStop + 3);
  released.reset();
  w.rt->advance(10);
  EXPECT_EQ(w.seen->runs, afterStop + 3);
}

TEST(BaseSensorTest, LastActivityKeepsTheLaterDateAndCountsEveryChange) {
  SensorWorld w;
  w.defaults->set(BaseSensor::kLastActivityKey, "not a ledger");
  auto sensor = w.make("LedgerSensor", 0, 1, {State::waiting});
  sensor->registerLastActivity("LedgerSensor", w.t0 + 1);
  sensor->registerLastActivity("LedgerSensor", w.t0 + 2);
  sensor->registerLastActivity("OtherSensor", w.t0 + 3);
  w.rt->advance(1);  // writes are gathered for up to a second

  const auto ledger = w.defaults->object(BaseSensor::kLastActivityKey);
  ASSERT_TRUE(ledger && ledger->is_object());
  EXPECT_EQ(ledger->size(), 2u);
  EXPECT_EQ((*ledger)["LedgerSensor"].get<double>(), (w.t0 + 2).seconds);
  EXPECT_EQ((*ledger)["OtherSensor"].get<double>(), (w.t0 + 3).seconds);
  const auto entry = tallyEntry(*w.tally, "LedgerSensor");
  ASSERT_TRUE(entry);
  EXPECT_EQ(entry->changed, 2);
  EXPECT_EQ(entry->ran, 0);
}

TEST(BaseSensorTest, LedgerWriteLandsInItsFolderWhateverTheEnvironmentSaysAndFlushWaitsForIt) {
  SensorWorld w;
  auto sensor = w.make("MovingSensor", 0, 1, {State::waiting});
  const auto firstFile = w.defaults->filePath();
  for (int i = 0; i < 50; ++i) sensor->registerLastActivity("MovingSensor", w.t0 + i);
  {
    // The environment names another home while the writes may still be queued.
    test::TempFolder elsewhere;
    test::ScopedEnv moved("XDG_CONFIG_HOME", elsewhere.path().string());
    w.ledger->flush();
    EXPECT_FALSE(std::filesystem::exists(elsewhere / "quorvantis"));
  }
  const auto ledger = w.defaults->object(BaseSensor::kLastActivityKey);
  ASSERT_TRUE(ledger && ledger->is_object());
  EXPECT_EQ((*ledger)["MovingSensor"].get<double>(), (w.t0 + 49).seconds);
  EXPECT_NE(test::readFile(firstFile).find("MovingSensor"), std::string::npos);
}

// Each write of the defaults file costs two fsyncs: reports are gathered and written at most once a
// second, and a flush writes what is pending at once.
TEST(BaseSensorTest, LedgerIsWrittenAtMostOnceASecondAndFlushWritesWhatIsPending) {
  SensorWorld w;
  auto sensor = w.make("BusySensor", 0, 1, {State::waiting});
  const auto onFile = [&]() -> std::optional<double> {
    const auto text = test::readFile(w.defaults->filePath());
    const auto json = nlohmann::json::parse(text, nullptr, false);
    const auto* ledger = json.is_object() && json.contains(BaseSensor::kLastActivityKey)
                             ? &json[BaseSensor::kLastActivityKey]
                             : nullptr;
    if (!ledger || !ledger->contains("BusySensor")) return std::nullopt;
    return (*ledger)["BusySensor"].get<double>();
  };
  w.ledger->flush();  // the last write was now

  for (int i = 0; i < 20; ++i) {
    sensor->registerLastActivity("BusySensor", w.t0 + i);
    w.rt->advance(0.04);
  }
  EXPECT_EQ(onFile(), std::nullopt) << "nothing is written within a second of the last write";
  w.rt->advance(0.25);
  EXPECT_EQ(onFile(), (w.t0 + 19).seconds) << "one write holds the latest of them";

  sensor->registerLastActivity("BusySensor", w.t0 + 100);
  w.rt->advance(0.5);
  EXPECT_EQ(onFile(), (w.t0 + 19).seconds);
  w.ledger->flush();
  EXPECT_EQ(onFile(), (w.t0 + 100).seconds);
}

// A ledger write that cannot be made is reported (the run gives its log's reporter), without the value.
TEST(BaseSensorTest, AFailedLedgerWriteGoesToTheLedgersReporter) {
  test::TempFolder home;
  std::ofstream(home.path() / "quorvantis") << "in the way";  // the suites' folder is a file
  std::vector<std::string> reported;
  auto ledger = LastActivityLedger::make(SerialQueue::make("dk.quorvantis.client.lastActivity.rw"),
                                         DefaultsFolder::make(home.path() / "quorvantis"),
                                         [&](std::string_view line) { reported.emplace_back(line); });
  ledger->record("BlockedSensor", 1234.5);
  ledger->flush();
  ASSERT_EQ(reported.size(), 1u);
  EXPECT_NE(reported[0].find("Defaults suite \"quorvantis\" not saved: "), std::string::npos) << reported[0];
  EXPECT_EQ(reported[0].find("1234"), std::string::npos) << reported[0];
}

TEST(BaseSensorDeathTest, QueueOnlyStateReadOffTheQueueStops) {
  SensorWorld w;
  auto sensor = w.make("OwnedSensor", 0, 1, {State::waiting});
  EXPECT_DEATH((void)sensor->readRunCount(), "called off its queue");
}

}  // namespace
}  // namespace qv
