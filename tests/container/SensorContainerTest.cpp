#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <sstream>
#include <thread>

#include "container/SensorContainer.h"
#include "core/Formats.h"
#include "core/LoggerUtil.h"
#include "core/MasterClock.h"
#include "core/NotificationNames.h"
#include "core/Token.h"
#include "core/http/HTTPClient.h"
#include "monitoring/InputMonitoringProbe.h"
#include "monitoring/KeystrokeHelperClient.h"
#include "monitoring/UserSwitchSensor.h"
#include "outbox/OfflineStore.h"
#include "outbox/SessionResume.h"
#include "outbox/Shutdown.h"
#include "permissions/ScreenRecordingProbe.h"
#include "permissions/SystemCheck.h"
#include "runtime/DefaultsSuite.h"
#include "session/BaseSensor.h"
#include "session/ExamContext.h"
#include "support/ContainerWorld.h"
#include "support/Eventually.h"
#include "support/FakePathMonitor.h"
#include "support/FakeScreenCaptureAccess.h"
#include "support/FakeScreenLockState.h"
#include "support/FakeSessionEvents.h"
#include "support/FakeTransport.h"
#include "support/ScriptedHelper.h"
#include "support/TestHome.h"
#include "support/VirtualRuntime.h"

namespace qv {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::Not;
using State = ExamContext::State;

constexpr const char* kToken = test::kContainerToken;

// A container in a world of fakes on virtual time.
class SensorContainerTest : public ::testing::Test {
 protected:
  ~SensorContainerTest() override {
    if (container_) w_.onMain([&] { container_->stopAll(); });
    container_.reset();
  }

  SensorContainer& make() {
    container_ = w_.onMain([&] { return w_.makeContainer(w_.environment()); });
    return *container_;
  }
  static SignInResponse signIn(ClientConfiguration configuration = ClientConfiguration::defaults()) {
    return test::ContainerWorld::signIn(std::move(configuration));
  }
  void start(const SignInResponse& answer, std::optional<Date> closedAt = std::nullopt) {
    w_.onMain([&] { container_->startSensors(answer, closedAt); });
  }

  std::vector<std::string> labels() {
    std::vector<std::string> out;
    for (const auto& sensor : container_->sensors()) out.push_back(sensor->label());
    return out;
  }
  std::shared_ptr<BaseSensor> sensor(const std::string& label) {
    for (const auto& s : container_->sensors()) {
      if (s->label() == label) return s;
    }
    return nullptr;
  }
  std::string line(const std::string& text) { return w_.line(text); }
  int count(const std::string& text) { return w_.count(text); }

