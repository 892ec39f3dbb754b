#include "runtime/Spawn.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "runtime/UniqueFd.h"

extern char** environ;

namespace qv {
namespace {

// What a child gets back to the default, whatever this process made of it.
constexpr int kResetSignals[] = {SIGPIPE, SIGHUP, SIGINT, SIGTERM, SIGCHLD, SIGUSR1, SIGUSR2};

}  // namespace

SpawnAttributes::SpawnAttributes() {
  posix_spawnattr_init(&value_);
  sigset_t none;
  sigemptyset(&none);
  posix_spawnattr_setsigmask(&value_, &none);
  sigset_t defaults;
  sigemptyset(&defaults);
  for (int sig : kResetSignals) sigaddset(&defaults, sig);
  posix_spawnattr_setsigdefault(&value_, &defaults);
  posix_spawnattr_setflags(&value_, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
}

SpawnAttributes::~SpawnAttributes() {
  posix_spawnattr_destroy(&value_);
}

SpawnFileActions::SpawnFileActions() {
  posix_spawn_file_actions_init(&value_);
}

SpawnFileActions::~SpawnFileActions() {
  posix_spawn_file_actions_destroy(&value_);
}

namespace {

std::vector<char*> pointersTo(const std::vector<std::string>& texts) {
  std::vector<char*> pointers;
  pointers.reserve(texts.size() + 1);
  for (const auto& text : texts) pointers.push_back(const_cast<char*>(text.c_str()));
  pointers.push_back(nullptr);
  return pointers;
}

// The forked child's side: only async-signal-safe calls until exec, everything prepared before the fork.
[[noreturn]] void becomeChild(const SpawnRequest& request, pid_t parent, int highest, char** argv,
                              char** envp) {
  ::prctl(PR_SET_PDEATHSIG, SIGKILL);
  if (::getppid() != parent) ::_exit(127);
  sigset_t none;
  sigemptyset(&none);
  ::sigprocmask(SIG_SETMASK, &none, nullptr);
  for (int sig : kResetSignals) ::signal(sig, SIG_DFL);
  for (const auto& [theirs, ours] : request.descriptors) {
    if (theirs == ours) {
      ::fcntl(ours, F_SETFD, 0);
    } else if (::dup2(ours, theirs) < 0) {
      ::_exit(127);
    }
  }
  for (int stream : {STDIN_FILENO, STDOUT_FILENO, STDERR_FILENO}) {
    if (request.descriptors.count(stream) != 0) continue;
    const int null = ::open("/dev/null", stream == STDIN_FILENO ? O_RDONLY : O_WRONLY);
    if (null < 0) ::_exit(127);
    if (null != stream) {
      ::dup2(null, stream);
      ::close(null);
    }
  }
  ::syscall(SYS_close_range, static_cast<unsigned>(highest + 1), ~0U, 0U);
  if (request.lookup == ProgramLookup::searchPath) {
    ::execvpe(argv[0], argv, envp);
  } else {
    ::execve(argv[0], argv, envp);
  }
  ::_exit(127);
}

}  // namespace

Result<pid_t, std::string> spawnProcess(const SpawnRequest& request) {
  using R = Result<pid_t, std::string>;
  if (request.argv.empty() || request.argv.front().empty()) return R::failure("no program to start");
  int highest = STDERR_FILENO;
  for (const auto& [theirs, ours] : request.descriptors) {
    // The same number on both sides clears close-on-exec; a source already overwritten would be wrong.
    if (theirs != ours && request.descriptors.count(ours) != 0) {
      return R::failure("descriptor " + std::to_string(ours) + " is both a source and a target");
    }
    highest = std::max(highest, theirs);
  }
  std::vector<char*> args = pointersTo(request.argv);
  std::vector<char*> environment =
      request.environment ? pointersTo(*request.environment) : std::vector<char*>{};
  char** envp = request.environment ? environment.data() : environ;

  if (request.endsWithStarter) {
    const pid_t parent = ::getpid();
    const pid_t pid = ::fork();
    if (pid < 0) return R::failure(std::string("cannot fork: ") + std::strerror(errno));
    if (pid == 0) becomeChild(request, parent, highest, args.data(), envp);
    return R::success(pid);
  }
  SpawnFileActions actions;
  for (const auto& [theirs, ours] : request.descriptors) {
    posix_spawn_file_actions_adddup2(actions.get(), ours, theirs);
  }
  for (int stream : {STDIN_FILENO, STDOUT_FILENO, STDERR_FILENO}) {
    if (request.descriptors.count(stream) != 0) continue;
    posix_spawn_file_actions_addopen(actions.get(), stream, "/dev/null",
                                     stream == STDIN_FILENO ? O_RDONLY : O_WRONLY, 0);
  }
  posix_spawn_file_actions_addclosefrom_np(actions.get(), highest + 1);
  SpawnAttributes attributes;
  pid_t pid = 0;
  const int rc = request.lookup == ProgramLookup::searchPath
                     ? posix_spawnp(&pid, args[0], actions.get(), attributes.get(), args.data(), envp)
                     : posix_spawn(&pid, args[0], actions.get(), attributes.get(), args.data(), envp);
  if (rc != 0) return R::failure("cannot start " + request.argv.front() + ": " + std::strerror(rc));
  return R::success(pid);
}

namespace {

// The detached program's side: only async-signal-safe calls until exec. Its standard input is the null
// device, its output and error are ours; on a failed exec its errno goes to `report`.
[[noreturn]] void becomeDetached(ProgramLookup lookup, char** argv, int report) {
  sigset_t none;
  sigemptyset(&none);
  ::sigprocmask(SIG_SETMASK, &none, nullptr);
  for (int sig : kResetSignals) ::signal(sig, SIG_DFL);
  report = ::fcntl(report, F_DUPFD_CLOEXEC, STDERR_FILENO + 1);
  const int null = ::open("/dev/null", O_RDONLY);
  if (report < 0 || null < 0) ::_exit(127);
  if (null != STDIN_FILENO) {
    ::dup2(null, STDIN_FILENO);
    ::close(null);
  }
  ::fcntl(STDOUT_FILENO, F_SETFD, 0);
  ::fcntl(STDERR_FILENO, F_SETFD, 0);
  if (report > STDERR_FILENO + 1) {
    ::syscall(SYS_close_range, static_cast<unsigned>(STDERR_FILENO + 1), static_cast<unsigned>(report - 1),
              0U);
  }
  ::syscall(SYS_close_range, static_cast<unsigned>(report + 1), ~0U, 0U);
  if (lookup == ProgramLookup::searchPath) {
    ::execvpe(argv[0], argv, environ);
  } else {
    ::execve(argv[0], argv, environ);
  }
  const int error = errno;
  (void)!::write(report, &error, sizeof error);
  ::_exit(127);
}

}  // namespace

bool spawnDetached(const std::vector<std::string>& argv, ProgramLookup lookup) {
  if (argv.empty() || argv.front().empty()) return false;
  std::vector<char*> args = pointersTo(argv);
  // Its exec closes the write end: end of file says it started, an errno that it did not.
  int report[2];
  if (::pipe2(report, O_CLOEXEC) != 0) return false;
  UniqueFd reportRead(report[0]);
  UniqueFd reportWrite(report[1]);
  // It may live long (a terminal window, a browser): a middle process starts it and leaves at once, so it
  // is no child of ours and nothing of ours waits for it.
  const pid_t middle = ::fork();
  if (middle < 0) return false;
  if (middle == 0) {
    const pid_t program = ::_Fork();
    if (program == 0) becomeDetached(lookup, args.data(), report[1]);
    ::_exit(program < 0 ? 1 : 0);
  }
  reportWrite.reset();
  int status = 0;
  while (::waitpid(middle, &status, 0) < 0 && errno == EINTR) {
  }
  int error = 0;
  ssize_t n;
  while ((n = ::read(reportRead.get(), &error, sizeof error)) < 0 && errno == EINTR) {
  }
  return WIFEXITED(status) && WEXITSTATUS(status) == 0 && n == 0;
}

}  // namespace qv
