#pragma once

#include <filesystem>
#include <functional>
#include <iosfwd>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "platform/TerminalLauncher.h"
#include "runtime/Result.h"

namespace qv {

// Follows the run's log in a terminal window: a two-line script that runs `tail -f` on the log file,
// written into a folder only this user can enter, and a terminal started on it.
// Failures go to standard output only, never to the log.
class ShowLogCommand {
 public:
  struct Dependencies {
    // Required: opens the script in a terminal window.
    std::shared_ptr<platform::TerminalLauncher> terminal;
    // Required: the run's log file.
    std::function<std::optional<std::filesystem::path>()> logFile;
    // Where the traces and failures go; null: standard output.
    std::ostream* out = nullptr;
    // The session's runtime folder ($XDG_RUNTIME_DIR); empty: none.
    std::string runtimeFolder{};
  };

  static constexpr std::string_view kScriptName = "showlog.command";

  explicit ShowLogCommand(Dependencies dependencies);

  // Writes the script and opens it in the first terminal found. Nothing when the log has no file.
  // Main queue.
  void openLogInTerminal();

  // "#!/bin/bash", then `tail -f` on the single-quoted path.
  static std::string scriptText(const std::filesystem::path& logFile);
  // `text` in single quotes for the shell; each ' inside becomes '\''.
  static std::string shellQuoted(std::string_view text);

 private:
  // <runtime folder>/quorvantis when the runtime folder is private to this user, else a new 0700
  // folder in the temporary folder, made once and kept for the process's life.
  Result<std::filesystem::path, std::string> privateFolder();

  Dependencies dependencies_;
  std::ostream& out_;
  std::optional<std::filesystem::path> madeFolder_;  // main queue only
};

}  // namespace qv
