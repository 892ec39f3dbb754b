#include "platform/linux/SignalQuitRequests.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <cerrno>
#include <cstdint>
#include <mutex>
#include <string>
#include <utility>

#include "runtime/Clock.h"

namespace qv::platform::signals {

namespace {

struct Record {
  std::int32_t signal;
  std::int32_t pid;  // 0: unknown
};

constexpr std::array<int, 3> kSignals = {SIGTERM, SIGINT, SIGHUP};
// Bounds what one wake-up reads: a flood of signals cannot starve cancel().
constexpr std::size_t kRecordsPerRead = 64;

// The pipe from the signal handler to the watcher. Made once and kept for the life of the process, so
// that a handler still running while a watcher goes never writes into a closed or reused descriptor.
std::atomic<int> gWriteEnd{-1};
int gReadEnd = -1;
std::once_flag gPipeOnce;
std::atomic<bool> gWatched{false};
struct sigaction gPrevious[kSignals.size()];  // owned by the watcher that set gWatched

void onSignal(int signal, siginfo_t* info, void*) {
  const int saved = errno;
  // A sender is known only for signals sent by a process (kill, sigqueue, tgkill), not by the kernel.
  const Record record{signal, info && info->si_code <= 0 ? info->si_pid : 0};
  [[maybe_unused]] const ssize_t n = ::write(gWriteEnd.load(), &record, sizeof record);
  errno = saved;
}

bool makePipe() {
  std::call_once(gPipeOnce, [] {
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC | O_NONBLOCK) != 0) return;
    gReadEnd = fds[0];
    gWriteEnd.store(fds[1]);
  });
  return gReadEnd >= 0;
}

void drainPipe() {
  Record records[kRecordsPerRead];
  while (::read(gReadEnd, records, sizeof records) > 0) {
  }
}

// The process's short name from /proc, at most 64 bytes; empty when it cannot be read.
std::string processName(int pid) {
  if (pid <= 0) return {};
  const std::string path = "/proc/" + std::to_string(pid) + "/comm";
  UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW));
  if (!fd) return {};
  char buffer[64];
  const ssize_t n = ::read(fd.get(), buffer, sizeof buffer);
  if (n <= 0) return {};
  std::string name(buffer, static_cast<std::size_t>(n));
  while (!name.empty() && (name.back() == '\n' || name.back() == '\0')) name.pop_back();
  return name;
}

QuitRequest toRequest(const Record& record, double receivedAt) {
  QuitRequest request;
  request.receivedAt = receivedAt;
  switch (record.signal) {
    case SIGINT:
      request.kind = QuitRequest::Kind::interrupt;
      request.name = "SIGINT";
      break;
    case SIGHUP:
      request.kind = QuitRequest::Kind::hangUp;
      request.name = "SIGHUP";
      break;
    default:
      request.kind = QuitRequest::Kind::terminate;
      request.name = "SIGTERM";
      break;
  }
  if (record.pid > 0) {
    request.senderPid = record.pid;
    request.senderName = processName(record.pid);
  }
  return request;
}

}  // namespace

SignalQuitRequests::SignalQuitRequests() : delivery_(std::make_shared<Delivery>()) {}

SignalQuitRequests::~SignalQuitRequests() {
  cancel();
}

void SignalQuitRequests::start(std::shared_ptr<SerialQueue> queue, Handler handler) {
  if (!delivery_->open(std::move(queue), std::move(handler))) return;
  if (!makePipe()) return;
  wakeFd_.reset(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
  if (!wakeFd_.valid()) return;         // without a way to stop it, no thread is started
  if (gWatched.exchange(true)) return;  // another watcher has the signals
  drainPipe();                          // what came before this watcher is not its business
  struct sigaction action {};
  action.sa_sigaction = onSignal;
  action.sa_flags = SA_SIGINFO | SA_RESTART;
  sigemptyset(&action.sa_mask);
  for (std::size_t i = 0; i < kSignals.size(); ++i) ::sigaction(kSignals[i], &action, &gPrevious[i]);
  installed_ = true;
  thread_ = std::thread([this, fd = gReadEnd] { run(fd); });
}

void SignalQuitRequests::run(int readFd) {
  for (;;) {
    pollfd fds[2] = {{wakeFd_.get(), POLLIN, 0}, {readFd, POLLIN, 0}};
    const int ready = ::poll(fds, 2, -1);
    if (ready < 0 && errno != EINTR) return;
    if (fds[0].revents) return;
    if (!(fds[1].revents & POLLIN)) continue;
    Record records[kRecordsPerRead];
    const ssize_t n = ::read(readFd, records, sizeof records);
    if (n <= 0) continue;
    // Stamped here, before the queue that handles them may be busy.
    const double receivedAt = uptimeNow();
    for (std::size_t i = 0; i < static_cast<std::size_t>(n) / sizeof(Record); ++i) {
      delivery_->post(toRequest(records[i], receivedAt));
    }
  }
}

void SignalQuitRequests::cancel() {
  stop(false);
}

void SignalQuitRequests::cancelForExit() {
  stop(true);
}

void SignalQuitRequests::stop(bool ignoreAfter) {
  delivery_->close();  // outside the lock: a handler that runs now may itself call cancel()
  std::lock_guard lock(cancelMutex_);
  if (installed_) {
    struct sigaction ignore {};
    ignore.sa_handler = SIG_IGN;
    sigemptyset(&ignore.sa_mask);
    for (std::size_t i = 0; i < kSignals.size(); ++i) {
      ::sigaction(kSignals[i], ignoreAfter ? &ignore : &gPrevious[i], nullptr);
    }
    installed_ = false;
    gWatched.store(false);
  }
  if (thread_.joinable()) {
    const std::uint64_t one = 1;
    [[maybe_unused]] const ssize_t n = ::write(wakeFd_.get(), &one, sizeof one);
    thread_.join();
  }
  wakeFd_.reset();
}

}  // namespace qv::platform::signals
