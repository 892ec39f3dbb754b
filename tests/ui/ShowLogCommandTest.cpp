#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "platform/linux/DesktopTerminalLauncher.h"
#include "runtime/SerialQueue.h"
#include "support/Eventually.h"
#include "support/TestHome.h"
#include "support/VirtualRuntime.h"
#include "ui/ShowLogCommand.h"

namespace qv {
namespace {

namespace fs = std::filesystem;

mode_t modeOf(const fs::path& path) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) return 0;
  return st.st_mode & 07777;
}

void writeExecutable(const fs::path& path, const std::string& text) {
  std::ofstream(path) << text;
  fs::permissions(path, fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec);
}

class ShowLogCommandTest : public ::testing::Test {
 protected:
  ShowLogCommandTest() {
    fs::create_directories(tmp_);
    fs::create_directories(runtimeDir_);
    fs::permissions(runtimeDir_, fs::perms::owner_all);
  }

  // A command whose terminals are the fake programs in `available` (name -> full path).
  std::unique_ptr<ShowLogCommand> command(
      std::optional<fs::path> logFile,
      std::map<std::string, std::string> available = {{"x-terminal-emulator", "/fake/x-terminal-emulator"}},
      bool launchSucceeds = true) {
    platform::desktop::DesktopTerminalLauncher::Dependencies terminal;
    terminal.findProgram = [available](const std::string& name) -> std::optional<std::string> {
      auto found = available.find(name);
      if (found == available.end()) return std::nullopt;
      return found->second;
    };
    terminal.launch = [this, launchSucceeds](const std::vector<std::string>& argv) {
      launched_.push_back(argv);
      return launchSucceeds;
    };
    ShowLogCommand::Dependencies deps;
    deps.terminal = std::make_shared<platform::desktop::DesktopTerminalLauncher>(std::move(terminal));
    deps.logFile = [logFile] { return logFile; };
    deps.out = &out_;
    deps.runtimeFolder = runtimeFolder_;
    return std::make_unique<ShowLogCommand>(std::move(deps));
  }

  void open(ShowLogCommand& command) {
    test::runBlockingOn(
        *runtime_, *mainQueue(), [&] { command.openLogInTerminal(); }, 5);
  }

  // Every file and folder below `root`.
  static std::set<std::string> contents(const fs::path& root) {
    std::set<std::string> all;
    for (const auto& entry : fs::recursive_directory_iterator(root))
      all.insert(fs::relative(entry.path(), root));
    return all;
  }

  test::ScopedVirtualRuntime runtime_;
  test::TempFolder root_{"qv-showlog"};
  fs::path tmp_ = root_ / "tmp";
  fs::path runtimeDir_ = root_ / "run";
  test::ScopedEnv tmpdir_{"TMPDIR", tmp_.string()};
  std::string runtimeFolder_ = runtimeDir_.string();  // what command() gives as the runtime folder
  std::ostringstream out_;                            // main queue
  std::vector<std::vector<std::string>> launched_;    // main queue
};

