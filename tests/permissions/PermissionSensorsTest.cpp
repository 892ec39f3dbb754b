#include <gtest/gtest.h>

#include <atomic>

#include "core/LoggerUtil.h"
#include "core/MasterClock.h"
#include "core/NotificationNames.h"
#include "core/Token.h"
#include "core/api/Exam.h"
#include "core/api/Student.h"
#include "core/http/HTTPClient.h"
#include "permissions/LocalPermissionSensor.h"
#include "permissions/PermissionsSensor.h"
#include "permissions/PermissionsTestSupport.h"
#include "permissions/ScreenRecordingProbe.h"
#include "permissions/SystemCheck.h"
#include "runtime/DefaultsSuite.h"
#include "runtime/Semaphore.h"
#include "session/ExamContext.h"
#include "session/SensorTally.h"
#include "support/FakeOutboxSink.h"
#include "support/FakeTransport.h"
#include "support/IdleSystemCheck.h"
#include "support/SessionToken.h"
#include "support/TestHome.h"
#include "support/TestSettings.h"
#include "support/VirtualRuntime.h"

namespace qv {
namespace {

using platform::CaptureCheck;
using State = ExamContext::State;

constexpr std::int64_t kSensorScreenBit = 1 << 15;
constexpr std::int64_t kKeystrokeBit = 1 << 16;

constexpr const char* kSessionToken = "3f2504e0-4f89-11d3-9a0c-0305e82c3301";

// Virtual time, a private log, the defaults suite, the shared clock, an exam context, a fake HTTP session
// with a client on it, a fake outbox and a valid session token.
struct World {
  test::TempHome home{"qv-permission-sensors"};
  test::ScopedVirtualRuntime rt;
  test::PrivateLog logger{home.root() / "log"};
  std::shared_ptr<DefaultsSuite> defaults;
  std::shared_ptr<MasterClock> clock;
  std::shared_ptr<ExamContext> exam;
  std::shared_ptr<test::FakeTransport> transport = std::make_shared<test::FakeTransport>();
  std::shared_ptr<test::FakeOutboxSink> outbox = std::make_shared<test::FakeOutboxSink>();
  std::shared_ptr<Token> token = test::makeToken(kSessionToken);
  std::shared_ptr<HTTPClient> http;
  NotificationCenter center;
  std::shared_ptr<SensorTally> tally = std::make_shared<SensorTally>();
  std::shared_ptr<LastActivityLedger> ledger =
      LastActivityLedger::make(SerialQueue::make("dk.quorvantis.client.lastActivity.rw"), home.defaults());
  std::shared_ptr<const Settings> settings = test::makeSettings();
  Date t0;

  World() {
    defaults = home.suite();
    defaults->wipe();
    clock = std::make_shared<MasterClock>(defaults);
    exam = std::make_shared<ExamContext>(clock, defaults, logger.get());
    http = std::make_shared<HTTPClient>(clock, transport, token, logger.get(), outbox, settings);
    t0 = clock->now();
  }
  ~World() { ledger->flush(); }

  // The bodies of the requests sent so far to the call whose path ends in `call`.
  std::vector<nlohmann::json> bodies(const std::string& call) const {
    std::vector<nlohmann::json> out;
    for (const auto& request : transport->requests()) {
      const auto path = request.path().value_or("");
      if (path.size() >= call.size() && path.compare(path.size() - call.size(), call.size(), call) == 0) {
        out.push_back(nlohmann::json::parse(request.body.value_or("null").str(), nullptr, false));
      }
    }
    return out;
  }
  int logCount(const std::string& text) { return static_cast<int>(test::linesWith(logger, text).size()); }
};

Exam runningExam(Date begin, Date end) {
  Exam exam;
  exam.id = 7;
  exam.status = 1;
  exam.code = "MAT-A";
  exam.description = "Matematik A";
  exam.timeBegin = begin;
  exam.timeEnd = end;
  return exam;
}

class FakeKeystrokes final : public KeystrokeGrantSource {
 public:
  std::atomic<bool> enabled{false};
  std::atomic<bool> granted{true};
  bool isEnabled() const override { return enabled; }
  bool isPermissionGranted() override { return granted; }
};

// An HTTP session that fails every request with status 500 as fast as it possibly can: before start()
// returns, the failure has been handled on the callback queue and, unless start() is called there, on
// the sensor's queue too.
class InstantFailureTransport final : public Transport {
 public:
  std::weak_ptr<BaseSensor> sensor;
  std::atomic<int> started{0};

