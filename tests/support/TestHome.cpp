#include "support/TestHome.h"

#include <cerrno>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <stdexcept>

#include "runtime/DefaultsSuite.h"
#include "runtime/Subprocess.h"

namespace qv::test {

namespace fs = std::filesystem;

TempFolder::TempFolder(const std::string& prefix) {
  std::string pattern = (fs::temp_directory_path() / (prefix + "-XXXXXX")).string();
  if (::mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("mkdtemp failed for " + pattern);
  path_ = pattern;
}

TempFolder::~TempFolder() {
  std::error_code ignored;
  fs::remove_all(path_, ignored);
}

ScopedEnv::ScopedEnv(std::string name, const std::string& value) : name_(std::move(name)) {
  if (const char* old = std::getenv(name_.c_str())) previous_ = old;
  ::setenv(name_.c_str(), value.c_str(), 1);
}

ScopedEnv::~ScopedEnv() {
  if (previous_) {
    ::setenv(name_.c_str(), previous_->c_str(), 1);
  } else {
    ::unsetenv(name_.c_str());
  }
}

TempHome::TempHome(const std::string& prefix)
    : root_(prefix),
      config_("XDG_CONFIG_HOME", (root_ / "config").string()),
      data_("XDG_DATA_HOME", (root_ / "data").string()),
      defaults_(DefaultsFolder::make(config() / "quorvantis")) {
  fs::create_directories(config());
  fs::create_directories(data());
}

PrivateLog::PrivateLog(const fs::path& folder, DefaultsFolder* defaults)
    : clock_(std::make_shared<MasterClock>(defaults ? defaults->suite("quorvantis") : nullptr)),
      logger_(std::make_unique<LoggerUtil>(folder, clock_)) {}

PrivateLog::~PrivateLog() = default;

std::string PrivateLog::text() {
  logger_->flush();
  return logger_->fileURL() ? readFile(*logger_->fileURL()) : std::string();
}

LoggerUtil& quietLog() {
  // Its clock keeps no anchor: no test's defaults file gets one from it.
  static LoggerUtil* const log = [] {
    auto* made = new LoggerUtil(std::nullopt, std::make_shared<MasterClock>(nullptr, nullptr));
    std::atexit([] { log->prepareForExit(); });
    return made;
  }();
  return *log;
}

std::string clientLogText(const fs::path& storageFolder) {
  std::error_code error;
  for (const auto& entry : fs::directory_iterator(storageFolder, error)) {
    const auto name = entry.path().filename().string();
    if (name.rfind("quorvantis-2", 0) == 0 && entry.path().extension() == ".log")
      return readFile(entry.path());
  }
  return "";
}

std::string readFile(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

bool runQuietly(const std::vector<std::string>& args) {
  auto started = Subprocess::start({args, ProgramLookup::searchPath, {}, std::nullopt});
  if (!started) return false;
  // The tools run here (openssl, certutil) finish in seconds; one that hangs is killed.
  const auto ended = started.value().wait(120);
  return ended && ended->exitedWith(0);
}

}  // namespace qv::test