  test::ContainerWorld w_;
  std::shared_ptr<SensorContainer> container_;
};

std::string warning() {
  return std::string(icon(LogLevel::warning));
}
std::string info() {
  return std::string(icon(LogLevel::info));
}

TEST_F(SensorContainerTest, TheStartWipesTheSuiteAndRunsOnlyTheLocalPermissionSensor) {
  auto suite = w_.home.suite(SensorContainer::kSuiteName);
  suite->set("left.from.an.earlier.run", nlohmann::json(1));
  make();

  EXPECT_FALSE(w_.home.suite(SensorContainer::kSuiteName)->object("left.from.an.earlier.run").has_value());
  ASSERT_THAT(labels(), ElementsAre("LocalPermissionSensor"));
  const auto& timing = container_->sensors()[0]->timing();
  EXPECT_EQ(timing.initialDelay, 0);
  EXPECT_EQ(timing.interval, 5);
  EXPECT_EQ(timing.leeway, 1);
  EXPECT_EQ(container_->sensors()[0]->gate().activeStates, std::vector<State>{State::none});
  EXPECT_THAT(line("Starting bootstramp sensors (permissionsSensor)"), HasSubstr(info()));
  EXPECT_EQ(container_->shutdown(), container_->shutdown());
}

TEST_F(SensorContainerTest, ASignInWithoutClipboardOrKeystrokesStartsTwelveSensors) {
  make();
  ClientConfiguration configuration;
  configuration.clipboardPolltime = 0;
  configuration.keystrokePolltime.reset();
  configuration.includeLogfile = true;
  configuration.disableClientUpload = true;
  start(signIn(configuration));

  EXPECT_THAT(labels(),
              ElementsAre("ProcessSensor", "NetworkSensor", "ScreenshotSensor", "FrontAppSensor",
                          "ExamStateSensor", "ExamExtensionSensor", "HeartbeatSensor", "PermissionsSensor",
                          "UserSwitchSensor", "BrainSensor", "OutboxSensor", "LogSensor"));
  EXPECT_THAT(
      line("Sensors started ("),
      HasSubstr("Sensors started (12): ProcessSensor, NetworkSensor, ScreenshotSensor, FrontAppSensor, "
                "ExamStateSensor, ExamExtensionSensor, HeartbeatSensor, PermissionsSensor, UserSwitchSensor, "
                "BrainSensor, OutboxSensor, LogSensor"));
  const std::string keystrokes = line("keystrokePolltime=");
  EXPECT_THAT(keystrokes, HasSubstr("keystrokePolltime=ABSENT from backend → interval 0.0s"));
  EXPECT_THAT(keystrokes, HasSubstr(warning()));
  EXPECT_FALSE(w_.probe->enabled());
  EXPECT_EQ(w_.probe->requestAttempts(), 0);

  // The configuration took effect, with its lines.
  EXPECT_THAT(line("IncludeLogfile="), HasSubstr("IncludeLogfile=true"));
  EXPECT_TRUE(w_.log->uploadEnabled());
  EXPECT_THAT(
      line("Skærmbilleder:"),
      HasSubstr("Skærmbilleder: tjek hvert 5000 ms, send ved ændring >= 5 %, ellers mindst hvert 300 sek."));
  EXPECT_THAT(line("DisableClientUpload="), HasSubstr("DisableClientUpload=true, DisableOfflineFiles=false"));
  EXPECT_TRUE(w_.store->isUploadDisabled());
  EXPECT_FALSE(w_.store->isDisabled());
}

TEST_F(SensorContainerTest, EverySensorOfTheFullSetHasItsTimingGateAndTuning) {
  make();
  ClientConfiguration configuration;
  configuration.threadsDelayedMin = 20;  // not below the maximum: every random delay is 15 s
  configuration.threadsDelayedMax = 20;
  configuration.processPolltime = 2500;
  configuration.adapterPolltime = 30000;
  configuration.screenPolltime = 4000;
  configuration.screenChangedPercentMac = 7;
  configuration.screenForceSendTime = 120;
  configuration.frontAppPolltime = 750;
  configuration.clipboardPolltime = 400;
  configuration.keystrokePolltime = 30;
  configuration.processIgnoreMac = {"Finder"};
  configuration.heartbeatPulseMin = 30;
  configuration.heartbeatPulseMax = 60;
  start(signIn(configuration));

  const std::vector<State> running = {State::inProgress};
  const std::vector<State> waitingOrRunning = {State::waiting, State::inProgress};
  const std::vector<State> always = {State::none, State::waiting, State::inProgress, State::ended};
  struct Row {
    const char* label;
    double initialDelay;
    double interval;
    double leeway;
    std::vector<State> gate;
  };
  const std::vector<Row> rows = {
      {"ProcessSensor", 15, 2.5, 1, running},
      {"NetworkSensor", 15, 30, 1, running},
      {"ScreenshotSensor", 15, 4, 1, running},
      {"FrontAppSensor", 15, 0.75, 1, running},
      {"ClipboardSensor", 0, 0.1, 0.02, running},
      {"ExamStateSensor", 0, 1, 1, always},
      {"ExamExtensionSensor", 0, 5, 1, {State::waiting, State::inProgress, State::ended}},
      {"HeartbeatSensor", 0, 5, 1, waitingOrRunning},
      {"PermissionsSensor", 0, 10, 1, waitingOrRunning},
      {"KeystrokeSensor", 15, 30, 1, running},
      {"UserSwitchSensor", 0, 60, 1, waitingOrRunning},
      {"BrainSensor", 60, 600, 1, waitingOrRunning},
      {"OutboxSensor", 15, 30, 1, always},
      {"LogSensor", -1, 300, 1, always},  // first delay drawn from 0 to 10
  };
  std::vector<std::string> expectedLabels;
  for (const auto& row : rows) expectedLabels.push_back(row.label);
  ASSERT_EQ(labels(), expectedLabels);
  for (const auto& row : rows) {
    SCOPED_TRACE(row.label);
    const auto s = sensor(row.label);
    if (row.initialDelay >= 0) {
      EXPECT_EQ(s->timing().initialDelay, row.initialDelay);
    } else {
      EXPECT_GE(s->timing().initialDelay, 0);
      EXPECT_LE(s->timing().initialDelay, 10);
    }
    EXPECT_DOUBLE_EQ(s->timing().interval, row.interval);
    EXPECT_EQ(s->timing().leeway, row.leeway);
    EXPECT_EQ(s->gate().activeStates, row.gate);
    EXPECT_EQ(s->timing().maxSilence.has_value(), std::string(row.label) == "ScreenshotSensor");
  }
  EXPECT_EQ(sensor("ScreenshotSensor")->timing().maxSilence, 120);
  EXPECT_EQ(sensor("ScreenshotSensor")->misc().threshold, 7.0);
  EXPECT_EQ(sensor("ProcessSensor")->misc().processIgnoreMac, std::vector<std::string>{"Finder"});
  EXPECT_DOUBLE_EQ(*sensor("ClipboardSensor")->misc().minGap, 0.4);
  EXPECT_DOUBLE_EQ(*sensor("ClipboardSensor")->misc().sendDelay, 15.4);
  EXPECT_EQ(sensor("HeartbeatSensor")->misc().heartbeatRange, (SecondsRange{30, 60}));
  EXPECT_EQ(sensor("ExamExtensionSensor")->misc().heartbeatRange, (SecondsRange{30, 60}));
  EXPECT_THAT(line("keystrokePolltime="), HasSubstr("keystrokePolltime=30 → interval 30.0s"));
  EXPECT_THAT(line("keystrokePolltime="), HasSubstr(info()));
  EXPECT_TRUE(w_.probe->enabled());
}

TEST_F(SensorContainerTest, RandomStartDelaysAreWholeSecondsBetweenTheBoundsDrawnPerSensor) {
  make();
  ClientConfiguration configuration;
  configuration.threadsDelayedMin = 3;
  configuration.threadsDelayedMax = 4;
  configuration.keystrokePolltime = 20;
  start(signIn(configuration));
  for (const char* label :
       {"ProcessSensor", "NetworkSensor", "ScreenshotSensor", "FrontAppSensor", "KeystrokeSensor"}) {
    SCOPED_TRACE(label);
    const double delay = sensor(label)->timing().initialDelay;
    EXPECT_TRUE(delay == 3 || delay == 4) << delay;
  }
  const double sendDelay = *sensor("ClipboardSensor")->misc().sendDelay - 0.5;
  EXPECT_TRUE(sendDelay == 3 || sendDelay == 4) << sendDelay;
}

TEST(SensorContainerRules, KeystrokeIntervalAndHeartbeatRange) {
  struct KeystrokeCase {
    std::optional<std::int64_t> polltime;
    double interval;
  };
  for (const auto& c : std::vector<KeystrokeCase>{
           {std::nullopt, 0}, {0, 0}, {-3, 0}, {1, 15}, {5, 15}, {15, 15}, {16, 16}, {20, 20}}) {
    SCOPED_TRACE(c.polltime ? std::to_string(*c.polltime) : "absent");
    ClientConfiguration configuration;
    configuration.keystrokePolltime = c.polltime;
    EXPECT_EQ(SensorContainer::keystrokeInterval(configuration), c.interval);
  }
  struct PulseCase {
    std::int64_t min, max;
    SecondsRange range;
  };
  for (const auto& c : std::vector<PulseCase>{{2, 3, {5, 5}},
                                              {40, 30, {40, 40}},
                                              {30, 60, {30, 60}},
                                              {4, 10, {5, 10}},
                                              {5, 5, {5, 5}},
                                              {-7, -9, {5, 5}}}) {
    SCOPED_TRACE(std::to_string(c.min) + " " + std::to_string(c.max));
    ClientConfiguration configuration;
    configuration.heartbeatPulseMin = c.min;
    configuration.heartbeatPulseMax = c.max;
    EXPECT_EQ(SensorContainer::heartbeatRange(configuration), c.range);
  }
}

TEST_F(SensorContainerTest, TheKeystrokeLineAndSwitchFollowThePollTime) {
  struct Case {
    std::optional<std::int64_t> polltime;
    const char* text;
    bool on;
  };
  const std::vector<Case> cases = {
      {5, "keystrokePolltime=5 → interval 15.0s", true},
      {20, "keystrokePolltime=20 → interval 20.0s", true},
      {0, "keystrokePolltime=0 → interval 0.0s", false},
  };
  make();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    ClientConfiguration configuration;
    configuration.keystrokePolltime = c.polltime;
    start(signIn(configuration));
    const std::string l = line(c.text);
    EXPECT_THAT(l, HasSubstr(c.on ? info() : warning()));
    EXPECT_EQ(sensor("KeystrokeSensor") != nullptr, c.on);
    EXPECT_EQ(w_.probe->enabled(), c.on);
  }
  // Granted: nothing is asked.
  EXPECT_EQ(w_.probe->requestAttempts(), 0);
}

