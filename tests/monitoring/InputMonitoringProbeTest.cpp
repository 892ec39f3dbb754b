#include <gtest/gtest.h>
#include <signal.h>

#include "monitoring/InputMonitoringProbe.h"
#include "platform/DesktopSession.h"
#include "runtime/DefaultsSuite.h"
#include "runtime/NotificationCenter.h"
#include "session/PermissionRule.h"
#include "session/PermissionsContext.h"
#include "support/ScriptedHelper.h"
#include "support/TestHome.h"
#include "support/VirtualRuntime.h"

namespace qv {
namespace {

using test::eventuallyReal;
using test::ScriptedHelper;

// A probe over a client of a scripted helper, on virtual time, with a log of its own.
struct InputProbeWorld {
  test::TempHome home;
  test::ScopedVirtualRuntime rt;
  test::PrivateLog logger{home.root() / "log"};
  ScriptedHelper script;
  std::shared_ptr<InputMonitoringProbe> probe;
  std::shared_ptr<SerialQueue> queue = SerialQueue::make("test.keystroke.probe");

  explicit InputProbeWorld(const std::string& helperBody = test::helper::kStarted,
                           const std::string& probeBody = test::probe::kGranted,
                           std::optional<std::string> sessionLimit = std::nullopt)
      : script(helperBody, probeBody) {
    probe = InputMonitoringProbe::make(std::make_shared<KeystrokeHelperClient>(script.options(logger.get())),
                                       logger.get(), std::move(sessionLimit));
  }
  ~InputProbeWorld() { probe->stopLiveTap(); }

