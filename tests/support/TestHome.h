#pragma once

#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "core/LoggerUtil.h"
#include "core/MasterClock.h"
#include "runtime/DefaultsSuite.h"

namespace qv::test {

// A fresh temporary folder, removed with everything in it when the object goes.
class TempFolder {
 public:
  explicit TempFolder(const std::string& prefix = "qv-test");
  ~TempFolder();
  TempFolder(const TempFolder&) = delete;
  TempFolder& operator=(const TempFolder&) = delete;

  const std::filesystem::path& path() const { return path_; }
  std::filesystem::path operator/(const std::string& name) const { return path_ / name; }

 private:
  std::filesystem::path path_;
};

// Sets an environment variable for the life of the object and restores the earlier value after.
class ScopedEnv {
 public:
  ScopedEnv(std::string name, const std::string& value);
  ~ScopedEnv();
  ScopedEnv(const ScopedEnv&) = delete;
  ScopedEnv& operator=(const ScopedEnv&) = delete;

 private:
  std::string name_;
  std::optional<std::string> previous_;
};

// A private home for one test: XDG_CONFIG_HOME and XDG_DATA_HOME (storage folder) point at fresh folders
// under a temporary root, and the home's defaults folder is the one the program would open in it.
class TempHome {
 public:
  explicit TempHome(const std::string& prefix = "qv-home");
  const std::filesystem::path& root() const { return root_.path(); }
  std::filesystem::path config() const { return root_ / "config"; }
  std::filesystem::path data() const { return root_ / "data"; }
  // The defaults suites of this home ("<config>/quorvantis"); one folder for the test's life.
  const std::shared_ptr<DefaultsFolder>& defaults() const { return defaults_; }
  std::shared_ptr<DefaultsSuite> suite(const std::string& name = "quorvantis") const {
    return defaults_->suite(name);
  }

 private:
  TempFolder root_;
  ScopedEnv config_;
  ScopedEnv data_;
  std::shared_ptr<DefaultsFolder> defaults_;
};

// A log of its own in `folder`, on its own shared clock, so a test can read back exactly what it wrote.
// The clock keeps its anchor in the "quorvantis" suite of `defaults`, as the program's does; without one
// it keeps none.
class PrivateLog {
 public:
  explicit PrivateLog(const std::filesystem::path& folder, DefaultsFolder* defaults = nullptr);
  ~PrivateLog();

  LoggerUtil& operator*() { return *logger_; }
  LoggerUtil* operator->() { return logger_.get(); }
  LoggerUtil* get() { return logger_.get(); }
  const std::shared_ptr<MasterClock>& clock() const { return clock_; }

  // The whole run's log file so far (after the queue has written everything).
  std::string text();

 private:
  std::shared_ptr<MasterClock> clock_;
  std::unique_ptr<LoggerUtil> logger_;
};

// A log without files, for code that needs one where the test reads no line of it. Never destroyed, like
// the program's: what a test leaves on a queue may still write while the process ends.
LoggerUtil& quietLog();

// The contents of a file, or the empty text when it cannot be read.
std::string readFile(const std::filesystem::path& path);

// The client's run log in its storage folder ("<data home>/Quorvantis"), or the empty text.
std::string clientLogText(const std::filesystem::path& storageFolder);

// Runs a program found on PATH with an argument vector (no shell), its standard streams on /dev/null;
// true on exit status 0.
bool runQuietly(const std::vector<std::string>& args);

}  // namespace qv::test