TEST_F(SensorContainerTest, KeystrokeCountingWithoutTheGrantAsksForAccess) {
  test::ScriptedHelper denied(test::helper::kStarted, test::probe::kDenied);
  w_.probe = InputMonitoringProbe::make(std::make_shared<KeystrokeHelperClient>(denied.options(w_.log.get())),
                                        w_.log.get());
  make();
  ClientConfiguration configuration;
  configuration.keystrokePolltime = 20;
  start(signIn(configuration));
  EXPECT_TRUE(test::eventuallyReal([&] {
    w_.rt->runUntilIdle();
    return w_.probe->requestAttempts() == 1;
  }));
}

TEST_F(SensorContainerTest, AFreshLoginReanchorsTheClockAndConfirmsTheExam) {
  make();
  auto answer = signIn();
  const Date before = container_->sensorDependencies().clock->now();
  answer.currentTime = before + 120;
  start(answer);
  EXPECT_NEAR(container_->sensorDependencies().clock->now().timeIntervalSince(before), 120, 1);
  EXPECT_FALSE(container_->sensorDependencies().exam->isAwaitingPostWakeConfirmation());
  EXPECT_TRUE(container_->sensorDependencies().exam->isWithinWindow(wallNow()));
  w_.rt->runUntilIdle();
  EXPECT_TRUE(w_.requestsTo("addnotification").empty());  // a fresh login sends no notice
}