  bool logHas(const std::string& text) { return logger.text().find(text) != std::string::npos; }
  // Types `bytes` on the running helper and waits until the probe has them. They travel in one chunk,
  // counted in one go once the first is.
  void typeAndWait(const std::string& bytes) {
    script.type(bytes);
    ASSERT_TRUE(eventuallyReal([&] { return probe->hasUnreportedCounts(); }));
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
};

TEST(InputMonitoringProbeTest, DrainRoundsTheWindowToWholeSecondsOfAtLeastOne) {
  struct Case {
    const char* name;
    double seconds;  // wall-clock time from the window's start to the drain
    std::int64_t expected;
  };
  const std::vector<Case> cases = {
      {"0.4 s", 0.4, 1},
      {"nothing at all", 0, 1},
      {"1.49 s", 1.49, 1},
      {"2.5 s rounds up", 2.5, 3},
      {"59.5 s", 59.5, 60},
      {"15 s", 15, 15},
      {"the clock set back", -100, 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    InputProbeWorld w;
    (void)w.probe->drain();  // the window starts here
    const Date start = w.rt->clock().now();
    w.rt->setWallClock(start + c.seconds);
    const InputCounts counts = w.probe->drain();
    EXPECT_EQ(counts.windowSeconds, c.expected);
    EXPECT_EQ(counts.keyCount, 0);
    EXPECT_EQ(counts.pasteCount, 0);
  }
}

TEST(InputMonitoringProbeTest, AStartedHelperCountsKeysAndPastesApartAndDrainResetsThem) {
  InputProbeWorld w;
  ASSERT_TRUE(w.probe->startLiveTap());
  EXPECT_TRUE(w.probe->isHelperRunning());
  w.rt->advance(7);
  w.typeAndWait("kkpkp");
  const InputCounts counts = w.probe->drain();
  EXPECT_EQ(counts.keyCount, 3);
  EXPECT_EQ(counts.pasteCount, 2);
  EXPECT_EQ(counts.windowSeconds, 7) << "the window starts at the successful start";
  EXPECT_FALSE(w.probe->hasUnreportedCounts());

  w.probe->stopLiveTap();
  EXPECT_FALSE(w.probe->isHelperRunning());
  EXPECT_TRUE(w.logHas("Keystroke: tælling stoppet"));
}

TEST(InputMonitoringProbeTest, CountsOfAHelperThatWasKilledAreKeptUntilTheyAreDrained) {
  InputProbeWorld w;
  ASSERT_TRUE(w.probe->startLiveTap());
  w.typeAndWait("kkp");
  ::kill(w.script.lastHelperPid(), SIGKILL);
  ASSERT_TRUE(eventuallyReal([&] { return !w.probe->isHelperRunning(); }));

  w.rt->advance(10);  // past the retry interval
  ASSERT_TRUE(w.probe->startLiveTap());
  EXPECT_EQ(w.script.helperLaunches(), 2);
  w.rt->advance(5);
  const InputCounts counts = w.probe->drain();
  EXPECT_EQ(counts.keyCount, 2) << "the killed helper's keys were lost at the restart";
  EXPECT_EQ(counts.pasteCount, 1);
  EXPECT_EQ(counts.windowSeconds, 15) << "the window goes on from the first helper's start";
}

TEST(InputMonitoringProbeTest, TheGrantIsCachedForThirtySecondsAndASilentProbeKeepsTheLastAnswer) {
  InputProbeWorld w(test::helper::kStarted, test::probe::kSilent);
  // No answer and nothing known: false, and the date is renewed.
  EXPECT_FALSE(test::waitOutOnQueue(
      *w.rt, *w.queue, [&] { return w.probe->isPermissionGranted(); },
      [&] { return w.script.probeLaunches() == 1; }));
  EXPECT_EQ(w.script.probeLaunches(), 1);
  EXPECT_FALSE(w.probe->isPermissionGranted());
  EXPECT_EQ(w.script.probeLaunches(), 1) << "asked again within 30 s";

  // A successful start caches the grant.
  ASSERT_TRUE(w.probe->startLiveTap());
  w.probe->stopLiveTap();
  w.rt->advance(29.9);
  EXPECT_TRUE(w.probe->isPermissionGranted());
  EXPECT_EQ(w.script.probeLaunches(), 1);
  w.rt->advance(0.1);
  // 30 s old: asked again; the probe is silent, so the cached true stands.
  EXPECT_TRUE(test::waitOutOnQueue(
      *w.rt, *w.queue, [&] { return w.probe->isPermissionGranted(); },
      [&] { return w.script.probeLaunches() == 2; }));
  EXPECT_EQ(w.script.probeLaunches(), 2);
}

TEST(InputMonitoringProbeTest, ARunningHelperMeansGrantedAndADeniedStartIsCached) {
  {
    InputProbeWorld w(test::helper::kDenied, test::probe::kGranted);
    EXPECT_FALSE(w.probe->startLiveTap());
    EXPECT_FALSE(w.probe->isPermissionGranted()) << "the refusal is cached";
    EXPECT_EQ(w.script.probeLaunches(), 0);
    EXPECT_FALSE(w.logHas("Tastetryk: hjælpeprogrammet svarede")) << "a refusal is no warning";
  }
  {
    InputProbeWorld w(test::helper::kStarted, test::probe::kDenied);
    ASSERT_TRUE(w.probe->startLiveTap());
    w.rt->advance(3600);  // the cache is long stale
    EXPECT_TRUE(w.probe->isPermissionGranted());
    EXPECT_EQ(w.script.probeLaunches(), 0) << "no probe while the helper runs";
  }
}

TEST(InputMonitoringProbeTest, AWaylandSessionIsNeverGrantedAndSaysSoOnce) {
  for (const auto& [sessionType, waylandDisplay] :
       std::vector<std::pair<std::string, std::string>>{{"wayland", ""}, {"", "wayland-0"}}) {
    SCOPED_TRACE(sessionType + waylandDisplay);
    InputProbeWorld w(test::helper::kStarted, test::probe::kGranted,
                      platform::observationLimit(sessionType, waylandDisplay));
    EXPECT_FALSE(w.probe->isPermissionGranted());
    EXPECT_FALSE(w.probe->isPermissionGranted());
    EXPECT_EQ(w.script.probeLaunches(), 0) << "the X11 keys alone are not the session's";
    const std::string line = "Keystroke: input monitoring not granted: Wayland-session";
    const std::string text = w.logger.text();
    ASSERT_NE(text.find(line), std::string::npos) << text;
    EXPECT_EQ(text.find(line, text.find(line) + 1), std::string::npos) << "written once";
  }
}

// The permission sensors read the probe through its grant-source side: the keystroke bit follows the
// switch and the probe child's answer.
TEST(InputMonitoringProbeTest, AsTheGrantSourceItSetsTheKeystrokeBitOnlyWhileSwitchedOnAndRefused) {
  InputProbeWorld w(test::helper::kDenied, test::probe::kDenied);
  NotificationCenter center;
  PermissionsContext permissions(w.home.suite(), center);
  const auto keystrokeBit = PermissionRule(PermissionRule::keystroke).bit();

  applyKeystrokeGrant(*w.probe, permissions);
  EXPECT_EQ(permissions.rawMask() & keystrokeBit, 0) << "switched off: never denied";

  w.probe->setEnabled(true);
  applyKeystrokeGrant(*w.probe, permissions);
  EXPECT_EQ(permissions.rawMask() & keystrokeBit, keystrokeBit);

  w.probe->setEnabled(false);
  applyKeystrokeGrant(*w.probe, permissions);
  EXPECT_EQ(permissions.rawMask() & keystrokeBit, 0);
}

TEST(InputMonitoringProbeTest, OnTheMainQueueTheAnswerComesFromTheCacheAndIsRefreshedBehind) {
  InputProbeWorld w(test::helper::kStarted, test::probe::kGranted);
  auto onMain = [&] {
    return test::runBlockingOn(
        *w.rt, *mainQueue(), [&] { return w.probe->isPermissionGranted(); }, 1);
  };
  EXPECT_FALSE(onMain()) << "nothing known yet";
  ASSERT_TRUE(eventuallyReal([&] { return w.script.probeLaunches() >= 1; }));
  // Once the background probe has answered, the main queue sees its answer from the cache.
  EXPECT_TRUE(eventuallyReal([&] { return onMain(); }));
  const int launches = w.script.probeLaunches();
  EXPECT_TRUE(onMain());
  EXPECT_EQ(w.script.probeLaunches(), launches) << "a fresh cache starts no probe";
}

TEST(InputMonitoringProbeTest, VerificationProbesOnlyWhileCountingWithAStaleCacheAndStopsOnRefusal) {
  InputProbeWorld w(test::helper::kStarted, test::probe::kDenied);
  w.probe->verifyStillGranted();
  EXPECT_EQ(w.script.probeLaunches(), 0) << "no helper runs";

  ASSERT_TRUE(w.probe->startLiveTap());
  w.typeAndWait("k");
  w.rt->advance(29);
  w.probe->verifyStillGranted();
  EXPECT_EQ(w.script.probeLaunches(), 0) << "the grant learned at the start is 29 s old";
  w.rt->advance(1);
  w.probe->verifyStillGranted();
  EXPECT_EQ(w.script.probeLaunches(), 1);
  EXPECT_FALSE(w.probe->isHelperRunning());
  EXPECT_TRUE(w.logHas("Keystroke: tilladelsen er fjernet; tællingen stoppes"));
  EXPECT_FALSE(w.logHas("Keystroke: tælling stoppet"));
  EXPECT_EQ(w.probe->drain().keyCount, 1) << "the counts so far stay until the next drain";
}

TEST(InputMonitoringProbeTest, RequestingAccessIsCountedAndLoggedOnTheMainQueue) {
  InputProbeWorld w;
  EXPECT_EQ(w.probe->requestAttempts(), 0);
  w.probe->requestAccess(true);
  w.rt->runUntilIdle();
  mainQueue()->sync([] {});
  ASSERT_TRUE(w.probe->startLiveTap());  // the grant is known from here on
  test::runBlockingOn(
      *w.rt, *mainQueue(), [&] { w.probe->requestAccess(false); }, 1);
  EXPECT_EQ(w.probe->requestAttempts(), 2);
  EXPECT_TRUE(w.logHas("Keystroke: requestAccess(activate: true) → CG=false HID=false")) << w.logger.text();
  EXPECT_TRUE(w.logHas("Keystroke: requestAccess(activate: false) → CG=true HID=true")) << w.logger.text();
}

}  // namespace
}  // namespace qv
