// The stand-in's chaos: random failures and an outage across the calls it covers, each failed call in the
// journal with its fault, and the calls it does not cover untouched.
#include <gtest/gtest.h>

#include <map>
#include <string>

#include "core/api/Endpoint.h"
#include "core/api/MessageResponse.h"
#include "core/http/CurlTransport.h"
#include "core/http/HTTPClient.h"
#include "support/SessionToken.h"
#include "support/StandinBackend.h"
#include "support/TestHome.h"

namespace qv {
namespace {

constexpr const char* kChaosToken = "3f2504e0-4f89-11d3-9a0c-0305e82c3301";
constexpr const char* kChaosStamp = "2024-05-01T10:00:00.000";

class StandinChaosIntegrationTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string why;
    backend_ = test::StandinBackend::start(&why);
    if (!backend_) GTEST_SKIP() << why;
    client_ = std::make_unique<HTTPClient>(
        nullptr, CurlTransport::make(CurlRuntime::make(), {.caFile = backend_->caFile()}),
        qv::test::makeToken(), logger_.get(), HTTPClient::noOutbox);
  }
  void TearDown() override { client_.reset(); }

  bool ok(const Endpoint& endpoint) {
    return client_
        ->sendAndWait<MessageResponse>(*URLRequest::make(backend_->settings(), endpoint), std::nullopt)
        .ok();
  }

  // Fault (or "" for a call that went through) -> count, over the journal's calls to `path`.
  std::map<std::string, int> faults(const std::string& path) {
    std::map<std::string, int> out;
    for (const auto& entry : backend_->entriesFor(path)) ++out[entry.value("fault", "")];
    return out;
  }

  test::TempHome home_{"qv-standin-chaos"};
  test::PrivateLog logger_{home_.root() / "log"};
  std::unique_ptr<test::StandinBackend> backend_;
  std::unique_ptr<HTTPClient> client_;
};

TEST_F(StandinChaosIntegrationTest, RandomFailuresHitOnlyTheCoveredCallsAndAreJournalled) {
  ASSERT_TRUE(backend_->chaos({{"failRate", 0.5}, {"seed", 7}, {"paths", {"api/ADD"}}}));
  const auto process = Endpoint::addProcess({kChaosToken, kChaosStamp, "x"});
  int answered = 0;
  for (int i = 0; i < 40; ++i) answered += ok(process) ? 1 : 0;
  for (int i = 0; i < 5; ++i) EXPECT_TRUE(ok(Endpoint::heartbeat(kChaosToken)));

  auto seen = faults("/mac/api/addProcess");
  EXPECT_EQ(seen[""], answered);
  EXPECT_GE(seen["503"], 5);
  EXPECT_GE(seen["drop"], 5);
  EXPECT_EQ(seen[""] + seen["503"] + seen["drop"], 40);
  EXPECT_EQ(faults("/mac/api/heartBeat"), (std::map<std::string, int>{{"", 5}}));

  // An empty chaos ends it.
  ASSERT_TRUE(backend_->chaos(nlohmann::json::object()));
  for (int i = 0; i < 5; ++i) EXPECT_TRUE(ok(process));
}

TEST_F(StandinChaosIntegrationTest, AnOutageFailsEveryCallUntilItIsOver) {
  ASSERT_TRUE(backend_->chaos({{"downMs", 60000}}));
  EXPECT_FALSE(ok(Endpoint::heartbeat(kChaosToken)));
  EXPECT_FALSE(ok(Endpoint::echo("a")));
  EXPECT_EQ(faults("/mac/api/heartBeat"), (std::map<std::string, int>{{"down", 1}}));
  ASSERT_TRUE(backend_->chaos({{"downMs", 0}}));
  EXPECT_TRUE(ok(Endpoint::heartbeat(kChaosToken)));
}

TEST_F(StandinChaosIntegrationTest, AMalformedChaosIsRefused) {
  EXPECT_FALSE(backend_->chaos({{"failRate", "half"}}));
  EXPECT_FALSE(backend_->chaos({{"paths", {1, 2}}}));
  EXPECT_TRUE(ok(Endpoint::heartbeat(kChaosToken)));
}

}  // namespace
}  // namespace qv