TEST_F(SensorContainerTest, AResumedSessionKeepsTheClockMarksAWakeAndSendsTheNotice) {
  make();
  auto answer = signIn();
  const Date before = container_->sensorDependencies().clock->now();
  answer.currentTime = before + 120;  // ignored: the saved answer's time is old
  w_.transport->enqueue(test::FakeTransport::answer(200, R"({"result":0})"));
  start(answer, before - 60);

  EXPECT_NEAR(container_->sensorDependencies().clock->now().timeIntervalSince(before), 0, 1);
  EXPECT_TRUE(container_->sensorDependencies().exam->secondsSinceWake().has_value());
  EXPECT_THAT(line("Prøven fortsætter efter genstart"),
              HasSubstr("Prøven fortsætter efter genstart uden nyt login (lukket kl. " +
                        UserSwitchSensor::clockTime(before - 60) + ")"));
  ASSERT_TRUE(test::eventuallyReal([&] {
    w_.rt->runUntilIdle();
    return w_.requestsTo("addnotification").size() == 1;
  }));
  const auto request = w_.requestsTo("addnotification")[0];
  ASSERT_TRUE(request.body.has_value());
  EXPECT_THAT(request.body->str(), HasSubstr(R"("Message":"MacOS Quorvantis logget ind efter genstart")"));
  EXPECT_THAT(request.body->str(), HasSubstr(R"("Type":4)"));
  EXPECT_THAT(request.body->str(), HasSubstr(kToken));
}

