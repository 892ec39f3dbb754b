#include "platform/linux/SdBusHandles.h"

namespace qv::platform::sdbus {

Bus openBus(const std::string& address, bool system) {
  sd_bus* raw = nullptr;
  if (address.empty()) {
    if ((system ? sd_bus_open_system(&raw) : sd_bus_open_user(&raw)) < 0) return nullptr;
    return Bus(raw);
  }
  if (sd_bus_new(&raw) < 0) return nullptr;
  Bus bus(raw);
  if (sd_bus_set_address(raw, address.c_str()) < 0 || sd_bus_set_bus_client(raw, 1) < 0 ||
      sd_bus_start(raw) < 0) {
    return nullptr;
  }
  return bus;
}

}  // namespace qv::platform::sdbus
