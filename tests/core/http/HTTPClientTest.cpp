#include <gtest/gtest.h>

#include "core/api/MessageResponse.h"
#include "core/http/HTTPClient.h"
#include "core/http/LoginFailureText.h"
#include "support/FakeTransport.h"
#include "support/SessionToken.h"
#include "support/TestHome.h"

namespace qv {
namespace {

using test::FakeTransport;

constexpr const char* kUrl = "https://backend.example/mac/api/heartBeat";

// A record that must carry "token": lets an answer fail to decode although it is a JSON object.
struct StrictRecord {
  std::string token;
};
class StrictParser final : public Parser<StrictRecord> {
 public:
  Result<StrictRecord, DecodingError> parse(std::string_view data) const override {
    auto json = nlohmann::json::parse(data, nullptr, false);
    if (!json.is_object() || !json.contains("token") || !json["token"].is_string()) {
      return Result<StrictRecord, DecodingError>::failure(
          DecodingError::keyNotFound("No value for key token"));
    }
    return Result<StrictRecord, DecodingError>::success(StrictRecord{json["token"].get<std::string>()});
  }
};

class HTTPClientTest : public ::testing::Test {
 protected:
  HTTPClientTest() {
    client_ = std::make_unique<HTTPClient>(nullptr, transport_, qv::test::makeToken(), logger_.get(),
                                           HTTPClient::noOutbox);
  }
  ~HTTPClientTest() override { client_.reset(); }

  std::string logText() { return logger_.text(); }

  static URLRequest request(const char* url = kUrl) {
    URLRequest r;
    r.url = url;
    r.method = "POST";
    r.body = "{}";
    return r;
  }

  template <class T>
  std::optional<Result<T, ClientError>> sendOnce(TransportResult outcome,
                                                 std::optional<LogContextId> ctx = {}) {
    transport_->enqueue(std::move(outcome));
    std::optional<Result<T, ClientError>> got;
    int calls = 0;
    client_->send<T>(request(), ctx, [&](Result<T, ClientError> r) {
      ++calls;
      got.emplace(std::move(r));
    });
    transport_->drain();
    EXPECT_EQ(calls, 1);
    return got;
  }