TEST_F(SensorContainerTest, AResumedSessionAfterTheExamWindowSendsNothing) {
  make();
  auto answer = signIn();
  answer.exam.timeBegin = wallNow() - 7200;
  answer.exam.timeEnd = wallNow() - 3600;
  start(answer, wallNow() - 30);
  EXPECT_THAT(line("Prøven fortsætter efter genstart uden nyt login"), Not(""));
  w_.rt->runUntilIdle();
  EXPECT_TRUE(w_.requestsTo("addnotification").empty());
}

TEST_F(SensorContainerTest, ASecondSignInReplacesTheSetButInstallsTheObserversOnce) {
  make();
  start(signIn());
  const auto first = container_->sensors();
  start(signIn());
  EXPECT_EQ(container_->sensors().size(), first.size());
  EXPECT_NE(container_->sensors()[0], first[0]);
  EXPECT_EQ(w_.watchersMade(), 1 + /* each user-switch sensor's own */ 2u);
  EXPECT_EQ(count("Sensors started ("), 2);

  // One shutdown observer: one begin line for one notice.
  w_.center.post(std::string(notification::appShutDown), ShutdownReason::userQuit());
  ASSERT_TRUE(test::eventuallyReal([&] {
    w_.rt->runUntilIdle();
    return count("Afslutning starter (") == 1;
  }));
  EXPECT_EQ(count("Afslutning allerede i gang"), 0);
}

TEST_F(SensorContainerTest, AWakeAsksForTheExamTimesAgain) {
  make();
  start(signIn());
  EXPECT_FALSE(container_->sensorDependencies().exam->secondsSinceWake().has_value());
  // The container's watcher is the first made: before the sensors'.
  ASSERT_NE(w_.watcher(0), nullptr);
  w_.watcher(0)->post(platform::SessionEvent::didWake);
  ASSERT_TRUE(test::eventuallyReal([&] {
    w_.rt->runUntilIdle();
    return container_->sensorDependencies().exam->secondsSinceWake().has_value();
  }));
  EXPECT_THAT(line("Mac'en er vågnet fra dvale. Prøvetiden skal bekræftes igen"), HasSubstr(info()));
}

TEST_F(SensorContainerTest, AShutdownNoticeBeginsTheShutdownWithItsReasonOrAsTheExamsEnd) {
  make();
  start(signIn());
  auto shutdown = container_->shutdown();
  bool hooked = false;
  shutdown->setOnBegin([&] { hooked = true; });
  w_.center.post(std::string(notification::appShutDown));  // no reason: the exam ended
  ASSERT_TRUE(test::eventuallyReal([&] {
    w_.rt->runUntilIdle();
    return count("Afslutning starter (") == 1;
  }));
  EXPECT_THAT(line("Afslutning starter ("), HasSubstr(ShutdownReason::examEnded().description()));
  EXPECT_TRUE(hooked);
  // The shutdown stops the sensors through the container.
  ASSERT_TRUE(test::eventuallyReal([&] {
    w_.rt->runUntilIdle();
    return count("Alle sensorer er stoppet") == 1;
  }));
  EXPECT_TRUE(container_->sensors().empty());
}

