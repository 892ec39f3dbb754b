#pragma once

#include <memory>
#include <optional>
#include <string>

#include "platform/HardwareIdentifier.h"
#include "platform/InstallationLocator.h"
#include "platform/Platform.h"
#include "support/FakeBrowserAddressReader.h"
#include "support/FakeChildProcessLauncher.h"
#include "support/FakeClipboard.h"
#include "support/FakeDisplayCapture.h"
#include "support/FakeKeyEventTap.h"
#include "support/FakeNetworkInterfaces.h"
#include "support/FakePathMonitor.h"
#include "support/FakeQuitRequests.h"
#include "support/FakeScreenCaptureAccess.h"
#include "support/FakeScreenLockState.h"
#include "support/FakeSessionEvents.h"
#include "support/FakeShutdownInhibitor.h"
#include "support/FakeTerminalLauncher.h"
#include "support/FakeUrlOpener.h"
#include "support/FakeWindowShape.h"
#include "support/FakeWorkspace.h"

namespace qv::test {

class FixedHardwareIdentifier final : public platform::HardwareIdentifier {
 public:
  explicit FixedHardwareIdentifier(std::optional<std::string> uuid = std::nullopt) : uuid_(std::move(uuid)) {}
  std::optional<std::string> platformUUID() const override { return uuid_; }

 private:
  const std::optional<std::string> uuid_;
};

class FixedInstallationLocator final : public platform::InstallationLocator {
 public:
  explicit FixedInstallationLocator(platform::InstallationFacts facts = {}) : facts_(std::move(facts)) {}
  platform::InstallationFacts locate() const override { return facts_; }

 private:
  const platform::InstallationFacts facts_;
};

// A whole platform of fakes: no displays, an empty clipboard and workspace, a path monitor that never
// reports until told, a quiet session. A test scripts the fake it needs and hands platform() on; every
// factory hands out the one fake, so the test reaches what the code under test was given.
struct FakePlatform {
  std::shared_ptr<FakeDisplayCapture> displays = std::make_shared<FakeDisplayCapture>();
  std::shared_ptr<FakeClipboard> clipboard = std::make_shared<FakeClipboard>();
  std::shared_ptr<FakePathMonitor> pathMonitor = std::make_shared<FakePathMonitor>();
  std::shared_ptr<FakeSessionEvents> sessionEvents = std::make_shared<FakeSessionEvents>();
  std::shared_ptr<FakeWorkspace> workspace = std::make_shared<FakeWorkspace>();
  std::shared_ptr<FakeScreenCaptureAccess> screenCaptureAccess = std::make_shared<FakeScreenCaptureAccess>();
  std::shared_ptr<FakeBrowserAddressReader> browserAddressReader =
      std::make_shared<FakeBrowserAddressReader>();
  std::shared_ptr<FakeNetworkInterfaces> networkInterfaces = std::make_shared<FakeNetworkInterfaces>();
  std::shared_ptr<FakeScreenLockState> screenLockState = std::make_shared<FakeScreenLockState>();
  std::shared_ptr<FakeUrlOpener> urlOpener = std::make_shared<FakeUrlOpener>();
  std::shared_ptr<FakeTerminalLauncher> terminalLauncher = std::make_shared<FakeTerminalLauncher>();
  std::shared_ptr<FakeChildProcessLauncher> childProcessLauncher =
      std::make_shared<FakeChildProcessLauncher>();
  std::shared_ptr<FakeQuitRequests> quitRequests = std::make_shared<FakeQuitRequests>();
  std::shared_ptr<FakeShutdownInhibitor> shutdownInhibitor = std::make_shared<FakeShutdownInhibitor>();
  std::shared_ptr<FixedHardwareIdentifier> hardwareIdentifier = std::make_shared<FixedHardwareIdentifier>();
  std::shared_ptr<FixedInstallationLocator> installationLocator =
      std::make_shared<FixedInstallationLocator>();
  std::shared_ptr<FakeWindowShape> windowShape = std::make_shared<FakeWindowShape>();
  std::shared_ptr<FakeStickyWindow> stickyWindow = std::make_shared<FakeStickyWindow>();

  platform::Platform platform() const {
    platform::Platform p;
    p.makeDisplayCapture = displays->factory();
    p.makeClipboard = clipboard->factory();
    p.makeKeyEventTap = [] { return std::make_unique<FakeKeyEventTap>(); };
    p.makePathMonitor = [monitor = pathMonitor] { return monitor; };
    p.makeSessionEvents = sessionEvents->factory();
    p.workspace = workspace;
    p.screenCaptureAccess = screenCaptureAccess;
    p.browserAddressReader = browserAddressReader;
    p.networkInterfaces = networkInterfaces;
    p.screenLockState = screenLockState;
    p.urlOpener = urlOpener;
    p.terminalLauncher = terminalLauncher;
    p.childProcessLauncher = childProcessLauncher;
    p.quitRequests = quitRequests;
    p.shutdownInhibitor = shutdownInhibitor;
    p.hardwareIdentifier = hardwareIdentifier;
    p.installationLocator = installationLocator;
    p.windowShape = windowShape;
    p.stickyWindow = stickyWindow;
    return p;
  }
};

}  // namespace qv::test
