#pragma once

// A small stand-in for systemd-logind (and the desktop's screen saver) on a private bus, for
// integration tests: the manager answers GetSessionByPID and GetSession with one session object, the
// session answers Get for Active and LockedHint, and the test makes it send the signals logind sends.
// sd-bus is not thread-safe, so the bus lives on the fake's own thread and every action is queued to
// it. Header-only: only tests that link the Linux platform layer use it.
#include <fcntl.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "platform/linux/SdBusHandles.h"
#include "runtime/Semaphore.h"
#include "runtime/UniqueFd.h"

namespace qv::test {

class FakeLogind {
 public:
  static constexpr const char* kSessionPath = "/org/freedesktop/login1/session/_31";

  // Null when it cannot connect to `address` or own the names; `why` then says why.
  static std::unique_ptr<FakeLogind> start(const std::string& address, bool active, bool lockedHint,
                                           std::string* why = nullptr) {
    auto fail = [why](std::string reason) -> std::unique_ptr<FakeLogind> {
      if (why) *why = std::move(reason);
      return nullptr;
    };
    std::unique_ptr<FakeLogind> fake(new FakeLogind());
    fake->active_ = active;
    fake->locked_ = lockedHint;
    fake->bus_ = platform::sdbus::openBus(address, false);
    if (!fake->bus_) return fail("cannot connect to the private bus");
    sd_bus* bus = fake->bus_.get();
    if (sd_bus_request_name(bus, "org.freedesktop.login1", 0) < 0 ||
        sd_bus_request_name(bus, "org.freedesktop.ScreenSaver", 0) < 0) {
      return fail("cannot own the logind and screen saver names");
    }
    sd_bus_slot* slot = nullptr;
    if (sd_bus_add_object(bus, &slot, "/org/freedesktop/login1", onManager, fake.get()) < 0) {
      return fail("cannot export the manager");
    }
    fake->managerSlot_.reset(slot);
    if (sd_bus_add_object(bus, &slot, kSessionPath, onSession, fake.get()) < 0) {
      return fail("cannot export the session");
    }
    fake->sessionSlot_.reset(slot);
    fake->wake_.reset(eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
    fake->thread_ = std::thread([f = fake.get()] { f->run(); });
    return fake;
  }

  ~FakeLogind() {
    {
      std::lock_guard lock(mutex_);
      stopping_ = true;
    }
    wake();
    if (thread_.joinable()) thread_.join();
  }
  FakeLogind(const FakeLogind&) = delete;
  FakeLogind& operator=(const FakeLogind&) = delete;

  // Waits until `count` more property reads have been answered (a watcher reads the session's state
  // last when it sets up).
  bool waitForPropertyReads(int count, double seconds) {
    for (int i = 0; i < count; ++i) {
      if (!reads_.wait(seconds)) return false;
    }
    return true;
  }

  void setActive(bool active) {
    queue([this, active](sd_bus* bus) {
      active_ = active;
      changed(bus, "Active", active);
    });
  }
  void setLockedHint(bool locked) {
    queue([this, locked](sd_bus* bus) {
      locked_ = locked;
      changed(bus, "LockedHint", locked);
    });
  }
  void lock() { signal(kSessionPath, kSession, "Lock"); }
  void unlock() { signal(kSessionPath, kSession, "Unlock"); }
  void prepareForSleep(bool starting) {
    signal("/org/freedesktop/login1", kManager, "PrepareForSleep", starting);
  }
  void prepareForShutdown(bool starting) {
    signal("/org/freedesktop/login1", kManager, "PrepareForShutdown", starting);
  }
  // "what/who/mode" of every inhibitor asked for whose hold is still open.
  std::vector<std::string> heldInhibitors() {
    std::vector<std::string> out;
    std::lock_guard lock(mutex_);
    for (const auto& [description, fd] : inhibitors_) {
      pollfd pfd{fd.get(), POLLIN, 0};
      if (poll(&pfd, 1, 0) == 0) out.push_back(description);
    }
    return out;
  }
  // How the manager answers GetSessionByPID and GetSession; set before a watcher asks.
  enum class Lookup { path, noPath, error };
  void setSessionLookups(Lookup byPid, Lookup automatic) {
    byPid_ = byPid;
    automatic_ = automatic;
  }
  // The InhibitDelayMaxUSec the manager reports; set before a watcher asks.
  void setMaxDelayUSec(std::uint64_t value) { maxDelayUSec_ = value; }

  // The manager's SessionRemoved for `path` (the watcher's own session by default).
  void removeSession(const char* path = kSessionPath) {
    queue([path](sd_bus* bus) {
      sd_bus_emit_signal(bus, "/org/freedesktop/login1", kManager, "SessionRemoved", "so", "31", path);
    });
  }

  void screenSaverActive(bool on) {
    signal("/org/freedesktop/ScreenSaver", "org.freedesktop.ScreenSaver", "ActiveChanged", on);
  }
  // PropertiesChanged with Active as a text, then with a changed list that is not a dictionary.
  void sendMalformedChanges() {
    queue([](sd_bus* bus) {
      sd_bus_message* raw = nullptr;
      sd_bus_message_new_signal(bus, &raw, kSessionPath, kProperties, "PropertiesChanged");
      platform::sdbus::Message m(raw);
      sd_bus_message_append(raw, "s", kSession);
      sd_bus_message_open_container(raw, 'a', "{sv}");
      sd_bus_message_append(raw, "{sv}", "Active", "s", "no");
      sd_bus_message_close_container(raw);
      sd_bus_message_append(raw, "as", 0);
      sd_bus_send(bus, raw, nullptr);
      sd_bus_emit_signal(bus, kSessionPath, kProperties, "PropertiesChanged", "sas", kSession, 1, "Active");
    });
  }

 private:
  static constexpr const char* kManager = "org.freedesktop.login1.Manager";
  static constexpr const char* kSession = "org.freedesktop.login1.Session";
  static constexpr const char* kProperties = "org.freedesktop.DBus.Properties";

  FakeLogind() = default;

  void queue(std::function<void(sd_bus*)> action) {
    {
      std::lock_guard lock(mutex_);
      actions_.push_back(std::move(action));
    }
    wake();
  }
  void wake() {
    const std::uint64_t one = 1;
    [[maybe_unused]] const ssize_t n = write(wake_.get(), &one, sizeof one);
  }

  void signal(const char* path, const char* interface, const char* member) {
    queue([=](sd_bus* bus) { sd_bus_emit_signal(bus, path, interface, member, nullptr); });
  }
  void signal(const char* path, const char* interface, const char* member, bool value) {
    queue([=](sd_bus* bus) { sd_bus_emit_signal(bus, path, interface, member, "b", value ? 1 : 0); });
  }

  static void changed(sd_bus* bus, const char* name, bool value) {
    sd_bus_message* raw = nullptr;
    if (sd_bus_message_new_signal(bus, &raw, kSessionPath, kProperties, "PropertiesChanged") < 0) return;
    platform::sdbus::Message m(raw);
    sd_bus_message_append(raw, "s", kSession);
    sd_bus_message_open_container(raw, 'a', "{sv}");
    sd_bus_message_append(raw, "{sv}", "IdleHint", "b", 0);  // something the watcher skips
    sd_bus_message_append(raw, "{sv}", name, "b", value ? 1 : 0);
    sd_bus_message_close_container(raw);
    sd_bus_message_append(raw, "as", 0);
    sd_bus_send(bus, raw, nullptr);
  }

  static int onManager(sd_bus_message* m, void* userdata, sd_bus_error*) {
    auto* self = static_cast<FakeLogind*>(userdata);
    const bool byPid = sd_bus_message_is_method_call(m, kManager, "GetSessionByPID");
    if (byPid || sd_bus_message_is_method_call(m, kManager, "GetSession")) {
      switch (byPid ? self->byPid_.load() : self->automatic_.load()) {
        case Lookup::path:
          return sd_bus_reply_method_return(m, "o", kSessionPath);
        case Lookup::noPath:
          return sd_bus_reply_method_return(m, nullptr);
        case Lookup::error:
          return sd_bus_reply_method_errorf(m, "org.freedesktop.login1.NoSessionForPID", "no session");
      }
    }
    if (sd_bus_message_is_method_call(m, kManager, "Inhibit")) return self->inhibit(m);
    if (sd_bus_message_is_method_call(m, kProperties, "Get")) {
      const char* interface = nullptr;
      const char* name = nullptr;
      if (sd_bus_message_read(m, "ss", &interface, &name) < 0) return 0;
      if (std::strcmp(name, "InhibitDelayMaxUSec") == 0) {
        return sd_bus_reply_method_return(m, "v", "t", static_cast<std::uint64_t>(self->maxDelayUSec_));
      }
      return sd_bus_reply_method_errorf(m, SD_BUS_ERROR_UNKNOWN_PROPERTY, "no property %s", name);
    }
    return 0;
  }

  // Like logind: the caller gets one end of a pipe; the hold ends when every copy of it is closed.
  int inhibit(sd_bus_message* m) {
    const char* what = nullptr;
    const char* who = nullptr;
    const char* why = nullptr;
    const char* mode = nullptr;
    if (sd_bus_message_read(m, "ssss", &what, &who, &why, &mode) < 0) return 0;
    int fds[2];
    if (pipe2(fds, O_CLOEXEC) != 0) return sd_bus_reply_method_errorf(m, SD_BUS_ERROR_FAILED, "no pipe");
    const int r = sd_bus_reply_method_return(m, "h", fds[1]);
    close(fds[1]);
    std::lock_guard lock(mutex_);
    inhibitors_.push_back({std::string(what) + "/" + who + "/" + mode, UniqueFd(fds[0])});
    return r < 0 ? r : 1;
  }

  static int onSession(sd_bus_message* m, void* userdata, sd_bus_error*) {
    auto* self = static_cast<FakeLogind*>(userdata);
    if (!sd_bus_message_is_method_call(m, kProperties, "Get")) return 0;
    const char* interface = nullptr;
    const char* name = nullptr;
    if (sd_bus_message_read(m, "ss", &interface, &name) < 0) return 0;
    int r;
    if (std::strcmp(name, "Active") == 0) {
      r = sd_bus_reply_method_return(m, "v", "b", self->active_ ? 1 : 0);
    } else if (std::strcmp(name, "LockedHint") == 0) {
      r = sd_bus_reply_method_return(m, "v", "b", self->locked_ ? 1 : 0);
    } else {
      r = sd_bus_reply_method_errorf(m, SD_BUS_ERROR_UNKNOWN_PROPERTY, "no property %s", name);
    }
    self->reads_.signal();
    return r < 0 ? r : 1;
  }

  void run() {
    sd_bus* bus = bus_.get();
    for (;;) {
      while (sd_bus_process(bus, nullptr) > 0) {
      }
      std::deque<std::function<void(sd_bus*)>> actions;
      {
        std::lock_guard lock(mutex_);
        if (stopping_) return;
        actions.swap(actions_);
      }
      for (auto& action : actions) action(bus);
      sd_bus_flush(bus);
      if (!actions.empty()) continue;
      pollfd fds[2] = {{wake_.get(), POLLIN, 0},
                       {sd_bus_get_fd(bus), static_cast<short>(sd_bus_get_events(bus)), 0}};
      poll(fds, 2, 1000);
      std::uint64_t drained = 0;
      [[maybe_unused]] const ssize_t n = read(wake_.get(), &drained, sizeof drained);
    }
  }

  platform::sdbus::Bus bus_;
  platform::sdbus::Slot managerSlot_;
  platform::sdbus::Slot sessionSlot_;
  UniqueFd wake_;
  std::thread thread_;
  Semaphore reads_{0};
  bool active_ = true;  // on the fake's thread only (after start)
  bool locked_ = false;
  std::atomic<std::uint64_t> maxDelayUSec_{5000000};
  std::atomic<Lookup> byPid_{Lookup::path};
  std::atomic<Lookup> automatic_{Lookup::path};
  std::mutex mutex_;  // guards the three below
  std::deque<std::function<void(sd_bus*)>> actions_;
  bool stopping_ = false;
  std::vector<std::pair<std::string, UniqueFd>> inhibitors_;
};

}  // namespace qv::test