  std::shared_ptr<DataTask> start(const URLRequest&, Completion completion) override {
    ++started;
    queue_->async(
        [completion = std::move(completion)] { completion(test::FakeTransport::answer(500, "{}")); });
    queue_->sync([] {});
    auto owner = sensor.lock();
    const SerialQueue* current = SerialQueue::current();
    if (owner && !(current && current->label() == owner->label())) {
      auto handled = std::make_shared<Semaphore>(0);
      owner->onSensorQueue([handled] { handled->signal(); });
      handled->wait();
    }
    return std::make_shared<DataTask>(static_cast<std::uint64_t>(started.load()));
  }
  std::shared_ptr<SerialQueue> callbackQueue() const override { return queue_; }

 private:
  std::shared_ptr<SerialQueue> queue_ = SerialQueue::make("instant.http.session");
};

class PermissionSensorsTest : public ::testing::Test {
 protected:
  PermissionSensorsTest() {
    permissions_ = std::make_shared<PermissionsContext>(world_.defaults, world_.center);
    probe_ = std::make_shared<ScreenRecordingProbe>(
        ScreenRecordingProbe::Dependencies{access_, lock_, world_.logger.get(), "6.1.0"});
    checks_ = SystemCheck::make({test::idleClients(world_.logger.get()),
                                 {},
                                 {},
                                 probe_,
                                 access_,
                                 world_.logger.get(),
                                 world_.settings});
  }
  ~PermissionSensorsTest() override {
    if (sensor_) sensor_->stop();
  }

  SensorDependencies deps(std::shared_ptr<HTTPClient> http = nullptr) const {
    return SensorDependencies{world_.clock,   http ? http : world_.http,
                              world_.exam,    permissions_,
                              nullptr,        world_.token,
                              world_.tally,   world_.ledger,
                              world_.settings};
  }
  // The exam runs from a minute ago for an hour.
  void examInProgress() {
    world_.exam->update(runningExam(world_.t0 - 60, world_.t0 + 3600), std::nullopt);
    world_.exam->markVerified();
  }
  void startReporting(std::shared_ptr<HTTPClient> http = nullptr) {
    sensor_ = BaseSensor::make<PermissionsSensor>("PermissionsSensor", SensorTiming{0, 10, std::nullopt, 1},
                                                  SensorGate{{State::waiting, State::inProgress}}, deps(http),
                                                  {}, checks_, keystrokes_, world_.logger.get());
    sensor_->start();
    world_.rt->runUntilIdle();
  }
  std::vector<std::int64_t> reportedMasks() {
    std::vector<std::int64_t> masks;
    for (const auto& body : world_.bodies("api/setOsPermissions")) masks.push_back(body.value("Value", -1));
    return masks;
  }
  std::size_t lines(const std::string& text) { return static_cast<std::size_t>(world_.logCount(text)); }

