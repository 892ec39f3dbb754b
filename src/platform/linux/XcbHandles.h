#pragma once

// Owners of XCB handles and replies, shared by every X11 service of the platform layer.
#include <xcb/xcb.h>

#include <cstdlib>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

namespace qv::platform::xcb {

struct ConnectionRelease {
  void operator()(xcb_connection_t* connection) const { xcb_disconnect(connection); }
};
using Connection = std::unique_ptr<xcb_connection_t, ConnectionRelease>;

// Replies and events are malloc'ed by XCB and freed with free().
struct FreeRelease {
  void operator()(void* p) const { std::free(p); }
};
template <class T>
using Reply = std::unique_ptr<T, FreeRelease>;

// xcb_connect, one at a time in the process: it finds the authority file through libXau's XauFileName,
// which keeps the path in a static buffer, and the services connect from their own threads.
inline Connection connectOnce(const std::string& display, int* screen) {
  static std::mutex lock;
  std::lock_guard hold(lock);
  return Connection(xcb_connect(display.empty() ? nullptr : display.c_str(), screen));
}

// A connection of its own to `display` (empty: $DISPLAY) with the screen number it names; nothing when there
// is no display or the server refuses (a failed xcb_connect still has to be disconnected, which this does).
struct Opened {
  Connection connection;
  int screenNumber = 0;
};
inline std::optional<Opened> connect(const std::string& display = {}) {
  int screen = 0;
  Connection connection = connectOnce(display, &screen);
  if (!connection || xcb_connection_has_error(connection.get())) return std::nullopt;
  return Opened{std::move(connection), screen};
}

// The screen with the given number, or null.
inline xcb_screen_t* screenOf(xcb_connection_t* connection, int screenNumber) {
  auto it = xcb_setup_roots_iterator(xcb_get_setup(connection));
  for (int i = 0; it.rem > 0; ++i, xcb_screen_next(&it)) {
    if (i == screenNumber) return it.data;
  }
  return nullptr;
}

}  // namespace qv::platform::xcb
