#include "platform/linux/DesktopTerminalLauncher.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <utility>

#include "runtime/Spawn.h"

namespace qv::platform::desktop {
namespace {

std::optional<std::string> findOnPath(const std::string& searchPath, const std::string& name) {
  const std::string path = !searchPath.empty() ? searchPath : "/usr/local/bin:/usr/bin:/bin";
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

DesktopTerminalLauncher::DesktopTerminalLauncher() : DesktopTerminalLauncher(Dependencies{}) {}

DesktopTerminalLauncher::DesktopTerminalLauncher(Dependencies dependencies)
    : dependencies_(std::move(dependencies)) {
  if (!dependencies_.findProgram) {
    dependencies_.findProgram = [searchPath = dependencies_.searchPath](const std::string& name) {
      return findOnPath(searchPath, name);
    };
  }
  if (!dependencies_.launch) dependencies_.launch = launchDetached;
  if (dependencies_.terminals.empty()) dependencies_.terminals = knownTerminals();
}

const std::vector<DesktopTerminalLauncher::Terminal>& DesktopTerminalLauncher::knownTerminals() {
  static const std::vector<Terminal> terminals = {
      {"x-terminal-emulator", {"-e"}}, {"gnome-terminal", {"--"}}, {"konsole", {"-e"}},
      {"xfce4-terminal", {"-x"}},      {"xterm", {"-e"}},
  };
  return terminals;
}

TerminalLauncher::Opened DesktopTerminalLauncher::open(const std::filesystem::path& script) {
  for (const auto& terminal : dependencies_.terminals) {
    const auto program = dependencies_.findProgram(terminal.program);
    if (!program) continue;
    std::vector<std::string> argv{*program};
    argv.insert(argv.end(), terminal.runArguments.begin(), terminal.runArguments.end());
    argv.push_back(script.string());
    const bool started = dependencies_.launch(argv);
    return {started ? Opened::Outcome::started : Opened::Outcome::notStarted, *program};
  }
  return {Opened::Outcome::noTerminal, {}};
}

}  // namespace qv::platform::desktop
