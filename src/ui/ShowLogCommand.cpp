#include "ui/ShowLogCommand.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <iostream>
#include <system_error>
#include <utility>

#include "core/LoggerUtil.h"
#include "runtime/Check.h"
#include "runtime/DurableFile.h"
#include "runtime/SerialQueue.h"
#include "runtime/Spawn.h"

namespace qv {
namespace {

// A folder only this user can enter: a real directory (not a link), ours, closed to group and others.
bool isPrivateFolder(const std::filesystem::path& folder) {
  struct stat st {};
  if (::lstat(folder.c_str(), &st) != 0) return false;
  return S_ISDIR(st.st_mode) && st.st_uid == ::geteuid() && (st.st_mode & 077) == 0;
}

std::optional<std::string> findOnPath(const std::string& name) {
  const char* fromEnvironment = std::getenv("PATH");
  const std::string path =
      fromEnvironment && *fromEnvironment ? fromEnvironment : "/usr/local/bin:/usr/bin:/bin";
  std::size_t begin = 0;
  while (begin <= path.size()) {
    std::size_t end = path.find(':', begin);
    if (end == std::string::npos) end = path.size();
    const std::filesystem::path folder(path.substr(begin, end - begin));
    begin = end + 1;
    // Relative entries would depend on the working folder.
    if (!folder.is_absolute()) continue;
    const std::filesystem::path candidate = folder / name;
    struct stat st {};
    if (::stat(candidate.c_str(), &st) == 0 && S_ISREG(st.st_mode) &&
        ::access(candidate.c_str(), X_OK) == 0) {
      return candidate.string();
    }
  }
  return std::nullopt;
}

// The terminal lives as long as the student keeps its window.
bool launchDetached(const std::vector<std::string>& argv) {
  return spawnDetached(argv, ProgramLookup::exactPath);
}

}  // namespace

ShowLogCommand::ShowLogCommand() : ShowLogCommand(Dependencies{}) {}

ShowLogCommand::ShowLogCommand(Dependencies dependencies)
    : dependencies_(std::move(dependencies)), out_(dependencies_.out ? *dependencies_.out : std::cout) {
  if (!dependencies_.logFile) dependencies_.logFile = [] { return qv::log().fileURL(); };
  if (!dependencies_.findProgram) dependencies_.findProgram = findOnPath;
  if (!dependencies_.launch) dependencies_.launch = launchDetached;
  if (dependencies_.terminals.empty()) dependencies_.terminals = knownTerminals();
}

const std::vector<ShowLogCommand::Terminal>& ShowLogCommand::knownTerminals() {
  static const std::vector<Terminal> terminals = {
      {"x-terminal-emulator", {"-e"}}, {"gnome-terminal", {"--"}}, {"konsole", {"-e"}},
      {"xfce4-terminal", {"-x"}},      {"xterm", {"-e"}},
  };
  return terminals;
}

std::string ShowLogCommand::shellQuoted(std::string_view text) {
  std::string quoted = "'";
  for (char c : text) {
    if (c == '\'') {
      quoted += "'\\''";
    } else {
      quoted += c;
    }
  }
  quoted += "'";
  return quoted;
}

std::string ShowLogCommand::scriptText(const std::filesystem::path& logFile) {
  return "#!/bin/bash\ntail -f " + shellQuoted(logFile.string()) + "\n";
}

Result<std::filesystem::path, std::string> ShowLogCommand::privateFolder() {
  using Outcome = Result<std::filesystem::path, std::string>;
  if (const char* runtime = std::getenv("XDG_RUNTIME_DIR"); runtime && *runtime) {
    const std::filesystem::path base(runtime);
    if (base.is_absolute() && isPrivateFolder(base)) {
      const std::filesystem::path folder = base / "quorvantis";
      (void)::mkdir(folder.c_str(), 0700);
      if (isPrivateFolder(folder)) return Outcome::success(folder);
    }
  }
  if (madeFolder_ && isPrivateFolder(*madeFolder_)) return Outcome::success(*madeFolder_);

  std::error_code error;
  std::filesystem::path temporary = std::filesystem::temp_directory_path(error);
  if (error || !temporary.is_absolute()) temporary = "/tmp";
  // A fresh name each time: a fixed one in a shared folder could be made beforehand by someone else.
  std::string pattern = (temporary / "quorvantis-XXXXXX").string();
  if (::mkdtemp(pattern.data()) == nullptr) {
    return Outcome::failure("Could not make a private folder in " + temporary.string() + ": " +
                            std::strerror(errno));
  }
  madeFolder_ = std::filesystem::path(pattern);
  return Outcome::success(*madeFolder_);
}

std::optional<std::vector<std::string>> ShowLogCommand::terminalCommand(
    const std::filesystem::path& script) const {
  for (const auto& terminal : dependencies_.terminals) {
    const auto program = dependencies_.findProgram(terminal.program);
    if (!program) continue;
    std::vector<std::string> argv{*program};
    argv.insert(argv.end(), terminal.runArguments.begin(), terminal.runArguments.end());
    argv.push_back(script.string());
    return argv;
  }
  return std::nullopt;
}

void ShowLogCommand::openLogInTerminal() {
  QV_CHECK_ON_QUEUE(*mainQueue());
  const auto logFile = dependencies_.logFile();
  if (!logFile) return;

  auto folder = privateFolder();
  if (!folder) {
    out_ << folder.error() << std::endl;
    return;
  }
  out_ << folder.value().string() << std::endl;

  const std::filesystem::path script = folder.value() / kScriptName;
  auto written = writeFileDurably(script, scriptText(*logFile), 0755);
  if (!written) {
    out_ << written.error() << std::endl;
    return;
  }

  const auto argv = terminalCommand(script);
  if (!argv) {
    out_ << "No terminal program found to show the log" << std::endl;
    return;
  }
  if (!dependencies_.launch(*argv)) out_ << "Could not start " << argv->front() << std::endl;
}

}  // namespace qv
