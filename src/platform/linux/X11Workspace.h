#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "platform/Workspace.h"
#include "platform/linux/DesktopEntries.h"

namespace qv::platform::x11 {

// The workspace of an X11 session with an EWMH window manager: the active window (_NET_ACTIVE_WINDOW),
// the top-level windows (_NET_CLIENT_LIST), each window's process and its WM_CLASS. The process is the
// one the X server knows for the window's client (X-Resource), else the window's own _NET_WM_PID claim
// when that names a live process. Identity and name come from the process's Flatpak ID or the desktop
// entry matching the window class, else the class itself.
class X11Workspace final : public Workspace {
 public:
  struct Options {
    std::string display;                                                   // empty: $DISPLAY
    std::optional<std::vector<std::filesystem::path>> applicationFolders;  // none: the XDG folders
    std::filesystem::path proc = "/proc";
  };

  explicit X11Workspace(Options options);
  X11Workspace() : X11Workspace(Options{}) {}
  ~X11Workspace() override;

  std::optional<RunningApplication> frontmostApplication() override;
  std::vector<RunningApplication> runningApplications() override;

  struct Connection;

 private:
  // The open connection, opened again after the server went away; null without a display.
  std::shared_ptr<Connection> connection();
  std::optional<RunningApplication> application(const Connection& connection, std::uint32_t window);

  const Options options_;
  desktop::DesktopEntryIndex entries_;
  std::mutex mutex_;  // guards connection_
  std::shared_ptr<Connection> connection_;
};

}  // namespace qv::platform::x11
