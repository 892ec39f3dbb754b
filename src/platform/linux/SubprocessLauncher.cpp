#include "platform/linux/SubprocessLauncher.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdint>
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

// What the child's watcher thread and its handle share; the watcher lives until the child has ended or
// the handle stops waiting for it.
struct Shared {
  // Written only by the watcher thread, when it reaps under the lock; other threads read under the lock.
  std::mutex processMutex;
  Subprocess process;
  UniqueFd output;  // read end; used only by the watcher thread
  UniqueFd wake;    // eventfd: the handle no longer waits for the watcher

  std::mutex inputMutex;  // guards input
  UniqueFd input;         // write end of its standard input

  std::mutex outputMutex;  // guards onOutput; held while it runs, so detachOutput() waits for a call
  OnOutput onOutput;
  OnExit onExit;  // used only by the watcher thread

  std::mutex endMutex;  // guards watcherDone
  std::condition_variable endChanged;
  bool watcherDone = false;  // the end handed over (or given up)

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

  void closeInput() {
    std::lock_guard lock(inputMutex);
    input.reset();
  }

  // Harmless when it ended just now: the pidfd still names only that process.
  void signal(int number) {
    std::lock_guard lock(processMutex);
    if (!process.hasEnded()) (void)process.signal(number);
  }

  bool waitEnded(double seconds) {
    std::unique_lock lock(endMutex);
    return endChanged.wait_for(lock, std::chrono::duration<double>(seconds), [this] { return watcherDone; });
  }

  void giveUp() {
    const std::uint64_t one = 1;
    (void)!::write(wake.get(), &one, sizeof one);
  }

  void watch() {
    bool outputOpen = true;
    bool gaveUp = false;
    for (;;) {
      pollfd fds[3] = {{process.pidfd(), POLLIN, 0}, {wake.get(), POLLIN, 0}, {output.get(), POLLIN, 0}};
      const int n = ::poll(fds, outputOpen ? 3 : 2, -1);
      if (n < 0) {
        if (errno == EINTR) continue;
        break;
      }
      if (fds[1].revents != 0) {
        gaveUp = true;
        break;
      }
      if (outputOpen && fds[2].revents != 0 && !readOutput()) {
        outputOpen = false;
        deliver({});
      }
      if (fds[0].revents != 0) break;
    }
    if (!gaveUp) {
      // It has ended: what it wrote before is still in the pipe. A descendant that kept the pipe open is
      // no concern of ours.
      if (outputOpen) {
        (void)readOutput();
        deliver({});
      }
      const int status = reap();
      if (onExit) onExit(status);
    }
    {
      std::lock_guard lock(endMutex);
      watcherDone = true;
    }
    endChanged.notify_all();
  }
};

class PipedChild final : public ChildProcess {
 public:
  explicit PipedChild(std::shared_ptr<Shared> shared)
      : shared_(std::move(shared)), watcher_([shared = shared_] { shared->watch(); }) {}
  ~PipedChild() override { terminate(); }
  PipedChild(const PipedChild&) = delete;
  PipedChild& operator=(const PipedChild&) = delete;

  bool isRunning() const override {
    std::lock_guard lock(shared_->processMutex);
    return !shared_->process.hasEnded();
  }

  void closeInput() override { shared_->closeInput(); }

  bool waitForEnd(double seconds) override { return shared_->waitEnded(seconds); }

  void terminate() override {
    std::lock_guard lock(endMutex_);
    if (!watcher_.joinable()) return;
    shared_->closeInput();
    if (watcher_.get_id() == std::this_thread::get_id()) {
      // Its last handle dropped in one of its own handlers: the watcher reaps it once the handler returns.
      shared_->signal(SIGKILL);
      watcher_.detach();
      return;
    }
    shared_->signal(SIGTERM);
    if (!shared_->waitEnded(Subprocess::kTermSeconds)) {
      shared_->signal(SIGKILL);
      // Not reaped in time (a process stuck in the kernel): the watcher stops waiting, and the process
      // is killed and reaped again when the shared part goes.
      if (!shared_->waitEnded(Subprocess::kReapSeconds)) shared_->giveUp();
    }
    watcher_.join();
  }

  void detachOutput() override {
    std::lock_guard lock(shared_->outputMutex);
    shared_->onOutput = nullptr;
  }

 private:
  const std::shared_ptr<Shared> shared_;
  std::mutex endMutex_;  // one ending at a time
  std::thread watcher_;  // joined by terminate()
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
  UniqueFd wake(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
  if (!wake) return R::failure(errorText(errno));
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
  shared->wake = std::move(wake);
  shared->input = std::move(inWrite);
  shared->onOutput = std::move(onOutput);
  shared->onExit = std::move(onExit);
  return R::success(std::make_shared<PipedChild>(std::move(shared)));
}

}  // namespace qv::platform::proc
