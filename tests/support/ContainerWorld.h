#pragma once

// A sensor container's world on virtual time: fakes for the HTTP session, the network path, the session
// events, the screen access and the keystroke helper, an outbox, a session file and a log in a private
// home. Header-only: the test programs that use it link the container.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <memory>
#include <mutex>
#include <sstream>
#include <string>
#include <type_traits>
#include <vector>

#include "container/SensorContainer.h"
#include "core/Token.h"
#include "monitoring/InputMonitoringProbe.h"
#include "monitoring/KeystrokeHelperClient.h"
#include "outbox/OfflineStore.h"
#include "outbox/SessionResume.h"
#include "permissions/ScreenRecordingProbe.h"
#include "permissions/SystemCheck.h"
#include "runtime/Clock.h"
#include "session/LastActivityLedger.h"
#include "support/FakePathMonitor.h"
#include "support/FakePlatform.h"
#include "support/FakeScreenCaptureAccess.h"
#include "support/FakeScreenLockState.h"
#include "support/FakeSessionEvents.h"
#include "support/FakeShutdownInhibitor.h"
#include "support/FakeTransport.h"
#include "support/IdleSystemCheck.h"
#include "support/ScriptedHelper.h"
#include "support/SessionToken.h"
#include "support/TestHome.h"
#include "support/TestSettings.h"
#include "support/VirtualRuntime.h"

namespace qv::test {

inline constexpr const char* kContainerToken = "3f2504e0-4f89-11d3-9a0c-0305e82c3301";

class ContainerWorld {
 public:
  ContainerWorld() {
    OfflineStore::Dependencies storeDeps;
    storeDeps.folder = [folder = folder()] { return std::optional<std::filesystem::path>(folder); };
    storeDeps.makeKey = [] {
      SealingKey key;
      key.fill(9);
      return key;
    };
    storeDeps.logger = log.get();
    storeDeps.token = token;
    storeDeps.window = examTime.exam;
    store = std::make_shared<OfflineStore>(std::move(storeDeps));
    resume = std::make_shared<SessionResume>(SessionResume::Dependencies{
        [folder = folder()] { return std::optional<std::filesystem::path>(folder); }, store, log.get(),
        token});
    probe = InputMonitoringProbe::make(std::make_shared<KeystrokeHelperClient>(script.options(log.get())),
                                       log.get());
    screenProbe = std::make_shared<ScreenRecordingProbe>(
        ScreenRecordingProbe::Dependencies{access, screenLock, log.get(), "6.1.0"});
    checks = SystemCheck::make({idleClients(log.get()), {}, {}, screenProbe, access, log.get(), settings});
  }
  ~ContainerWorld() {
    probe->stopLiveTap();
    std::lock_guard lock(watchersLock_);
    for (const auto& ledger : ledgers_) ledger->flush();
  }
  ContainerWorld(const ContainerWorld&) = delete;
  ContainerWorld& operator=(const ContainerWorld&) = delete;

  std::filesystem::path folder() const { return home.data() / "Quorvantis"; }

  SensorContainer::Environment environment() {
    SensorContainer::Environment env;
    env.examTime = examTime;
    env.defaults = home.defaults();
    env.store = store;
    env.ledgerQueue = ledgerQueue;
    env.storageFolder = [folder = folder()] { return std::optional<std::filesystem::path>(folder); };
    env.resume = resume;
    env.token = token;
    env.settings = settings;
    env.transport = transport;
    env.platform = platformFakes.platform();
    env.platform.makePathMonitor = [monitor = monitor] { return monitor; };
    // A watcher of its own for every user, so that no watcher replaces another's handler.
    env.platform.makeSessionEvents = [this] {
      auto watcher = std::make_shared<FakeSessionEvents>();
      std::lock_guard lock(watchersLock_);
      watchers_.push_back(watcher);
      return watcher;
    };
    env.platform.screenCaptureAccess = access;
    env.platform.screenLockState = screenLock;
    env.platform.shutdownInhibitor = inhibitor;
    env.probe = probe;
    env.checks = checks;
    env.inhibitor = inhibitor;
    env.logger = log.get();
    env.center = &center;
    return env;
  }

