// The shutdown on the production runtime, over HTTPS against the stand-in backend: the outbox is drained,
// then the final log and the sign-out go out. Every wait has a wide ceiling, because CI machines are shared.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <map>

#include "core/Formats.h"
#include "core/Settings.h"
#include "core/http/CurlTransport.h"
#include "outbox/OfflineStore.h"
#include "outbox/OutboxSessionSupport.h"
#include "outbox/Shutdown.h"
#include "runtime/Clock.h"
#include "runtime/Semaphore.h"
#include "support/Eventually.h"
#include "support/FakeExamWindow.h"
#include "support/SessionToken.h"
#include "support/StandinBackend.h"
#include "support/StandinExamTest.h"
#include "support/StandinJournal.h"
#include "support/TestSettings.h"

namespace qv {
namespace {

using test::StandinBackend;

constexpr double kDrainCeiling = 120;  // the drain alone takes at least 10 s

bool drainedWithinCeiling(const std::function<bool()>& done) {
  return test::eventually(done, kDrainCeiling);
}

class ShutdownIntegrationTest : public test::StandinExamTest {
 protected:
  ShutdownIntegrationTest() : StandinExamTest("qv-shutdown", test::kSessionToken) {}

  void SetUp() override {
    logger_->setUploadEnabled(true);
    startStandin(true);
    if (IsSkipped()) return;
    network_ = NetworkContext::make(SerialQueue::make("test.network"), monitor_, logger_.get(), &center_);
    monitor_->reportSatisfied(true);
    ASSERT_TRUE(drainedWithinCeiling([&] { return network_->isOnline(); }));

    store_ = test::makeOfflineStore(folder(), 5, logger_.get(), token_);
  }

  std::filesystem::path folder() const { return home_.data() / "Quorvantis"; }

  std::shared_ptr<test::FakePathMonitor> monitor_ = std::make_shared<test::FakePathMonitor>();
  NotificationCenter center_;
  std::shared_ptr<NetworkContext> network_;
  std::shared_ptr<OfflineStore> store_;
};

TEST_F(ShutdownIntegrationTest, ThirtyStoredRequestsAreDrainedOnceEachThenTheFinalLogAndTheSignOut) {
  std::vector<std::string> bodies;
  for (int i = 0; i < 30; ++i) {
    URLRequest request;
    request.url = backend_->baseUrl() + "/mac/api/addProcess";
    request.method = "POST";
    request.body = R"({"Token":")" + std::string(test::kSessionToken) + R"(","TimeStamp":")" +
                   formatUpload(clock_->now()) + R"(","Data":"stored-)" + std::to_string(i) + R"("})";
    ASSERT_TRUE(store_->save(request));
    bodies.push_back(request.body->str());
  }
  ASSERT_EQ(store_->count(), 30u);

  auto terminator = std::make_shared<test::FakeTerminator>();
  ShutdownServices services;
  services.store = store_;
  services.terminator = terminator;
  services.remover = std::make_shared<test::FakeRemover>();
  services.storageFolder = [f = folder()] { return std::optional<std::filesystem::path>(f); };
  services.defaults = home_.defaults();
  services.logger = logger_.get();
  services.center = &center_;
  auto shutdown = Shutdown::make(
      SensorDependencies{clock_, http_, exam_, nullptr, network_, token_, nullptr, ledger_,
                         test::makeSettings(backend_->settings())},
      [] {}, std::move(services));
  mainQueue()->async([shutdown] { shutdown->begin(ShutdownReason::examEnded()); });

  ASSERT_TRUE(drainedWithinCeiling([&] { return terminator->terminations.load() > 0; }));
  EXPECT_EQ(store_->count(), 0u);
  EXPECT_FALSE(std::filesystem::exists(folder()));

  const auto journal = backend_->journal();
  std::map<std::string, int> replayed;
  for (const auto& entry : test::entriesFor(journal, "/mac/api/AddProcess"))
    ++replayed[entry.value("body", "")];
  const std::vector<std::string> order = test::pathsIn(journal);
  ASSERT_EQ(replayed.size(), 30u);
  for (const auto& body : bodies) {
    SCOPED_TRACE(body);
    EXPECT_EQ(replayed[body], 1);
  }
  ASSERT_EQ(order.size(), 32u);
  EXPECT_EQ(order[30], "/mac/api/saveSessionLog");
  EXPECT_EQ(order[31], "/mac/api/signOut");
  EXPECT_THAT(journal[30].value("body", ""), ::testing::HasSubstr("Sidste log sendes"));
}

}  // namespace
}  // namespace qv
