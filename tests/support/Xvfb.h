#pragma once

// A private X server for integration tests: Xvfb on a display number it picks itself (-displayfd), no TCP.
// Header-only, like PrivateBus: only the tests that use X link it. Also runs the X tools the tests drive
// (xdotool, xclip, xrandr, a window manager) against that display, each bounded in time.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <stdlib.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <fstream>
#include <initializer_list>
#include <map>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

#include "platform/linux/XcbHandles.h"
#include "runtime/Subprocess.h"
#include "runtime/UniqueFd.h"
#include "support/Eventually.h"
#include "support/XcbQueries.h"

namespace qv::test {

// Looks a program up on PATH; empty when it is not installed.
inline std::string findProgram(const std::string& name) {
  const char* path = getenv("PATH");
  std::stringstream dirs(path ? path : "/usr/bin:/bin");
  std::string dir;
  while (std::getline(dirs, dir, ':')) {
    const auto candidate = std::filesystem::path(dir.empty() ? "." : dir) / name;
    if (access(candidate.c_str(), X_OK) == 0) return candidate.string();
  }
  return {};
}

// The first of `names` that is not installed; empty when every one is.
inline std::string missingProgram(std::initializer_list<const char*> names) {
  for (const char* name : names)
    if (findProgram(name).empty()) return name;
  return {};
}

// A child process that is killed and reaped when this goes away (and when the test process dies).
class ChildProcess {
 public:
  ChildProcess() = default;
  // Starts argv[0] (looked up on PATH) with `display` as DISPLAY when given. Standard output goes to
  // `stdoutFd` when it is not -1, else to /dev/null; standard input is /dev/null unless `stdinFd` is given.
  // `more` maps further descriptors of the child to ours; nothing else of ours is inherited.
  static std::optional<ChildProcess> spawn(const std::vector<std::string>& argv,
                                           const std::string& display = {}, int stdoutFd = -1,
                                           int stdinFd = -1, std::map<int, int> more = {}) {
    if (argv.empty()) return std::nullopt;
    SpawnRequest request;
    request.descriptors = std::move(more);
    request.argv = argv;
    request.argv[0] = argv[0].find('/') == std::string::npos ? findProgram(argv[0]) : argv[0];
    if (request.argv[0].empty()) return std::nullopt;
    if (!display.empty()) {
      request.environment.emplace();
      for (char** e = environ; *e; ++e) {
        if (std::string_view(*e).rfind("DISPLAY=", 0) != 0) request.environment->emplace_back(*e);
      }
      request.environment->push_back("DISPLAY=" + display);
    }
    if (stdinFd >= 0) request.descriptors[0] = stdinFd;
    if (stdoutFd >= 0) request.descriptors[1] = stdoutFd;
    request.descriptors.emplace(2, 2);  // what a tool complains of shows in the test's output
    request.endsWithStarter = true;
    auto started = Subprocess::start(request);
    if (!started) return std::nullopt;
    ChildProcess child;
    child.process_ = std::move(started.value());
    return child;
  }

  pid_t pid() const { return process_.pid(); }

  // Waits for the child to exit on its own; its exit status, or nullopt when it was still running after
  // `seconds` (it is then killed) or died of a signal.
  std::optional<int> wait(double seconds) {
    const auto ended = process_.wait(seconds);
    if (!ended) {
      stop();
      return std::nullopt;
    }
    if (ended->signalled) return std::nullopt;
    return ended->code;
  }

  // Its exit status once it has ended on its own (reaped then), without waiting; nullopt while it runs.
  std::optional<int> exited() {
    if (!process_.valid() || !process_.hasEnded()) return std::nullopt;
    const auto ended = process_.wait(0);
    if (!ended) return std::nullopt;
    return ended->signalled ? -1 : ended->code;
  }

  void stop() { (void)process_.stop(); }

 private:
  Subprocess process_;
};

class XvfbServer {
 public:
  struct Options {
    int width = 1280;
    int height = 800;
    std::vector<std::string> extraArgs;  // for example {"+extension", "DPMS"}
    int depth = 24;                      // bits of colour: 8, 16, 24 or 30
  };