  // A container of `env`, whose last-activity ledger is written out when the world ends. On the main queue.
  std::shared_ptr<SensorContainer> makeContainer(SensorContainer::Environment env) {
    auto container = SensorContainer::make(std::move(env));
    std::lock_guard lock(watchersLock_);
    ledgers_.push_back(container->sensorDependencies().ledger);
    return container;
  }

  // Runs `call` on the main queue, letting virtual time pass while it blocks.
  template <class F>
  auto onMain(F call) -> std::invoke_result_t<F&> {
    return runBlockingOn(*rt, *mainQueue(), std::move(call), 10);
  }

  // A sign-in answer for an exam that runs from ten minutes ago for an hour.
  static SignInResponse signIn(ClientConfiguration configuration = ClientConfiguration::defaults()) {
    const Date now = wallNow();
    SignInResponse answer;
    answer.result = SignInStatus::ok;
    answer.resultCode = 0;
    answer.token = kContainerToken;
    answer.hasExam = true;
    answer.exam.id = 7;
    answer.exam.status = 1;
    answer.exam.code = "MAT-A";
    answer.exam.timeBegin = now - 600;
    answer.exam.timeEnd = now + 3600;
    answer.student.username = "ada01";
    answer.clientConfiguration = std::move(configuration);
    return answer;
  }

  std::size_t watchersMade() {
    std::lock_guard lock(watchersLock_);
    return watchers_.size();
  }
  std::shared_ptr<FakeSessionEvents> watcher(std::size_t index) {
    std::lock_guard lock(watchersLock_);
    return index < watchers_.size() ? watchers_[index] : nullptr;
  }

  // The requests the fake session saw whose address holds `path`.
  std::vector<URLRequest> requestsTo(const std::string& path) {
    std::vector<URLRequest> out;
    for (const auto& request : transport->requests()) {
      if (request.url.value_or("").find(path) != std::string::npos) out.push_back(request);
    }
    return out;
  }

  // The first log line that holds `text`, or the empty text; and how many hold it.
  std::string line(const std::string& text) {
    std::istringstream lines(log.text());
    std::string l;
    while (std::getline(lines, l)) {
      if (l.find(text) != std::string::npos) return l;
    }
    return "";
  }
  int count(const std::string& text) {
    std::istringstream lines(log.text());
    std::string l;
    int n = 0;
    while (std::getline(lines, l)) n += l.find(text) != std::string::npos ? 1 : 0;
    return n;
  }

  ScopedVirtualRuntime rt;
  TempHome home{"qv-container"};
  PrivateLog log{home.root() / "log", home.defaults().get()};
  ScriptedHelper script{helper::kStarted, test::probe::kGranted};
  std::shared_ptr<FakeTransport> transport = std::make_shared<FakeTransport>();
  std::shared_ptr<FakePathMonitor> monitor = std::make_shared<FakePathMonitor>();
  std::shared_ptr<FakeScreenCaptureAccess> access = std::make_shared<FakeScreenCaptureAccess>();
  std::shared_ptr<FakeScreenLockState> screenLock = std::make_shared<FakeScreenLockState>();
  std::shared_ptr<FakeShutdownInhibitor> inhibitor = std::make_shared<FakeShutdownInhibitor>();
  FakePlatform platformFakes;
  NotificationCenter center;
  std::shared_ptr<Token> token = makeToken(kContainerToken);
  std::shared_ptr<const Settings> settings = makeSettings();
  SensorContainer::ExamTime examTime = SensorContainer::makeExamTime(log.get(), *home.defaults());
  std::shared_ptr<OfflineStore> store;
  // Shared by the containers made here, as the application's one is by its run.
  std::shared_ptr<SerialQueue> ledgerQueue =
      SerialQueue::make(settings->bundleIdentifier + ".lastActivity.rw");
  std::shared_ptr<SessionResume> resume;
  std::shared_ptr<InputMonitoringProbe> probe;
  std::shared_ptr<ScreenRecordingProbe> screenProbe;
  std::shared_ptr<SystemCheck> checks;

 private:
  std::mutex watchersLock_;  // guards watchers_ and ledgers_
  std::vector<std::shared_ptr<FakeSessionEvents>> watchers_;
  std::vector<std::shared_ptr<LastActivityLedger>> ledgers_;  // of the containers made here
};

}  // namespace qv::test
