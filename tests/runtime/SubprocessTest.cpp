// Real children: the owner's promises are about the kernel's process table and our descriptor table.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>

#include "runtime/Subprocess.h"
#include "support/Eventually.h"
#include "support/TestHome.h"

namespace qv {
namespace {

std::size_t openDescriptors() {
  std::size_t count = 0;
  for ([[maybe_unused]] const auto& entry : std::filesystem::directory_iterator("/proc/self/fd")) ++count;
  return count;
}

// Gone for good: not running, not a zombie.
bool subprocessReaped(pid_t pid) {
  return ::kill(pid, 0) == -1 && errno == ESRCH;
}

std::string readAll(int fd) {
  std::string text;
  char buffer[256];
  ssize_t n;
  while ((n = ::read(fd, buffer, sizeof buffer)) > 0) text.append(buffer, static_cast<std::size_t>(n));
  return text;
}

struct Pipe {
  Pipe() {
    int ends[2];
    EXPECT_EQ(::pipe2(ends, O_CLOEXEC), 0);
    read = UniqueFd(ends[0]);
    write = UniqueFd(ends[1]);
  }
  UniqueFd read;
  UniqueFd write;
};

TEST(SubprocessTest, DestroyingItKillsAndReapsTheChildWithinTheDeadlineAndLeavesNoDescriptor) {
  const std::size_t before = openDescriptors();
  Pipe output;
  pid_t pid = -1;
  double took = 0;
  {
    auto started =
        Subprocess::start({{"sleep", "600"}, ProgramLookup::searchPath, {{1, output.write.get()}}, {}});
    ASSERT_TRUE(started) << started.error();
    Subprocess child = std::move(started.value());
    pid = child.pid();
    EXPECT_FALSE(child.hasEnded());
    output.write.reset();
    const auto from = std::chrono::steady_clock::now();
    {
      Subprocess dying = std::move(child);
      EXPECT_FALSE(child.valid()) << "a moved-from owner still holds the child";
    }
    took = std::chrono::duration<double>(std::chrono::steady_clock::now() - from).count();
  }
  EXPECT_TRUE(subprocessReaped(pid));
  EXPECT_LT(took, Subprocess::kReapSeconds);
  EXPECT_EQ(readAll(output.read.get()), "") << "its end of the pipe outlived it";
  output.read.reset();
  EXPECT_EQ(openDescriptors(), before);
}

TEST(SubprocessTest, AProgramThatCannotStartLeavesNothingBehind) {
  const std::size_t before = openDescriptors();
  for (const auto lookup : {ProgramLookup::exactPath, ProgramLookup::searchPath}) {
    auto started = Subprocess::start({{"/nonexistent/quorvantis-nothing"}, lookup, {}, {}});
    EXPECT_FALSE(started);
  }
  EXPECT_FALSE(Subprocess::start({{}, ProgramLookup::exactPath, {}, {}}));
  EXPECT_EQ(openDescriptors(), before);
}

TEST(SubprocessTest, TheChildGetsItsArgumentsDescriptorsAndEnvironmentAndNothingElse) {
  Pipe output;
  Pipe stray;  // close-on-exec or not, only what the map names reaches the child
  ASSERT_EQ(::fcntl(stray.write.get(), F_SETFD, 0), 0);
  auto started = Subprocess::start(
      {{"/bin/sh", "-c", "printf '%s|%s|' \"$1\" \"$QV_WORD\"; ls /proc/$$/fd", "sh", "first argument"},
       ProgramLookup::exactPath,
       {{1, output.write.get()}},
       std::vector<std::string>{"QV_WORD=hej", "PATH=/usr/bin:/bin"}});
  ASSERT_TRUE(started) << started.error();
  output.write.reset();
  stray.write.reset();
  EXPECT_EQ(readAll(output.read.get()), "first argument|hej|0\n1\n2\n");
  const auto ended = started.value().wait(10);
  ASSERT_TRUE(ended);
  EXPECT_TRUE(ended->exitedWith(0));
}

// stop() kills at once after its grace; terminate() asks first and kills only what stays.
TEST(SubprocessTest, StopAndTerminateTellAnExitFromAKill) {
  enum class Way { stop, terminate };
  struct Case {
    Way way;
    const char* script;
    double grace;
    Termination expected;
  };
  const Case cases[] = {
      {Way::stop, "exit 7", 10, {7, false}},                                 // leaves within its grace
      {Way::stop, "exec sleep 600", 0, {SIGKILL, true}},                     // killed
      {Way::terminate, "exit 7", 10, {7, false}},                            // leaves within its grace
      {Way::terminate, "exec sleep 600", 0, {SIGTERM, true}},                // asked
      {Way::terminate, "trap '' TERM; exec sleep 600", 0, {SIGKILL, true}},  // does not listen: killed
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.way == Way::stop ? "stop: " : "terminate: ") + c.script);
    auto started = Subprocess::start({{"/bin/sh", "-c", c.script}, ProgramLookup::exactPath, {}, {}});
    ASSERT_TRUE(started) << started.error();
    const pid_t pid = started.value().pid();
    // The shell has set its trap once it runs sleep.
    ASSERT_TRUE(test::eventuallyReal([&] {
      std::error_code error;
      const auto exe = std::filesystem::read_symlink("/proc/" + std::to_string(pid) + "/exe", error);
      return c.grace > 0 || exe.filename() == "sleep";
    }));
    const auto from = std::chrono::steady_clock::now();
    const auto ended =
        c.way == Way::stop ? started.value().stop(c.grace) : started.value().terminate(c.grace);
    const double took = std::chrono::duration<double>(std::chrono::steady_clock::now() - from).count();
    ASSERT_TRUE(ended);
    EXPECT_EQ(ended->code, c.expected.code);
    EXPECT_EQ(ended->signalled, c.expected.signalled);
    EXPECT_TRUE(subprocessReaped(pid));
    EXPECT_FALSE(started.value().valid());
    EXPECT_FALSE(started.value().signal(SIGTERM)) << "a reaped child is no longer addressed";
    EXPECT_LT(took, Subprocess::kTermSeconds + Subprocess::kReapSeconds);
  }
}

