#pragma once

// The logo's desktop services from the real platform, on the running Qt application's X connection.
#include <utility>

#include "platform/linux/LinuxPlatform.h"
#include "ui/QtOverlayLogoController.h"
#include "ui/QtX11Connection.h"

namespace qv::test {

inline LogoDesktop realLogoDesktop() {
  platform::LinuxPlatformOptions options;
  options.windowConnection = qtX11Connection;
  const platform::Platform real = platform::makePlatform(std::move(options));
  return LogoDesktop{real.stickyWindow, real.windowShape};
}

}  // namespace qv::test
