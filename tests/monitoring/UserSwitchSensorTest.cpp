#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "core/Token.h"
#include "core/http/HTTPClient.h"
#include "monitoring/UserSwitchSensor.h"
#include "session/SessionTestSupport.h"
#include "support/FakeOutboxSink.h"
#include "support/FakeSessionEvents.h"
#include "support/FakeTransport.h"
#include "support/SessionToken.h"
#include "support/TestSettings.h"

namespace qv {
namespace {

using platform::SessionEvent;
using State = ExamContext::State;

constexpr const char* kToken = "3f2504e0-4f89-11d3-9a0c-0305e82c3301";

TEST(UserSwitchSensorTest, ClockTimeIsCopenhagenWallTimeWithTheFractionCut) {
  struct Case {
    const char* name;
    double unix;
    const char* expected;
  };
  const std::vector<Case> cases = {
      {"winter", 1705310103, "10:15:03"},
      {"fraction cut, not rounded", 1705310103.999, "10:15:03"},
      {"last second before the spring change", 1711846799, "01:59:59"},
      {"first second after it", 1711846800, "03:00:00"},
      {"autumn, summer time", 1729989000, "02:30:00"},
      {"autumn, the same hour again in winter time", 1729992600, "02:30:00"},
      {"midnight", 1719784800, "00:00:00"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(UserSwitchSensor::clockTime(Date::fromUnix(c.unix)), c.expected);
  }
}

TEST(UserSwitchSensorTest, DurationRoundsHalvesAwayFromZeroAndNeverShowsHours) {
  struct Case {
    double seconds;
    const char* expected;
  };
  const std::vector<Case> cases = {
      {0, "0 sek"},           {0.4, "0 sek"},      {0.5, "1 sek"},       {59.4, "59 sek"},
      {59.5, "1 min 0 sek"},  {60, "1 min 0 sek"}, {125, "2 min 5 sek"}, {3599.6, "60 min 0 sek"},
      {3725, "62 min 5 sek"}, {-0.4, "0 sek"},     {-0.5, "0 sek"},      {-3725, "0 sek"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.seconds);
    EXPECT_EQ(UserSwitchSensor::duration(c.seconds), c.expected);
  }
}

// An exam world with the sensor on fake session events and a fake backend session. The world's clock
// starts at 08:13:20 Copenhagen time.
struct SwitchWorld : test::ExamWorld {
  std::shared_ptr<test::FakeTransport> transport = std::make_shared<test::FakeTransport>();
  std::shared_ptr<test::FakeOutboxSink> outbox = std::make_shared<test::FakeOutboxSink>();
  std::shared_ptr<Token> token = qv::test::makeToken(kToken);
  std::shared_ptr<HTTPClient> http;
  std::shared_ptr<test::FakeSessionEvents> events = std::make_shared<test::FakeSessionEvents>();
  std::shared_ptr<UserSwitchSensor> sensor;

  SwitchWorld() {
    const auto settings = test::makeSettings();
    http = std::make_shared<HTTPClient>(clock, transport, token, logger.get(), outbox, settings);
    SensorDependencies deps{clock, http, exam, nullptr, nullptr, token, tally, ledger, settings};
    sensor = BaseSensor::make<UserSwitchSensor>("UserSwitchSensor", SensorTiming{0, 60, std::nullopt, 1},
                                                SensorGate{{State::waiting, State::inProgress}}, deps,
                                                SensorMisc{}, events->factory(), mainQueue(), logger.get());
    sensor->start();
  }
  ~SwitchWorld() {
    sensor->stop();
    rt->runUntilIdle();
  }

  // The exam runs from `begin` to `end` seconds after t0, confirmed now.
  void examFromTo(double begin, double end) {
    exam->update(test::makeExam(t0 + begin, t0 + end), test::makeStudent());
    exam->markVerified();
  }

  void post(SessionEvent event) {
    events->post(event);
    rt->runUntilIdle();
  }

  // The log's plain lines, without the blank line that sets each apart.
  std::vector<std::string> plainLines() {
    auto lines = logLines();
    std::erase(lines, "");
    return lines;
  }

  struct Sent {
    std::string path;
    nlohmann::json body;
  };
  std::vector<Sent> sent() {
    std::vector<Sent> out;
    for (const auto& r : transport->requests()) {
      out.push_back({r.path().value_or(""), nlohmann::json::parse(r.body.value_or("null").str())});
    }
    return out;
  }
};

TEST(UserSwitchSensorTest, AwayAndBackWithinTheExamSendsBothNoticesWithTheTimeAway) {
  SwitchWorld w;
  w.examFromTo(-600, 7200);
  w.rt->advance(1000);  // 08:30:00
  w.post(SessionEvent::resignedActive);
  w.rt->advance(125);  // 08:32:05
  w.post(SessionEvent::becameActive);

  const auto sent = w.sent();
  ASSERT_EQ(sent.size(), 2u);
  EXPECT_EQ(sent[0].path, "/mac/api/addnotification");
  EXPECT_EQ(sent[0].body, nlohmann::json::parse(R"json({"Token":"3f2504e0-4f89-11d3-9a0c-0305e82c3301",
      "TimeStamp":"2026-05-09T08:30:00.000",
      "Message":"Mac-brugerskift registreret – monitorering afbrudt kl. 08:30:00","Type":3})json"));
  EXPECT_EQ(sent[1].body, nlohmann::json::parse(R"json({"Token":"3f2504e0-4f89-11d3-9a0c-0305e82c3301",
      "TimeStamp":"2026-05-09T08:32:05.000",
      "Message":"Tilbage på overvåget Mac-bruger – monitorering genoptaget kl. 08:32:05 (afbrudt kl. 08:30:00, væk i 2 min 5 sek)",
      "Type":4})json"));
  // The key order on the wire is fixed too.
  EXPECT_EQ(w.transport->requests()[0].body.value_or("").str().substr(0, 9), R"({"Token":)");

  const std::vector<std::string> lines = {
      "T 🟢 Overvågning af brugerskift startet",
      "T 🔴 Brugerskift: eleven har skiftet til en anden Mac-bruger",
      "T 🟢 Brugerskift: eleven er tilbage på den overvågede Mac-bruger",
  };
  EXPECT_EQ(w.plainLines(), lines);

  // Each finished upload is recorded as the sensor's last activity.
  w.ledger->flush();
  const auto ledger = w.defaults->object(BaseSensor::kLastActivityKey);
  ASSERT_TRUE(ledger.has_value());
  ASSERT_TRUE(ledger->contains("UserSwitchSensor"));
  EXPECT_DOUBLE_EQ((*ledger)["UserSwitchSensor"].get<double>(), (w.t0 + 1125).seconds);
}

TEST(UserSwitchSensorTest, OnlyWhatHappensWhileTheExamCollectsIsSent) {
  struct Step {
    double advance;  // seconds before the event
    SessionEvent event;
  };
  struct Case {
    const char* name;
    double begin, end;  // the exam, seconds after t0 (08:13:20)
    std::vector<Step> steps;
    std::vector<std::pair<int, std::string>> sent;  // type and message
    int outsideLines;
  };
  const std::vector<Case> cases = {
      {"away before the start, back during the exam: only the return, naming the time away",
       100,
       7200,
       {{40, SessionEvent::resignedActive}, {100, SessionEvent::becameActive}},
       {{4,
         "Tilbage på overvåget Mac-bruger – monitorering genoptaget kl. 08:15:40 (afbrudt kl. 08:14:00, "
         "væk i 1 min 40 sek)"}},
       1},
      {"away during the exam, back after its end: only the departure",
       -600,
       100,
       {{40, SessionEvent::resignedActive}, {100, SessionEvent::becameActive}},
       {{3, "Mac-brugerskift registreret – monitorering afbrudt kl. 08:14:00"}},
       1},
      {"back without a departure: no time away",
       -600,
       7200,
       {{5, SessionEvent::becameActive}},
       {{4, "Tilbage på overvåget Mac-bruger – monitorering genoptaget kl. 08:13:25"}},
       0},
      {"two departures in a row: the later one counts; a second return has no time away",
       -600,
       7200,
       {{10, SessionEvent::resignedActive},
        {20, SessionEvent::resignedActive},
        {59.5, SessionEvent::becameActive},
        {1, SessionEvent::becameActive}},
       {{3, "Mac-brugerskift registreret – monitorering afbrudt kl. 08:13:30"},
        {3, "Mac-brugerskift registreret – monitorering afbrudt kl. 08:13:50"},
        {4,
         "Tilbage på overvåget Mac-bruger – monitorering genoptaget kl. 08:14:49 (afbrudt kl. 08:13:50, "
         "væk i 1 min 0 sek)"},
        {4, "Tilbage på overvåget Mac-bruger – monitorering genoptaget kl. 08:14:50"}},
       0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    SwitchWorld w;
    w.examFromTo(c.begin, c.end);
    for (const auto& step : c.steps) {
      w.rt->advance(step.advance);
      w.post(step.event);
    }
    std::vector<std::pair<int, std::string>> sent;
    for (const auto& s : w.sent())
      sent.emplace_back(s.body["Type"].get<int>(), s.body["Message"].get<std::string>());
    EXPECT_EQ(sent, c.sent);
    EXPECT_EQ(w.logCount("🟢 Brugerskift uden for prøvens tid, sendes ikke"), c.outsideLines);
  }
}

TEST(UserSwitchSensorTest, LocksAndSleepAreOnlyLogged) {
  SwitchWorld w;
  w.examFromTo(-600, 7200);
  for (auto event : {SessionEvent::screenLocked, SessionEvent::screenUnlocked, SessionEvent::willSleep,
                     SessionEvent::didWake, SessionEvent::willPowerOff}) {
    w.post(event);
  }
  EXPECT_EQ(w.transport->requestCount(), 0u);
  const std::vector<std::string> lines = {
      "T 🟢 Overvågning af brugerskift startet",
      "T 🟢 Skærmen er låst",
      "T 🟢 Skærmen er låst op",
      "T 🟢 Mac'en går i dvale",
  };
  EXPECT_EQ(w.plainLines(), lines);
}

TEST(UserSwitchSensorTest, WatchesFromStartToStopWhateverTheExamState) {
  SwitchWorld w;      // started; no exam at all
  w.sensor->start();  // a second start does not watch twice
  EXPECT_EQ(w.events->startCount(), 1);
  EXPECT_EQ(w.logCount("Overvågning af brugerskift startet"), 1);

  w.post(SessionEvent::screenLocked);
  EXPECT_EQ(w.logCount("Skærmen er låst"), 1);

  w.sensor->stop();
  EXPECT_FALSE(w.events->watching());
  w.post(SessionEvent::screenLocked);
  EXPECT_EQ(w.logCount("Skærmen er låst"), 1);

  w.sensor->start();  // watching again after a stop
  EXPECT_EQ(w.events->startCount(), 2);
  EXPECT_EQ(w.logCount("Overvågning af brugerskift startet"), 2);
  w.post(SessionEvent::screenLocked);
  EXPECT_EQ(w.logCount("Skærmen er låst"), 2);
}

}  // namespace
}  // namespace qv
