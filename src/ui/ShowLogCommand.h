#pragma once

#include <filesystem>
#include <functional>
#include <iosfwd>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "runtime/Result.h"

namespace qv {

// Follows the run's log in a terminal window: a two-line script that runs `tail -f` on the log file,
// written into a folder only this user can enter, and a terminal started on it with an argument vector.
// Failures go to standard output only, never to the log.
class ShowLogCommand {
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
    // The run's log file. Empty: the process log's file.
    std::function<std::optional<std::filesystem::path>()> logFile;
    // Empty: a PATH search.
    ProgramFinder findProgram;
    // Empty: a detached child with nothing but the standard streams.
    Launcher launch;
    // Where the traces and failures go; null: standard output.
    std::ostream* out = nullptr;
    // The terminals to try, in order. Empty: knownTerminals().
    std::vector<Terminal> terminals;
  };

  static constexpr std::string_view kScriptName = "showlog.command";

  ShowLogCommand();
  explicit ShowLogCommand(Dependencies dependencies);

  // Writes the script and opens it in the first terminal found. Nothing when the log has no file.
  // Main queue.
  void openLogInTerminal();

  // x-terminal-emulator first (the desktop's choice), then the common ones.
  static const std::vector<Terminal>& knownTerminals();
  // "#!/bin/bash", then `tail -f` on the single-quoted path.
  static std::string scriptText(const std::filesystem::path& logFile);
  // `text` in single quotes for the shell; each ' inside becomes '\''.
  static std::string shellQuoted(std::string_view text);

 private:
  // $XDG_RUNTIME_DIR/quorvantis when the runtime folder is private to this user, else a new 0700
  // folder in the temporary folder, made once and kept for the process's life.
  Result<std::filesystem::path, std::string> privateFolder();
  std::optional<std::vector<std::string>> terminalCommand(const std::filesystem::path& script) const;

  Dependencies dependencies_;
  std::ostream& out_;
  std::optional<std::filesystem::path> madeFolder_;  // main queue only
};

}  // namespace qv
