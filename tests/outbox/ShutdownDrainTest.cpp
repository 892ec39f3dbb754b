// The drain at the end of the exam while the outbox sensor's own round still holds stored requests.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <set>

#include "outbox/OutboxSensor.h"
#include "outbox/OutboxSessionSupport.h"
#include "outbox/Shutdown.h"

namespace qv {
namespace {

using State = ExamContext::State;
using test::FakeTransport;

// A shutdown whose sensor stop is the outbox sensor's, as the container wires them.
struct DrainWorld : test::ShutdownWorldBase {
  std::shared_ptr<OutboxSensor> sensor = BaseSensor::make<OutboxSensor>(
      "OutboxSensor", SensorTiming{15, 30, std::nullopt, 1},
      SensorGate{{State::none, State::waiting, State::inProgress, State::ended}}, deps(), SensorMisc{}, store,
      logger.get());

  DrainWorld() { make(); }
  ~DrainWorld() override {
    sensor->stop();
    transport->cancelAll();
    rt->runUntilIdle();
  }

  void make() override {
    makeShutdown(commonServices(), [s = sensor] { s->stop(); });
  }
};

TEST(ShutdownDrainTest, TheDrainWaitsForTheSensorsRoundAndSendsWhatItGaveBackSoNothingStaysOnDisk) {
  DrainWorld w;
  w.setOnline(true);
  w.storeRequests(10);
  const double slow = w.rt->clock().uptime() + 40;
  for (int i = 0; i < 5; ++i) w.transport->enqueueAt(slow, FakeTransport::answer(200, R"({"result":0})"));
  w.sensor->start();
  w.rt->advance(15.5);
  ASSERT_EQ(w.transport->requestCount(), 5u);  // its round has claimed all ten

  mainQueue()->async([&w] { w.shutdown->begin(ShutdownReason::examEnded()); });
  w.rt->advance(20);
  EXPECT_FALSE(w.terminated());  // the first chunk is still under way
  w.rt->advance(30);
  ASSERT_TRUE(w.terminated());

  EXPECT_EQ(w.store->count(), 0u);
  EXPECT_FALSE(std::filesystem::exists(w.folder));
  std::vector<std::string> calls;
  std::multiset<std::string> bodies;
  for (const auto& request : w.transport->requests()) {
    const auto path = request.path().value_or("");
    calls.push_back(path.substr(path.rfind('/') + 1));
    if (calls.back() == "AddProcess") bodies.insert(request.body.value_or("").str());
  }
  std::vector<std::string> expected(10, "AddProcess");
  expected.insert(expected.end(), {"saveSessionLog", "signOut"});
  EXPECT_EQ(calls, expected);
  EXPECT_EQ(bodies.size(), 10u);
  EXPECT_EQ(std::set<std::string>(bodies.begin(), bodies.end()).size(), 10u);  // each request once
  EXPECT_EQ(w.logCount("Usendte pakker gemt til næste login"), 0);
}

}  // namespace
}  // namespace qv
