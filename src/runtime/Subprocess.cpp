#include "runtime/Subprocess.h"

#include <poll.h>
#include <signal.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <utility>

namespace qv {
namespace {

bool readableWithin(int fd, double seconds) {
  // A real child ends in real time: this wait is on the monotonic clock, bounded by the caller's seconds.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
  for (;;) {
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    pollfd p{fd, POLLIN, 0};
    const int n = ::poll(&p, 1, static_cast<int>(std::max<long long>(0, left.count())));
    if (n > 0) return true;
    if (n == 0 || errno != EINTR) return false;
  }
}

}  // namespace

Result<Subprocess, std::string> Subprocess::start(const SpawnRequest& request) {
  using R = Result<Subprocess, std::string>;
  auto spawned = spawnProcess(request);
  if (!spawned) return R::failure(spawned.error());
  const pid_t pid = spawned.value();
  UniqueFd pidfd(static_cast<int>(::syscall(SYS_pidfd_open, pid, 0)));
  if (!pidfd) {
    const int error = errno;
    // Not reaped yet, so the number is still this child's.
    ::kill(pid, SIGKILL);
    while (::waitpid(pid, nullptr, 0) < 0 && errno == EINTR) {
    }
    return R::failure(std::string("no pidfd for the child: ") + std::strerror(error));
  }
  return R::success(Subprocess(std::move(pidfd), pid));
}

Subprocess::Subprocess(Subprocess&& other) noexcept
    : pidfd_(std::move(other.pidfd_)), pid_(std::exchange(other.pid_, -1)) {}

Subprocess& Subprocess::operator=(Subprocess&& other) noexcept {
  if (this != &other) {
    (void)stop();
    pidfd_ = std::move(other.pidfd_);
    pid_ = std::exchange(other.pid_, -1);
  }
  return *this;
}

Subprocess::~Subprocess() {
  (void)stop();
}

bool Subprocess::hasEnded() const {
  return !valid() || readableWithin(pidfd_.get(), 0);
}

bool Subprocess::signal(int signal) const {
  if (!valid()) return false;
  return ::syscall(SYS_pidfd_send_signal, pidfd_.get(), signal, nullptr, 0) == 0;
}

std::optional<Termination> Subprocess::wait(double seconds) {
  if (!valid() || !readableWithin(pidfd_.get(), seconds)) return std::nullopt;
  siginfo_t info{};
  int r;
  do {
    r = ::waitid(static_cast<idtype_t>(P_PIDFD), static_cast<id_t>(pidfd_.get()), &info, WEXITED);
  } while (r < 0 && errno == EINTR);
  if (r < 0) return std::nullopt;
  pidfd_.reset();
  pid_ = -1;
  return Termination{info.si_status, info.si_code != CLD_EXITED};
}

std::optional<Termination> Subprocess::stop(double graceSeconds) {
  if (!valid()) return std::nullopt;
  if (graceSeconds > 0) {
    if (auto ended = wait(graceSeconds)) return ended;
  }
  (void)signal(SIGKILL);
  return wait(kReapSeconds);
}

std::optional<Termination> Subprocess::terminate(double graceSeconds) {
  if (!valid()) return std::nullopt;
  if (graceSeconds > 0) {
    if (auto ended = wait(graceSeconds)) return ended;
  }
  (void)signal(SIGTERM);
  return stop(kTermSeconds);
}

}  // namespace qv
