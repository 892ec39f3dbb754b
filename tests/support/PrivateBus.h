#pragma once

// A private D-Bus message bus for integration tests: dbus-daemon with a configuration of our own,
// listening on a socket in a temporary folder. Header-only: only tests that link the Linux platform
// layer use it.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <stdlib.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <sstream>
#include <string>

#include "runtime/Subprocess.h"
#include "runtime/UniqueFd.h"

namespace qv::test {

class PrivateBus {
 public:
  // Null when the bus cannot start; `why` then says why (dbus-daemon missing, for instance).
  static std::unique_ptr<PrivateBus> start(std::string* why = nullptr) {
    auto fail = [why](std::string reason) -> std::unique_ptr<PrivateBus> {
      if (why) *why = std::move(reason);
      return nullptr;
    };
    const auto daemon = findDaemon();
    if (!daemon) return fail("dbus-daemon not found (install the dbus-daemon package)");

    std::unique_ptr<PrivateBus> bus(new PrivateBus());
    std::string pattern = (std::filesystem::temp_directory_path() / "qv-bus-XXXXXX").string();
    if (!mkdtemp(pattern.data())) return fail("cannot make a temporary folder");
    bus->dir_ = pattern;
    const auto config = bus->dir_ / "bus.conf";
    std::ofstream(config)
        << "<!DOCTYPE busconfig PUBLIC \"-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN\"\n"
           " \"http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd\">\n"
           "<busconfig>\n  <type>session</type>\n"
           "  <listen>unix:path="
        << (bus->dir_ / "socket").string()
        << "</listen>\n  <auth>EXTERNAL</auth>\n"
           "  <policy context=\"default\">\n"
           "    <allow send_destination=\"*\"/>\n    <allow receive_sender=\"*\"/>\n"
           "    <allow own=\"*\"/>\n"
           "  </policy>\n</busconfig>\n";
    bus->program_ = daemon->string();
    std::string failure;
    if (!bus->launch(&failure)) return fail(failure);
    return bus;
  }

  ~PrivateBus() {
    stop();
    std::error_code ec;
    if (!dir_.empty()) std::filesystem::remove_all(dir_, ec);
  }
  PrivateBus(const PrivateBus&) = delete;
  PrivateBus& operator=(const PrivateBus&) = delete;

  // "unix:path=...,guid=..."
  const std::string& address() const { return address_; }
  // The same socket without the daemon's identity, so that a client may connect to the daemon that
  // replaces it after restart().
  std::string socketAddress() const { return "unix:path=" + (dir_ / "socket").string(); }

  // Kills the daemon, which drops every connection, and starts a new one on the same socket.
  bool restart(std::string* why = nullptr) {
    stop();
    std::error_code ec;
    std::filesystem::remove(dir_ / "socket", ec);
    return launch(why);
  }

 private:
  PrivateBus() = default;

  bool launch(std::string* why) {
    auto fail = [why](std::string reason) {
      if (why) *why = std::move(reason);
      return false;
    };
    const auto config = dir_ / "bus.conf";
    const std::string configArg = "--config-file=" + config.string();
    int out[2];
    if (pipe2(out, O_CLOEXEC) != 0) return fail("pipe failed");
    UniqueFd readEnd(out[0]);
    UniqueFd writeEnd(out[1]);
    SpawnRequest request;
    request.argv = {program_, configArg, "--nofork", "--print-address"};
    request.descriptors = {{1, writeEnd.get()}, {2, 2}};
    request.endsWithStarter = true;
    auto started = Subprocess::start(request);
    writeEnd.reset();
    if (!started) return fail(started.error());
    process_ = std::move(started.value());

    // The daemon prints its address once it listens; a loaded machine may take a while.
    std::string line;
    pollfd pfd{readEnd.get(), POLLIN, 0};
    while (line.find('\n') == std::string::npos && poll(&pfd, 1, 20000) > 0) {
      char buf[256];
      const ssize_t n = read(readEnd.get(), buf, sizeof buf);
      if (n <= 0) break;
      line.append(buf, static_cast<std::size_t>(n));
    }
    if (line.rfind("unix:", 0) != 0) return fail("dbus-daemon did not start: " + line);
    address_ = line.substr(0, line.find('\n'));
    return true;
  }

  void stop() { (void)process_.stop(); }

  static std::optional<std::filesystem::path> findDaemon() {
    const char* path = getenv("PATH");
    std::stringstream dirs(path ? path : "/usr/bin:/bin");
    std::string dir;
    while (std::getline(dirs, dir, ':')) {
      const auto candidate = std::filesystem::path(dir.empty() ? "." : dir) / "dbus-daemon";
      if (access(candidate.c_str(), X_OK) == 0) return candidate;
    }
    return std::nullopt;
  }

  std::filesystem::path dir_;
  std::string program_;
  std::string address_;
  Subprocess process_;
};

}  // namespace qv::test
