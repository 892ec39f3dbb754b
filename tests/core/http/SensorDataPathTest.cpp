#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>

#include "core/Settings.h"
#include "core/Token.h"
#include "core/http/HTTPClient.h"
#include "support/FakeOutboxSink.h"
#include "support/FakeTransport.h"
#include "support/TestHome.h"
#include "support/TestSettings.h"

namespace qv {
namespace {

using test::FakeOutboxSink;
using test::FakeTransport;

constexpr const char* kToken = "3f2504e0-4f89-11d3-9a0c-0305e82c3301";

URLRequest clipboardRequest() {
  URLRequest r;
  r.url = "https://backend.example/mac/api/addClipboard";
  r.method = "POST";
  r.body = std::string(R"({"Token":")") + kToken +
           R"(","TimeStamp":"2024-05-01T10:00:00.000","Format":1,"Data":""})";
  return r;
}

constexpr ExamWindowVerdict kInside = ExamWindowVerdict::admitted;

ExamWindowVerdict verdictOf(bool windowAllows) {
  return windowAllows ? kInside : ExamWindowVerdict::outsideWindow;
}

// A clipboard record that counts how often its body is built.
class CountingRecord final : public Requestable {
 public:
  explicit CountingRecord(std::string timestamp) : timestamp_(std::move(timestamp)) {}
  std::string baseURL(const Settings& settings) const override { return settings.backendBaseUrl + "/mac/"; }
  std::string path() const override { return "api/addClipboard"; }
  std::string method() const override { return "POST"; }
  HeaderFields headers(const Settings&) const override { return {}; }
  std::optional<std::string> body() const override {
    ++bodiesBuilt;
    return clipboardRequest().body->data();
  }
  double timeout() const override { return 30; }
  std::optional<ExamWindowFacts> examWindowFacts() const override {
    return ExamWindowFacts{kToken, timestamp_};
  }

  mutable std::atomic<int> bodiesBuilt{0};

 private:
  std::string timestamp_;
};

class SensorDataPathTest : public ::testing::Test {
 protected:
  SensorDataPathTest() {
    client_ = std::make_unique<HTTPClient>(nullptr, transport_, token_, logger_.get(), outbox_, settings_);
  }
  ~SensorDataPathTest() override { client_.reset(); }

  std::string logText() { return logger_.text(); }

  test::TempHome home_{"qv-sensordata"};
  test::PrivateLog logger_{home_.root() / "log"};
  std::shared_ptr<FakeTransport> transport_ = std::make_shared<FakeTransport>();
  std::shared_ptr<FakeOutboxSink> outbox_ = std::make_shared<FakeOutboxSink>();
  std::shared_ptr<Token> token_ = std::make_shared<Token>();
  std::shared_ptr<const Settings> settings_ = [] {
    Settings s = Settings::testDefaults();
    s.backendBaseUrl = "https://backend.example";
    return test::makeSettings(std::move(s));
  }();
  std::unique_ptr<HTTPClient> client_;
};