  // Null when the server cannot start; `why` then says why (Xvfb missing, for instance).
  static std::unique_ptr<XvfbServer> start(std::string* why = nullptr) { return start(Options{}, why); }
  static std::unique_ptr<XvfbServer> start(const Options& options, std::string* why = nullptr) {
    auto fail = [why](std::string reason) -> std::unique_ptr<XvfbServer> {
      if (why) *why = std::move(reason);
      return nullptr;
    };
    if (findProgram("Xvfb").empty()) return fail("Xvfb not found (install the xvfb package)");
    int ends[2];
    if (pipe2(ends, O_CLOEXEC) != 0) return fail("pipe failed");
    UniqueFd readEnd(ends[0]);
    UniqueFd writeEnd(ends[1]);
    // The server writes its display number to this descriptor once it accepts connections.
    constexpr int kDisplayFd = 3;
    std::vector<std::string> argv = {"Xvfb",
                                     "-displayfd",
                                     std::to_string(kDisplayFd),
                                     "-nolisten",
                                     "tcp",
                                     "-screen",
                                     "0",
                                     std::to_string(options.width) + "x" + std::to_string(options.height) +
                                         "x" + std::to_string(options.depth)};
    argv.insert(argv.end(), options.extraArgs.begin(), options.extraArgs.end());
    auto child = ChildProcess::spawn(argv, {}, -1, -1, {{kDisplayFd, writeEnd.get()}});
    writeEnd.reset();
    if (!child) return fail("Xvfb could not be started");
    std::string line;
    pollfd pfd{readEnd.get(), POLLIN, 0};
    // A loaded machine may take a while to bring the server up.
    while (line.find('\n') == std::string::npos && poll(&pfd, 1, 30000) > 0) {
      char buf[64];
      const ssize_t n = read(readEnd.get(), buf, sizeof buf);
      if (n <= 0) break;
      line.append(buf, static_cast<std::size_t>(n));
    }
    if (line.empty() || line.find('\n') == std::string::npos) return fail("Xvfb did not report a display");
    std::unique_ptr<XvfbServer> server(new XvfbServer());
    server->display_ = ":" + line.substr(0, line.find('\n'));
    server->process_ = std::move(*child);
    return server;
  }

  XvfbServer(const XvfbServer&) = delete;
  XvfbServer& operator=(const XvfbServer&) = delete;

  // ":N", for DISPLAY or xcb_connect.
  const std::string& display() const { return display_; }
  // The server's process, for a test that stops it (SIGSTOP) to play a server that does not answer.
  pid_t pid() const { return process_.pid(); }

  // Runs an X tool against this display and waits for it (at most `seconds`); its exit status, or
  // nullopt when it could not start, timed out or died of a signal.
  std::optional<int> run(const std::vector<std::string>& argv, double seconds = 30) const {
    auto child = ChildProcess::spawn(argv, display_);
    if (!child) return std::nullopt;
    return child->wait(seconds);
  }

  // Starts a long-running X program (a window manager, a window, an xclip owner) against this display.
  std::optional<ChildProcess> spawn(const std::vector<std::string>& argv, int stdinFd = -1) const {
    return ChildProcess::spawn(argv, display_, -1, stdinFd);
  }

  // Makes xclip the clipboard's owner (in the foreground, serving until it is replaced or stopped), holding
  // `bytes` as `target` (empty: text). The bytes go through `file` first, xclip's standard input.
  std::optional<ChildProcess> ownClipboard(const std::filesystem::path& file, const std::string& bytes,
                                           const std::string& target = {}) const {
    {
      std::ofstream out(file, std::ios::binary | std::ios::trunc);
      out << bytes;
      if (!out.flush()) return std::nullopt;
    }
    const UniqueFd input(::open(file.c_str(), O_RDONLY | O_CLOEXEC));
    if (!input) return std::nullopt;
    std::vector<std::string> argv = {"xclip", "-quiet", "-selection", "clipboard", "-i"};
    if (!target.empty()) argv.insert(argv.end(), {"-t", target});
    return spawn(argv, input.get());
  }

  // Starts a window manager and waits (at most `seconds`) until it has taken the screen, that is until the
  // root window names its check window: a program started before that may map its window unmanaged, and
  // then no client list ever holds it.
  std::optional<ChildProcess> startWindowManager(const std::vector<std::string>& argv = {"jwm"},
                                                 double seconds = 30) const {
    auto wm = spawn(argv);
    if (!wm) return std::nullopt;
    auto opened = platform::xcb::connect(display_);
    if (!opened) return std::nullopt;
    xcb_connection_t* c = opened->connection.get();
    const xcb_screen_t* screen = platform::xcb::screenOf(c, opened->screenNumber);
    if (!screen) return std::nullopt;
    const bool ready = eventuallyReal(
        [&] { return !property32(c, screen->root, "_NET_SUPPORTING_WM_CHECK", XCB_ATOM_WINDOW).empty(); },
        seconds);
    if (!ready) return std::nullopt;
    return wm;
  }

 private:
  XvfbServer() = default;
  std::string display_;
  ChildProcess process_;
};

}  // namespace qv::test
