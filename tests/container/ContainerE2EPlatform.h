#pragma once

// What the container's end-to-end tests and their exam driver share: the Linux services the application
// installs at start, pointed at a private display and bus, the container's environment over them, and the
// sign-in through the real HTTPS client. Header-only: each user is a program of its own.
#include <memory>
#include <string>

#include "container/SensorContainer.h"
#include "core/Settings.h"
#include "core/api/Endpoint.h"
#include "core/api/SignInResponse.h"
#include "core/api/URLRequest.h"
#include "core/http/HTTPClient.h"
#include "monitoring/InputMonitoringProbe.h"
#include "monitoring/KeystrokeHelperClient.h"
#include "outbox/OfflineStore.h"
#include "outbox/SessionResume.h"
#include "permissions/ScreenRecordingProbe.h"
#include "permissions/SystemCheck.h"
#include "platform/Clipboard.h"
#include "platform/DisplayCapture.h"
#include "platform/NetworkInterfaces.h"
#include "platform/PathMonitor.h"
#include "platform/ScreenCaptureAccess.h"
#include "platform/SessionEvents.h"
#include "platform/Workspace.h"
#include "platform/linux/DmiHardwareIdentifier.h"
#include "platform/linux/GetifaddrsInterfaces.h"
#include "platform/linux/LogindInhibitor.h"
#include "platform/linux/LogindSessionEvents.h"
#include "platform/linux/NetlinkPathMonitor.h"
#include "platform/linux/X11Clipboard.h"
#include "platform/linux/X11DisplayCapture.h"
#include "platform/linux/X11ScreenCaptureAccess.h"
#include "platform/linux/X11Workspace.h"

namespace qv::test {

// Installs the real services for `display` and `bus` for its lifetime; the previous ones come back after.
class LinuxPlatformScope {
 public:
  LinuxPlatformScope(const std::string& display, const std::string& bus, double wait) {
    previous_.workspace = platform::setWorkspace(std::make_shared<platform::x11::X11Workspace>(
        platform::x11::X11Workspace::Options{display, {}, "/proc"}));
    previous_.capture = platform::setDisplayCaptureFactory([display] {
      return std::make_shared<platform::x11::X11DisplayCapture>(
          platform::x11::X11DisplayCapture::Options{display, true});
    });
    previous_.clipboard = platform::setClipboardFactory(platform::x11::clipboardFactory(display));
    previous_.interfaces =
        platform::setNetworkInterfaces(std::make_shared<platform::ifaddrs::GetifaddrsInterfaces>());
    previous_.access =
        platform::setScreenCaptureAccess(std::make_shared<platform::x11::X11ScreenCaptureAccess>(display));
    previous_.events = platform::setSessionEventsFactory([bus, wait] {
      return std::make_shared<platform::logind::LogindSessionEvents>(
          platform::logind::LogindSessionEvents::Options{bus, bus, wait});
    });
    previous_.path = platform::setPathMonitorFactory(
        [] { return std::make_shared<platform::netlink::NetlinkPathMonitor>(); });
  }
  ~LinuxPlatformScope() {
    platform::setWorkspace(previous_.workspace);
    platform::setDisplayCaptureFactory(previous_.capture);
    platform::setClipboardFactory(previous_.clipboard);
    platform::setNetworkInterfaces(previous_.interfaces);
    platform::setScreenCaptureAccess(previous_.access);
    platform::setSessionEventsFactory(previous_.events);
    platform::setPathMonitorFactory(previous_.path);
  }
  LinuxPlatformScope(const LinuxPlatformScope&) = delete;
  LinuxPlatformScope& operator=(const LinuxPlatformScope&) = delete;

 private:
  struct Previous {
    std::shared_ptr<platform::Workspace> workspace;
    platform::DisplayCaptureFactory capture;
    platform::ClipboardFactory clipboard;
    std::shared_ptr<platform::NetworkInterfaces> interfaces;
    std::shared_ptr<platform::ScreenCaptureAccess> access;
    platform::SessionEventsFactory events;
    platform::detail::PathMonitorFactory path;
  } previous_;
};

// The outbox with this machine's key in the process's storage folder.
inline std::shared_ptr<OfflineStore> machineStore(LoggerUtil* logger) {
  OfflineStore::Dependencies deps;
  deps.folder = [] { return OfflineStore::defaultFolder(); };
  deps.makeKey =
      OfflineStore::machineKey(Settings::current(), std::make_shared<platform::dmi::DmiHardwareIdentifier>());
  deps.logger = logger;
  return std::make_shared<OfflineStore>(std::move(deps));
}

// The environment the application gives the container, with the keystroke helper's probe in `probe`;
// `center` must outlive the container.
inline SensorContainer::Environment containerEnvironment(LoggerUtil* logger, const std::string& bus,
                                                         double wait,
                                                         std::shared_ptr<InputMonitoringProbe>* probe,
                                                         NotificationCenter* center) {
  auto store = machineStore(logger);
  auto resume = std::make_shared<SessionResume>(
      SessionResume::Dependencies{[] { return OfflineStore::defaultFolder(); }, store, logger, nullptr});
  KeystrokeHelperClient::Options helper;
  helper.logger = logger;
  *probe = InputMonitoringProbe::make(std::make_shared<KeystrokeHelperClient>(helper), logger);

  SensorContainer::Environment env;
  env.store = std::move(store);
  env.resume = std::move(resume);
  env.probe = *probe;
  env.checks = SystemCheck::make({{}, {}, {}, std::make_shared<ScreenRecordingProbe>(), nullptr, logger});
  env.inhibitor = std::make_shared<platform::logind::LogindInhibitor>(
      platform::logind::LogindInhibitor::Options{bus, wait});
  env.logger = logger;
  env.center = center;
  return env;
}

// The login's sign-in, through the real HTTPS client; an empty answer when it failed.
inline SignInResponse signInAtBackend(std::string* why = nullptr) {
  auto client = HTTPClient::make();
  auto answer = client->sendAndWait<SignInResponse>(
      *URLRequest::make(Endpoint::signIn(SignIn::make("elev1", "pw"))), std::nullopt);
  if (!answer.ok()) {
    if (why) *why = errorDescription(answer.error());
    return SignInResponse{};
  }
  return answer.value();
}

}  // namespace qv::test
