#pragma once

#include <functional>
#include <memory>

#include "core/http/HTTPClient.h"
#include "permissions/Check.h"
#include "permissions/ScreenRecordingProbe.h"
#include "permissions/SystemCheck.h"
#include "support/FakeScreenCaptureAccess.h"
#include "support/FakeScreenLockState.h"
#include "support/FakeTransport.h"
#include "support/FakeUrlOpener.h"
#include "support/SessionToken.h"
#include "support/TestHome.h"
#include "support/TestSettings.h"

namespace qv::test {

// Clients on a transport that answers nothing, for checks whose backend calls a test never makes.
inline std::function<std::shared_ptr<HTTPClient>()> idleClients(LoggerUtil* logger) {
  return [logger] {
    return std::make_shared<HTTPClient>(nullptr, std::make_shared<FakeTransport>(), makeToken(), logger,
                                        HTTPClient::noOutbox);
  };
}

// System checks on fake displays, for a test that needs the process's checks to build something but never
// runs them.
inline std::shared_ptr<SystemCheck> idleSystemCheck(LoggerUtil* logger) {
  auto access = std::make_shared<FakeScreenCaptureAccess>();
  SystemCheck::Dependencies dependencies;
  dependencies.probe = std::make_shared<ScreenRecordingProbe>(
      ScreenRecordingProbe::Dependencies{access, std::make_shared<FakeScreenLockState>(), logger, "6.1.0"});
  dependencies.displays = std::move(access);
  dependencies.logger = logger;
  dependencies.makeClient = idleClients(logger);
  dependencies.settings = makeSettings();
  return SystemCheck::make(std::move(dependencies));
}

// What system checks need on `transport` and fake displays, on a 6.1.0 system; the free disk space is the
// caller's to set.
inline SystemCheck::Dependencies scriptedCheckDependencies(std::shared_ptr<FakeTransport> transport,
                                                           std::shared_ptr<FakeScreenCaptureAccess> access,
                                                           std::shared_ptr<FakeScreenLockState> lock,
                                                           LoggerUtil* logger) {
  SystemCheck::Dependencies d;
  d.makeClient = [transport = std::move(transport), logger] {
    return std::make_shared<HTTPClient>(nullptr, transport, makeToken(), logger, HTTPClient::noOutbox);
  };
  d.systemVersion = OperatingSystemVersion{6, 1, 0};
  d.probe = std::make_shared<ScreenRecordingProbe>(
      ScreenRecordingProbe::Dependencies{access, std::move(lock), logger, "6.1.0"});
  d.displays = std::move(access);
  d.logger = logger;
  d.settings = makeSettings();
  return d;
}

// The services of the grant buttons and the terms link, on fakes, for a test that never presses them.
inline Check::Services idleCheckServices() {
  return {std::make_shared<FakeScreenCaptureAccess>(), std::make_shared<FakeUrlOpener>(), &quietLog()};
}

}  // namespace qv::test
