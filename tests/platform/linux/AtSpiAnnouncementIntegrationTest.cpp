// The announcement to the accessibility bus against a stand-in for its launcher on a private dbus-daemon.
#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <sstream>
#include <thread>

#include "platform/linux/AtSpiAnnouncement.h"
#include "platform/linux/SdBusHandles.h"
#include "runtime/Clock.h"
#include "support/Eventually.h"
#include "support/PrivateBus.h"
#include "support/TestHome.h"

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
  // As a desktop that changes its settings behind the launcher's back: no signal tells of it.
  void setQuietly(bool enabled, bool screenReader) {
    std::lock_guard lock(mutex_);
    enabled_ = enabled;
    screenReader_ = screenReader;
  }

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
    {
      std::lock_guard lock(self->mutex_);
      self->field(property) = on != 0;
      ++self->writes_;
    }
    // As the real launcher tells of a change.
    return sd_bus_emit_properties_changed(self->bus_.get(), "/org/a11y/bus", "org.a11y.Status", property,
                                          nullptr);
  }

  static constexpr sd_bus_vtable kVtable[] = {
      SD_BUS_VTABLE_START(0),
      SD_BUS_WRITABLE_PROPERTY("IsEnabled", "b", get, set, 0, SD_BUS_VTABLE_PROPERTY_EMITS_CHANGE),
      SD_BUS_WRITABLE_PROPERTY("ScreenReaderEnabled", "b", get, set, 0, SD_BUS_VTABLE_PROPERTY_EMITS_CHANGE),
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

// Another program on the session bus sets a switch, as a settings panel does.
bool setFromElsewhere(const std::string& address, const char* name, bool on) {
  const auto bus = sdbus::openBus(address, false);
  if (!bus) return false;
  sdbus::Error error;
  return sd_bus_set_property(bus.get(), "org.a11y.Bus", "/org/a11y/bus", "org.a11y.Status", name, error.get(),
                             "b", on ? 1 : 0) >= 0;
}

std::string fileText(const std::filesystem::path& path) {
  std::ifstream in(path);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

class AtSpiAnnouncementIntegrationTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string why;
    bus_ = test::PrivateBus::start(&why);
    if (!bus_) GTEST_SKIP() << why;
  }

  AtSpiAnnouncement::Options options(double recheckSeconds = 600, bool asScreenReader = true) {
    AtSpiAnnouncement::Options o;
    o.sessionBus = bus_->address();
    o.budget = 5;
    o.asScreenReader = asScreenReader;
    o.record = record_;
    o.recheckSeconds = recheckSeconds;
    o.onSwitchedOff = [this](const std::string& line) {
      std::lock_guard lock(linesMutex_);
      lines_.push_back(line);
    };
    return o;
  }
  std::vector<std::string> lines() const {
    std::lock_guard lock(linesMutex_);
    return lines_;
  }

  std::unique_ptr<test::PrivateBus> bus_;
  test::TempFolder folder_{"qv-a11y"};
  const std::filesystem::path record_ = folder_ / "state" / "accessibility-switches";
  mutable std::mutex linesMutex_;  // guards lines_
  std::vector<std::string> lines_;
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

// Whoever switches a switch off during the run, it is switched on again and reported; the one that was
// on before the run stays on after it, the ones the run switched go off.
TEST_F(AtSpiAnnouncementIntegrationTest, ASwitchTurnedOffDuringTheRunIsTurnedOnAgainAndReported) {
  struct Case {
    const char* name;
    bool enabledBefore;
    const char* switchedOff;
    bool told;  // by the launcher's signal; else only the periodic look finds it
  };
  const std::vector<Case> cases = {
      {"IsEnabled, told", false, "IsEnabled", true},
      {"ScreenReaderEnabled, told", false, "ScreenReaderEnabled", true},
      {"IsEnabled that was on before the run, told", true, "IsEnabled", true},
      {"both, changed behind the launcher's back", false, nullptr, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    lines_.clear();
    auto launcher = StandInLauncher::start(bus_->address(), c.enabledBefore, false);
    ASSERT_TRUE(launcher);
    std::string why;
    // Told: the periodic look is far off, so only the signal can bring the switch back in time.
    auto announcement = AtSpiAnnouncement::announce(options(c.told ? 600 : 0.2), &why);
    ASSERT_TRUE(announcement) << why;
    if (c.told) {
      ASSERT_TRUE(setFromElsewhere(bus_->address(), c.switchedOff, false));
    } else {
      launcher->setQuietly(false, false);
    }
    // A switch is back on a moment before its line is said.
    const std::size_t expected = c.told ? 1u : 2u;
    EXPECT_TRUE(test::eventually(
        [&] { return launcher->switches() == std::pair(true, true) && lines().size() >= expected; }, 30));
    const auto said = lines();
    ASSERT_EQ(said.size(), expected);
    for (const auto& line : said) EXPECT_NE(line.find("switched on again"), std::string::npos) << line;
    if (c.told) {
      EXPECT_EQ(said[0], std::string("Accessibility: ") + c.switchedOff +
                             " was switched off by another program; switched on again");
    }
    announcement.reset();
    EXPECT_EQ(launcher->switches(), std::pair(c.enabledBefore, false));
    // Withdrawn, the switches are no longer watched.
    ASSERT_TRUE(setFromElsewhere(bus_->address(), "IsEnabled", true));
    ASSERT_TRUE(setFromElsewhere(bus_->address(), "IsEnabled", false));
    EXPECT_EQ(launcher->switches(), std::pair(false, false));
  }
}

// A program that switches accessibility off in a loop gets it back on, and the log a line a second at most:
// each switch-off is a line only when the watch looks, and it looks at most once a second.
TEST_F(AtSpiAnnouncementIntegrationTest, SwitchingOffInALoopIsUndoneAndLoggedAtMostOnceASecond) {
  auto launcher = StandInLauncher::start(bus_->address(), false, false);
  ASSERT_TRUE(launcher);
  std::string why;
  auto announcement = AtSpiAnnouncement::announce(options(), &why);
  ASSERT_TRUE(announcement) << why;
  const auto elsewhere = sdbus::openBus(bus_->address(), false);
  ASSERT_TRUE(elsewhere);
  const double from = uptimeNow();
  constexpr int kSwitches = 300;
  for (int i = 0; i < kSwitches; ++i) {
    sdbus::Error error;
    ASSERT_GE(sd_bus_set_property(elsewhere.get(), "org.a11y.Bus", "/org/a11y/bus", "org.a11y.Status",
                                  "IsEnabled", error.get(), "b", 0),
              0);
  }
  EXPECT_TRUE(test::eventually(
      [&] { return launcher->switches() == std::pair(true, true) && !lines().empty(); }, 30));
  const double took = uptimeNow() - from;
  const auto said = lines();
  EXPECT_LE(said.size(), static_cast<std::size_t>(took) + 2) << "over " << took << " s";
  EXPECT_LT(said.size(), static_cast<std::size_t>(kSwitches) / 10);
}

// The record names what the run switched on while it lasts; a run that was killed leaves it, and the next
// run, finding those switches on, still switches them off at its end.
TEST_F(AtSpiAnnouncementIntegrationTest, ARecordLetsTheNextRunPutBackWhatAKilledRunSwitchedOn) {
  {
    auto launcher = StandInLauncher::start(bus_->address(), false, false);
    ASSERT_TRUE(launcher);
    std::string why;
    auto announcement = AtSpiAnnouncement::announce(options(), &why);
    ASSERT_TRUE(announcement) << why;
    EXPECT_EQ(fileText(record_), "IsEnabled\nScreenReaderEnabled\n");
    announcement.reset();
    EXPECT_FALSE(std::filesystem::exists(record_)) << "nothing left on: no record";
  }
  struct Case {
    const char* name;
    const char* record;  // as a killed run left it
    bool enabledNow, screenReaderNow;
    bool asScreenReader;
    std::pair<bool, bool> during, after;
  };
  const std::vector<Case> cases = {
      {"both were the killed run's",
       "IsEnabled\nScreenReaderEnabled\n",
       true,
       true,
       true,
       {true, true},
       {false, false}},
      {"only IsEnabled was its; the screen reader was the user's",
       "IsEnabled\n",
       true,
       true,
       true,
       {true, true},
       {false, true}},
      {"someone switched them off since",
       "IsEnabled\nScreenReaderEnabled\n",
       false,
       false,
       true,
       {true, true},
       {false, false}},
      {"a screen reader is installed now: its switch goes back at once",
       "IsEnabled\nScreenReaderEnabled\n",
       true,
       true,
       false,
       {true, false},
       {false, false}},
      {"a record of nonsense names nothing", "rm -rf /\n", true, true, true, {true, true}, {true, true}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::filesystem::create_directories(record_.parent_path());
    std::ofstream(record_) << c.record;
    auto launcher = StandInLauncher::start(bus_->address(), c.enabledNow, c.screenReaderNow);
    ASSERT_TRUE(launcher);
    std::string why;
    auto announcement = AtSpiAnnouncement::announce(options(600, c.asScreenReader), &why);
    ASSERT_TRUE(announcement) << why;
    EXPECT_EQ(launcher->switches(), c.during);
    announcement.reset();
    EXPECT_EQ(launcher->switches(), c.after);
    EXPECT_FALSE(std::filesystem::exists(record_));
  }
}

// At the end of the exam the storage folder, the record's, is wiped before the switches go back: a switch
// that cannot be switched off then makes no folder again.
TEST_F(AtSpiAnnouncementIntegrationTest, AWipedFolderIsNotMadeAgainAtTheEnd) {
  auto launcher = StandInLauncher::start(bus_->address(), false, false);
  ASSERT_TRUE(launcher);
  std::string why;
  auto announcement = AtSpiAnnouncement::announce(options(), &why);
  ASSERT_TRUE(announcement) << why;
  std::filesystem::remove_all(record_.parent_path());
  launcher.reset();  // the launcher is gone: nothing can be switched off
  announcement.reset();
  EXPECT_FALSE(std::filesystem::exists(record_.parent_path()));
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
