#pragma once

#include <systemd/sd-bus.h>

#include <memory>
#include <string>

namespace qv::platform::sdbus {

// Owners of the sd-bus handles: each releases its handle once, on every path.
struct BusRelease {
  // Sends what is still queued, then closes: a connection is never left half-open.
  void operator()(sd_bus* bus) const { sd_bus_flush_close_unref(bus); }
};
struct SlotRelease {
  void operator()(sd_bus_slot* slot) const { sd_bus_slot_unref(slot); }
};
struct MessageRelease {
  void operator()(sd_bus_message* message) const { sd_bus_message_unref(message); }
};

using Bus = std::unique_ptr<sd_bus, BusRelease>;
using Slot = std::unique_ptr<sd_bus_slot, SlotRelease>;
using Message = std::unique_ptr<sd_bus_message, MessageRelease>;

// An sd_bus_error that frees itself.
class Error {
 public:
  Error() = default;
  ~Error() { sd_bus_error_free(&error_); }
  Error(const Error&) = delete;
  Error& operator=(const Error&) = delete;

  sd_bus_error* get() { return &error_; }
  const char* message() const { return error_.message ? error_.message : ""; }

 private:
  sd_bus_error error_ = SD_BUS_ERROR_NULL;
};

// A client connection to the bus at `address` ("unix:path=..."), or, when empty, the system bus
// (`system` true) or the user's session bus. Null when it cannot be opened.
Bus openBus(const std::string& address, bool system);

}  // namespace qv::platform::sdbus
