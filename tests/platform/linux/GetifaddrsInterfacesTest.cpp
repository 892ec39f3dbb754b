#include <gtest/gtest.h>

#include "platform/linux/GetifaddrsInterfaces.h"

namespace qv::platform::ifaddrs {
namespace {

TEST(GetifaddrsInterfacesTest, TheLoopbackInterfaceIsInTheSnapshot) {
  auto interfaces = std::make_shared<GetifaddrsInterfaces>();
  const auto list = interfaces->addresses();
  ASSERT_FALSE(list.empty());
  bool sawLoopback = false;
  for (const auto& entry : list) {
    if (entry.name == "lo" && entry.ipv4) {
      sawLoopback = true;
      EXPECT_TRUE(entry.up);
      EXPECT_EQ(entry.address, "127.0.0.1");
      EXPECT_EQ(entry.netmask, "255.0.0.0");
    }
  }
  EXPECT_TRUE(sawLoopback);
}

}  // namespace
}  // namespace qv::platform::ifaddrs
