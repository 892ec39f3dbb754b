#pragma once

// What the container's end-to-end tests and their exam driver share: the container's environment over the
// real platform, and the sign-in through the real HTTPS client. Header-only: each user is a program of its
// own.
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>

#include "container/SensorContainer.h"
#include "core/Settings.h"
#include "core/StorageFolder.h"
#include "core/api/ClientConfiguration.h"
#include "core/api/Endpoint.h"
#include "core/api/SignInResponse.h"
#include "core/api/URLRequest.h"
#include "core/http/CurlRuntime.h"
#include "core/http/HTTPClient.h"
#include "monitoring/InputMonitoringProbe.h"
#include "monitoring/KeystrokeHelperClient.h"
#include "outbox/OfflineStore.h"
#include "outbox/SessionResume.h"
#include "permissions/ScreenRecordingProbe.h"
#include "permissions/SystemCheck.h"
#include "platform/Platform.h"
#include "support/FakeScreenLockState.h"
#include "support/SessionToken.h"
#include "support/TestHome.h"
#include "support/TestSettings.h"

namespace qv::test {

// The process's storage folder, from the environment as the run's entry would read it.
inline std::optional<std::filesystem::path> processStorageFolder() {
  return storageURL(ProcessEnvironment::read(std::getenv));
}

// The outbox with this machine's key in the process's storage folder.
inline std::shared_ptr<OfflineStore> machineStore(const Settings& settings,
                                                  const platform::Platform& platform, LoggerUtil* logger,
                                                  const std::shared_ptr<Token>& token,
                                                  std::shared_ptr<const ExamWindow> window) {
  OfflineStore::Dependencies deps;
  deps.folder = processStorageFolder;
  deps.makeKey = OfflineStore::machineKey(settings, platform.hardwareIdentifier);
  deps.logger = logger;
  deps.token = token;
  deps.window = std::move(window);
  return std::make_shared<OfflineStore>(std::move(deps));
}

// The environment the application gives the container, with the keystroke helper's probe in `probe`;
// `center` must outlive the container.
inline SensorContainer::Environment containerEnvironment(
    const std::shared_ptr<const Settings>& settings, const platform::Platform& platform, LoggerUtil* logger,
    const std::shared_ptr<DefaultsFolder>& defaults, const std::shared_ptr<Token>& token,
    std::shared_ptr<InputMonitoringProbe>* probe, NotificationCenter* center) {
  auto examTime = SensorContainer::makeExamTime(logger, *defaults);
  auto store = machineStore(*settings, platform, logger, token, examTime.exam);
  auto resume = std::make_shared<SessionResume>(
      SessionResume::Dependencies{processStorageFolder, store, logger, token});
  KeystrokeHelperClient::Options helper;
  helper.logger = logger;
  helper.launcher = platform.childProcessLauncher;
  *probe = InputMonitoringProbe::make(std::make_shared<KeystrokeHelperClient>(helper), logger);

  SensorContainer::Environment env;
  env.platform = platform;
  env.settings = settings;
  env.examTime = std::move(examTime);
  env.defaults = defaults;
  // A libcurl runtime of the run's own; the container's session ends it.
  env.curl = CurlRuntime::make();
  env.storageFolder = processStorageFolder;
  env.ledgerQueue = SerialQueue::make(settings->bundleIdentifier + ".lastActivity.rw");
  env.store = std::move(store);
  env.resume = std::move(resume);
  env.token = token;
  env.probe = *probe;
  // The screen-recording probe asks the real display, but a lock state of its own that never locks: reads
  // of the session would blur the count of reads that tells when the session watchers are ready.
  auto screenProbe = std::make_shared<ScreenRecordingProbe>(ScreenRecordingProbe::Dependencies{
      platform.screenCaptureAccess, std::make_shared<FakeScreenLockState>(), logger, {}});
  env.checks = SystemCheck::make(
      {{}, {}, {}, std::move(screenProbe), platform.screenCaptureAccess, logger, settings, env.curl});
  env.inhibitor = platform.shutdownInhibitor;
  env.logger = logger;
  env.center = center;
  return env;
}

// The login's sign-in, through the real HTTPS client; an empty answer when it failed.
inline SignInResponse signInAtBackend(const Settings& settings, std::string* why = nullptr) {
  // A sign-in needs no session token.
  auto client = HTTPClient::make(std::make_shared<const Settings>(settings), CurlRuntime::make(), makeToken(),
                                 &quietLog());
  auto answer = client->sendAndWait<SignInResponse>(
      *URLRequest::make(settings, Endpoint::signIn(SignIn::make("elev1", "pw"))), std::nullopt);
  if (!answer.ok()) {
    if (why) *why = errorDescription(answer.error());
    return SignInResponse{};
  }
  return answer.value();
}

// A client configuration whose polls are short, so that an end-to-end run waits little: the sensors start
// within a second, the heartbeat beats every 5 s, and keystrokes are counted every 15 s. The test sets the
// screen's intervals it needs on top.
inline ClientConfiguration shortPollConfiguration() {
  ClientConfiguration c = ClientConfiguration::defaults();
  c.includeLogfile = true;
  c.threadsDelayedMin = 0;
  c.threadsDelayedMax = 1;
  c.heartbeatPulseMin = 5;
  c.heartbeatPulseMax = 5;
  c.screenChangedPercentMac = 5;
  c.adapterPolltime = 500;
  c.clipboardPolltime = 100;
  c.frontAppPolltime = 300;
  c.processPolltime = 300;
  c.keystrokePolltime = 1;  // the shortest keystroke interval: 15 seconds
  return c;
}

}  // namespace qv::test
