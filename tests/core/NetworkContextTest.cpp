#include <gtest/gtest.h>

#include <any>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "core/LoggerUtil.h"
#include "core/NetworkContext.h"
#include "core/NotificationNames.h"
#include "runtime/NotificationCenter.h"
#include "runtime/SerialQueue.h"
#include "support/FakePathMonitor.h"
#include "support/TestHome.h"
#include "support/VirtualRuntime.h"

namespace qv {
namespace {

class NetworkContextTest : public ::testing::Test {
 protected:
  NetworkContextTest() {
    logger_->setUploadEnabled(true);
    logger_->getAndResetChunk();
    // Synchronous observer: runs on the monitor's queue, right after the post.
    center_.addObserver(std::string(notification::networkAvailabilityDidChange), nullptr,
                        [this](const Notification& n) {
                          auto* object = std::any_cast<std::shared_ptr<NetworkContext>>(&n.object);
                          std::lock_guard lock(mutex_);
                          if (!object || !*object) {
                            observed_.push_back("no object");
                            return;
                          }
                          if (object->get() != context_.get()) observed_.push_back("other object");
                          observed_.push_back((*object)->isOnline() ? "online" : "offline");
                        });
    context_ = NetworkContext::make(queue_, monitor_, logger_.get(), &center_);
  }
  ~NetworkContextTest() override {
    context_.reset();
    runtime_->runUntilIdle();
  }

  std::vector<std::string> observed() {
    runtime_->runUntilIdle();
    std::lock_guard lock(mutex_);
    return observed_;
  }

  test::ScopedVirtualRuntime runtime_{Date(800000000.0)};
  test::TempHome home_{"qv-net"};
  test::PrivateLog logger_{home_.data() / "Quorvantis"};
  NotificationCenter center_;
  std::shared_ptr<SerialQueue> queue_ = SerialQueue::make("net.monitor");
  std::shared_ptr<test::FakePathMonitor> monitor_ = std::make_shared<test::FakePathMonitor>();
  std::shared_ptr<NetworkContext> context_;
  std::mutex mutex_;
  std::vector<std::string> observed_;  // guarded by mutex_
};

TEST_F(NetworkContextTest, OfflineAndSilentUntilTheFirstReport) {
  EXPECT_TRUE(monitor_->started());
  EXPECT_FALSE(context_->isOnline());
  EXPECT_TRUE(observed().empty());
  EXPECT_EQ(logger_->getAndResetChunk(), "");
}

TEST_F(NetworkContextTest, EveryReportIsLoggedAndAnnouncedEvenWithoutAChange) {
  monitor_->reportSatisfied(true);
  monitor_->reportSatisfied(true);
  EXPECT_EQ(observed(), (std::vector<std::string>{"online", "online"}));
  EXPECT_TRUE(context_->isOnline());

  platform::PathStatus requiresConnection;  // anything not satisfied is offline
  requiresConnection.interfaceTypes = {platform::InterfaceType::wifi};
  monitor_->report(requiresConnection);
  EXPECT_EQ(observed(), (std::vector<std::string>{"online", "online", "offline"}));
  EXPECT_FALSE(context_->isOnline());

  EXPECT_EQ(logger_->getAndResetChunk(),
            "\n08:13:20:000 🟢 Internet available\n"
            "\n08:13:20:000 🟢 Internet available\n"
            "\n08:13:20:000 🔴 Internet NOT available\n");
}

TEST_F(NetworkContextTest, AnObserverReadsTheValueOfTheReportThatPostedIt) {
  for (bool satisfied : {true, false, true, false, false, true}) monitor_->reportSatisfied(satisfied);
  EXPECT_EQ(observed(),
            (std::vector<std::string>{"online", "offline", "online", "offline", "offline", "online"}));
}

TEST_F(NetworkContextTest, ReleasingTheContextCancelsTheMonitor) {
  monitor_->reportSatisfied(true);
  runtime_->runUntilIdle();
  context_.reset();
  EXPECT_TRUE(monitor_->cancelled());
  monitor_->reportSatisfied(false);
  EXPECT_EQ(observed(), (std::vector<std::string>{"online"}));
}

}  // namespace
}  // namespace qv