  test::TempHome home_{"qv-http"};
  test::PrivateLog logger_{home_.root() / "log"};
  std::shared_ptr<FakeTransport> transport_ = std::make_shared<FakeTransport>();
  std::unique_ptr<HTTPClient> client_;
};

int countOf(const std::string& text, const std::string& what) {
  int n = 0;
  for (auto pos = text.find(what); pos != std::string::npos; pos = text.find(what, pos + 1)) ++n;
  return n;
}

TEST_F(HTTPClientTest, ClassifiesEveryOutcomeAndWritesOneWarningPerFailure) {
  struct Case {
    const char* name;
    TransportResult outcome;
    int variant;  // index in ClientError; -1 for success
    int status;   // for HTTPStatusError
    std::optional<std::string> data;
    std::string warning;  // after the label; empty: no warning
  };
  const std::string errorObject = R"({"Result":103,"Message":"Ugyldigt token"})";
  std::string overTheCap = R"({"Result":0,"Padding":[0)";
  for (std::size_t i = 0; i < kMaxJsonValues; ++i) overTheCap += ",0";
  overTheCap += "]}";
  const std::vector<Case> cases = {
      {"transport", FakeTransport::failure(-1001), 0, 0, {}, " transport: -1001"},
      {"503 with body", FakeTransport::answer(503, errorObject), 1, 503, errorObject, " HTTP 503"},
      {"500 error object", FakeTransport::answer(500, errorObject), 1, 500, errorObject, " HTTP 500"},
      {"redirect", FakeTransport::answer(302, std::string()), 1, 302, std::string(), " HTTP 302"},
      {"204", FakeTransport::answer(204, std::nullopt), 1, 204, std::nullopt, " empty body (HTTP 204)"},
      {"200 empty", FakeTransport::answer(200, std::string()), 1, 200, std::string(),
       " empty body (HTTP 200)"},
      {"not HTTP", FakeTransport::noHttpAnswer(std::nullopt), 1, -1, std::nullopt, " empty body (HTTP -1)"},
      {"not JSON",
       FakeTransport::answer(200, std::string("<html>")),
       3,
       0,
       {},
       " decode error: ## (6 bytes) ❌"},
      {"decoded", FakeTransport::answer(200, std::string(R"({"result":7})")), -1, 0, {}, ""},
      {"over the value cap",
       FakeTransport::answer(200, overTheCap),
       3,
       0,
       {},
       " decode error: The given data was too large to decode (more than " + std::to_string(kMaxJsonValues) +
           " values). (" + std::to_string(overTheCap.size()) + " bytes) ❌"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string before = logText();
    auto got = sendOnce<MessageResponse>(c.outcome);
    ASSERT_TRUE(got.has_value());
    const std::string added = logText().substr(before.size());
    if (c.variant < 0) {
      ASSERT_TRUE(got->ok());
      EXPECT_EQ(got->value().result, 7);  // the result code is not judged
      EXPECT_EQ(added, "");
      continue;
    }
    ASSERT_FALSE(got->ok());
    EXPECT_EQ(static_cast<int>(got->error().index()), c.variant);
    if (const auto* s = std::get_if<HTTPStatusError>(&got->error())) {
      EXPECT_EQ(s->status, c.status);
      EXPECT_EQ(s->data, c.data);
    }
    EXPECT_EQ(countOf(added, "🔴"), 1) << added;
    const auto hashes = c.warning.find("##");
    if (hashes == std::string::npos) {
      EXPECT_NE(added.find("🔴 https://.../mac/api/heartBeat" + c.warning + "\n"), std::string::npos) << added;
    } else {
      EXPECT_NE(added.find("🔴 https://.../mac/api/heartBeat" + c.warning.substr(0, hashes)),
                std::string::npos);
      EXPECT_NE(added.find(c.warning.substr(hashes + 2) + "\n"), std::string::npos) << added;
    }
    EXPECT_EQ(HTTPClient::isRetryable(got->error()), c.status != 302);  // every other row is retryable
  }
}

TEST_F(HTTPClientTest, BackendErrorObjectGoesToTheLogOutsideTheBlock) {
  const auto ctx = logger_->start("Test", "🧪");
  transport_->enqueue(
      FakeTransport::answer(200, std::string(R"({"Result":103,"Message":"Ugyldigt token"})")));
  std::optional<Result<StrictRecord, ClientError>> got;
  client_->send(request(), ctx, StrictParser(), [&](Result<StrictRecord, ClientError> r) { got.emplace(r); });
  transport_->drain();
  ASSERT_TRUE(got && !got->ok());
  const auto* backend = std::get_if<BackendError>(&got->error());
  ASSERT_NE(backend, nullptr);
  EXPECT_EQ(backend->result, 103);
  EXPECT_EQ(backend->errorDescription(), "Ugyldigt token (code: 103)");
  EXPECT_FALSE(HTTPClient::isRetryable(got->error()));
  // Written at once although the block is still open, and without a warning.
  const std::string text = logText();
  EXPECT_NE(text.find("🟢 Ugyldigt token\n"), std::string::npos) << text;
  EXPECT_EQ(countOf(text, "🔴"), 0);
  logger_->end(ctx);
}

TEST_F(HTTPClientTest, WarningsJoinTheCallersBlock) {
  const auto ctx = logger_->start("Test", "🧪");
  sendOnce<MessageResponse>(FakeTransport::answer(404, std::string()), ctx);
  EXPECT_EQ(countOf(logText(), "HTTP 404"), 0);  // held in the open block
  logger_->end(ctx);
  EXPECT_NE(logText().find("\t🔴 https://.../mac/api/heartBeat HTTP 404\n"), std::string::npos);
}

TEST_F(HTTPClientTest, ABackendErrorWithAMalformedFieldIsADecodingError) {
  std::optional<Result<StrictRecord, ClientError>> strict;
  transport_->enqueue(FakeTransport::answer(200, std::string(R"({"result":"103","message":"x"})")));
  client_->send(request(), std::nullopt, StrictParser(), [&](auto r) { strict.emplace(r); });
  transport_->drain();
  ASSERT_TRUE(strict && !strict->ok());
  EXPECT_TRUE(std::holds_alternative<DecodingError>(strict->error()));
}

TEST_F(HTTPClientTest, ReleasingTheClientLeavesRunningRequestsAndLogsIt) {
  transport_->enqueue(FakeTransport::answer(200, std::string(R"({"result":0})")));
  bool completed = false;
  transport_->callbackQueue()->sync([&] {
    // Hold the callback queue so the answer arrives after the client is gone.
    client_->send<MessageResponse>(request(), std::nullopt, [&](auto r) { completed = r.ok(); });
    client_.reset();
  });
  transport_->drain();
  EXPECT_TRUE(completed);
  EXPECT_NE(logText().find("🟢 deinit http client\n"), std::string::npos);
}

TEST_F(HTTPClientTest, SendAndWaitReturnsTheDecodedAnswer) {
  transport_->enqueue(FakeTransport::answer(200, std::string(R"({"Result":0,"Message":"ok"})")));
  auto r = client_->sendAndWait<MessageResponse>(request(), std::nullopt);
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(r.value().message, "ok");
  transport_->enqueue(FakeTransport::failure(-1004));
  auto failed = client_->sendAndWait<MessageResponse>(request(), std::nullopt);
  ASSERT_FALSE(failed.ok());
  EXPECT_EQ(std::get<URLError>(failed.error()).code, -1004);
}

using HTTPClientDeathTest = HTTPClientTest;

TEST_F(HTTPClientDeathTest, SendAndWaitOnTheMainQueueEndsTheProcess) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // The answer is there at once, so only the check can stop the call.
  EXPECT_DEATH(mainQueue()->sync([&] {
    transport_->enqueue(FakeTransport::answer(200, std::string(R"({"Result":0,"Message":"ok"})")));
    (void)client_->sendAndWait<MessageResponse>(request(), std::nullopt);
  }),
               "sendAndWait blocks its caller: not on the main queue");
}

TEST(ShortLogDescriptionTest, LabelsByPath) {
  EXPECT_EQ(shortLogDescription(std::string("https://h.example/mac/api/echo?x=1")),
            "https://.../mac/api/echo");
  EXPECT_EQ(shortLogDescription(std::string("https://h.example")), "https://...https://h.example");
  EXPECT_EQ(shortLogDescription(std::nullopt), "unknown");
}

TEST(IsRetryableTest, TheRetryRule) {
  struct Case {
    ClientError error;
    bool retryable;
  };
  const std::vector<Case> cases = {
      {HTTPStatusError{408, {}}, true},
      {HTTPStatusError{425, {}}, true},
      {HTTPStatusError{426, {}}, false},
      {HTTPStatusError{429, {}}, true},
      {HTTPStatusError{500, {}}, true},
      {HTTPStatusError{501, {}}, false},
      {HTTPStatusError{502, {}}, true},
      {HTTPStatusError{503, {}}, true},
      {HTTPStatusError{504, {}}, true},
      {HTTPStatusError{505, {}}, false},
      {HTTPStatusError{-1, {}}, true},
      {HTTPStatusError{200, {}}, true},
      {HTTPStatusError{299, {}}, true},
      {HTTPStatusError{300, {}}, false},
      {HTTPStatusError{400, {}}, false},
      {HTTPStatusError{401, {}}, false},
      {HTTPStatusError{403, {}}, false},
      {HTTPStatusError{404, {}}, false},
      {DecodingError::dataCorrupted("x"), true},
      {URLError{-1009, ""}, true},
      {URLError{-1202, ""}, true},
      {URLError{-999, ""}, true},
      {BackendError{5, "nej", {}}, false},
      {OtherError{"Other", 1, ""}, false},
      {OtherError{URLError::kDomain, -1, ""}, true},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(HTTPClient::isRetryable(c.error), c.retryable) << errorDescription(c.error);
  }
}

TEST(LoginFailureTextTest, TwelveRows) {
  const std::string F = "Prøv igen om lidt. Fortsætter problemet, så kontakt Quorvantis";
  const std::string noNet = "Ingen internetforbindelse. Tjek netværket og prøv igen.";
  auto reach = [](int code) {
    return "Kunne ikke komme i forbindelse med Quorvantis-serveren (fejl " + std::to_string(code) +
           "). Netværket eller en firewall blokerer måske forbindelsen.";
  };
  auto secure = [](int code) {
    return "Sikker forbindelse til Quorvantis-serveren kunne ikke oprettes (fejl " + std::to_string(code) +
           "). Skolens netværk filtrerer måske trafikken.";
  };
  const std::string empty =
      "Tomt svar fra Quorvantis-serveren. Prøv igen om lidt. Fortsætter problemet, så kontakt Quorvantis.";
  struct Case {
    ClientError error;
    std::string text;
  };
  const std::vector<Case> cases = {
      {BackendError{103, "  Ugyldigt token\n", {}}, "Ugyldigt token (kode 103)"},
      {BackendError{-4, " \n\t ", {}}, "Login fejlede (kode -4)"},
      {HTTPStatusError{401, {}},
       "Klienten blev afvist af Quorvantis-serveren (HTTP 401). Kontakt Quorvantis."},
      {HTTPStatusError{403, {}},
       "Klienten blev afvist af Quorvantis-serveren (HTTP 403). Kontakt Quorvantis."},
      {HTTPStatusError{500, {}}, "Quorvantis-serveren har problemer lige nu (HTTP 500). " + F + "."},
      {HTTPStatusError{599, {}}, "Quorvantis-serveren har problemer lige nu (HTTP 599). " + F + "."},
      {HTTPStatusError{-1, {}}, empty},
      {HTTPStatusError{204, {}}, empty},
      {HTTPStatusError{300, {}}, "Login fejlede (HTTP 300). " + F + "."},
      {HTTPStatusError{402, {}}, "Login fejlede (HTTP 402). " + F + "."},
      {HTTPStatusError{404, {}}, "Login fejlede (HTTP 404). " + F + "."},
      {HTTPStatusError{499, {}}, "Login fejlede (HTTP 499). " + F + "."},
      {DecodingError::typeMismatch("x"),
       "Svaret fra Quorvantis-serveren kunne ikke læses. Kontakt Quorvantis."},
      {OtherError{"Quorvantis", 7, ""}, "Der er sket en ukendt fejl, login ikke muligt (Quorvantis 7)."},
      {URLError{-1020, ""}, noNet},
      {URLError{-1009, ""}, noNet},
      {URLError{-1005, ""}, noNet},
      {URLError{-1006, ""}, reach(-1006)},
      {URLError{-1004, ""}, reach(-1004)},
      {URLError{-1003, ""}, reach(-1003)},
      {URLError{-1001, ""},
       "Quorvantis-serveren svarede ikke i tide. Prøv igen om lidt. Fortsætter problemet, så kontakt "
       "Quorvantis."},
      {URLError{-1200, ""}, secure(-1200)},
      {URLError{-1202, ""}, secure(-1202)},
      {URLError{-1205, ""}, secure(-1205)},
      {URLError{-1206, ""}, "Netværksfejl (-1206). " + F + "."},
      {URLError{-1011, ""}, "Netværksfejl (-1011). " + F + "."},
      {URLError{-1002, ""}, "Netværksfejl (-1002). " + F + "."},
      {URLError{-999, ""}, "Netværksfejl (-999). " + F + "."},
      {OtherError{URLError::kDomain, -1001, ""},
       "Quorvantis-serveren svarede ikke i tide. Prøv igen om lidt. Fortsætter problemet, så kontakt "
       "Quorvantis."},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(loginFailureText(c.error), c.text) << errorDescription(c.error);
  }
}

}  // namespace
}  // namespace qv
