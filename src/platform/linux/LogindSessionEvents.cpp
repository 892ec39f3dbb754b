#include "platform/linux/LogindSessionEvents.h"

#include <poll.h>
#include <sys/eventfd.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cmath>
#include <condition_variable>
#include <cstdint>
#include <cstring>
#include <mutex>
#include <optional>
#include <utility>
#include <vector>

#include "platform/linux/LogindNames.h"
#include "platform/linux/LogindSession.h"
#include "platform/linux/SdBusHandles.h"
#include "runtime/Clock.h"

namespace qv::platform::logind {

namespace {

constexpr const char* kProperties = "org.freedesktop.DBus.Properties";

// Bounds on what one wake-up of the thread handles: a flood on the bus cannot starve cancel().
constexpr int kMaxMessagesPerRound = 64;
constexpr int kMaxChangedProperties = 64;

// How soon a lost bus is connected to again: at first, and at most.
constexpr double kFirstRetrySeconds = 1;
constexpr double kLastRetrySeconds = 60;

}  // namespace

// The connections and what is known of the session; lives on the watcher's thread only.
struct LogindSessionEvents::Watch {
  std::shared_ptr<Delivery> delivery;
  sdbus::Bus system;
  sdbus::Bus session;
  // Released before their buses (declared after them).
  std::vector<sdbus::Slot> systemSlots;
  std::vector<sdbus::Slot> sessionSlots;
  std::string sessionPath;
  bool active = true;  // a program that runs is taken to be in the active session until told otherwise
  bool locked = false;
  bool powerOffAnnounced = false;  // by PrepareForShutdown(true), not yet called off

  void post(SessionEvent event) { delivery->post(event); }

  void setActive(bool now) {
    if (now == active) return;
    active = now;
    post(now ? SessionEvent::becameActive : SessionEvent::resignedActive);
  }

  // Lock, LockedHint and the screen saver all tell the same thing: one notice per change.
  void setLocked(bool now) {
    if (now == locked) return;
    locked = now;
    post(now ? SessionEvent::screenLocked : SessionEvent::screenUnlocked);
  }

  bool match(sd_bus* bus, const char* sender, const char* path, const char* interface, const char* member,
             sd_bus_message_handler_t callback) {
    sd_bus_slot* raw = nullptr;
    if (sd_bus_match_signal(bus, &raw, sender, path, interface, member, callback, this) < 0) return false;
    (bus == system.get() ? systemSlots : sessionSlots).emplace_back(raw);
    return true;
  }

