#pragma once

// X round trips with a deadline. xcb_wait_for_reply blocks for as long as the server does not answer (a
// stopped server, one stuck behind another client's grab), which would hold the caller's queue for ever.
// Here the request is flushed and the connection's descriptor polled until the reply is in or the deadline
// passes. A reply that misses its deadline leaves the connection out of step with the server (the answer
// may still come), so the round trip marks it stalled and its owner drops it and connects anew at its
// next use.
#include <poll.h>
#include <xcb/xcb.h>
#include <xcb/xcbext.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <mutex>
#include <optional>

#include "platform/linux/XcbHandles.h"
#include "runtime/Clock.h"

namespace qv::platform::xcb {

// The deadline of one use of a connection: every round trip of it ends by `at` (uptime seconds). Once one
// has missed it, the rest fail at once and `stalled()` tells the owner to drop the connection.
class RoundTrips {
 public:
  static constexpr double kLookSeconds = 0.05;

  RoundTrips(xcb_connection_t* connection, double at)
      : connection_(connection), at_(at), budget_(at - uptimeNow()) {}

  xcb_connection_t* get() const { return connection_; }
  bool stalled() const { return stalled_; }

  // The reply to `cookie` (any xcb_*_cookie_t of a request with a reply); null on an error reply (kept in
  // `error` when asked for), a broken connection or a missed deadline.
  template <class T, class Cookie>
  Reply<T> reply(Cookie cookie, Reply<xcb_generic_error_t>* error = nullptr) {
    return Reply<T>(static_cast<T*>(wait(cookie.sequence, error)));
  }

  // Whether every request sent so far has been answered: a round trip after them came back in time. XCB's
  // own blocking reply functions (those of libraries built on it) then return at once.
  bool caughtUp() { return reply<xcb_get_input_focus_reply_t>(xcb_get_input_focus(connection_)) != nullptr; }

 private:
  void* wait(unsigned int sequence, Reply<xcb_generic_error_t>* keptError) {
    if (stalled_) return nullptr;
    // A full socket makes the flush wait on the server too; requests here are small, so it never fills.
    if (xcb_flush(connection_) <= 0) return nullptr;
    for (;;) {
      void* answer = nullptr;
      xcb_generic_error_t* error = nullptr;
      if (xcb_poll_for_reply(connection_, sequence, &answer, &error)) {
        if (keptError) {
          keptError->reset(error);
        } else {
          std::free(error);
        }
        return answer;
      }
      // The runtime's clock may stand still (virtual time in tests): the time spent polling ends the
      // wait as well.
      const double remaining = std::min(at_ - uptimeNow(), budget_ - polled_);
      if (remaining <= 0) break;
      // Another thread on the same connection may read our reply off the socket while we wait on it, so
      // the wait looks again at least every kLookSeconds.
      const double slice = std::min(remaining, kLookSeconds);
      pollfd fd{xcb_get_file_descriptor(connection_), POLLIN, 0};
      const int ready = ::poll(&fd, 1, static_cast<int>(std::ceil(slice * 1000)));
      if (ready == 0) polled_ += slice;
      if (ready < 0 && errno != EINTR) break;
    }
    stalled_ = true;
    return nullptr;
  }

  xcb_connection_t* connection_;
  double at_;
  double budget_;      // seconds from construction to `at_`
  double polled_ = 0;  // seconds spent in polls that timed out
  bool stalled_ = false;
};

// Marks a connection whose reply missed its deadline. It is replaced only once its server answers again
// (a question asked when it stalled comes back): connecting to a server that does not answer would wait in
// xcb_connect for ever. Any thread.
class StallMark {
 public:
  void mark(xcb_connection_t* connection) {
    std::lock_guard hold(mutex_);
    if (sequence_) return;
    sequence_ = xcb_get_input_focus(connection).sequence;
    xcb_flush(connection);
  }
  bool marked() const {
    std::lock_guard hold(mutex_);
    return sequence_.has_value();
  }
  // Without waiting: whether the server has answered since the mark (a broken connection counts as
  // answered: it is replaced all the same).
  bool answeredSince(xcb_connection_t* connection) {
    std::lock_guard hold(mutex_);
    if (!sequence_) return true;
    void* answer = nullptr;
    xcb_generic_error_t* error = nullptr;
    if (!xcb_poll_for_reply(connection, *sequence_, &answer, &error)) return false;
    std::free(answer);
    std::free(error);
    return true;
  }

 private:
  mutable std::mutex mutex_;
  std::optional<unsigned int> sequence_;
};

// Round trips that mark `stall`, when one of them missed its deadline, as they end.
class MarkingRoundTrips : public RoundTrips {
 public:
  MarkingRoundTrips(xcb_connection_t* connection, double at, StallMark& stall)
      : RoundTrips(connection, at), stall_(stall) {}
  ~MarkingRoundTrips() {
    if (stalled()) stall_.mark(get());
  }
  MarkingRoundTrips(const MarkingRoundTrips&) = delete;
  MarkingRoundTrips& operator=(const MarkingRoundTrips&) = delete;

 private:
  StallMark& stall_;
};

}  // namespace qv::platform::xcb
