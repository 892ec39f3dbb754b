#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <regex>

#include "core/http/HTTPClient.h"
#include "outbox/OutboxTestSupport.h"
#include "outbox/PendingUploader.h"
#include "support/FakeTransport.h"
#include "support/TestSettings.h"

namespace qv {
namespace {

using test::FakeTransport;
using test::kOtherToken;
using test::kSessionToken;
using test::sensorBody;
using ::testing::HasSubstr;
using ::testing::Not;

class PendingUploaderTest : public test::OutboxFixture {
 protected:
  ~PendingUploaderTest() override {
    if (single_) single_->stop();
    if (multi_) multi_->stop();
    runtime_->runUntilIdle();
    transport_->cancelAll();
    runtime_->runUntilIdle();
  }

  // `n` stored monitoring requests of this session, each with its own body.
  void storeRequests(int n, const std::string& token = kSessionToken) {
    for (int i = 0; i < n; ++i) {
      ASSERT_TRUE(store_->save(test::liveRequest(
          "addProcess", sensorBody(token, Date(kStart), token.substr(0, 4) + "-" + std::to_string(i)))));
    }
  }

  std::shared_ptr<PendingUploader> make(bool singleRound) {
    auto uploader =
        PendingUploader::make({http_, store_, log_.get(), token_, test::makeSettings()}, singleRound);
    (singleRound ? single_ : multi_) = uploader;
    return uploader;
  }

  double now() { return runtime_->clock().uptime(); }

  int lines(const std::string& text) {
    const auto all = logText();
    int n = 0;
    for (auto at = all.find(text); at != std::string::npos; at = all.find(text, at + 1)) ++n;
    return n;
  }