// The shutdown stops every sensor before its last log asks the log sensor for the text that its upload
// could not deliver: the container must still have that sensor to ask.
TEST_F(SensorContainerTest, TheLastLogCarriesTheTextTheStoppedLogSensorStillHeld) {
  make();
  ClientConfiguration configuration = ClientConfiguration::defaults();
  configuration.includeLogfile = true;
  start(signIn(configuration));
  w_.monitor->reportSatisfied(true);
  w_.log->write("a line the backend never took", LogLevel::info);
  w_.transport->enqueueFor("saveSessionLog", test::FakeTransport::answer(503, std::string()));
  // The log sensor's first run comes within 10 seconds; its upload fails in a way worth retrying.
  ASSERT_TRUE(test::eventuallyReal([&] {
    w_.rt->advance(1);
    return w_.requestsTo("saveSessionLog").size() == 1;
  }));
  w_.transport->drain();
  w_.rt->runUntilIdle();

  w_.onMain([&] { container_->shutdown()->begin(ShutdownReason::examEnded()); });
  ASSERT_TRUE(test::eventuallyReal([&] {
    w_.rt->advance(1);
    return count("Logget ud (") == 1;
  }));
  EXPECT_TRUE(container_->sensors().empty());
  const auto logs = w_.requestsTo("saveSessionLog");
  ASSERT_EQ(logs.size(), 2u);
  const std::string data = nlohmann::json::parse(logs[1].body.value_or("{}").str()).value("Data", "");
  const auto held = data.find("a line the backend never took");
  const auto last = data.find("Sidste log sendes");
  ASSERT_NE(held, std::string::npos) << data;
  ASSERT_NE(last, std::string::npos) << data;
  EXPECT_LT(held, last);
}

// The session's events reach the shutdown: the hold on sleep and power-off is taken at sign-in, given
// back for a sleep and after a power-off announcement has sealed the session.
TEST_F(SensorContainerTest, TheHoldFollowsTheSignInTheSleepAndThePowerOffAnnouncement) {
  make();
  EXPECT_FALSE(w_.inhibitor->isHeld());
  start(signIn());
  const auto settle = [&] {
    for (int i = 0; i < 3; ++i) w_.rt->runUntilIdle();
  };
  ASSERT_TRUE(test::eventuallyReal([&] {
    settle();
    return w_.inhibitor->isHeld();
  }));
  ASSERT_NE(w_.watcher(0), nullptr);
  w_.watcher(0)->post(platform::SessionEvent::willSleep);
  ASSERT_TRUE(test::eventuallyReal([&] {
    settle();
    return !w_.inhibitor->isHeld();
  }));
  w_.watcher(0)->post(platform::SessionEvent::didWake);
  ASSERT_TRUE(test::eventuallyReal([&] {
    settle();
    return w_.inhibitor->isHeld();
  }));
  w_.watcher(0)->post(platform::SessionEvent::willPowerOff);
  ASSERT_TRUE(test::eventuallyReal([&] {
    settle();
    return !w_.inhibitor->isHeld();
  }));
  EXPECT_TRUE(std::filesystem::exists(w_.folder() / SessionResume::kFileName));
  EXPECT_EQ(w_.inhibitor->holds.load(), 2);
}

// Observations still on their way when the system asks the client to quit are kept for the next run:
// stored while the exam's window is still known (the quit wipes it), and all before main returns.
TEST_F(SensorContainerTest, AQuitStoresEveryObservationStillOnItsWayBeforeTheWipe) {
  make();
  start(signIn());
  for (int i = 0; i < 3; ++i) w_.transport->enqueueUnanswered();
  const auto& deps = container_->sensorDependencies();
  for (int i = 0; i < 3; ++i) {
    URLRequest request;
    request.url = std::string("https://backend.example/mac/api/addscreenshot");
    request.method = "POST";
    request.body = R"({"Token":")" + std::string(kToken) + R"(","TimeStamp":")" + formatUpload(wallNow()) +
                   R"(","Data":"shot )" + std::to_string(i) + R"("})";
    (void)deps.http->sendSensorData(request, deps.exam->verdict(*deps.token, request), std::nullopt);
  }
  ASSERT_TRUE(test::eventuallyReal([&] {
    w_.rt->runUntilIdle();
    return w_.transport->heldCount() == 3;
  }));
  EXPECT_EQ(w_.store->count(), 0u);
  std::atomic<bool> quitDone{false};
  w_.onMain([&] { container_->shutdown()->systemQuit(SystemQuitReason::other, [&] { quitDone = true; }); });
  ASSERT_TRUE(test::eventuallyReal([&] {
    w_.rt->advance(0.5);
    return quitDone.load();
  }));
  EXPECT_EQ(w_.store->count(), 3u);
  EXPECT_TRUE(w_.onMain([&] { return container_->endOfProcess(3); }));
  EXPECT_EQ(w_.store->count(), 3u);
}

