#pragma once

// What the end-to-end tests of the real executable share: the client copied into a folder of its own
// with a settings file, run under Xvfb with jwm against the stand-in backend, its web engine trusting the
// stand-in's certificate authority; the desktop driver (tools/desktop-driver) plays the student; the
// stand-in's journal is watched as it grows. Header-only: each user is a program of its own.
#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "login/LoginAddresses.h"
#include "support/Eventually.h"
#include "support/StandinBackend.h"
#include "support/StandinJournal.h"
#include "support/TestHome.h"
#include "support/WebEngineTestEnv.h"
#include "support/Xvfb.h"

namespace qv::test {

using E2EClock = std::chrono::steady_clock;

inline const std::string kClientExecutable = QV_QUORVANTIS_EXECUTABLE;
inline const std::string kKeystrokeHelper = QV_KEYSTROKE_HELPER;
// The login pages' process, built and installed beside the client.
inline constexpr const char* kLoginPagesName = "quorvantis-login";
inline const std::string kDesktopDriver = QV_DESKTOP_DRIVER;
inline constexpr const char* kSetupTitle = "Gør klar til eksamen";
inline constexpr const char* kLoginTitle = "^Quorvantis .* login$";

// Everything `fd` has to give now, without waiting.
inline std::string drainFd(int fd) {
  std::string text;
  char chunk[4096];
  for (;;) {
    const ssize_t n = ::read(fd, chunk, sizeof chunk);
    if (n <= 0) break;
    text.append(chunk, static_cast<std::size_t>(n));
  }
  return text;
}

// A query item of a journalled request target, decoded.
inline std::string queryItem(const nlohmann::json& entry, const std::string& name) {
  return login::valueForQueryItem(
             "https://" + entry.value("host", std::string()) + entry.value("target", std::string()), name)
      .value_or("");
}

inline bool isPath(const nlohmann::json& entry, const std::string& site, const std::string& path) {
  return entry.value("site", "") == site && entry.value("path", "") == path;
}

// The journal as it grows, with the time the test first saw each entry: the stand-in keeps no times.
class JournalWatch {
 public:
  explicit JournalWatch(StandinBackend& backend) : backend_(backend) {}

  void poll() {
    const nlohmann::json journal = backend_.journal();
    if (!journal.is_array()) return;
    const auto now = E2EClock::now();
    for (const nlohmann::json& entry : journal) {
      const auto seq = entry.value("seq", std::uint64_t{0});
      if (seen_.count(seq)) continue;
      seen_[seq] = now;
      entries_.push_back(entry);
    }
  }

  // Polls until `match` holds for an entry; that entry, or nullopt after `seconds`.
  std::optional<nlohmann::json> waitFor(const std::function<bool(const nlohmann::json&)>& match,
                                        double seconds) {
    std::optional<nlohmann::json> found;
    eventually(
        [&] {
          poll();
          for (const nlohmann::json& entry : entries_) {
            if (match(entry)) {
              found = entry;
              return true;
            }
          }
          return false;
        },
        seconds);
    return found;
  }

  E2EClock::time_point seenAt(const nlohmann::json& entry) const {
    return seen_.at(entry.value("seq", std::uint64_t{0}));
  }
  const std::vector<nlohmann::json>& entries() const { return entries_; }

 private:
  StandinBackend& backend_;
  std::map<std::uint64_t, E2EClock::time_point> seen_;
  std::vector<nlohmann::json> entries_;
};

class ClientE2ETest : public ::testing::Test {
 protected:
  void SetUp() override {
    namespace fs = std::filesystem;
    if (!fs::exists(kClientExecutable)) GTEST_SKIP() << "the executable was not built: " << kClientExecutable;
    for (const char* tool : {"xdotool", "jwm", "certutil"}) {
      if (findProgram(tool).empty()) GTEST_SKIP() << tool << " is not installed";
    }
    std::string why;
    backend_ = StandinBackend::start(&why);
    if (!backend_) GTEST_SKIP() << why;
    xvfb_ = XvfbServer::start(&why);
    if (!xvfb_) GTEST_SKIP() << why;
    wm_ = xvfb_->startWindowManager();
    ASSERT_TRUE(wm_);
    env_ = WebEngineTestEnv::make({{backend_->caFile()}, backend_->port()}, &why);
    if (!env_) GTEST_SKIP() << why;

    const fs::path settingsFile = folder_.path() / "settings.json";
    ASSERT_TRUE(backend_->writeLoginSettingsFile(settingsFile));
    scoped_.push_back(std::make_unique<ScopedEnv>("QUORVANTIS_SETTINGS", settingsFile.string()));
    scoped_.push_back(std::make_unique<ScopedEnv>("QT_QPA_PLATFORM", "xcb"));
    // In a sanitizer build: Qt WebEngine frees some of its own objects by a base type's size and keeps
    // some for the whole process, as do fontconfig, libudev and libdbus (with blocks of unknown origin
    // hanging off them, so the client's leaks are not counted); Qt's threads synchronise out of the
    // sanitizer's sight. None of them is built with the sanitizer.
    const auto add = [](const char* name, const std::string& option) {
      const char* given = std::getenv(name);
      return std::make_unique<ScopedEnv>(name, given && *given ? std::string(given) + ":" + option : option);
    };
    const fs::path races = folder_.path() / "tsan-suppressions.txt";
    std::ofstream(races) << "race:libQt6WebEngineCore.so\nrace:libQt6Core.so\nrace:libQt6Gui.so\n"
                            "race:libQt6XcbQpa.so\nrace:libglib-2.0.so\n";
    scoped_.push_back(add("ASAN_OPTIONS", "new_delete_type_mismatch=0:detect_leaks=0"));
    scoped_.push_back(add("TSAN_OPTIONS", "suppressions=" + races.string()));
    // The client removes the folder it runs from at the end of an exam: a copy, never the build tree.
    fs::create_directories(folder_.path() / "app");
    fs::copy_file(kClientExecutable, executable());
    fs::copy_file(kKeystrokeHelper, keystrokeHelper());
    fs::copy_file(fs::path(kClientExecutable).parent_path() / kLoginPagesName, loginPagesExecutable());
  }

