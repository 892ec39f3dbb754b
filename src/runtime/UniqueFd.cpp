#include "runtime/UniqueFd.h"

#include <unistd.h>

namespace qv {

void UniqueFd::reset(int fd) noexcept {
  const int old = std::exchange(fd_, fd);
  // Never retried on EINTR: Linux has released the descriptor by then, and a retry could close one
  // that another thread has just been given.
  if (old >= 0 && old != fd) ::close(old);
}

}  // namespace qv
