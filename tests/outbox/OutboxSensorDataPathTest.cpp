#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <semaphore>
#include <set>
#include <thread>

#include "core/http/HTTPClient.h"
#include "outbox/OutboxTestSupport.h"
#include "support/Eventually.h"
#include "support/FakeTransport.h"

namespace qv {
namespace {

using test::FakeTransport;
using test::kSessionToken;
using test::sensorBody;

// Holds each write until the test lets it go; the durable writer does the rest.
class HeldWriter final : public OutboxFileWriter {
 public:
  Outcome write(const std::filesystem::path& path, std::string_view bytes) override {
    entered.release();
    // Bounded so that a caller that waits for this write fails the test instead of hanging it.
    (void)letGo.try_acquire_for(std::chrono::seconds(10));
    return durable_->write(path, bytes);
  }
  std::binary_semaphore entered{0};
  std::binary_semaphore letGo{0};

 private:
  std::shared_ptr<OutboxFileWriter> durable_ = OutboxFileWriter::durable();
};

// The store given to the HTTP client takes over the sensor-data path's switches and saves.
class OutboxSensorDataPathTest : public test::OutboxFixture {
 protected:
  void send(const URLRequest& request, std::function<void()> onComplete = {}) {
    HTTPClient client(nullptr, transport_, token_, log_.get(), store_);
    // The window's verdict is the caller's, as a sensor asks its exam for it.
    (void)client.sendSensorData(request, window_->verdict(*token_, request), std::nullopt,
                                std::move(onComplete));
    transport_->drain();
  }