  std::shared_ptr<FakeTransport> transport_ = std::make_shared<FakeTransport>();
  std::shared_ptr<HTTPClient> http_ =
      std::make_shared<HTTPClient>(nullptr, transport_, token_, log_.get(), store_);
  std::shared_ptr<PendingUploader> single_;
  std::shared_ptr<PendingUploader> multi_;
};

TEST_F(PendingUploaderTest, SendsChunksOfFiveFiveTwoNeverMoreThanFiveAtATimeThenFindsTheOutboxEmpty) {
  storeRequests(12);
  for (int i = 0; i < 12; ++i)
    transport_->enqueueAt(now() + 10 * (i / 5 + 1), FakeTransport::answer(200, R"({"result":0})"));
  auto uploader = make(false);
  uploader->start();
  runtime_->runUntilIdle();
  EXPECT_EQ(transport_->requestCount(), 5u);
  EXPECT_EQ(transport_->heldCount(), 5u);
  runtime_->advance(10);
  EXPECT_EQ(transport_->requestCount(), 10u);
  EXPECT_EQ(transport_->heldCount(), 5u);
  runtime_->advance(10);
  EXPECT_EQ(transport_->requestCount(), 12u);
  EXPECT_EQ(transport_->heldCount(), 2u);
  EXPECT_TRUE(uploader->isRunning());
  runtime_->advance(10);

  EXPECT_TRUE(uploader->isDone());
  EXPECT_FALSE(uploader->isRunning());
  EXPECT_EQ(store_->count(), 0u);
  for (const auto& request : transport_->requests()) EXPECT_THAT(*request.url, HasSubstr("/api/AddProcess"));
  EXPECT_EQ(lines("Gemte pakker: sender 12 (højst 25 ad gangen)"), 1);
  EXPECT_EQ(lines("Gemte pakker: sender"), 1);  // the second round found nothing and said nothing
  EXPECT_EQ(lines("🟢 Gemte pakker: 12 modtaget; 0 var fra en tidligere prøve"), 1);
  EXPECT_THAT(logText(), Not(HasSubstr("🔴")));
}

TEST_F(PendingUploaderTest, ASingleRoundTakesTheTwentyFiveOldestAndTheNextRoundTheRest) {
  storeRequests(30);
  auto uploader = make(true);
  uploader->start();
  runtime_->runUntilIdle();
  EXPECT_EQ(transport_->requestCount(), 25u);
  EXPECT_TRUE(uploader->isDone());
  EXPECT_EQ(store_->count(), 5u);

  uploader->start();
  runtime_->runUntilIdle();
  EXPECT_EQ(transport_->requestCount(), 30u);
  EXPECT_EQ(store_->count(), 0u);
  EXPECT_EQ(lines("Gemte pakker: sender 25 (højst 25 ad gangen)"), 1);
  EXPECT_EQ(lines("Gemte pakker: sender 5 (højst 25 ad gangen)"), 1);
}

TEST_F(PendingUploaderTest, ResultCodesAndEarlierSessionsAreSummedUpAndEveryAnsweredFileGoes) {
  storeRequests(3);
  storeRequests(1, kOtherToken);
  for (const char* body : {R"({"result":0})", R"({"result":2})", R"({"result":5})", R"({"result":2})"}) {
    transport_->enqueue(FakeTransport::answer(200, std::string(body)));
  }
  auto uploader = make(true);
  uploader->start();
  runtime_->runUntilIdle();
  EXPECT_EQ(store_->count(), 0u);
  EXPECT_EQ(
      lines("🔴 Gemte pakker: 1 modtaget, afvist af API'et: 3 (Result 2/5); 1 var fra en tidligere prøve"), 1);
}

TEST_F(PendingUploaderTest, RoundsThatAchieveNothingBackOffFiveTenTwentyFortySixtySixty) {
  storeRequests(1);
  for (int i = 0; i < 8; ++i) transport_->enqueue(FakeTransport::answer(503, std::string()));
  auto uploader = make(false);
  uploader->start();
  runtime_->runUntilIdle();
  ASSERT_EQ(transport_->requestCount(), 1u);
  std::size_t sent = 1;
  double due = now();
  for (int delay : {5, 10, 20, 40, 60, 60}) {
    SCOPED_TRACE(delay);
    due += delay;
    runtime_->advance(due - 0.5 - now());
    EXPECT_EQ(transport_->requestCount(), sent);
    runtime_->advance(due + 0.5 - now());
    EXPECT_EQ(transport_->requestCount(), ++sent);
  }
  std::vector<int> delays;
  static const std::regex warning("🔴 Gemte pakker: 1 fejlede, prøver igen om ([0-9]+) sek\\.");
  const auto text = logText();
  for (std::sregex_iterator it(text.begin(), text.end(), warning), end; it != end; ++it) {
    delays.push_back(std::stoi((*it)[1]));
  }
  EXPECT_EQ(delays, (std::vector<int>{5, 10, 20, 40, 60, 60, 60}));
  EXPECT_EQ(lines("Gemte pakker: 1 fejlede, prøver igen om 5 sek."), 1);
  EXPECT_TRUE(uploader->isRunning());
  EXPECT_EQ(store_->count(), 1u);
  EXPECT_EQ(store_->loadBatch(25, {}).size(), 1u);  // released, not claimed
}

TEST_F(PendingUploaderTest, ASingleRoundUploaderDoesNotWaitAfterFailures) {
  storeRequests(2);
  transport_->enqueue(FakeTransport::answer(503, std::string()));
  transport_->enqueue(FakeTransport::failure(-1001));
  auto uploader = make(true);
  uploader->start();
  runtime_->runUntilIdle();
  EXPECT_TRUE(uploader->isDone());
  runtime_->advance(120);
  EXPECT_EQ(transport_->requestCount(), 2u);
  EXPECT_EQ(store_->count(), 2u);
  EXPECT_EQ(lines("fejlede"), 0);
}

TEST_F(PendingUploaderTest, AFinalRefusalDeletesTheFileWithAWarningAndCountsAsProgress) {
  storeRequests(1);
  transport_->enqueue(FakeTransport::answer(400, std::string()));
  auto uploader = make(false);
  uploader->start();
  runtime_->runUntilIdle();
  EXPECT_TRUE(uploader->isDone());
  EXPECT_EQ(store_->count(), 0u);
  EXPECT_EQ(lines("🔴 Gemt pakke AddProcess afvist ("), 1);
  EXPECT_EQ(lines("), slettes"), 1);
  EXPECT_EQ(lines("fejlede"), 0);
  EXPECT_EQ(lines("modtaget"), 0);
}

TEST_F(PendingUploaderTest, UploadsSwitchedOffClaimNothing) {
  storeRequests(3);
  store_->setUploadDisabled(true);
  auto uploader = make(false);
  uploader->start();
  runtime_->runUntilIdle();
  EXPECT_TRUE(uploader->isDone());
  EXPECT_EQ(transport_->requestCount(), 0u);
  EXPECT_EQ(lines("Gemte pakker sendes ikke: skolen har slået dataafsendelse fra (DisableClientUpload)"), 1);
  EXPECT_EQ(store_->loadBatch(25, {}).size(), 3u);
}

TEST_F(PendingUploaderTest, AStopLetsTheChunkUnderWayFinishAndReleasesWhatWasNotSent) {
  storeRequests(12);
  for (int i = 0; i < 5; ++i)
    transport_->enqueueAt(now() + 10, FakeTransport::answer(200, R"({"result":0})"));
  auto uploader = make(false);
  uploader->start();
  runtime_->runUntilIdle();
  ASSERT_EQ(transport_->requestCount(), 5u);
  uploader->stop();
  runtime_->advance(20);
  EXPECT_EQ(transport_->requestCount(), 5u);
  EXPECT_TRUE(uploader->isDone());
  EXPECT_FALSE(uploader->isRunning());
  EXPECT_EQ(store_->count(), 7u);
  EXPECT_EQ(store_->loadBatch(25, {}).size(), 7u);
  EXPECT_EQ(lines("Gemte pakker: 5 modtaget; 0 var fra en tidligere prøve"), 1);
}

TEST_F(PendingUploaderTest, AChunkThatNeverCompletesHoldsTheNextOneBackForTwoMinutesOnly) {
  storeRequests(6);
  transport_->enqueueUnanswered();
  auto uploader = make(true);
  uploader->start();
  runtime_->runUntilIdle();
  EXPECT_EQ(transport_->requestCount(), 5u);
  runtime_->advance(119.5);
  EXPECT_EQ(transport_->requestCount(), 5u);
  runtime_->advance(1);
  EXPECT_EQ(transport_->requestCount(), 6u);
  EXPECT_FALSE(uploader->isDone());  // the round waits for its last request
  transport_->cancelAll();
  runtime_->runUntilIdle();
  EXPECT_TRUE(uploader->isDone());
  EXPECT_EQ(store_->count(), 1u);
}

// Files another round has claimed are still to be sent: an empty batch then is no empty outbox.
TEST_F(PendingUploaderTest, AnEmptyBatchWhileAnotherRoundHoldsClaimsWaitsForThemAndThenSendsThem) {
  storeRequests(3);
  auto held = store_->loadBatch(25, {});  // the outbox sensor's round, still under way
  ASSERT_EQ(held.size(), 3u);

  auto single = make(true);  // the sensor's own uploader does not wait for them
  single->start();
  runtime_->runUntilIdle();
  EXPECT_TRUE(single->isDone());

  auto uploader = make(false);
  uploader->start();
  runtime_->advance(30);
  EXPECT_FALSE(uploader->isDone());
  EXPECT_TRUE(uploader->isRunning());
  EXPECT_EQ(transport_->requestCount(), 0u);

  store_->remove(held[0]);  // that round delivered one and gave the others back
  store_->release(held[1]);
  store_->release(held[2]);
  runtime_->advance(2);
  EXPECT_TRUE(uploader->isDone());
  EXPECT_EQ(transport_->requestCount(), 2u);
  EXPECT_EQ(store_->count(), 0u);
  EXPECT_EQ(lines("Gemte pakker: sender 2 (højst 25 ad gangen)"), 1);
  EXPECT_EQ(lines("fejlede"), 0);  // waiting for claims is no failed round
}

TEST_F(PendingUploaderTest, AStopEndsTheWaitForAnotherRoundsClaims) {
  storeRequests(2);
  auto held = store_->loadBatch(25, {});
  auto uploader = make(false);
  uploader->start();
  runtime_->advance(5);
  ASSERT_FALSE(uploader->isDone());
  uploader->stop();
  runtime_->advance(2);
  EXPECT_TRUE(uploader->isDone());
  EXPECT_FALSE(uploader->isRunning());
  for (const auto& package : held) store_->release(package);
  runtime_->advance(10);
  EXPECT_EQ(transport_->requestCount(), 0u);
}

TEST(PendingUploaderBackoff, DoublesFromFiveUpToSixty) {
  const std::vector<std::pair<int, double>> cases = {{1, 5},  {2, 10}, {3, 20}, {4, 40},
                                                     {5, 60}, {6, 60}, {40, 60}};
  for (const auto& [streak, seconds] : cases) {
    SCOPED_TRACE(streak);
    EXPECT_EQ(PendingUploader::backoffSeconds(streak), seconds);
  }
}

}  // namespace
}  // namespace qv