  void TearDown() override { stopClient(); }

  std::filesystem::path executable() const { return folder_.path() / "app" / "quorvantis"; }
  // Installed beside the executable, which starts it from there.
  std::filesystem::path keystrokeHelper() const { return folder_.path() / "app" / "quorvantis-keys"; }
  std::filesystem::path loginPagesExecutable() const { return folder_.path() / "app" / kLoginPagesName; }
  std::filesystem::path dataHome() const { return env_->home() / ".local" / "share"; }
  std::filesystem::path storageFolder() const { return dataHome() / "Quorvantis"; }

  std::string logText() const { return clientLogText(storageFolder()); }

  // Runs a tool against the display and returns what it printed; nullopt when it failed or ran longer
  // than `seconds`.
  std::optional<std::string> xtool(const std::vector<std::string>& argv, double seconds = 20) {
    int ends[2];
    if (::pipe2(ends, O_CLOEXEC | O_NONBLOCK) != 0) return std::nullopt;
    auto child = ChildProcess::spawn(argv, xvfb_->display(), ends[1]);
    ::close(ends[1]);
    std::string text;
    std::optional<int> status;
    if (child) {
      // Read as it comes, so that a long answer cannot block the tool.
      eventuallyReal(
          [&] {
            text += drainFd(ends[0]);
            status = child->exited();
            return status.has_value();
          },
          seconds);
      text += drainFd(ends[0]);
      if (!status) child->stop();
    }
    ::close(ends[0]);
    if (!status || *status != 0) return std::nullopt;
    return text;
  }

  // One command of the desktop driver; what it printed, or nullopt when it failed.
  std::optional<std::string> drive(const std::vector<std::string>& arguments, double seconds = 60) {
    std::vector<std::string> argv = {"/bin/bash", kDesktopDriver};
    argv.insert(argv.end(), arguments.begin(), arguments.end());
    return xtool(argv, seconds);
  }

  // The first visible window whose name matches `pattern`.
  std::optional<std::string> window(const std::string& pattern) {
    const auto found = xtool({"xdotool", "search", "--onlyvisible", "--name", pattern});
    if (!found || found->empty()) return std::nullopt;
    return found->substr(0, found->find('\n'));
  }

  // Its output goes to a file: a pipe nobody reads in time could stall it.
  void startClient() {
    const int output = ::open(outputFile().c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    ASSERT_GE(output, 0);
    client_ = ChildProcess::spawn({"/bin/sh", "-c", "exec \"$0\" 2>&1", executable().string()},
                                  xvfb_->display(), output);
    ::close(output);
    ASSERT_TRUE(client_);
  }

  std::filesystem::path outputFile() const { return folder_.path() / "client-output.txt"; }
  std::string clientOutput() const { return readFile(outputFile()); }

  // Presses "Gå til Login" through the desktop driver once the setup window shows.
  void goToLogin() {
    ASSERT_TRUE(eventually([&] { return window(kSetupTitle).has_value(); }, 90))
        << "the setup window did not show: " << clientOutput();
    firstPress_ = E2EClock::now();
    ASSERT_TRUE(drive({"press-login", "60"}, 90))
        << "the setup window stays open after pressing \"Gå til Login\"";
    setupGone_ = E2EClock::now();
  }

  // SIGTERM, then waits for the client to end.
  void stopClient() {
    if (!client_ || client_->pid() <= 0) return;
    ::kill(client_->pid(), SIGTERM);
    const auto status = client_->wait(60);
    EXPECT_TRUE(status.has_value()) << "the client did not end on SIGTERM: " << clientOutput();
    if (status) {
      EXPECT_EQ(*status, 0) << clientOutput();
    }
    client_.reset();
  }

  TempFolder folder_{"qv-client-e2e"};
  std::unique_ptr<StandinBackend> backend_;
  std::unique_ptr<XvfbServer> xvfb_;
  std::optional<ChildProcess> wm_;
  std::unique_ptr<WebEngineTestEnv> env_;
  std::vector<std::unique_ptr<ScopedEnv>> scoped_;
  std::optional<ChildProcess> client_;
  std::optional<E2EClock::time_point> firstPress_;  // of "Gå til Login": the login window comes after it
  E2EClock::time_point setupGone_;
};

}  // namespace qv::test
