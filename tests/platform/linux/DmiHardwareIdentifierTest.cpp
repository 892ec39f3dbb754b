#include <gtest/gtest.h>

#include <fstream>

#include "platform/linux/DmiHardwareIdentifier.h"
#include "support/TestHome.h"

namespace qv::platform::dmi {
namespace {

TEST(DmiHardwareIdentifierTest, ProductUuidFirstThenMachineIdThenNone) {
  test::TempFolder folder("qv-dmi");
  const auto product = folder / "product_uuid";
  const auto machine = folder / "machine-id";
  auto put = [](const std::filesystem::path& path, const std::string& text) { std::ofstream(path) << text; };
  struct Case {
    const char* name;
    std::optional<std::string> productText;
    std::optional<std::string> machineText;
    std::optional<std::string> expected;
  };
  const std::vector<Case> cases = {
      {"product uuid", "4c4c4544-0042-3510-8048-b4c04f4a4e32\n", "0123456789abcdef0123456789abcdef\n",
       "4C4C4544-0042-3510-8048-B4C04F4A4E32"},
      {"product unreadable", std::nullopt, "0123456789abcdef0123456789abcdef\n",
       "01234567-89AB-CDEF-0123-456789ABCDEF"},
      {"product malformed", "not-a-uuid", "0123456789abcdef0123456789abcdef",
       "01234567-89AB-CDEF-0123-456789ABCDEF"},
      {"machine id malformed", std::nullopt, "0123456789abcdef0123456789abcdeg", std::nullopt},
      {"overlong file", std::string(4096, 'a'), std::nullopt, std::nullopt},
      {"nothing", std::nullopt, std::nullopt, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::filesystem::remove(product);
    std::filesystem::remove(machine);
    if (c.productText) put(product, *c.productText);
    if (c.machineText) put(machine, *c.machineText);
    EXPECT_EQ(DmiHardwareIdentifier(product, machine).platformUUID(), c.expected);
  }
}

}  // namespace
}  // namespace qv::platform::dmi
