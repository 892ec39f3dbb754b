#include <gtest/gtest.h>

#include <algorithm>
#include <set>

#include "session/HeartbeatSensor.h"
#include "session/HeartbeatSpacing.h"
#include "session/SessionTestSupport.h"
#include "session/ShutdownReason.h"

namespace qv {
namespace {

using State = ExamContext::State;
using test::FakeTransport;
using test::makeExam;
using test::SessionWorld;

struct HeartbeatWorld : SessionWorld {
  HeartbeatWorld() {
    // Waiting: the heartbeat's gate holds, as it does while the exam runs.
    exam->update(makeExam(t0 + 3600, t0 + 7200), std::nullopt);
  }

  std::shared_ptr<HeartbeatSensor> make(std::optional<SecondsRange> range,
                                        std::shared_ptr<Transport> session = nullptr) {
    SensorDependencies d = deps();
    if (session)
      d.http = std::make_shared<HTTPClient>(clock, std::move(session), token, logger.get(), outbox, settings);
    SensorMisc misc;
    misc.heartbeatRange = range;
    return BaseSensor::make<HeartbeatSensor>("HeartbeatSensor", SensorTiming{0, 5, std::nullopt, 1},
                                             SensorGate{{State::waiting, State::inProgress}}, d, misc,
                                             logger.get(), &center);
  }

