#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "platform/HardwareIdentifier.h"

namespace qv::platform::dmi {

// The firmware's product UUID (readable by root only on most systems), else the systemd machine ID
// written as a UUID, else none.
class DmiHardwareIdentifier final : public HardwareIdentifier {
 public:
  explicit DmiHardwareIdentifier(std::filesystem::path productUuid = "/sys/class/dmi/id/product_uuid",
                                 std::filesystem::path machineId = "/etc/machine-id");

  std::optional<std::string> platformUUID() const override;

  // "ABCDEF01-..." from a product UUID text (either case, surrounding blanks allowed); none otherwise.
  static std::optional<std::string> fromProductUuid(std::string_view text);
  // The 32 hexadecimal digits of a machine ID as a UUID text; none otherwise.
  static std::optional<std::string> fromMachineId(std::string_view text);

 private:
  std::filesystem::path productUuid_;
  std::filesystem::path machineId_;
};

}  // namespace qv::platform::dmi
