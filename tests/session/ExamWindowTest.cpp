#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <vector>

#include "core/Formats.h"
#include "core/api/Endpoint.h"
#include "session/BaseSensor.h"
#include "session/SessionTestSupport.h"
#include "support/FakeExamWindow.h"

namespace qv {
namespace {

using test::kSessionToken;

constexpr const char* kEarlierSessionToken = "11111111-2222-3333-4444-555555555555";

// A window from kOpens to kCloses (seconds since the reference date), counting how often it is asked.
class CountedWindow final : public ExamWindow {
 public:
  static constexpr double kOpens = 800000000;
  static constexpr double kCloses = kOpens + 3600;
  bool admits(Date timestamp) const override {
    ++asked;
    return timestamp >= Date(kOpens) && timestamp <= Date(kCloses);
  }
  mutable std::atomic<int> asked{0};
};

URLRequest byHand(const std::string& call, const std::string& token, const std::string& stamp) {
  URLRequest request;
  request.url = "https://backend.example/mac/api/" + call;
  request.method = "POST";
  request.body = R"({"Token":")" + token + R"(","TimeStamp":")" + stamp + R"(","Data":"x"})";
  return request;
}

TEST(ExamWindowRuleTest, OnlyAStoredCallOfTheCurrentSessionOutsideTheWindowIsRefused) {
  const std::string inside = formatUpload(Date(CountedWindow::kOpens + 60));
  const std::string late = formatUpload(Date(CountedWindow::kCloses + 60));
  // Written with a space for "T" and without milliseconds, as older clients did.
  const std::string lateSpaced = "2040-01-01 10:00:00";
  struct Case {
    const char* name;
    std::string session;  // the current token
    URLRequest request;
    ExamWindowVerdict expected;
    bool windowAsked;
  };
  const std::vector<Case> cases = {
      {"inside", kSessionToken, byHand("addProcess", kSessionToken, inside), ExamWindowVerdict::admitted,
       true},
      {"late", kSessionToken, byHand("addProcess", kSessionToken, late), ExamWindowVerdict::outsideWindow,
       true},
      {"late, spaced, name in another case", kSessionToken, byHand("addadapter", kSessionToken, lateSpaced),
       ExamWindowVerdict::outsideWindow, true},
      {"late, earlier session", kSessionToken, byHand("addProcess", kEarlierSessionToken, late),
       ExamWindowVerdict::admitted, false},
      {"late, no session yet", "", byHand("addProcess", "", late), ExamWindowVerdict::admitted, false},
      {"late, not a stored call", kSessionToken, byHand("heartBeat", kSessionToken, late),
       ExamWindowVerdict::admitted, false},
      {"unreadable time stamp", kSessionToken, byHand("addProcess", kSessionToken, "soon"),
       ExamWindowVerdict::admitted, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    CountedWindow window;
    const auto token = test::makeToken(c.session);
    EXPECT_EQ(window.verdict(*token, c.request), c.expected);
    EXPECT_EQ(window.asked > 0, c.windowAsked);
  }
}

TEST(ExamWindowRuleTest, ARecordIsJudgedOnItsOwnFactsAndName) {
  CountedWindow window;
  const auto token = test::makeToken(kSessionToken);
  const std::string late = formatUpload(Date(CountedWindow::kCloses + 60));
  EXPECT_EQ(window.verdict(*token, Endpoint::addNetwork({kSessionToken, late, "eth0"})),
            ExamWindowVerdict::outsideWindow);
  EXPECT_EQ(window.verdict(*token, Endpoint::setOsPermissions({kSessionToken, late, 1})),
            ExamWindowVerdict::admitted)
      << "not a call the outbox keeps";
  EXPECT_EQ(window.asked, 1);
}

// A sensor that hands what a test gives it to the sensor-data path.
class SendingSensor final : public BaseSensor {
 public:
  using BaseSensor::BaseSensor;
  void send(const Requestable& record) { (void)sendSensorData(record, {}); }
  void send(const URLRequest& request) { sendSensorData(request, {}); }
};

TEST(ExamWindowRuleTest, ASensorAsksItsExamOnceAndTheOutboxIsHandedTheVerdict) {
  test::SessionWorld w;
  const Date opens = w.t0 + 60;
  w.exam->update(test::makeExam(opens, opens + 3600), std::nullopt);
  auto sensor = BaseSensor::make<SendingSensor>("SendingSensor", SensorTiming{0, 5, std::nullopt, 1},
                                                SensorGate{{ExamContext::State::inProgress}}, w.deps());
  ASSERT_TRUE(sensor);
  const std::string late = formatUpload(opens + 7200);

  sensor->send(Endpoint::addProcess({kSessionToken, late, "gedit"}));
  sensor->send(*URLRequest::make(*w.settings,
                                 Endpoint::addClipboard({kSessionToken, late, eDataFormat::text, "aGVq"})));
  w.transport->drain();
  EXPECT_EQ(w.transport->requestCount(), 0u);
  EXPECT_TRUE(w.outbox->saved().empty());
  EXPECT_EQ(w.logCount("addProcess har TimeStamp uden for prøvetiden og sendes ikke"), 1);
  EXPECT_EQ(w.logCount("addClipboard har TimeStamp uden for prøvetiden og sendes ikke"), 1);

  w.transport->enqueue(test::FakeTransport::answer(503, std::string()));
  w.transport->enqueue(test::FakeTransport::answer(503, std::string()));
  sensor->send(Endpoint::addProcess({kSessionToken, formatUpload(opens + 60), "gedit"}));
  sensor->send(Endpoint::addProcess({kEarlierSessionToken, late, "gedit"}));
  w.transport->drain();
  EXPECT_EQ(w.transport->requestCount(), 2u);
  const auto saved = w.outbox->saved();
  ASSERT_EQ(saved.size(), 2u);
  for (const auto& request : saved) {
    EXPECT_EQ(request.examWindow, ExamWindowVerdict::admitted);
    EXPECT_EQ(request.storedCall, "AddProcess");
  }
}

}  // namespace
}  // namespace qv
