#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

#include "platform/linux/X11PixelFormat.h"

namespace qv::platform::x11 {
namespace {

TEST(X11PixelFormatTest, ConvertsTrueColourLayoutsToBgrx) {
  struct Case {
    const char* name;
    PixelFormat format;
    std::vector<std::uint8_t> row;  // two pixels, padded to 32 bits
    std::vector<std::uint8_t> bgrx;
  };
  const PixelFormat rgb565{16, true, 0xF800, 0x07E0, 0x001F};
  const PixelFormat rgb101010{32, true, 0x3FF00000, 0x000FFC00, 0x000003FF};
  const std::vector<Case> cases = {
      {"565, red and white", rgb565, {0x00, 0xF8, 0xFF, 0xFF}, {0, 0, 255, 0, 255, 255, 255, 0}},
      {"565, green and blue", rgb565, {0xE0, 0x07, 0x1F, 0x00}, {0, 255, 0, 0, 255, 0, 0, 0}},
      {"565, half-way green rounds to the nearest 8-bit value",
       rgb565,
       {0x00, 0x04, 0x00, 0x00},
       {0, 130, 0, 0, 0, 0, 0, 0}},
      {"565 with the most significant byte first",
       PixelFormat{16, false, 0xF800, 0x07E0, 0x001F},
       {0xF8, 0x00, 0x00, 0x1F},
       {0, 0, 255, 0, 255, 0, 0, 0}},
      {"10-10-10, red and blue",
       rgb101010,
       {0x00, 0x00, 0xF0, 0x3F, 0xFF, 0x03, 0x00, 0x00},
       {0, 0, 255, 0, 255, 0, 0, 0}},
      {"10-10-10, green at a quarter",
       rgb101010,
       {0x00, 0x00, 0x04, 0x00, 0x00, 0x00, 0x00, 0x00},
       {0, 64, 0, 0, 0, 0, 0, 0}},
      {"BGR order in 32 bits",
       PixelFormat{32, true, 0x0000FF, 0x00FF00, 0xFF0000},
       {0x11, 0x22, 0x33, 0x00, 0xFF, 0x00, 0x00, 0x00},
       {0x33, 0x22, 0x11, 0, 0, 0, 255, 0}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_EQ(c.format.rowBytes(2), c.row.size());
    // Two rows, so that the second is read from the row stride.
    std::vector<std::uint8_t> source = c.row;
    source.insert(source.end(), c.row.begin(), c.row.end());
    std::vector<std::uint8_t> out(16, 0xAA);
    convertToBgrx(c.format, source.data(), c.format.rowBytes(2), 2, 2, out.data());
    std::vector<std::uint8_t> expected = c.bgrx;
    expected.insert(expected.end(), c.bgrx.begin(), c.bgrx.end());
    EXPECT_EQ(out, expected);
  }
}

TEST(X11PixelFormatTest, RowsArePaddedToThirtyTwoBits) {
  const PixelFormat rgb565{16, true, 0xF800, 0x07E0, 0x001F};
  EXPECT_EQ(rgb565.rowBytes(1), 4u);
  EXPECT_EQ(rgb565.rowBytes(3), 8u);
  EXPECT_EQ(PixelFormat{}.rowBytes(3), 12u);
  EXPECT_TRUE(PixelFormat{}.isBgrx());
  EXPECT_FALSE(rgb565.isBgrx());
}

}  // namespace
}  // namespace qv::platform::x11
