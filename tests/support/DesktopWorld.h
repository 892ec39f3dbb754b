#pragma once

// The desktop of an end-to-end test: Xvfb with a window manager, a private bus with logind on it, $DISPLAY
// naming the server (for the children the test starts), and the real platform pointed at both. Header-only:
// its users link the Linux platform.
#include <cstdlib>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/Platform.h"
#include "platform/linux/LinuxPlatform.h"
#include "support/FakeLogind.h"
#include "support/PrivateBus.h"
#include "support/TestHome.h"
#include "support/XcbPainter.h"
#include "support/Xvfb.h"

namespace qv::test {

class DesktopWorld {
 public:
  struct Options {
    // Programs the test starts; a missing one skips the test.
    std::vector<std::string> tools;
    // Bounds each call the platform makes on the bus.
    double busCallSeconds = 3;
  };

  // Null when the desktop cannot be had: `skip` says why when a peer is missing on this machine (the
  // test skips), `failure` when a peer that is there did not start (the test fails).
  static std::unique_ptr<DesktopWorld> start(const Options& options, std::string* skip,
                                             std::string* failure) {
    std::unique_ptr<DesktopWorld> world(new DesktopWorld);
    world->xvfb = XvfbServer::start(skip);
    if (!world->xvfb) return nullptr;
    for (const auto& tool : options.tools) {
      if (findProgram(tool).empty()) {
        *skip = tool + " not found (jwm, x11-apps, xdotool, xclip)";
        return nullptr;
      }
    }
    world->bus = PrivateBus::start(skip);
    if (!world->bus) return nullptr;
    world->logind = FakeLogind::start(world->bus->address(), true, false, failure);
    if (!world->logind) return nullptr;
    world->displayVariable.emplace("DISPLAY", world->xvfb->display());
    world->windowManager = world->xvfb->startWindowManager();
    if (!world->windowManager) {
      *failure = "the window manager did not start";
      return nullptr;
    }
    // A client of our own keeps the server from starting over between the tools.
    world->painter = XcbPainter::connect(world->xvfb->display());
    if (!world->painter) {
      *failure = "cannot connect to Xvfb";
      return nullptr;
    }
    platform::LinuxPlatformOptions real;
    real.display = world->xvfb->display();
    real.bus = world->bus->address();
    real.busCallSeconds = options.busCallSeconds;
    if (const char* path = std::getenv("PATH")) real.searchPath = path;
    real.environment = ProcessEnvironment::read(std::getenv);
    world->platform = platform::makePlatform(std::move(real));
    return world;
  }

  std::unique_ptr<XvfbServer> xvfb;
  std::unique_ptr<PrivateBus> bus;
  std::unique_ptr<FakeLogind> logind;
  std::optional<ScopedEnv> displayVariable;
  std::optional<ChildProcess> windowManager;
  std::unique_ptr<XcbPainter> painter;
  platform::Platform platform;

 private:
  DesktopWorld() = default;
};

}  // namespace qv::test
