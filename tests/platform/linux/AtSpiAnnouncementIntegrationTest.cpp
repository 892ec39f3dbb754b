// The announcement to the accessibility bus against a stand-in for its launcher on a private dbus-daemon.
#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <thread>

#include "platform/linux/AtSpiAnnouncement.h"
#include "platform/linux/SdBusHandles.h"
#include "runtime/Clock.h"
#include "support/PrivateBus.h"

namespace qv::platform::atspi {
namespace {

// "org.a11y.Bus" with the two status switches, on a thread of its own; records every change.
class StandInLauncher {
 public:
  static std::unique_ptr<StandInLauncher> start(const std::string& address, bool enabled, bool screenReader) {
    std::unique_ptr<StandInLauncher> launcher(new StandInLauncher());
    launcher->enabled_ = enabled;
    launcher->screenReader_ = screenReader;
    launcher->bus_ = sdbus::openBus(address, false);
    if (!launcher->bus_) return nullptr;
    sd_bus_slot* slot = nullptr;
    if (sd_bus_add_object_vtable(launcher->bus_.get(), &slot, "/org/a11y/bus", "org.a11y.Status", kVtable,
                                 launcher.get()) < 0) {
      return nullptr;
    }
    launcher->slot_.reset(slot);
    if (sd_bus_request_name(launcher->bus_.get(), "org.a11y.Bus", 0) < 0) return nullptr;
    launcher->thread_ = std::thread([l = launcher.get()] { l->run(); });
    return launcher;
  }

  ~StandInLauncher() {
    stopping_ = true;
    if (thread_.joinable()) thread_.join();
  }

  std::pair<bool, bool> switches() const {
    std::lock_guard lock(mutex_);
    return {enabled_, screenReader_};
  }
  int writes() const { return writes_; }

 private:
  StandInLauncher() = default;

  void run() {
    while (!stopping_) {
      while (sd_bus_process(bus_.get(), nullptr) > 0) {
      }
      sd_bus_wait(bus_.get(), 50'000);
    }
  }

  bool& field(const char* property) {
    return std::string_view(property) == "IsEnabled" ? enabled_ : screenReader_;
  }

  static int get(sd_bus*, const char*, const char*, const char* property, sd_bus_message* reply, void* data,
                 sd_bus_error*) {
    auto* self = static_cast<StandInLauncher*>(data);
    std::lock_guard lock(self->mutex_);
    return sd_bus_message_append(reply, "b", self->field(property) ? 1 : 0);
  }

  static int set(sd_bus*, const char*, const char*, const char* property, sd_bus_message* value, void* data,
                 sd_bus_error*) {
    auto* self = static_cast<StandInLauncher*>(data);
    int on = 0;
    if (const int r = sd_bus_message_read(value, "b", &on); r < 0) return r;
    std::lock_guard lock(self->mutex_);
    self->field(property) = on != 0;
    ++self->writes_;
    return 0;
  }

  static constexpr sd_bus_vtable kVtable[] = {
      SD_BUS_VTABLE_START(0),
      SD_BUS_WRITABLE_PROPERTY("IsEnabled", "b", get, set, 0, 0),
      SD_BUS_WRITABLE_PROPERTY("ScreenReaderEnabled", "b", get, set, 0, 0),
      SD_BUS_VTABLE_END,
  };

  sdbus::Bus bus_;
  sdbus::Slot slot_;
  mutable std::mutex mutex_;  // guards the two switches
  bool enabled_ = false;
  bool screenReader_ = false;
  std::atomic<int> writes_{0};
  std::thread thread_;
  std::atomic<bool> stopping_{false};
};

class AtSpiAnnouncementIntegrationTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string why;
    bus_ = test::PrivateBus::start(&why);
    if (!bus_) GTEST_SKIP() << why;
  }
  std::unique_ptr<test::PrivateBus> bus_;
};

TEST_F(AtSpiAnnouncementIntegrationTest, SwitchesOnWhatIsOffAndBackOnlyThat) {
  struct Case {
    const char* name;
    bool enabledBefore, screenReaderBefore;
    int writes;  // on and back off
  };
  const std::vector<Case> cases = {
      {"both off", false, false, 4},
      {"a screen reader already runs: nothing to change", true, true, 0},
      {"accessibility on, no screen reader", true, false, 2},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto launcher = StandInLauncher::start(bus_->address(), c.enabledBefore, c.screenReaderBefore);
    ASSERT_TRUE(launcher);
    std::string why;
    auto announcement = AtSpiAnnouncement::announce(bus_->address(), 5, &why);
    ASSERT_TRUE(announcement) << why;
    EXPECT_EQ(launcher->switches(), std::pair(true, true));
    announcement->withdraw();
    announcement.reset();  // the second withdrawal changes nothing
    EXPECT_EQ(launcher->switches(), std::pair(c.enabledBefore, c.screenReaderBefore));
    EXPECT_EQ(launcher->writes(), c.writes);
  }
}

// A desktop starts its screen reader when that switch turns on: then it is left as it is.
TEST_F(AtSpiAnnouncementIntegrationTest, NotAsAScreenReaderOnlyAccessibilityIsSwitched) {
  auto launcher = StandInLauncher::start(bus_->address(), false, false);
  ASSERT_TRUE(launcher);
  std::string why;
  auto announcement = AtSpiAnnouncement::announce(bus_->address(), 5, &why, false);
  ASSERT_TRUE(announcement) << why;
  EXPECT_EQ(launcher->switches(), std::pair(true, false));
  announcement.reset();
  EXPECT_EQ(launcher->switches(), std::pair(false, false));
  EXPECT_EQ(launcher->writes(), 2);
}

TEST_F(AtSpiAnnouncementIntegrationTest, WithoutALauncherOrSessionBusItSaysWhyAtOnce) {
  std::string why;
  const double before = uptimeNow();
  EXPECT_FALSE(AtSpiAnnouncement::announce(bus_->address(), 5, &why));
  EXPECT_EQ(why, "the session bus has no accessibility bus");
  EXPECT_FALSE(AtSpiAnnouncement::announce("unix:path=/nonexistent/bus", 5, &why));
  EXPECT_EQ(why, "no session bus");
  EXPECT_LT(uptimeNow() - before, 2.0);
}

}  // namespace
}  // namespace qv::platform::atspi
