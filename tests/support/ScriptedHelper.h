#pragma once

// Fake keystroke helpers for the helper client's tests: small shell scripts in a temporary folder that
// answer as a helper and as a probe would, and note each start.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <functional>
#include <mutex>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <type_traits>

#include "monitoring/KeystrokeHelperClient.h"
#include "platform/linux/SubprocessLauncher.h"
#include "support/Eventually.h"
#include "support/TestHome.h"
#include "support/VirtualRuntime.h"

namespace qv::test {

// What a fake helper does once started with the helper option.
namespace helper {
// "R", then whatever the test writes into the keys pipe (keys() below); it ends when the test closes that
// pipe or kills it.
inline const std::string kStarted = "printf R; exec cat \"$DIR/keys.fifo\"";
inline const std::string kDenied = "printf D; exit 3";
inline const std::string kTapFailed = "printf E; exit 2";
inline const std::string kSilent = "exec sleep 60";
inline const std::string kReadyThenGone = "printf R; exit 1";
}  // namespace helper

// What it does with the probe option.
namespace probe {
inline const std::string kGranted = "printf G";
inline const std::string kDenied = "printf D";
inline const std::string kSilent = "exec sleep 60";
}  // namespace probe

// Runs `call` on `queue` while its child answers nothing: once `started` says the child is there, lets
// `seconds` of virtual time pass (the wait for its answer), then gives the call's result.
template <class F>
auto waitOutOnQueue(VirtualRuntime& rt, SerialQueue& queue, F call, const std::function<bool()>& started,
                    double seconds = KeystrokeHelperClient::kAnswerSeconds) -> std::invoke_result_t<F&> {
  using R = std::invoke_result_t<F&>;
  struct Outcome {
    std::mutex mutex;
    std::optional<R> value;  // guarded by mutex
  };
  auto outcome = std::make_shared<Outcome>();
  queue.async([outcome, call = std::move(call)]() mutable {
    R result = call();
    std::lock_guard lock(outcome->mutex);
    outcome->value.emplace(std::move(result));
  });
  EXPECT_TRUE(eventuallyReal(started)) << "the child never started";
  rt.advance(seconds);  // waits first until the call is blocked in its wait
  EXPECT_TRUE(eventuallyReal([&] {
    std::lock_guard lock(outcome->mutex);
    return outcome->value.has_value();
  }));
  std::lock_guard lock(outcome->mutex);
  return outcome->value.value_or(R{});
}

class ScriptedHelper {
 public:
  ScriptedHelper(const std::string& helperBody, const std::string& probeBody) {
    ::mkfifo((folder_ / "keys.fifo").c_str(), 0600);
    std::ofstream script(path());
    script << "#!/bin/sh\n"
           << "DIR='" << folder_.path().string() << "'\n"
           << "echo \"$1 $$\" >> \"$DIR/launches\"\n"
           << "case \"$1\" in\n"
           << "  --quorvantis-keystroke-helper) " << helperBody << " ;;\n"
           << "  --quorvantis-keystroke-probe) " << probeBody << " ;;\n"
           << "esac\n";
    script.close();
    ::chmod(path().c_str(), 0700);
  }
  ~ScriptedHelper() {
    if (keys_ >= 0) ::close(keys_);
  }
  ScriptedHelper(const ScriptedHelper&) = delete;
  ScriptedHelper& operator=(const ScriptedHelper&) = delete;

  std::string path() const { return (folder_ / "helper.sh").string(); }

  KeystrokeHelperClient::Options options(LoggerUtil* logger) const {
    KeystrokeHelperClient::Options out;
    out.executable = path();
    out.logger = logger;
    out.launcher = std::make_shared<platform::proc::SubprocessLauncher>();
    return out;
  }

  // How often it was started with `option` ("--quorvantis-keystroke-helper" or "...-probe").
  int launches(const std::string& option) const {
    std::istringstream lines(readFile(folder_ / "launches"));
    std::string line;
    int n = 0;
    while (std::getline(lines, line)) n += line.rfind(option + " ", 0) == 0 ? 1 : 0;
    return n;
  }
  int helperLaunches() const { return launches("--quorvantis-keystroke-helper"); }
  int probeLaunches() const { return launches("--quorvantis-keystroke-probe"); }

  // The process number of the last helper started (its script execs, so it is the helper itself).
  pid_t lastHelperPid() const {
    std::istringstream lines(readFile(folder_ / "launches"));
    std::string line;
    pid_t pid = -1;
    while (std::getline(lines, line)) {
      if (line.rfind("--quorvantis-keystroke-helper ", 0) == 0)
        pid = std::stoi(line.substr(line.find(' ') + 1));
    }
    return pid;
  }

  // Bytes for a started helper to report; it reports them as soon as it reads them.
  void type(const std::string& bytes) {
    // Read and write, so the open does not wait for the helper's end.
    if (keys_ < 0) keys_ = ::open((folder_ / "keys.fifo").c_str(), O_RDWR | O_CLOEXEC);
    (void)!::write(keys_, bytes.data(), bytes.size());
  }
  // Ends the keys pipe: a started helper that has reported something typed then ends with status 0.
  void closeKeys() {
    if (keys_ >= 0) ::close(keys_);
    keys_ = -1;
  }

 private:
  TempFolder folder_{"qv-helper"};
  int keys_ = -1;
};

}  // namespace qv::test