std::size_t threadsOfThisProcess() {
  std::size_t count = 0;
  for ([[maybe_unused]] const auto& entry : std::filesystem::directory_iterator("/proc/self/task")) ++count;
  return count;
}

// The parent process of `pid`, from the kernel's record.
pid_t parentOf(pid_t pid) {
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string line;
  std::getline(stat, line);
  const std::size_t close = line.rfind(')');
  if (close == std::string::npos) return -1;
  char state = 0;
  int parent = -1;
  if (std::sscanf(line.c_str() + close + 1, " %c %d", &state, &parent) != 2) return -1;
  return parent;
}

TEST(SpawnDetachedTest, TheProgramRunsAsNoChildOfOursAndNothingOfOursWaitsForIt) {
  test::TempFolder folder;
  const auto pidFile = folder / "pid";
  const std::size_t threads = threadsOfThisProcess();
  const std::size_t descriptors = openDescriptors();
  ASSERT_TRUE(spawnDetached(
      {"/bin/sh", "-c", "echo $$ > \"$0.tmp\"; mv \"$0.tmp\" \"$0\"; exec sleep 600", pidFile.string()},
      ProgramLookup::exactPath));
  ASSERT_TRUE(test::eventuallyReal([&] { return std::filesystem::exists(pidFile); }));
  const pid_t pid = std::stoi(test::readFile(pidFile));
  EXPECT_NE(parentOf(pid), ::getpid());
  EXPECT_EQ(threadsOfThisProcess(), threads);
  EXPECT_EQ(openDescriptors(), descriptors);
  ::kill(pid, SIGKILL);

  for (const auto lookup : {ProgramLookup::exactPath, ProgramLookup::searchPath}) {
    EXPECT_FALSE(spawnDetached({"/nonexistent/quorvantis-nothing"}, lookup));
  }
  EXPECT_FALSE(spawnDetached({"quorvantis-no-such-program"}, ProgramLookup::searchPath));
  EXPECT_EQ(threadsOfThisProcess(), threads);
  EXPECT_EQ(openDescriptors(), descriptors);
}

}  // namespace
}  // namespace qv
