#pragma once

#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "platform/TerminalLauncher.h"

namespace qv::platform::desktop {

// The first terminal program found on PATH, started with an argument vector (no shell text), detached:
// the window lives as long as the student keeps it.
class DesktopTerminalLauncher final : public TerminalLauncher {
 public:
  // A terminal program and the arguments before the command it should run.
  struct Terminal {
    std::string program;
    std::vector<std::string> runArguments;
  };
  // Starts `argv` (argv[0] a full path) without waiting for it; false when it could not be started.
  using Launcher = std::function<bool(const std::vector<std::string>& argv)>;
  // The full path of a program on PATH; none when there is none.
  using ProgramFinder = std::function<std::optional<std::string>(const std::string& name)>;

  struct Dependencies {
    // Empty: a search of `searchPath`.
    ProgramFinder findProgram;
    // The folders to search, as PATH gives them; empty: /usr/local/bin:/usr/bin:/bin.
    std::string searchPath;
    // Empty: a detached child with nothing but the standard streams.
    Launcher launch;
    // The terminals to try, in order. Empty: knownTerminals().
    std::vector<Terminal> terminals;
  };

  DesktopTerminalLauncher();
  explicit DesktopTerminalLauncher(Dependencies dependencies);

  Opened open(const std::filesystem::path& script) override;

  // x-terminal-emulator first (the desktop's choice), then the common ones.
  static const std::vector<Terminal>& knownTerminals();

 private:
  Dependencies dependencies_;
};

}  // namespace qv::platform::desktop
