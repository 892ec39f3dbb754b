#include <gtest/gtest.h>

#include <array>
#include <cstdint>
#include <cstdlib>
#include <functional>
#include <string>
#include <vector>

#include "monitoring/ImageDecoding.h"
#include "monitoring/ImageTestSupport.h"

namespace qv {
namespace {

using platform::PixelImage;
using Decoder = std::function<std::optional<PixelImage>(std::string_view, std::int64_t)>;

struct Format {
  const char* name;
  std::function<std::string(const PixelImage&)> encode;
  Decoder decode;
};

std::vector<Format> formats() {
  return {
      {"PNG", [](const PixelImage& i) { return test::pngOf(i); },
       [](std::string_view b, std::int64_t cap) { return decodePng(b, cap); }},
      {"TIFF LZW", [](const PixelImage& i) { return test::tiffOf(i); },
       [](std::string_view b, std::int64_t cap) { return decodeTiff(b, cap); }},
      {"TIFF uncompressed", [](const PixelImage& i) { return test::tiffOf(i, COMPRESSION_NONE); },
       [](std::string_view b, std::int64_t cap) { return decodeTiff(b, cap); }},
  };
}

// Three pixels: opaque red, half-transparent orange, fully transparent white; top row first.
PixelImage sample() {
  PixelImage image{3, 2, platform::PixelLayout::RGBA, {}};
  image.bytes = {255, 0, 0,   255, 200, 100, 50, 128, 255, 255, 255, 0,
                 0,   0, 255, 255, 0,   255, 0,  255, 10,  20,  30,  255};
  return image;
}

TEST(ImageDecodingTest, DecodesToRgbaPremultipliedTopRowFirst) {
  const PixelImage original = sample();
  const std::array<std::uint8_t, 24> expected = {255, 0, 0,   255, 100, 50,  25, 128, 0,  0,  0,  0,
                                                 0,   0, 255, 255, 0,   255, 0,  255, 10, 20, 30, 255};
  for (const auto& format : formats()) {
    SCOPED_TRACE(format.name);
    const auto decoded = format.decode(format.encode(original), kMaxDecodedPixels);
    ASSERT_TRUE(decoded);
    EXPECT_EQ(decoded->width, 3);
    EXPECT_EQ(decoded->height, 2);
    EXPECT_EQ(decoded->layout, platform::PixelLayout::RGBA);
    ASSERT_EQ(decoded->bytes.size(), expected.size());
    for (std::size_t i = 0; i < expected.size(); ++i) {
      EXPECT_LE(std::abs(decoded->bytes[i] - expected[i]), 1) << "byte " << i;
    }
  }
}

TEST(ImageDecodingTest, ThePixelCapHoldsAtItsBoundary) {
  const PixelImage image = test::solidImage(100, 100, 1, 2, 3);
  for (const auto& format : formats()) {
    SCOPED_TRACE(format.name);
    const std::string bytes = format.encode(image);
    EXPECT_TRUE(format.decode(bytes, 10'000));
    EXPECT_FALSE(format.decode(bytes, 9'999));
  }
}

TEST(ImageDecodingTest, DamagedOrForeignBytesGiveNothing) {
  const PixelImage image = test::solidImage(40, 40, 9, 8, 7);
  for (const auto& format : formats()) {
    SCOPED_TRACE(format.name);
    const std::string good = format.encode(image);
    const std::vector<std::pair<const char*, std::string>> inputs = {
        {"empty", ""},
        {"text", "this is not an image at all"},
        {"first half", good.substr(0, good.size() / 2)},
        {"first 16 bytes", good.substr(0, 16)},
        {"the other format", format.name[0] == 'P' ? test::tiffOf(image) : test::pngOf(image)},
    };
    for (const auto& [name, bytes] : inputs) {
      SCOPED_TRACE(name);
      EXPECT_FALSE(format.decode(bytes, kMaxDecodedPixels));
    }
  }
}

// A minimal little-endian grey TIFF, one strip, with only the header's size telling the truth.
std::string greyTiff(std::uint32_t width, std::uint32_t height, std::size_t pixelBytes) {
  std::string out = {'I', 'I', 42, 0, 8, 0, 0, 0};
  auto put16 = [&](std::uint16_t v) { out += static_cast<char>(v & 0xff), out += static_cast<char>(v >> 8); };
  auto put32 = [&](std::uint32_t v) {
    for (int i = 0; i < 4; ++i) out += static_cast<char>((v >> (8 * i)) & 0xff);
  };
  const std::uint16_t count = 9;
  const std::uint32_t dataOffset = 8 + 2 + count * 12 + 4;
  put16(count);
  auto entry = [&](std::uint16_t tag, std::uint16_t type, std::uint32_t value) {
    put16(tag);
    put16(type);
    put32(1);
    if (type == 3) {
      put16(static_cast<std::uint16_t>(value));
      put16(0);
    } else {
      put32(value);
    }
  };
  entry(256, 4, width);
  entry(257, 4, height);
  entry(258, 3, 8);
  entry(259, 3, 1);
  entry(262, 3, 1);
  entry(273, 4, dataOffset);
  entry(277, 3, 1);
  entry(278, 4, height);
  entry(279, 4, static_cast<std::uint32_t>(width * height));
  put32(0);
  out.append(pixelBytes, '\x80');
  return out;
}

// The PNG signature and an IHDR chunk with its CRC, then nothing.
std::string pngHeaderOnly(std::uint32_t width, std::uint32_t height) {
  auto crc32 = [](const std::string& bytes) {
    std::uint32_t crc = 0xffffffffu;
    for (unsigned char b : bytes) {
      crc ^= b;
      for (int k = 0; k < 8; ++k) crc = (crc >> 1) ^ (0xedb88320u & (0u - (crc & 1u)));
    }
    return crc ^ 0xffffffffu;
  };
  auto be32 = [](std::uint32_t v) {
    return std::string{static_cast<char>(v >> 24), static_cast<char>(v >> 16), static_cast<char>(v >> 8),
                       static_cast<char>(v)};
  };
  std::string chunk = "IHDR" + be32(width) + be32(height) + std::string{8, 6, 0, 0, 0};
  return std::string("\x89PNG\r\n\x1a\n", 8) + be32(13) + chunk + be32(crc32(chunk));
}

TEST(ImageDecodingTest, AHugeImageIsRefusedFromItsHeaderWithoutTakingItsMemory) {
  // The grey TIFF is well-formed: small it decodes, so the refusal of the large one is the cap's.
  const auto small = decodeTiff(greyTiff(2, 2, 4), kMaxDecodedPixels);
  ASSERT_TRUE(small);
  EXPECT_EQ(small->width, 2);
  EXPECT_EQ(small->height, 2);
  EXPECT_EQ(small->bytes[0], 0x80);
  EXPECT_EQ(small->bytes[3], 255);

  // 100,000 x 100,000 pixels would be 40 GB of RGBA: a decoder that allocated first would fail here
  // (and under the address sanitizer, abort).
  EXPECT_FALSE(decodeTiff(greyTiff(100'000, 100'000, 4), kMaxDecodedPixels));
  EXPECT_FALSE(decodePng(pngHeaderOnly(100'000, 100'000), kMaxDecodedPixels));
  // Just past the cap, by one row.
  EXPECT_FALSE(decodeTiff(greyTiff(8000, 5001, 4), kMaxDecodedPixels));
  EXPECT_FALSE(decodePng(pngHeaderOnly(8000, 5001), kMaxDecodedPixels));
}

}  // namespace
}  // namespace qv