  World world_;
  std::shared_ptr<PermissionsContext> permissions_;
  std::shared_ptr<test::FakeScreenCaptureAccess> access_ = std::make_shared<test::FakeScreenCaptureAccess>();
  std::shared_ptr<test::FakeScreenLockState> lock_ = std::make_shared<test::FakeScreenLockState>();
  std::shared_ptr<FakeKeystrokes> keystrokes_ = std::make_shared<FakeKeystrokes>();
  std::shared_ptr<ScreenRecordingProbe> probe_;
  std::shared_ptr<SystemCheck> checks_;
  std::shared_ptr<BaseSensor> sensor_;
};

constexpr const char* kFirst = "First permission check \u2014 reporting to backend";
constexpr const char* kChanged = "Permissions changed, sending to backend";

TEST_F(PermissionSensorsTest, ReportsAtFirstThenOnlyOnChanges) {
  examInProgress();
  startReporting();
  EXPECT_EQ(reportedMasks(), std::vector<std::int64_t>{0});
  EXPECT_EQ(lines(kFirst), 1u);
  const auto body = world_.bodies("api/setOsPermissions").at(0);
  EXPECT_EQ(body.value("Token", ""), kSessionToken);
  EXPECT_EQ(body.value("TimeStamp", ""), formatUpload(world_.t0));

  world_.rt->advance(30);
  EXPECT_EQ(reportedMasks().size(), 1u) << "nothing changed, nothing sent";

  // Screen recording withdrawn: within one tick the bit is set and the new mask goes out.
  access_->setCheck(CaptureCheck::declined());
  world_.rt->advance(10);
  EXPECT_EQ(permissions_->rawMask(), kSensorScreenBit);
  EXPECT_EQ(reportedMasks(), (std::vector<std::int64_t>{0, kSensorScreenBit}));
  EXPECT_EQ(lines(kChanged), 1u);

  // An unknown answer (locked screen) keeps the bit and sends nothing.
  lock_->setLocked(true);
  world_.rt->advance(20);
  EXPECT_EQ(reportedMasks().size(), 2u);
  EXPECT_EQ(permissions_->rawMask(), kSensorScreenBit);
  EXPECT_EQ(world_.transport->requests().size(), 2u) << "the report never goes through the outbox path";
}

TEST_F(PermissionSensorsTest, AFailedReportIsSentAgainAtTheNextTick) {
  examInProgress();
  world_.transport->enqueue(test::FakeTransport::answer(500, "{}"));
  startReporting();
  EXPECT_EQ(reportedMasks().size(), 1u);
  world_.rt->advance(10);
  EXPECT_EQ(reportedMasks(), (std::vector<std::int64_t>{0, 0}));
  EXPECT_EQ(lines(kFirst), 2u);
  world_.rt->advance(10);
  EXPECT_EQ(reportedMasks().size(), 2u);
  EXPECT_TRUE(world_.outbox->saved().empty());
}

TEST_F(PermissionSensorsTest, AReportThatFailsAtOnceIsStillSentAgain) {
  examInProgress();
  auto transport = std::make_shared<InstantFailureTransport>();
  auto http = std::make_shared<HTTPClient>(world_.clock, transport, world_.token, world_.logger.get(),
                                           world_.outbox, world_.settings);
  sensor_ = BaseSensor::make<PermissionsSensor>("PermissionsSensor", SensorTiming{0, 10, std::nullopt, 1},
                                                SensorGate{{State::waiting, State::inProgress}}, deps(http),
                                                {}, checks_, keystrokes_, world_.logger.get());
  transport->sensor = sensor_;
  sensor_->start();
  world_.rt->runUntilIdle();
  EXPECT_EQ(transport->started, 1);
  world_.rt->advance(10);
  EXPECT_EQ(transport->started, 2);
  world_.rt->advance(10);
  EXPECT_EQ(transport->started, 3);
}

TEST_F(PermissionSensorsTest, WithoutAValidTokenNothingIsSentAndTheChangeStaysPending) {
  examInProgress();
  world_.token->setValue("kein-token");
  startReporting();
  world_.rt->advance(10);
  EXPECT_TRUE(reportedMasks().empty());
  EXPECT_EQ(lines(kFirst), 2u) << "each tick tries again";
  world_.token->setValue(kSessionToken);
  world_.rt->advance(10);
  EXPECT_EQ(reportedMasks(), std::vector<std::int64_t>{0});
}

TEST_F(PermissionSensorsTest, TheKeystrokeBitFollowsTheSwitchAndTheGrant) {
  struct Case {
    const char* name;
    bool enabled;
    bool granted;
    bool denied;
  };
  const std::vector<Case> cases = {
      {"counting off, not granted", false, false, false},
      {"counting on, not granted", true, false, true},
      {"counting on, granted", true, true, false},
      {"counting off, granted", false, true, false},
  };
  examInProgress();
  startReporting();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    keystrokes_->enabled = c.enabled;
    keystrokes_->granted = c.granted;
    world_.rt->advance(10);
    EXPECT_EQ((permissions_->rawMask() & kKeystrokeBit) != 0, c.denied);
    EXPECT_EQ(reportedMasks().back(), permissions_->rawMask());
  }
}

TEST_F(PermissionSensorsTest, BeforeSignInTheLocalSensorRecordsButSendsNothing) {
  keystrokes_->enabled = true;  // not so before sign-in, but the bit must follow the source all the same
  keystrokes_->granted = false;
  auto local =
      BaseSensor::make<LocalPermissionSensor>("LocalPermissionSensor", SensorTiming{0, 5, std::nullopt, 1},
                                              SensorGate{{State::none}}, deps(), {}, checks_, keystrokes_);
  sensor_ = local;
  local->start();
  world_.rt->runUntilIdle();
  EXPECT_EQ(permissions_->rawMask(), kKeystrokeBit);
  world_.rt->advance(10);  // two passes without a change
  access_->setCheck(CaptureCheck::declined());
  world_.rt->advance(5);  // a change
  world_.rt->advance(5);
  EXPECT_EQ(permissions_->rawMask(), kSensorScreenBit | kKeystrokeBit);
  EXPECT_TRUE(world_.transport->requests().empty());
  std::int64_t changes = -1;
  std::int64_t runs = -1;
  for (const auto& [label, entry] : world_.tally->drain()) {
    if (label != "LocalPermissionSensor") continue;
    changes = entry.changed;
    runs = entry.ran;
  }
  EXPECT_EQ(runs, 5);
  EXPECT_EQ(changes, 2) << "the first pass and the one that changed the picture";
}

}  // namespace
}  // namespace qv
