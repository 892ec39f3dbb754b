#include "platform/linux/ReadableWatch.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <utility>

namespace qv::platform {

ReadableWatch::ReadableWatch(std::shared_ptr<SerialQueue> queue, std::function<void()> readable)
    : queue_(std::move(queue)), control_(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {
  delivery_->open(queue_, [readable = std::move(readable)](Readable) { readable(); });
  if (control_.get() >= 0) thread_ = std::thread([this] { run(); });
}

ReadableWatch::~ReadableWatch() {
  close();
}

void ReadableWatch::arm(int fd) {
  {
    std::lock_guard lock(mutex_);
    if (closing_) return;
    pending_ = UniqueFd(fd >= 0 ? ::fcntl(fd, F_DUPFD_CLOEXEC, 0) : -1);
  }
  const std::uint64_t one = 1;
  [[maybe_unused]] const ssize_t n = ::write(control_.get(), &one, sizeof one);
}

void ReadableWatch::poke() {
  delivery_->post({});
}

void ReadableWatch::pokeAfter(double seconds) {
  std::lock_guard lock(mutex_);
  if (closing_) return;
  later_.cancel();
  later_ = queue_->asyncAfter(seconds, [delivery = delivery_] { delivery->post({}); });
}

void ReadableWatch::run() {
  UniqueFd watched;
  for (;;) {
    {
      std::lock_guard lock(mutex_);
      if (closing_) return;
      if (pending_.get() >= 0) watched = std::move(pending_);
    }
    pollfd fds[2] = {{control_.get(), POLLIN, 0}, {watched.get(), POLLIN, 0}};
    const int ready = ::poll(fds, watched.get() >= 0 ? 2 : 1, -1);
    if (ready < 0) {
      if (errno == EINTR) continue;
      return;
    }
    if (fds[0].revents) {
      std::uint64_t count = 0;
      [[maybe_unused]] const ssize_t n = ::read(control_.get(), &count, sizeof count);
      continue;
    }
    // Readable, hung up or invalid: the caller finds out which; nothing more until it arms again.
    if (watched.get() >= 0 && fds[1].revents) {
      watched.reset();
      delivery_->post({});
    }
  }
}

void ReadableWatch::close() {
  DelayedTask later;
  {
    std::lock_guard lock(mutex_);
    closing_ = true;
    later = std::move(later_);
  }
  later.cancel();
  delivery_->close();
  if (thread_.joinable() && thread_.get_id() != std::this_thread::get_id()) {
    const std::uint64_t one = 1;
    [[maybe_unused]] const ssize_t n = ::write(control_.get(), &one, sizeof one);
    thread_.join();
  }
}

}  // namespace qv::platform
