#pragma once

#include "platform/InstallationLocator.h"

namespace qv::platform::proc {

// The executable as the kernel names it, the AppImage from $APPIMAGE (believed only when the executable lies
// inside $APPDIR, the mount of that AppImage), the download folder from $XDG_DOWNLOAD_DIR (else
// ~/Downloads) and the start of the process from /proc (field 22 of /proc/self/stat after the boot time of
// /proc/stat; the wall clock now when either cannot be read).
class ProcInstallationLocator final : public InstallationLocator {
 public:
  InstallationFacts locate() const override;
};

}  // namespace qv::platform::proc
