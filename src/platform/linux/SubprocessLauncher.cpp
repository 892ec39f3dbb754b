#include "platform/linux/SubprocessLauncher.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <mutex>
#include <thread>
#include <utility>

#include "runtime/Subprocess.h"
#include "runtime/UniqueFd.h"

namespace qv::platform::proc {

namespace {

using OnOutput = ChildProcessLauncher::OnOutput;
using OnExit = ChildProcessLauncher::OnExit;

// What the child's watcher thread and its handle share; the watcher lives until the child has ended.
struct Shared {
  // Written only by the watcher thread, when it reaps under the lock; other threads read under the lock.
  std::mutex processMutex;
  Subprocess process;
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
    std::lock_guard lock(processMutex);
    const auto ended = process.wait(0);
    return ended ? ended->code : -1;
  }

  void watch() {
    bool outputOpen = true;
    for (;;) {
      pollfd fds[2] = {{process.pidfd(), POLLIN, 0}, {output.get(), POLLIN, 0}};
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

class PipedChild final : public ChildProcess {
 public:
  explicit PipedChild(std::shared_ptr<Shared> shared) : shared_(std::move(shared)) {}

  bool isRunning() const override {
    std::lock_guard lock(shared_->processMutex);
    return !shared_->process.hasEnded();
  }

  void closeInput() override {
    std::lock_guard lock(shared_->inputMutex);
    shared_->input.reset();
  }

  void terminate() override {
    std::lock_guard lock(shared_->processMutex);
    if (shared_->process.hasEnded()) return;
    // Harmless when it ended just now: the pidfd still names only that process.
    (void)shared_->process.signal(SIGTERM);
  }

  void detachOutput() override {
    std::lock_guard lock(shared_->outputMutex);
    shared_->onOutput = nullptr;
  }

 private:
  const std::shared_ptr<Shared> shared_;
};

}  // namespace

Result<std::shared_ptr<ChildProcess>, std::string> SubprocessLauncher::launch(const Program& program,
                                                                              OnOutput onOutput,
                                                                              OnExit onExit) {
  using R = Result<std::shared_ptr<ChildProcess>, std::string>;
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
  SpawnRequest request;
  request.argv.push_back(program.executable);
  request.argv.insert(request.argv.end(), program.arguments.begin(), program.arguments.end());
  request.descriptors[STDOUT_FILENO] = outWrite.get();
  if (program.inputPipe) request.descriptors[STDIN_FILENO] = inRead.get();
  auto started = Subprocess::start(request);
  if (!started) return R::failure(started.error());
  // The child's ends belong to the child now.
  inRead.reset();
  outWrite.reset();
  ::fcntl(outRead.get(), F_SETFL, ::fcntl(outRead.get(), F_GETFL) | O_NONBLOCK);

  auto shared = std::make_shared<Shared>();
  shared->process = std::move(started.value());
  shared->output = std::move(outRead);
  shared->input = std::move(inWrite);
  shared->onOutput = std::move(onOutput);
  shared->onExit = std::move(onExit);
  // The watcher lives until the child has ended; it needs nothing of the handle.
  std::thread([shared] { shared->watch(); }).detach();
  return R::success(std::make_shared<PipedChild>(shared));
}

}  // namespace qv::platform::proc
