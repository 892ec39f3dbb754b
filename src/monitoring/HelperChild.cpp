#include "monitoring/HelperChild.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <mutex>
#include <thread>
#include <utility>

#include "runtime/Spawn.h"
#include "runtime/UniqueFd.h"

extern char** environ;

namespace qv {

namespace {

int openPidfd(pid_t pid) {
  return static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
}

bool hasEnded(int pidfd) {
  pollfd p{pidfd, POLLIN, 0};
  int n;
  do {
    n = ::poll(&p, 1, 0);
  } while (n < 0 && errno == EINTR);
  return n > 0;
}

}  // namespace

struct HelperChild::Shared {
  UniqueFd pidfd;
  UniqueFd output;  // read end; used only by the watcher thread

  std::mutex inputMutex;  // guards input
  UniqueFd input;         // write end of its standard input

  std::mutex outputMutex;  // guards onOutput; held while it runs, so detachOutput() waits for a call
  OnOutput onOutput;
  OnExit onExit;  // used only by the watcher thread

  void deliver(std::string_view bytes) {
    std::lock_guard lock(outputMutex);
    if (onOutput) onOutput(bytes);
  }

  // Reads what is there; false at end of file or on an error.
  bool readOutput() {
    char buffer[512];
    for (;;) {
      const ssize_t n = ::read(output.get(), buffer, sizeof buffer);
      if (n > 0) {
        deliver(std::string_view(buffer, static_cast<std::size_t>(n)));
        continue;
      }
      if (n < 0 && errno == EINTR) continue;
      if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return true;
      return false;
    }
  }

  int reap() {
    siginfo_t info{};
    int r;
    do {
      r = ::waitid(static_cast<idtype_t>(P_PIDFD), static_cast<id_t>(pidfd.get()), &info, WEXITED);
    } while (r < 0 && errno == EINTR);
    if (r < 0) return -1;
    return info.si_status;  // the exit code, or the signal's number
  }

  void watch() {
    bool outputOpen = true;
    for (;;) {
      pollfd fds[2] = {{pidfd.get(), POLLIN, 0}, {output.get(), POLLIN, 0}};
      const int n = ::poll(fds, outputOpen ? 2 : 1, -1);
      if (n < 0) {
        if (errno == EINTR) continue;
        break;
      }
      if (outputOpen && fds[1].revents != 0 && !readOutput()) {
        outputOpen = false;
        deliver({});
      }
      if (fds[0].revents != 0) break;
    }
    // It has ended: what it wrote before is still in the pipe. A descendant that kept the pipe open is
    // no concern of ours.
    if (outputOpen) {
      (void)readOutput();
      deliver({});
    }
    const int status = reap();
    if (onExit) onExit(status);
  }
};

HelperChild::HelperChild(std::shared_ptr<Shared> shared) : shared_(std::move(shared)) {}

HelperChild::~HelperChild() = default;

Result<std::shared_ptr<HelperChild>, std::string> HelperChild::launch(const Program& program,
                                                                      OnOutput onOutput, OnExit onExit) {
  using R = Result<std::shared_ptr<HelperChild>, std::string>;
  auto errorText = [](int error) { return std::string(std::strerror(error)); };
  int out[2];
  if (::pipe2(out, O_CLOEXEC) != 0) return R::failure(errorText(errno));
  UniqueFd outRead(out[0]), outWrite(out[1]);
  UniqueFd inRead, inWrite;
  if (program.inputPipe) {
    int in[2];
    if (::pipe2(in, O_CLOEXEC) != 0) return R::failure(errorText(errno));
    inRead.reset(in[0]);
    inWrite.reset(in[1]);
  }
  SpawnFileActions files;
  if (program.inputPipe) {
    posix_spawn_file_actions_adddup2(files.get(), inRead.get(), STDIN_FILENO);
  } else {
    posix_spawn_file_actions_addopen(files.get(), STDIN_FILENO, "/dev/null", O_RDONLY, 0);
  }
  posix_spawn_file_actions_adddup2(files.get(), outWrite.get(), STDOUT_FILENO);
  posix_spawn_file_actions_addopen(files.get(), STDERR_FILENO, "/dev/null", O_WRONLY, 0);
  SpawnAttributes attributes;

  std::vector<char*> argv;
  argv.push_back(const_cast<char*>(program.executable.c_str()));
  for (const auto& argument : program.arguments) argv.push_back(const_cast<char*>(argument.c_str()));
  argv.push_back(nullptr);

  pid_t pid = -1;
  const int spawned =
      ::posix_spawn(&pid, program.executable.c_str(), files.get(), attributes.get(), argv.data(), environ);
  if (spawned != 0) return R::failure(errorText(spawned));
  UniqueFd pidfd(openPidfd(pid));
  if (!pidfd) {
    const int error = errno;
    ::kill(pid, SIGKILL);
    while (::waitpid(pid, nullptr, 0) < 0 && errno == EINTR) {
    }
    return R::failure(errorText(error));
  }
  // The child's ends belong to the child now.
  inRead.reset();
  outWrite.reset();
  ::fcntl(outRead.get(), F_SETFL, ::fcntl(outRead.get(), F_GETFL) | O_NONBLOCK);

  auto shared = std::make_shared<Shared>();
  shared->pidfd = std::move(pidfd);
  shared->output = std::move(outRead);
  shared->input = std::move(inWrite);
  shared->onOutput = std::move(onOutput);
  shared->onExit = std::move(onExit);
  // The watcher lives until the child has ended; it needs nothing of the HelperChild.
  std::thread([shared] { shared->watch(); }).detach();
  return R::success(std::shared_ptr<HelperChild>(new HelperChild(shared)));
}

bool HelperChild::isRunning() const {
  return !hasEnded(shared_->pidfd.get());
}

void HelperChild::closeInput() {
  std::lock_guard lock(shared_->inputMutex);
  shared_->input.reset();
}

void HelperChild::terminate() {
  if (!isRunning()) return;
  // Harmless when it ended just now: the pidfd still names only that process.
  (void)::syscall(SYS_pidfd_send_signal, shared_->pidfd.get(), SIGTERM, nullptr, 0);
}

void HelperChild::detachOutput() {
  std::lock_guard lock(shared_->outputMutex);
  shared_->onOutput = nullptr;
}

}  // namespace qv
