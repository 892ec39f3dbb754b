#include <gtest/gtest.h>
#include <turbojpeg.h>

#include <algorithm>
#include <cmath>

#include "monitoring/Jpeg.h"

namespace qv {
namespace {

using platform::PixelImage;
using platform::PixelLayout;
using platform::PixelView;

PixelImage gradient(int width, int height, PixelLayout layout) {
  PixelImage image{width, height, layout,
                   std::vector<std::uint8_t>(static_cast<std::size_t>(width) * height * 4)};
  for (int y = 0; y < height; ++y) {
    for (int x = 0; x < width; ++x) {
      auto* p = &image.bytes[(static_cast<std::size_t>(y) * width + x) * 4];
      p[0] = static_cast<std::uint8_t>(x * 255 / width);
      p[1] = static_cast<std::uint8_t>(y * 255 / height);
      p[2] = 128;
      p[3] = 255;
    }
  }
  return image;
}

struct Header {
  int width = 0;
  int height = 0;
};

Header decodeHeader(const std::vector<std::uint8_t>& jpeg) {
  tjhandle handle = tjInitDecompress();
  Header h;
  int subsampling = 0;
  int colorspace = 0;
  EXPECT_EQ(
      tjDecompressHeader3(handle, jpeg.data(), jpeg.size(), &h.width, &h.height, &subsampling, &colorspace),
      0);
  tjDestroy(handle);
  return h;
}

TEST(JpegTest, EncodesBothLayoutsAtTheirSizeAndLowerQualityIsSmaller) {
  for (const auto layout : {PixelLayout::BGRX, PixelLayout::RGBA}) {
    SCOPED_TRACE(layout == PixelLayout::BGRX ? "BGRX" : "RGBA");
    const auto image = gradient(321, 123, layout);
    const auto high = encodeJpeg(image.view(), 0.9);
    const auto low = encodeJpeg(image.view(), 0.2);
    ASSERT_TRUE(high && low);
    EXPECT_EQ((*high)[0], 0xFF);
    EXPECT_EQ((*high)[1], 0xD8);
    const auto h = decodeHeader(*high);
    EXPECT_EQ(h.width, 321);
    EXPECT_EQ(h.height, 123);
    EXPECT_LT(low->size(), high->size());
  }
}

TEST(JpegTest, HonoursTheStrideOfACroppedView) {
  const auto image = gradient(100, 50, PixelLayout::BGRX);
  // The right half of each row, as a capture clipped to one monitor is.
  const PixelView half{image.bytes.data() + 50 * 4, 50, 50, 100 * 4, PixelLayout::BGRX};
  const auto jpeg = encodeJpeg(half, 0.6);
  ASSERT_TRUE(jpeg);
  EXPECT_EQ(decodeHeader(*jpeg).width, 50);
}

TEST(JpegTest, RefusesEmptyOrInconsistentPixels) {
  const auto image = gradient(10, 10, PixelLayout::RGBA);
  const struct {
    const char* name;
    PixelView view;
    double quality;
  } cases[] = {
      {"no data", PixelView{nullptr, 10, 10, 40, PixelLayout::RGBA}, 0.6},
      {"zero width", PixelView{image.bytes.data(), 0, 10, 40, PixelLayout::RGBA}, 0.6},
      {"stride shorter than a row", PixelView{image.bytes.data(), 10, 10, 39, PixelLayout::RGBA}, 0.6},
      {"quality not a number", image.view(), std::nan("")},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_FALSE(encodeJpeg(c.view, c.quality));
  }
}

TEST(JpegTest, TheThreadKeepsItsBufferAndGrowsItForALargerPicture) {
  const auto small = gradient(64, 48, PixelLayout::BGRX);
  const auto large = gradient(1000, 700, PixelLayout::RGBA);
  const auto first = encodeJpegToThreadBuffer(small.view(), 0.6);
  ASSERT_TRUE(first);
  const std::vector<std::uint8_t> firstBytes(first->begin(), first->end());
  const auto again = encodeJpegToThreadBuffer(small.view(), 0.6);
  ASSERT_TRUE(again);
  EXPECT_EQ(again->data(), first->data()) << "the same buffer, not a new one";
  EXPECT_TRUE(std::equal(again->begin(), again->end(), firstBytes.begin(), firstBytes.end()));

  const auto grown = encodeJpegToThreadBuffer(large.view(), 0.9);
  ASSERT_TRUE(grown);
  EXPECT_EQ(decodeHeader(std::vector<std::uint8_t>(grown->begin(), grown->end())).width, 1000);
  const auto copy = encodeJpeg(small.view(), 0.6);
  ASSERT_TRUE(copy);
  EXPECT_EQ(*copy, firstBytes) << "a smaller picture after a larger one fits the kept buffer";
}

}  // namespace
}  // namespace qv
