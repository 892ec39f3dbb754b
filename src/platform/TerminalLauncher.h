#pragma once

#include <filesystem>
#include <string>

namespace qv::platform {

// Opens a terminal window that runs a script, without waiting for it.
class TerminalLauncher {
 public:
  struct Opened {
    enum class Outcome { started, noTerminal, notStarted };
    Outcome outcome = Outcome::noTerminal;
    std::string program;  // the terminal tried, when one was found
  };

  virtual ~TerminalLauncher() = default;
  // Starts a terminal on `script` (an executable file) and returns at once.
  virtual Opened open(const std::filesystem::path& script) = 0;
};

}  // namespace qv::platform
