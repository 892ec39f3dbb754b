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
#include "runtime/DurableFile.h"
#include "runtime/Fatal.h"
#include "runtime/SerialQueue.h"

namespace qv {
namespace {

// A folder only this user can enter: a real directory (not a link), ours, closed to group and others.
bool isPrivateFolder(const std::filesystem::path& folder) {
  struct stat st {};
  if (::lstat(folder.c_str(), &st) != 0) return false;
  return S_ISDIR(st.st_mode) && st.st_uid == ::geteuid() && (st.st_mode & 077) == 0;
}

}  // namespace

ShowLogCommand::ShowLogCommand(Dependencies dependencies)
    : dependencies_(std::move(dependencies)), out_(dependencies_.out ? *dependencies_.out : std::cout) {
  QV_CHECK(dependencies_.terminal != nullptr, "the log is shown in a terminal");
  QV_CHECK(dependencies_.logFile != nullptr, "the log's file is asked for");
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
  if (!dependencies_.runtimeFolder.empty()) {
    const std::filesystem::path base(dependencies_.runtimeFolder);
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

  using Outcome = platform::TerminalLauncher::Opened::Outcome;
  const auto opened = dependencies_.terminal->open(script);
  if (opened.outcome == Outcome::noTerminal) {
    out_ << "No terminal program found to show the log" << std::endl;
  } else if (opened.outcome == Outcome::notStarted) {
    out_ << "Could not start " << opened.program << std::endl;
  }
}

}  // namespace qv