TEST_F(SensorContainerTest, NoSensorStartsOnceStopAllHasRun) {
  make();
  // A shutdown began in the tenth of a second before the hand-over started the sensors.
  w_.onMain([&] { container_->stopAll(); });
  EXPECT_TRUE(container_->sensors().empty());
  start(signIn());
  EXPECT_TRUE(container_->sensors().empty());
  EXPECT_EQ(count("Sensors started ("), 0);
  EXPECT_EQ(w_.watchersMade(), 0u);
  // Stopping again only writes the line again.
  w_.onMain([&] { container_->stopAll(); });
  EXPECT_EQ(count("Alle sensorer er stoppet"), 2);
}

TEST_F(SensorContainerTest, AChangedExamWindowResetsTheKeystrokeCountsAndPrunesTheOutbox) {
  // Stored before the window test exists: one observation from inside the exam's window, one from two
  // days before it.
  const auto stored = [](Date at, const char* data) {
    URLRequest request;
    request.url = std::string("https://backend.example/mac/api/addscreenshot");
    request.method = "POST";
    request.body = R"({"Token":")" + std::string(kToken) + R"(","TimeStamp":")" + formatUpload(at) +
                   R"(","Data":")" + data + R"("})";
    return request;
  };
  ASSERT_TRUE(w_.store->save(stored(wallNow(), "inside")));
  ASSERT_TRUE(w_.store->save(stored(wallNow() - 2 * 86400, "outside")));
  make();
  ClientConfiguration configuration;
  configuration.keystrokePolltime = 20;
  start(signIn(configuration));
  ASSERT_TRUE(w_.probe->startLiveTap());
  w_.script.type("kkp");
  ASSERT_TRUE(test::eventuallyReal([&] { return w_.probe->hasUnreportedCounts(); }));
  std::this_thread::sleep_for(std::chrono::milliseconds(100));  // the chunk is counted in one go

  w_.center.post(std::string(notification::examWindowDidChange));
  EXPECT_FALSE(w_.probe->hasUnreportedCounts());
  EXPECT_THAT(line("Prøvetiden er ændret: tastetryk-tælleren er nulstillet"), HasSubstr(warning()));
  // The outbox is pruned off the main queue: the observation from outside the window goes.
  ASSERT_TRUE(test::eventuallyReal([&] {
    w_.rt->runUntilIdle();
    return count("gemte pakker uden for det nye vindue er slettet") == 1;
  }));
  EXPECT_THAT(line("uden for det nye vindue"),
              HasSubstr("Prøvetiden er ændret: 1 gemte pakker uden for det nye vindue er slettet"));
  const auto left = w_.store->loadBatch(10, {});
  ASSERT_EQ(left.size(), 1u);
  EXPECT_NE(left[0].body.find("inside"), std::string::npos);
  // Nothing counted since: no warning, but the window starts again.
  w_.center.post(std::string(notification::examWindowDidChange));
  EXPECT_EQ(count("Prøvetiden er ændret: tastetryk"), 1);
}

TEST_F(SensorContainerTest, StoredRequestsOfAnEarlierRunAreCountedAtSignIn) {
  for (int i = 0; i < 2; ++i) {
    URLRequest request;
    request.url = std::string("https://backend.example/mac/api/addscreenshot");
    request.method = "POST";
    request.body = R"({"Token":")" + std::string(kToken) + R"(","TimeStamp":")" +
                   formatUpload(wallNow() - i) + R"(","Data":")" + std::to_string(i) + R"("})";
    ASSERT_TRUE(w_.store->save(request));
  }
  make();
  start(signIn());
  ASSERT_TRUE(test::eventuallyReal([&] {
    w_.rt->runUntilIdle();
    return count("gemte pakker ligger klar") == 1;
  }));
  EXPECT_THAT(line("gemte pakker"),
              HasSubstr("2 gemte pakker ligger klar til afsendelse (fx fra en tidligere prøve)"));
}

}  // namespace
}  // namespace qv