  std::size_t heartbeats() { return bodies("api/heartBeat").size(); }
};

std::string answerBody(int result, const std::string& message) {
  return nlohmann::json{{"result", result}, {"message", message}}.dump();
}

TEST(HeartbeatSensorTest, ResultsTwoFourAndFiveEndTheExamOthersLetItRun) {
  struct Case {
    const char* name;
    TransportResult outcome;
    bool ends;
    std::string line;  // the answer's line in the block, with its level's icon
  };
  const std::vector<Case> cases = {
      {"result 0", FakeTransport::answer(200, answerBody(0, "OK")), false, "🟢 Heartbeat: Result 0 OK"},
      {"result 1", FakeTransport::answer(200, answerBody(1, "")), false, "🟢 Heartbeat: Result 1 "},
      {"result 2", FakeTransport::answer(200, answerBody(2, "Slut")), true, "🔴 Heartbeat: Result 2 Slut"},
      {"result 3", FakeTransport::answer(200, answerBody(3, "Hmm")), false, "🔴 Heartbeat: Result 3 Hmm"},
      {"result 4", FakeTransport::answer(200, answerBody(4, "Lukket")), true, "🔴 Heartbeat: Result 4 Lukket"},
      {"result 5", FakeTransport::answer(200, answerBody(5, "Afvist")), true, "🔴 Heartbeat: Result 5 Afvist"},
      {"no result", FakeTransport::answer(200, "{}"), false, "🟢 Heartbeat: Result -1 "},
      // The backend's text stays on its one line: it cannot forge a line of its own.
      {"a message with a line break", FakeTransport::answer(200, answerBody(0, "OK\nT\t🔴 forged\t\"")), false,
       "🟢 Heartbeat: Result 0 OK\\nT\\t🔴 forged\\t\\\""},
      {"transport failure", FakeTransport::failure(-1004), false, "🔴 Heartbeat fejlede: "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    HeartbeatWorld w;
    auto sensor = w.make(SecondsRange{7, 7});
    w.transport->enqueue(c.outcome);
    sensor->start();
    w.rt->advance(0);  // the first tick comes at once and finds the heartbeat due
    ASSERT_EQ(w.heartbeats(), 1u);
    EXPECT_EQ(w.bodies("api/heartBeat")[0], nlohmann::json({{"Token", test::kSessionToken}}));

    w.rt->advance(60);
    const auto posts = w.recorder.posts();
    if (c.ends) {
      EXPECT_EQ(w.heartbeats(), 1u) << "nothing is sent once a result has ended the exam";
      ASSERT_EQ(posts.size(), 1u);
      EXPECT_EQ(posts[0].name, "AppInitiatedShutDown");
      EXPECT_TRUE(posts[0].onMainQueue);
      const auto* reason = std::any_cast<ShutdownReason>(&posts[0].object);
      ASSERT_NE(reason, nullptr);
      const auto result = std::stoll(std::string(c.name).substr(7));
      EXPECT_EQ(*reason, ShutdownReason::heartbeat(result));
      EXPECT_EQ(
          w.logCount("🔴 Heartbeat Result " + std::to_string(result) + ": gennemtvinger lukning af klienten"),
          1);
    } else {
      // Spacing 7 with the 5-second tick: at 0, 10, 20, ..., 60.
      EXPECT_EQ(w.heartbeats(), 7u);
      EXPECT_TRUE(posts.empty());
      EXPECT_EQ(w.logCount("gennemtvinger"), 0);
    }
    const auto lines = w.logLines();
    EXPECT_NE(std::find(lines.begin(), lines.end(), "T\t🟢 sending heartbeat 💌"), lines.end());
    EXPECT_TRUE(std::any_of(lines.begin(), lines.end(),
                            [&](const std::string& line) { return line.rfind("T\t" + c.line, 0) == 0; }));
    sensor->stop();
  }
}

TEST(HeartbeatSensorTest, TheServerTimeReAnchorsTheClockWhenItIsOffByMoreThanFiveSeconds) {
  struct Case {
    double skew;
    bool moves;
  };
  for (const auto& c : std::vector<Case>{{3600, true}, {-7200, true}, {6, true}, {4, false}}) {
    SCOPED_TRACE(c.skew);
    HeartbeatWorld w;
    const Date server = w.clock->now() + c.skew;
    w.transport->enqueue(FakeTransport::answer(
        200,
        nlohmann::json{{"result", 0}, {"message", "OK"}, {"currentTime", test::isoTime(server)}}.dump()));
    auto sensor = w.make(SecondsRange{30, 30});
    sensor->start();
    w.rt->advance(0);
    ASSERT_EQ(w.heartbeats(), 1u);
    // The time on the wire has whole seconds.
    const double offset = w.clock->now().timeIntervalSince(w.t0);
    if (c.moves) {
      EXPECT_NEAR(offset, c.skew, 1.0);
    } else {
      EXPECT_EQ(offset, 0);
    }
    sensor->stop();
  }
}

TEST(HeartbeatSensorTest, SpacingIsDrawnInsideTheRange) {
  HeartbeatWorld w;
  auto sensor = w.make(std::nullopt);  // no range: 30 to 60 seconds
  sensor->start();
  std::vector<double> sent;
  for (int second = 0; second <= 4000; second += 5) {
    const auto before = w.heartbeats();
    w.rt->advance(second == 0 ? 0 : 5);
    if (w.heartbeats() > before) sent.push_back(second);
  }
  ASSERT_GT(sent.size(), 60u);
  std::set<double> gaps;
  for (std::size_t i = 1; i < sent.size(); ++i) gaps.insert(sent[i] - sent[i - 1]);
  // The next tick at or after the due time: 30 to 60 seconds give gaps of 30 to 60 on the 5-second grid,
  // and a spacing just above a multiple of 5 waits for the next tick.
  EXPECT_GE(*gaps.begin(), 30);
  EXPECT_LE(*gaps.rbegin(), 65);
  EXPECT_GE(gaps.size(), 5u) << "the spacing is random, not fixed";
  sensor->stop();

  // A range of one value gives exactly that spacing.
  for (int i = 0; i < 100; ++i) {
    SensorMisc misc;
    misc.heartbeatRange = SecondsRange{5, 5};
    EXPECT_EQ(drawHeartbeatSpacing(misc), 5);
  }
}

TEST(HeartbeatSensorTest, TicksDoNothingWhileAHeartbeatIsInFlight) {
  HeartbeatWorld w;
  auto held = std::make_shared<test::HeldTransport>();
  auto sensor = w.make(SecondsRange{7, 7}, held);
  sensor->start();
  w.rt->advance(600);
  EXPECT_EQ(held->started(), 1u);

  ASSERT_TRUE(held->answerNext(FakeTransport::answer(200, answerBody(0, "OK"))));
  w.rt->runUntilIdle();
  w.rt->advance(5);  // answered at 600: due at 607, sent at the tick at 610
  EXPECT_EQ(held->started(), 1u);
  w.rt->advance(5);
  EXPECT_EQ(held->started(), 2u);
  sensor->stop();
}

// Between heartbeats the sensor's timer sleeps until the due time; a sleep of the machine moves the
// shared clock but not the timer, and the wake brings the next tick back.
TEST(HeartbeatSensorTest, AHeartbeatThatFellDueDuringASleepGoesAtTheFirstTickAfterTheWake) {
  HeartbeatWorld w;
  auto sensor = w.make(SecondsRange{60, 60});
  sensor->start();
  w.rt->advance(0);
  ASSERT_EQ(w.heartbeats(), 1u);
  w.rt->advance(20);
  w.rt->sleepSystem(120);
  w.exam->markWake();
  w.rt->advance(0);  // 20 is a tick time, and no tick has run there
  EXPECT_EQ(w.heartbeats(), 2u);
  w.rt->advance(55);
  EXPECT_EQ(w.heartbeats(), 2u) << "and then the spacing again";
  w.rt->advance(5);
  EXPECT_EQ(w.heartbeats(), 3u);
  sensor->stop();
}

TEST(HeartbeatSensorTest, WithoutAValidTokenNothingIsSentOrWritten) {
  HeartbeatWorld w;
  w.token->setValue("not-a-uuid");
  auto sensor = w.make(SecondsRange{7, 7});
  sensor->start();
  w.rt->advance(30);
  EXPECT_EQ(w.heartbeats(), 0u);
  EXPECT_EQ(w.logCount("heartbeat"), 0);

  w.token->setValue(test::kSessionToken);
  w.rt->advance(5);
  EXPECT_EQ(w.heartbeats(), 1u);
  sensor->stop();
}

}  // namespace
}  // namespace qv