  void dropSystem() {
    systemSlots.clear();
    system.reset();
  }
  void dropSession() {
    sessionSlots.clear();
    session.reset();
  }
};

namespace {

using Watch = LogindSessionEvents::Watch;

Watch& watchOf(void* userdata) {
  return *static_cast<Watch*>(userdata);
}

std::optional<bool> readBool(sd_bus_message* message) {
  int value = 0;
  if (sd_bus_message_read(message, "b", &value) < 0) return std::nullopt;
  return value != 0;
}

int onPrepareForSleep(sd_bus_message* message, void* userdata, sd_bus_error*) {
  if (auto starting = readBool(message)) {
    watchOf(userdata).post(*starting ? SessionEvent::willSleep : SessionEvent::didWake);
  }
  return 0;
}

// false: an announced shut-down was called off. Told only after its announcement was told.
int onPrepareForShutdown(sd_bus_message* message, void* userdata, sd_bus_error*) {
  Watch& watch = watchOf(userdata);
  const auto starting = readBool(message);
  if (!starting || (!*starting && !watch.powerOffAnnounced)) return 0;
  watch.powerOffAnnounced = *starting;
  watch.post(*starting ? SessionEvent::willPowerOff : SessionEvent::powerOffCancelled);
  return 0;
}

// The session's end is the log-out: told as the power-off announcement it stands for here.
int onSessionRemoved(sd_bus_message* message, void* userdata, sd_bus_error*) {
  Watch& watch = watchOf(userdata);
  const char* id = nullptr;
  const char* path = nullptr;
  if (sd_bus_message_read(message, "so", &id, &path) < 0) return 0;
  if (watch.sessionPath == path) watch.post(SessionEvent::willPowerOff);
  return 0;
}

int onLock(sd_bus_message*, void* userdata, sd_bus_error*) {
  watchOf(userdata).setLocked(true);
  return 0;
}

int onUnlock(sd_bus_message*, void* userdata, sd_bus_error*) {
  watchOf(userdata).setLocked(false);
  return 0;
}

int onScreenSaver(sd_bus_message* message, void* userdata, sd_bus_error*) {
  if (auto on = readBool(message)) watchOf(userdata).setLocked(*on);
  return 0;
}

// PropertiesChanged of the session: "s" interface, "a{sv}" changed values, "as" invalidated names.
// Only boolean values of Active and LockedHint are read; anything malformed ends the reading.
int onSessionProperties(sd_bus_message* message, void* userdata, sd_bus_error*) {
  Watch& watch = watchOf(userdata);
  const char* interface = nullptr;
  if (sd_bus_message_read(message, "s", &interface) < 0 || std::strcmp(interface, kSession) != 0) return 0;
  if (sd_bus_message_enter_container(message, SD_BUS_TYPE_ARRAY, "{sv}") < 0) return 0;
  for (int i = 0; i < kMaxChangedProperties; ++i) {
    if (sd_bus_message_enter_container(message, SD_BUS_TYPE_DICT_ENTRY, "sv") <= 0) break;
    const char* name = nullptr;
    if (sd_bus_message_read(message, "s", &name) < 0) return 0;
    const bool wanted = std::strcmp(name, "Active") == 0 || std::strcmp(name, "LockedHint") == 0;
    if (wanted && sd_bus_message_enter_container(message, SD_BUS_TYPE_VARIANT, "b") > 0) {
      const auto value = readBool(message);
      if (!value || sd_bus_message_exit_container(message) < 0) return 0;
      if (name[0] == 'A') {
        watch.setActive(*value);
      } else {
        watch.setLocked(*value);
      }
    } else if (sd_bus_message_skip(message, "v") < 0) {
      return 0;
    }
    if (sd_bus_message_exit_container(message) < 0) return 0;
  }
  return 0;
}

// Handles what is pending without blocking; false when the connection is gone.
bool pump(sd_bus* bus) {
  for (int i = 0; i < kMaxMessagesPerRound; ++i) {
    const int r = sd_bus_process(bus, nullptr);
    if (r < 0) return false;
    if (r == 0) break;
  }
  return true;
}

// Milliseconds until sd-bus wants to run again (-1: no deadline), merged into `timeout`.
void mergeTimeout(sd_bus* bus, int& timeout) {
  std::uint64_t until = 0;
  if (sd_bus_get_timeout(bus, &until) < 0 || until == UINT64_MAX) return;
  timespec ts{};
  ::clock_gettime(CLOCK_MONOTONIC, &ts);
  const std::uint64_t now =
      static_cast<std::uint64_t>(ts.tv_sec) * 1000000u + static_cast<std::uint64_t>(ts.tv_nsec) / 1000u;
  const std::uint64_t ms = until <= now ? 0 : (until - now + 999) / 1000;
  const int bounded = static_cast<int>(std::min<std::uint64_t>(ms, INT_MAX));
  timeout = timeout < 0 ? bounded : std::min(timeout, bounded);
}

}  // namespace

LogindSessionEvents::LogindSessionEvents() : LogindSessionEvents(Options()) {}

LogindSessionEvents::LogindSessionEvents(Options options)
    : options_(std::move(options)), delivery_(std::make_shared<Delivery>()) {}

LogindSessionEvents::~LogindSessionEvents() {
  cancel();
}

void LogindSessionEvents::start(std::shared_ptr<SerialQueue> queue, Handler handler) {
  if (!delivery_->open(std::move(queue), std::move(handler))) return;
  wakeFd_.reset(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
  if (!wakeFd_.valid()) return;  // without a way to stop it, no thread is started
  thread_ = std::thread([this] { run(); });
}

void LogindSessionEvents::run() {
  Watch watch;
  watch.delivery = delivery_;
  // Set-up makes a few calls, each bounded; cancel() is looked at between them.
  connectSession(watch);
  if (delivery_->isClosed()) return;
  connectSystem(watch, false);
  if (delivery_->isClosed()) return;

  // A lost bus (a restarted daemon, a dropped connection) is connected to again, less often the longer
  // it stays away.
  double retryAfter = kFirstRetrySeconds;
  double nextRetry = uptimeNow() + retryAfter;
  for (;;) {
    if (watch.system && !pump(watch.system.get())) watch.dropSystem();
    if (watch.session && !pump(watch.session.get())) watch.dropSession();
    if ((!watch.system || !watch.session) && uptimeNow() >= nextRetry) {
      if (!watch.session) connectSession(watch);
      if (delivery_->isClosed()) return;
      if (!watch.system) connectSystem(watch, true);
      if (delivery_->isClosed()) return;
      retryAfter =
          watch.system && watch.session ? kFirstRetrySeconds : std::min(2 * retryAfter, kLastRetrySeconds);
      nextRetry = uptimeNow() + retryAfter;
    }
    pollfd fds[3] = {};
    nfds_t count = 0;
    fds[count++] = {wakeFd_.get(), POLLIN, 0};
    int timeout = -1;
    for (sd_bus* bus : {watch.system.get(), watch.session.get()}) {
      if (!bus) continue;
      const int fd = sd_bus_get_fd(bus);
      const int events = sd_bus_get_events(bus);
      if (fd < 0 || events < 0) continue;
      fds[count++] = {fd, static_cast<short>(events), 0};
      mergeTimeout(bus, timeout);
    }
    if (!watch.system || !watch.session) {
      const int untilRetry = static_cast<int>(std::ceil(std::max(nextRetry - uptimeNow(), 0.0) * 1000));
      timeout = timeout < 0 ? untilRetry : std::min(timeout, untilRetry);
    }
    const int ready = ::poll(fds, count, timeout);
    if (ready < 0 && errno != EINTR) return;
    if (fds[0].revents) return;
  }
}

void LogindSessionEvents::connectSession(Watch& watch) {
  watch.session = sdbus::openBus(options_.sessionBusAddress, false);
  if (!watch.session) return;
  sd_bus_set_method_call_timeout(watch.session.get(), callTimeout());
  if (!watch.match(watch.session.get(), kScreenSaver, nullptr, kScreenSaver, "ActiveChanged",
                   onScreenSaver)) {
    watch.dropSession();
  }
}

void LogindSessionEvents::connectSystem(Watch& watch, bool again) {
  watch.system = sdbus::openBus(options_.systemBusAddress, true);
  if (!watch.system) return;
  sd_bus* bus = watch.system.get();
  sd_bus_set_method_call_timeout(bus, callTimeout());
  bool ok = watch.match(bus, kLogind, kManagerPath, kManager, "PrepareForSleep", onPrepareForSleep) &&
            watch.match(bus, kLogind, kManagerPath, kManager, "PrepareForShutdown", onPrepareForShutdown);
  watch.sessionPath.clear();
  if (ok && !delivery_->isClosed()) {
    if (auto path = ownSessionPath(bus)) watch.sessionPath = std::move(*path);
  }
  if (ok && !watch.sessionPath.empty() && !delivery_->isClosed()) {
    const char* path = watch.sessionPath.c_str();
    ok = watch.match(bus, kLogind, kManagerPath, kManager, "SessionRemoved", onSessionRemoved) &&
         watch.match(bus, kLogind, path, kProperties, "PropertiesChanged", onSessionProperties) &&
         watch.match(bus, kLogind, path, kSession, "Lock", onLock) &&
         watch.match(bus, kLogind, path, kSession, "Unlock", onUnlock);
    // Reading the session's state comes last: once it is answered, every match is in place. At start
    // only changes from here on are told; after a lost connection, what changed meanwhile is told too.
    if (ok && !delivery_->isClosed()) {
      const bool active = sessionFlag(bus, watch.sessionPath, "Active").value_or(watch.active);
      if (again) {
        watch.setActive(active);
      } else {
        watch.active = active;
      }
    }
    if (ok && !delivery_->isClosed()) {
      const bool locked = sessionFlag(bus, watch.sessionPath, "LockedHint").value_or(watch.locked);
      if (again) {
        watch.setLocked(locked);
      } else {
        watch.locked = locked;
      }
    }
  }
  // Without the session (logind not there yet, say after the bus came back) nothing of it can be told:
  // the connection is tried again later.
  if (!ok || watch.sessionPath.empty()) watch.dropSystem();
}

std::uint64_t LogindSessionEvents::callTimeout() const {
  return static_cast<std::uint64_t>(std::max(options_.callTimeoutSeconds, 0.001) * 1e6);
}

void LogindSessionEvents::cancel() {
  delivery_->close();
  if (thread_.joinable()) {
    const std::uint64_t one = 1;
    [[maybe_unused]] const ssize_t n = ::write(wakeFd_.get(), &one, sizeof one);
    thread_.join();
  }
  wakeFd_.reset();
}

}  // namespace qv::platform::logind
