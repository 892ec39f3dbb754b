#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "outbox/OutboxSensor.h"
#include "outbox/OutboxSessionSupport.h"

namespace qv {
namespace {

using State = ExamContext::State;

// The outbox sensor as the container makes it: first tick after 15 s, then every 30 s, every state but
// cancelledByUser.
struct OutboxSensorWorld : test::OutboxSessionWorld {
  std::shared_ptr<OutboxSensor> sensor = BaseSensor::make<OutboxSensor>(
      "OutboxSensor", SensorTiming{15, 30, std::nullopt, 1},
      SensorGate{{State::none, State::waiting, State::inProgress, State::ended}}, deps(), SensorMisc{}, store,
      logger.get());

  ~OutboxSensorWorld() {
    sensor->stop();
    if (auto uploader = sensor->uploader()) uploader->stop();
    rt->runUntilIdle();
  }
};

TEST(OutboxSensorTest, EachTickWhileOnlineAndSignedInStartsOneRoundOfAtMostTwentyFive) {
  OutboxSensorWorld world;
  world.setOnline(true);
  world.storeRequests(30);
  world.sensor->start();
  world.rt->advance(14.5);
  EXPECT_EQ(world.transport->requestCount(), 0u);
  world.rt->advance(1);
  EXPECT_EQ(world.transport->requestCount(), 25u);
  EXPECT_EQ(world.store->count(), 5u);
  world.rt->advance(30);
  EXPECT_EQ(world.transport->requestCount(), 30u);
  EXPECT_EQ(world.store->count(), 0u);
  world.rt->advance(30);
  EXPECT_EQ(world.transport->requestCount(), 30u);
  EXPECT_EQ(world.logCount("OutboxSensor"), 0);  // no block of its own
}

TEST(OutboxSensorTest, StartsNothingOfflineWithoutAValidTokenOrWithAnEmptyOutbox) {
  struct Case {
    const char* name;
    bool online;
    const char* token;
    int stored;
  };
  const std::vector<Case> cases = {
      {"offline", false, test::kSessionToken, 3},
      {"no token", true, "", 3},
      {"token not a UUID", true, "not-a-uuid", 3},
      {"empty outbox", true, test::kSessionToken, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    OutboxSensorWorld world;
    world.setOnline(c.online);
    world.token->setValue(c.token);
    world.storeRequests(c.stored);
    world.sensor->start();
    world.rt->advance(60);
    EXPECT_EQ(world.transport->requestCount(), 0u);
    EXPECT_EQ(world.store->count(), static_cast<std::size_t>(c.stored));
    const auto uploader = world.sensor->uploader();
    EXPECT_TRUE(!uploader || !uploader->isRunning());
  }
}

TEST(OutboxSensorTest, ATickWhileARoundRunsStartsNoSecondOne) {
  OutboxSensorWorld world;
  world.setOnline(true);
  world.storeRequests(2);
  world.transport->enqueueUnanswered();
  world.sensor->start();
  world.rt->advance(16);
  ASSERT_EQ(world.transport->requestCount(), 2u);
  world.rt->advance(60);  // two more ticks while the first request is still out
  EXPECT_EQ(world.transport->requestCount(), 2u);
  world.transport->cancelAll();
  world.rt->advance(30);
  EXPECT_EQ(world.transport->requestCount(), 3u);  // the released one goes again
  EXPECT_EQ(world.store->count(), 0u);
}

// At the end of the exam the shutdown's drain takes over: the stopped sensor's round must give back what
// it has not sent, and nothing more may leave from it.
TEST(OutboxSensorTest, AStoppedSensorLetsItsChunkUnderWayFinishAndSendsNothingMore) {
  OutboxSensorWorld world;
  world.setOnline(true);
  world.storeRequests(12);
  const double answered = world.rt->clock().uptime() + 25;
  for (int i = 0; i < 5; ++i)
    world.transport->enqueueAt(answered, test::FakeTransport::answer(200, R"({"result":0})"));
  world.sensor->start();
  world.rt->advance(16);
  ASSERT_EQ(world.transport->requestCount(), 5u);
  world.sensor->stop();
  world.rt->advance(120);
  EXPECT_EQ(world.transport->requestCount(), 5u);
  EXPECT_EQ(world.transport->heldCount(), 0u);
  EXPECT_EQ(world.store->count(), 7u);
  EXPECT_TRUE(world.sensor->uploader()->isDone());
  EXPECT_FALSE(world.store->hasClaims());
  EXPECT_EQ(world.store->loadBatch(25, {}).size(), 7u);
}

}  // namespace
}  // namespace qv
