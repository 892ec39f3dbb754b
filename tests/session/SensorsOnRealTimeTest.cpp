// Several sensors on the production runtime at once. Virtual time runs one event at a time, so only
// real queues and timers show races between sensor queues, the exam context, the tally and the ledger;
// the thread sanitizer build is where this test earns its keep.
#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <thread>
#include <vector>

#include "core/MasterClock.h"
#include "runtime/DefaultsSuite.h"
#include "runtime/Semaphore.h"
#include "session/BaseSensor.h"
#include "session/ExamContext.h"
#include "session/SensorTally.h"
#include "session/SessionTestSupport.h"
#include "support/SessionToken.h"
#include "support/TestHome.h"
#include "support/TestSettings.h"

namespace qv {
namespace {

using State = ExamContext::State;

class BusySensor : public BaseSensor {
 public:
  BusySensor(Key key, std::string label, SensorTiming timing, SensorGate gate, SensorDependencies deps,
             SensorMisc misc, std::shared_ptr<Semaphore> ran)
      : BaseSensor(key, std::move(label), timing, std::move(gate), std::move(deps), std::move(misc)),
        ran_(std::move(ran)) {}

 protected:
  void run() override {
    // What real sensors do at a tick: read the exam, record activity, hop back onto the queue.
    (void)dependencies().exam->snapshot().timeSnapshotString();
    registerLastActivity(label(), dependencies().clock->now());
    onSensorQueue([self = shared_from_this(), ran = ran_] { ran->signal(); });
  }

 private:
  std::shared_ptr<Semaphore> ran_;
};

TEST(SensorsOnRealTimeTest, SeveralSensorsRunSideBySideWhileTheExamChanges) {
  test::TempHome home;
  auto defaults = home.suite();
  auto clock = std::make_shared<MasterClock>(defaults);
  test::PrivateLog logger(home.root() / "log");
  auto exam = std::make_shared<ExamContext>(clock, defaults, logger.get());
  const Date now = clock->now();
  exam->update(test::makeExam(now - 60, now + 3600), std::nullopt);
  exam->markVerified();

  constexpr int kSensors = 4;
  constexpr int kTicksEach = 40;
  auto ran = std::make_shared<Semaphore>();
  auto tally = std::make_shared<SensorTally>();
  auto activity =
      LastActivityLedger::make(SerialQueue::make("dk.quorvantis.client.lastActivity.rw"), home.defaults());
  SensorDependencies deps{
      clock, nullptr, exam, nullptr, nullptr, test::makeToken(), tally, activity, test::makeSettings()};
  std::vector<std::shared_ptr<BusySensor>> sensors;
  for (int i = 0; i < kSensors; ++i) {
    const std::vector<State> gate =
        i % 2 ? std::vector{State::inProgress} : std::vector{State::waiting, State::inProgress};
    sensors.push_back(BaseSensor::make<BusySensor>("RealTimeSensor" + std::to_string(i),
                                                   SensorTiming{0, 0.02, std::nullopt, 0.005},
                                                   SensorGate{gate}, deps, SensorMisc{}, ran));
    sensors.back()->start();
  }

  // Meanwhile the exam information arrives again and again, and the tally is drained.
  std::atomic<bool> done{false};
  std::thread updates([&] {
    while (!done) {
      exam->update(test::makeExam(now - 60, now + 3600, 1), std::nullopt);
      exam->markVerified();
      tally->drain();
    }
  });

  // Not a timing assertion: a generous ceiling so that a stuck sensor fails instead of hanging.
  int signalled = 0;
  while (signalled < kSensors * kTicksEach && ran->wait(60)) ++signalled;
  done = true;
  updates.join();
  for (auto& sensor : sensors) sensor->stop();
  activity->flush();
  EXPECT_EQ(signalled, kSensors * kTicksEach);

  const auto ledger = defaults->object(BaseSensor::kLastActivityKey);
  ASSERT_TRUE(ledger && ledger->is_object());
  EXPECT_EQ(ledger->size(), static_cast<std::size_t>(kSensors));
}

}  // namespace
}  // namespace qv