  std::shared_ptr<FakeTransport> transport_ = std::make_shared<FakeTransport>();
};

TEST_F(OutboxSensorDataPathTest, UndeliveredDataLandsInTheStoreAndReplaysUnderItsCanonicalName) {
  const std::string disabledBody = sensorBody(kSessionToken, Date(kStart), "while uploads are off");
  store_->setUploadDisabled(true);
  send(test::liveRequest("addadapter", disabledBody));
  EXPECT_EQ(transport_->requestCount(), 0u);

  const std::string failedBody = sensorBody(kSessionToken, Date(kStart), "after a 503");
  store_->setUploadDisabled(false);
  transport_->enqueue(FakeTransport::answer(503, std::string()));
  send(test::liveRequest("addClipboard", failedBody));
  EXPECT_EQ(transport_->requestCount(), 1u);

  const std::string refusedBody = sensorBody(kSessionToken, Date(kStart + 7200), "outside");
  window_->set([](Date d) { return d < Date(kStart + 3600); });
  send(test::liveRequest("addProcess", refusedBody));
  EXPECT_EQ(transport_->requestCount(), 1u);

  const auto batch = store_->loadBatch(25, {});
  ASSERT_EQ(batch.size(), 2u);
  std::set<std::pair<std::string, std::string>> stored;
  for (const auto& package : batch) stored.emplace(package.endpoint, package.body);
  EXPECT_EQ(stored, (std::set<std::pair<std::string, std::string>>{{"AddAdapter", disabledBody},
                                                                   {"AddClipboard", failedBody}}));
}

TEST_F(OutboxSensorDataPathTest, AFailedSendIsStoredOnTheOutboxQueueWhileTheAnswersGoOn) {
  auto writer = std::make_shared<HeldWriter>();
  store_ = makeStore(writer);
  const std::string body = sensorBody(kSessionToken, Date(kStart), "during an outage");
  transport_->enqueue(FakeTransport::answer(503, std::string()));
  std::atomic<int> completions{0};
  send(test::liveRequest("addClipboard", body), [&] { ++completions; });
  EXPECT_EQ(completions, 1) << "the send completed while its save waits for the disk";
  writer->entered.acquire();
  EXPECT_TRUE(outboxFiles().empty());

  writer->letGo.release();
  EXPECT_EQ(store_->count(), 1u);
  EXPECT_THAT(logText(), testing::HasSubstr("Offline: AddClipboard gemt krypteret til senere afsendelse"));
  EXPECT_EQ(outboxFiles(), std::vector<std::filesystem::path>{fileFor("AddClipboard", body)});
}

TEST_F(OutboxSensorDataPathTest, WhileTheDiskHoldsMoreThanTheLimitTheSendWaitsForItsOwnWrite) {
  auto writer = std::make_shared<HeldWriter>();
  const std::string first = sensorBody(kSessionToken, Date(kStart), "first");
  const std::string second = sensorBody(kSessionToken, Date(kStart + 1), "second");
  // Room for one body: the second send may not leave its bytes waiting in memory.
  store_ = makeStore(writer, test::testKey(), first.size() + 1);
  transport_->enqueue(FakeTransport::answer(503, std::string()));
  transport_->enqueue(FakeTransport::answer(503, std::string()));
  std::atomic<int> completions{0};
  send(test::liveRequest("addClipboard", first), [&] { ++completions; });
  EXPECT_EQ(completions, 1);
  writer->entered.acquire();
  const std::size_t held = store_->pendingBytes();
  std::thread letGo([&] {
    // The first write goes on only once the second send has counted its bytes: both wait then.
    EXPECT_TRUE(test::eventuallyReal([&] { return store_->pendingBytes() > held; }, 30));
    writer->letGo.release();
    writer->entered.acquire();
    writer->letGo.release();
  });
  send(test::liveRequest("addClipboard", second), [&] { ++completions; });
  // Returned only once its own file was written.
  EXPECT_EQ(completions, 2);
  EXPECT_EQ(outboxFiles().size(), 2u);
  letGo.join();
  EXPECT_EQ(store_->count(), 2u);
}

TEST_F(OutboxSensorDataPathTest, ReplayGiveBacksWaitForNoWriteAndTheNextChoiceFollowsThem) {
  auto writer = std::make_shared<HeldWriter>();
  store_ = makeStore(writer);
  std::vector<std::string> bodies;
  for (const char* what : {"delivered", "given back", "still out"}) {
    bodies.push_back(sensorBody(kSessionToken, Date(kStart), what));
    writer->letGo.release();
    ASSERT_TRUE(store_->save(test::liveRequest("addProcess", bodies.back())));
    writer->entered.acquire();
  }
  const auto claimed = store_->claimBatch(25, {});
  ASSERT_EQ(claimed.size(), 3u);
  auto byBody = [&](const std::string& body) {
    for (const auto& package : claimed) {
      if (package.fileURL == fileFor("AddProcess", body)) return package;
    }
    ADD_FAILURE() << "not claimed: " << body;
    return OfflinePackage{};
  };

  // An outage's failed send holds the outbox's queue in its write.
  const std::string failed = sensorBody(kSessionToken, Date(kStart + 1), "failed meanwhile");
  transport_->enqueue(FakeTransport::answer(503, std::string()));
  send(test::liveRequest("addClipboard", failed));
  writer->entered.acquire();

  // Replay completions give their files back meanwhile; neither waits for that write.
  store_->remove(byBody(bodies[0]));
  store_->release(byBody(bodies[1]));
  EXPECT_TRUE(std::filesystem::exists(fileFor("AddProcess", bodies[0])))
      << "the deletion waited for the write instead of following it";

  writer->letGo.release();
  std::set<std::filesystem::path> chosen;
  for (const auto& package : store_->claimBatch(25, {})) chosen.insert(*package.fileURL);
  EXPECT_EQ(chosen, (std::set<std::filesystem::path>{fileFor("AddProcess", bodies[1]),
                                                     fileFor("AddClipboard", failed)}));
  EXPECT_FALSE(std::filesystem::exists(fileFor("AddProcess", bodies[0])));
  EXPECT_EQ(store_->count(), 3u);
}

}  // namespace
}  // namespace qv
