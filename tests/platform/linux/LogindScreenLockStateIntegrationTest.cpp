// The lock test against a stand-in logind on one private bus and a stand-in screen saver on another.
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "platform/linux/LogindScreenLockState.h"
#include "support/Eventually.h"
#include "support/FakeLogind.h"
#include "support/PrivateBus.h"

namespace qv::platform::logind {
namespace {

// Answers org.freedesktop.ScreenSaver.GetActive on its own thread.
class FakeScreenSaver {
 public:
  static std::unique_ptr<FakeScreenSaver> start(const std::string& address) {
    std::unique_ptr<FakeScreenSaver> fake(new FakeScreenSaver());
    fake->bus_ = sdbus::openBus(address, false);
    if (!fake->bus_) return nullptr;
    sd_bus* bus = fake->bus_.get();
    if (sd_bus_request_name(bus, "org.freedesktop.ScreenSaver", 0) < 0) return nullptr;
    sd_bus_slot* slot = nullptr;
    if (sd_bus_add_object(bus, &slot, "/org/freedesktop/ScreenSaver", onCall, fake.get()) < 0) return nullptr;
    fake->slot_.reset(slot);
    fake->thread_ = std::thread([f = fake.get()] {
      while (!f->stopping_) {
        while (sd_bus_process(f->bus_.get(), nullptr) > 0) {
        }
        sd_bus_wait(f->bus_.get(), 50'000);
      }
    });
    return fake;
  }
  ~FakeScreenSaver() {
    stopping_ = true;
    if (thread_.joinable()) thread_.join();
  }
  void setActive(bool active) { active_ = active; }

 private:
  FakeScreenSaver() = default;
  static int onCall(sd_bus_message* m, void* userdata, sd_bus_error*) {
    if (!sd_bus_message_is_method_call(m, "org.freedesktop.ScreenSaver", "GetActive")) return 0;
    return sd_bus_reply_method_return(m, "b",
                                      static_cast<FakeScreenSaver*>(userdata)->active_.load() ? 1 : 0);
  }

  sdbus::Bus bus_;
  sdbus::Slot slot_;
  std::thread thread_;
  std::atomic<bool> stopping_{false};
  std::atomic<bool> active_{false};
};

TEST(LogindScreenLockStateIntegrationTest, LockedHintOrARunningScreenSaverMeansLocked) {
  std::string why;
  auto system = test::PrivateBus::start(&why);
  if (!system) GTEST_SKIP() << why;
  auto session = test::PrivateBus::start(&why);
  if (!session) GTEST_SKIP() << why;
  auto logind = test::FakeLogind::start(system->address(), true, false, &why);
  ASSERT_TRUE(logind) << why;
  auto saver = FakeScreenSaver::start(session->address());
  ASSERT_TRUE(saver);

  LogindScreenLockState state({system->address(), session->address(), 10});
  EXPECT_FALSE(state.isLockedOrSaverRunning());

  logind->setLockedHint(true);
  // The fake applies the change on its own thread; a later read sees it.
  EXPECT_TRUE(test::eventually([&] { return state.isLockedOrSaverRunning(); }, 60));
  logind->setLockedHint(false);
  EXPECT_TRUE(test::eventually([&] { return !state.isLockedOrSaverRunning(); }, 60));

  saver->setActive(true);
  EXPECT_TRUE(state.isLockedOrSaverRunning());
  saver->setActive(false);
  EXPECT_FALSE(state.isLockedOrSaverRunning());
}

TEST(LogindScreenLockStateIntegrationTest, WithoutAnyServiceNothingIsLocked) {
  std::string why;
  auto empty = test::PrivateBus::start(&why);
  if (!empty) GTEST_SKIP() << why;
  LogindScreenLockState state({empty->address(), empty->address(), 2});
  EXPECT_FALSE(state.isLockedOrSaverRunning());
  LogindScreenLockState nowhere({"unix:path=/nonexistent/qv-bus", "unix:path=/nonexistent/qv-bus", 2});
  EXPECT_FALSE(nowhere.isLockedOrSaverRunning());
}

}  // namespace
}  // namespace qv::platform::logind