TEST_F(ShowLogCommandTest, WritesTheScriptIntoAPrivateFolderAndOpensItInTheTerminal) {
  struct Case {
    const char* name;
    std::function<void(const fs::path& runtimeDir)> prepare;
    std::string runtimeEnv;  // "=" keeps the private runtime folder
    bool inRuntimeFolder;
  };
  const std::vector<Case> cases = {
      {"private runtime folder", [](const fs::path&) {}, "=", true},
      {"no runtime folder", [](const fs::path&) {}, "", false},
      {"runtime folder open to others", [](const fs::path& dir) { fs::permissions(dir, fs::perms::all); },
       "=", false},
      {"relative runtime folder", [](const fs::path&) {}, "run", false},
      {"a link in the runtime folder",
       [](const fs::path& dir) {
         fs::create_directory(dir.parent_path() / "elsewhere");
         fs::permissions(dir.parent_path() / "elsewhere", fs::perms::owner_all);
         fs::create_directory_symlink(dir.parent_path() / "elsewhere", dir / "quorvantis");
       },
       "=", false},
  };
  const fs::path log = "/var/data/Quorvantis/quorvantis-20260101-120000.log";
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    test::TempFolder caseRoot{"qv-showlog-case"};
    const fs::path runtimeDir = caseRoot / "run";
    const fs::path tmp = caseRoot / "tmp";
    fs::create_directories(runtimeDir);
    fs::create_directories(tmp);
    fs::permissions(runtimeDir, fs::perms::owner_all);
    c.prepare(runtimeDir);
    test::ScopedEnv tmpdir{"TMPDIR", tmp.string()};
    runtimeFolder_ = c.runtimeEnv == "=" ? runtimeDir.string() : c.runtimeEnv;
    launched_.clear();
    out_.str("");

    auto showLog = command(log);
    open(*showLog);
    ASSERT_EQ(launched_.size(), 1U);
    ASSERT_EQ(launched_[0].size(), 3U);
    EXPECT_EQ(launched_[0][0], "/fake/x-terminal-emulator");
    EXPECT_EQ(launched_[0][1], "-e");
    const fs::path script = launched_[0][2];
    const fs::path folder = script.parent_path();
    EXPECT_EQ(script.filename(), "showlog.command");
    EXPECT_EQ(out_.str(), folder.string() + "\n");
    if (c.inRuntimeFolder) {
      EXPECT_EQ(folder, runtimeDir / "quorvantis");
    } else {
      EXPECT_EQ(folder.parent_path(), tmp);
      EXPECT_EQ(folder.filename().string().rfind("quorvantis-", 0), 0U) << folder;
    }
    EXPECT_EQ(modeOf(folder), 0700);
    EXPECT_EQ(test::readFile(script), "#!/bin/bash\ntail -f '" + log.string() + "'\n");
    EXPECT_EQ(modeOf(script), 0755);

    // A second time rewrites the same file and opens it again.
    fs::remove(script);
    open(*showLog);
    ASSERT_EQ(launched_.size(), 2U);
    EXPECT_EQ(launched_[1], launched_[0]);
    EXPECT_EQ(modeOf(script), 0755);
  }
}

TEST_F(ShowLogCommandTest, QuotesEveryQuoteOfTheLogPath) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"/a/b.log", "'/a/b.log'"},
      {"/a b/it's.log", "'/a b/it'\\''s.log'"},
      {"/''/$(x) `y`.log", "'/'\\'''\\''/$(x) `y`.log'"},
  };
  for (const auto& [text, quoted] : cases) {
    SCOPED_TRACE(text);
    EXPECT_EQ(ShowLogCommand::shellQuoted(text), quoted);
    EXPECT_EQ(ShowLogCommand::scriptText(text), "#!/bin/bash\ntail -f " + quoted + "\n");
  }
}

TEST_F(ShowLogCommandTest, ALogPathWithAQuoteAndASpaceOpensTailOnExactlyThatPath) {
  // A fake terminal records its arguments and runs the command it is given, with a fake tail first on
  // PATH that records its own.
  const fs::path bin = root_ / "bin";
  fs::create_directories(bin);
  writeExecutable(bin / "tail",
                  "#!/bin/sh\nprintf '%s\\n' \"$@\" > '" + (root_ / "tail-args").string() + "'\n");
  const fs::path terminal = root_ / "terminal";
  writeExecutable(terminal, "#!/bin/sh\nprintf '%s\\n' \"$@\" > '" + (root_ / "terminal-args").string() +
                                "'\nPATH='" + bin.string() + "':\"$PATH\" \"$2\"\necho $? > '" +
                                (root_ / "terminal-done").string() + "'\n");
  const fs::path logFolder = root_ / "it's a log";
  const fs::path log = logFolder / "quorvantis 1.log";

  platform::desktop::DesktopTerminalLauncher::Dependencies terminals;
  terminals.findProgram = [terminal](const std::string& name) -> std::optional<std::string> {
    if (name == "x-terminal-emulator") return terminal.string();
    return std::nullopt;
  };
  ShowLogCommand::Dependencies deps;
  deps.terminal = std::make_shared<platform::desktop::DesktopTerminalLauncher>(
      std::move(terminals));  // the real launcher
  deps.logFile = [log] { return std::optional<fs::path>(log); };
  deps.out = &out_;
  deps.runtimeFolder = runtimeDir_.string();
  ShowLogCommand showLog(std::move(deps));
  open(showLog);

  const fs::path script = runtimeDir_ / "quorvantis" / "showlog.command";
  ASSERT_TRUE(test::eventuallyReal([&] { return !test::readFile(root_ / "terminal-done").empty(); }, 60))
      << out_.str();
  EXPECT_EQ(test::readFile(root_ / "terminal-args"), "-e\n" + script.string() + "\n");
  EXPECT_EQ(test::readFile(root_ / "terminal-done"), "0\n");
  EXPECT_EQ(test::readFile(root_ / "tail-args"), "-f\n" + log.string() + "\n");
}

