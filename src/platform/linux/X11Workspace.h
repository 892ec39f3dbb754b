#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "platform/Workspace.h"
#include "platform/linux/DesktopEntries.h"
#include "platform/linux/PackageFiles.h"
#include "platform/linux/ProgramIdentity.h"
#include "platform/linux/X11ClientProcesses.h"

namespace qv::platform::x11 {

// The workspace of an X11 session, from what the X server and the kernel know rather than from window
// properties, which any client may write on any window:
// - a window's process is the one the server records for the client that made it (X-Resource); only a
//   server without X-Resource leaves it to the window's _NET_WM_PID claim;
// - the front window is the one holding the input focus, taken up to its managed top-level (the window
//   carrying WM_STATE), when the student can see it; else the one FrontRule finds; _NET_ACTIVE_WINDOW
//   only names the client inside a focused frame;
// - the windowed programs are the owners of the top-level windows: managed ones (WM_STATE normal or
//   iconic) and every other mapped one, override-redirect windows included;
// - a program's identity comes from /proc/PID/exe: the desktop entry of the package whose program it is
//   (by its place, or by its content for a copy or link elsewhere; see ProgramIdentity.h), found in the
//   system's folders only, else the program's file name; a Flatpak's ID when the process runs in a
//   sandbox of its own;
// - every screen of the display is read, and the running programs also include the user's processes
//   connected to any X server on the machine, or behind a relay to one (X11ClientProcesses).
//
// A process's application is kept between reads while the process (its start), its program (the exe link),
// its mount namespace and cgroup and the indexes stay the same: a tick then reads a few small files per
// listed process, not its program file.
//
// Every read ends by kReadSeconds: a server that does not answer in time fails the read, and its
// connection is made anew once the server answers again.
//
// A front watch has a connection and a thread of its own, woken only by the events it selects on every
// screen: the roots' _NET_ACTIVE_WINDOW, the input focus entering or leaving a top-level window (or the
// root), top-level windows made, shown, hidden, moved or restacked and the pointer crossing into or out of
// one (these told only when the front window is then another) and the title of the front window. A lost
// connection is made anew every kReconnectSeconds, and the watcher is then told once, since it may have
// missed a change.
class X11Workspace final : public Workspace {
 public:
  static constexpr double kReadSeconds = 2.0;
  static constexpr double kReconnectSeconds = 1.0;

  struct Options {
    std::string display;                                                   // empty: $DISPLAY
    std::optional<std::vector<std::filesystem::path>> applicationFolders;  // none: the system's folders
    std::filesystem::path proc = "/proc";
    std::filesystem::path packageLists = "/var/lib/dpkg/info";
    // false: of the programs without a window, only the clients of this display's server are listed, not
    // those of every X server here (tests that share the machine with others' servers).
    bool everyServer = true;
  };

  explicit X11Workspace(Options options);
  X11Workspace() : X11Workspace(Options{}) {}
  ~X11Workspace() override;

  std::optional<RunningApplication> frontmostApplication() override;
  std::vector<RunningApplication> runningApplications() override;
  bool watchFront(std::shared_ptr<SerialQueue> queue, std::function<void()> changed) override;
  void unwatchFront() override;

  struct Connection;
  class FrontWatch;

 private:
  // The open connection, opened again after the server went away; null without a display.
  std::shared_ptr<Connection> connection();
  // `boot`: the boot time read for this call (seconds since 1970).
  std::optional<RunningApplication> application(std::int64_t pid, std::optional<std::uint64_t> boot);
  RunningApplication describe(std::int64_t pid);  // all but the launch date, read afresh

  const Options options_;
  desktop::DesktopEntryIndex entries_;
  packages::PackageDesktopIndex packages_;
  identity::ProgramIdentityIndex programs_{packages_, &entries_, {}};
  X11ClientProcesses clients_;
  struct Known {
    std::uint64_t startTicks = 0;
    std::string facts;  // what the application was derived from
    std::uint64_t round = 0;
    RunningApplication app;
  };
  std::mutex knownMutex_;  // guards the two below
  std::unordered_map<std::int64_t, Known> known_;
  std::uint64_t round_ = 0;  // of runningApplications calls
  std::mutex mutex_;         // guards connection_
  std::shared_ptr<Connection> connection_;
  std::mutex watchMutex_;  // guards watch_
  std::unique_ptr<FrontWatch> watch_;
};

}  // namespace qv::platform::x11
