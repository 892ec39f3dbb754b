#pragma once

#include <filesystem>

#include "platform/InstallationLocator.h"
#include "runtime/ProcessEnvironment.h"

namespace qv::platform::proc {

// The executable as the kernel names it, the AppImage from $APPIMAGE (believed only when $APPDIR is the FUSE
// mount of that image, as the mount table shows it, and the executable lies inside it), the download folder
// from $XDG_DOWNLOAD_DIR (else ~/Downloads) and the start of the process from /proc (field 22 of
// /proc/self/stat after the boot time of /proc/stat; the wall clock now when either cannot be read).
// The variables are those the program's entry read.
class ProcInstallationLocator final : public InstallationLocator {
 public:
  // `mountInfo`: the mount table to read.
  explicit ProcInstallationLocator(ProcessEnvironment environment,
                                   std::filesystem::path mountInfo = "/proc/self/mountinfo");
  InstallationFacts locate() const override;

 private:
  const ProcessEnvironment environment_;
  std::filesystem::path mountInfo_;
};

}  // namespace qv::platform::proc