TEST_F(ShowLogCommandTest, PicksTheFirstTerminalThatExists) {
  struct Case {
    const char* name;
    std::map<std::string, std::string> available;
    std::vector<std::string> argvBeforeScript;
  };
  const std::vector<Case> cases = {
      {"the desktop's choice first",
       {{"x-terminal-emulator", "/usr/bin/x-terminal-emulator"}, {"xterm", "/usr/bin/xterm"}},
       {"/usr/bin/x-terminal-emulator", "-e"}},
      {"gnome-terminal before xterm",
       {{"gnome-terminal", "/usr/bin/gnome-terminal"}, {"xterm", "/usr/bin/xterm"}},
       {"/usr/bin/gnome-terminal", "--"}},
      {"konsole", {{"konsole", "/usr/bin/konsole"}}, {"/usr/bin/konsole", "-e"}},
      {"xfce4-terminal", {{"xfce4-terminal", "/usr/bin/xfce4-terminal"}}, {"/usr/bin/xfce4-terminal", "-x"}},
      {"xterm only", {{"xterm", "/opt/x/xterm"}}, {"/opt/x/xterm", "-e"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    launched_.clear();
    auto showLog = command("/l.log", c.available);
    open(*showLog);
    ASSERT_EQ(launched_.size(), 1U);
    auto argv = launched_[0];
    ASSERT_FALSE(argv.empty());
    EXPECT_EQ(argv.back(), (runtimeDir_ / "quorvantis" / "showlog.command").string());
    argv.pop_back();
    EXPECT_EQ(argv, c.argvBeforeScript);
  }
}

TEST_F(ShowLogCommandTest, FailuresAreReportedOnStandardOutputAndOpenNothing) {
  struct Case {
    const char* name;
    std::optional<fs::path> log;
    std::map<std::string, std::string> available;
    bool blockScript;
    bool launchSucceeds;
    std::size_t launches;
    std::string outputContains;
    bool scriptWritten;
  };
  const std::map<std::string, std::string> terminal = {{"xterm", "/usr/bin/xterm"}};
  const std::vector<Case> cases = {
      {"no log file", std::nullopt, terminal, false, true, 0, "", false},
      {"the script cannot be written", fs::path("/l.log"), terminal, true, true, 0, "showlog.command", false},
      {"no terminal",
       fs::path("/l.log"),
       {},
       false,
       true,
       0,
       "No terminal program found to show the log",
       true},
      {"the terminal does not start", fs::path("/l.log"), terminal, false, false, 1,
       "Could not start /usr/bin/xterm", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    test::TempFolder caseRun{"qv-showlog-run"};
    runtimeFolder_ = caseRun.path().string();
    const fs::path script = caseRun / "quorvantis" / "showlog.command";
    // A folder in the script's place, with something in it, cannot be replaced by a file.
    if (c.blockScript) {
      fs::create_directories(script / "inside");
      fs::permissions(script.parent_path(), fs::perms::owner_all);
    }
    launched_.clear();
    out_.str("");
    auto showLog = command(c.log, c.available, c.launchSucceeds);
    open(*showLog);
    EXPECT_EQ(launched_.size(), c.launches);
    if (c.outputContains.empty()) {
      EXPECT_EQ(out_.str(), "");
      EXPECT_FALSE(fs::exists(caseRun / "quorvantis"));
    } else {
      EXPECT_NE(out_.str().find(c.outputContains), std::string::npos) << out_.str();
    }
    EXPECT_EQ(fs::is_regular_file(script), c.scriptWritten);
  }
  EXPECT_TRUE(fs::is_empty(tmp_));  // never fell back to the shared folder
}

}  // namespace
}  // namespace qv