TEST_F(SensorDataPathTest, GatesAndRetryTable) {
  struct Case {
    const char* name;
    std::string token;
    bool windowAllows;
    bool uploadDisabled;
    bool storeAccepts;
    std::optional<TransportResult> outcome;  // none: not expected to be sent
    bool stored;                             // save() called
    std::string line;                        // the start of the one log line expected; "": none
  };
  const std::string json = R"({"result":0})";
  const std::string kLabel = "🔴 https://.../mac/api/addClipboard";
  const std::vector<Case> cases = {
      {"no token", "", true, false, true, std::nullopt, false,
       "🟢 Intet gyldigt token endnu; addClipboard sendes ikke"},
      {"token not a UUID", "3f2504e0-4f89-11d3-9a0c-0305e82c330", true, false, true, std::nullopt, false,
       "🟢 Intet gyldigt token endnu; addClipboard sendes ikke"},
      {"outside the window", kToken, false, false, true, std::nullopt, false,
       "🔴 addClipboard har TimeStamp uden for prøvetiden og sendes ikke"},
      {"outside the window, uploads off", kToken, false, true, true, std::nullopt, false,
       "🔴 addClipboard har TimeStamp uden for prøvetiden og sendes ikke"},
      // "Dataafsendelse er slået fra (DisableClientUpload): addClipboard gemt offline" (or "sendes ikke")
      // is a debug line, which the log drops; the store writes its own refusals.
      {"uploads off", kToken, true, true, true, std::nullopt, true, ""},
      {"uploads off, store refuses", kToken, true, true, false, std::nullopt, true, ""},
      {"sent, decoded", kToken, true, false, true, FakeTransport::answer(200, json), false, ""},
      {"sent, result code ignored", kToken, true, false, true,
       FakeTransport::answer(200, std::string(R"({"result":5})")), false, ""},
      {"503", kToken, true, false, true, FakeTransport::answer(503, std::string()), true,
       kLabel + " HTTP 503"},
      {"503, store refuses", kToken, true, false, false, FakeTransport::answer(503, std::string()), true,
       kLabel + " HTTP 503"},
      {"501", kToken, true, false, true, FakeTransport::answer(501, std::string()), false,
       kLabel + " HTTP 501"},
      {"401", kToken, true, false, true, FakeTransport::answer(401, std::string()), false,
       kLabel + " HTTP 401"},
      {"200 error object", kToken, true, false, true,
       FakeTransport::answer(200, std::string(R"({"Result":103,"Message":"Ugyldigt token"})")), false, ""},
      {"200 empty", kToken, true, false, true, FakeTransport::answer(200, std::string()), true,
       kLabel + " empty body (HTTP 200)"},
      {"200 not JSON", kToken, true, false, true, FakeTransport::answer(200, std::string("<x")), true,
       kLabel + " decode error: "},
      {"no network", kToken, true, false, true, FakeTransport::failure(-1009), true,
       kLabel + " transport: -1009"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    token_->setValue(c.token);
    outbox_->uploadDisabled = c.uploadDisabled;
    outbox_->acceptsSaves = c.storeAccepts;
    const auto sentBefore = transport_->requestCount();
    const auto savedBefore = outbox_->saved().size();
    const auto logBefore = logText().size();
    if (c.outcome) transport_->enqueue(*c.outcome);

    std::atomic<int> completions{0};
    const auto task = client_->sendSensorData(clipboardRequest(), verdictOf(c.windowAllows), std::nullopt,
                                              [&] { ++completions; });
    if (!c.outcome) {
      EXPECT_EQ(task, nullptr);
      EXPECT_EQ(completions, 1);  // before the operation returned
    } else {
      EXPECT_NE(task, nullptr);
    }
    transport_->drain();
    EXPECT_EQ(completions, 1);
    EXPECT_EQ(transport_->requestCount() - sentBefore, c.outcome ? 1u : 0u);
    const auto saved = outbox_->saved();
    ASSERT_EQ(saved.size() - savedBefore, c.stored ? 1u : 0u);
    if (c.stored) {
      EXPECT_EQ(saved.back().body, clipboardRequest().body);
      // The outbox is handed the verdict and does not ask the window again.
      EXPECT_EQ(saved.back().examWindow, ExamWindowVerdict::admitted);
    }
    const std::string added = logText().substr(logBefore);
    if (c.line.empty()) {
      EXPECT_EQ(added, "");
    } else {
      // One entry ("time<TAB>line"), beginning with the expected text.
      EXPECT_NE(added.find("\t" + c.line), std::string::npos) << added;
      EXPECT_EQ(std::count(added.begin(), added.end(), '\t'), 1) << added;
    }
  }
}

TEST_F(SensorDataPathTest, ARequestTheSessionCancelsIsKeptForLater) {
  token_->setValue(kToken);
  transport_->enqueueUnanswered();
  std::atomic<int> completions{0};
  EXPECT_NE(client_->sendSensorData(clipboardRequest(), kInside, std::nullopt, [&] { ++completions; }),
            nullptr);
  transport_->drain();
  EXPECT_EQ(completions, 0);
  EXPECT_TRUE(outbox_->saved().empty());
  transport_->cancelAll();
  transport_->drain();
  EXPECT_EQ(completions, 1);
  ASSERT_EQ(outbox_->saved().size(), 1u);
  EXPECT_EQ(outbox_->saved()[0].body, clipboardRequest().body);
  EXPECT_NE(logText().find("addClipboard transport: -999"), std::string::npos) << logText();
}

TEST_F(SensorDataPathTest, TheTransportAndTheOutboxShareTheBodyInsteadOfCopyingIt) {
  token_->setValue(kToken);
  const URLRequest request = clipboardRequest();
  transport_->enqueue(FakeTransport::answer(503, std::string()));
  EXPECT_NE(client_->sendSensorData(request, kInside, std::nullopt), nullptr);
  transport_->drain();
  ASSERT_EQ(transport_->requestCount(), 1u);
  ASSERT_EQ(outbox_->saved().size(), 1u);
  EXPECT_EQ(transport_->requests()[0].body->data(), request.body->data());
  EXPECT_EQ(outbox_->saved()[0].body->data(), request.body->data());
}

TEST_F(SensorDataPathTest, WithoutACompletionNothingBreaks) {
  token_->setValue(kToken);
  transport_->enqueue(FakeTransport::answer(503, std::string()));
  EXPECT_NE(client_->sendSensorData(clipboardRequest(), kInside, std::nullopt), nullptr);
  transport_->drain();
  EXPECT_EQ(outbox_->saved().size(), 1u);
  token_->setValue("");
  EXPECT_EQ(client_->sendSensorData(clipboardRequest(), kInside, std::nullopt), nullptr);
}

TEST_F(SensorDataPathTest, ARecordIsJudgedOnItsFactsBeforeItsBodyIsBuilt) {
  struct Case {
    const char* name;
    std::string token;
    bool windowAllows;
    bool uploadDisabled;
    int bodies;  // built: only for a record that is sent or stored
    std::size_t sent;
    std::size_t stored;
  };
  const std::vector<Case> cases = {
      {"no token", "", true, false, 0, 0, 0},
      {"outside the window", kToken, false, false, 0, 0, 0},
      {"uploads off", kToken, true, true, 1, 0, 1},
      {"sent, then failed", kToken, true, false, 1, 1, 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    token_->setValue(c.token);
    outbox_->uploadDisabled = c.uploadDisabled;
    const auto sentBefore = transport_->requestCount();
    const auto storedBefore = outbox_->saved().size();
    if (c.sent > 0) transport_->enqueue(FakeTransport::failure(-1009));
    CountingRecord record("2024-05-01 10:00:00");
    std::atomic<int> completions{0};
    (void)client_->sendSensorData(record, verdictOf(c.windowAllows), std::nullopt, [&] { ++completions; });
    transport_->drain();
    EXPECT_EQ(completions, 1);
    EXPECT_EQ(record.bodiesBuilt, c.bodies);
    EXPECT_EQ(transport_->requestCount() - sentBefore, c.sent);
    ASSERT_EQ(outbox_->saved().size() - storedBefore, c.stored);
    if (c.sent > 0) {
      EXPECT_EQ(transport_->requests().back().url, "https://backend.example/mac/api/addClipboard");
    }
    if (c.stored > 0) {
      EXPECT_EQ(outbox_->saved().back().facts, (ExamWindowFacts{kToken, "2024-05-01 10:00:00"}));
    }
  }
}

}  // namespace
}  // namespace qv
