#include <gtest/gtest.h>

#include "image/image.h"

namespace {

image::RGBA pattern(int w, int h) {
  image::RGBA img(w, h);
  for (int y = 0; y < h; y++) {
    for (int x = 0; x < w; x++) {
      uint8_t* p = img.at(x, y);
      p[0] = static_cast<uint8_t>(x * 37 + y);
      p[1] = static_cast<uint8_t>(y * 91);
      p[2] = static_cast<uint8_t>(x ^ y);
      p[3] = static_cast<uint8_t>(255 - x);  // straight alpha must survive untouched
    }
  }
  return img;
}

TEST(PNG, RoundTripsRGBA) {
  const struct { int w, h; } cases[] = {{1, 1}, {3, 2}, {17, 5}, {300, 7}};
  for (auto c : cases) {
    image::RGBA in = pattern(c.w, c.h);
    auto png = image::EncodePNG(in);
    ASSERT_TRUE(png) << png.error().message();
    auto size = image::PNGSize(*png);
    ASSERT_TRUE(size);
    EXPECT_EQ(size->first, c.w);
    EXPECT_EQ(size->second, c.h);
    auto out = image::DecodePNG(*png);
    ASSERT_TRUE(out) << out.error().message();
    EXPECT_EQ(out->w, c.w);
    EXPECT_EQ(out->h, c.h);
    EXPECT_EQ(out->pix, in.pix) << c.w << "x" << c.h;
  }
}

TEST(PNG, GrayDecodesAsOpaqueGrey) {
  image::Gray g(4, 3);
  for (size_t i = 0; i < g.pix.size(); i++) g.pix[i] = static_cast<uint8_t>(i * 20);
  auto png = image::EncodePNG(g);
  ASSERT_TRUE(png);
  auto out = image::DecodePNG(*png);
  ASSERT_TRUE(out);
  ASSERT_EQ(out->w, 4);
  ASSERT_EQ(out->h, 3);
  for (int i = 0; i < 12; i++) {
    const uint8_t* p = out->pix.data() + 4 * i;
    EXPECT_EQ(p[0], i * 20);
    EXPECT_EQ(p[1], i * 20);
    EXPECT_EQ(p[2], i * 20);
    EXPECT_EQ(p[3], 255);
  }
}

TEST(PNG, RejectsBadInput) {
  auto png = image::EncodePNG(pattern(8, 8));
  ASSERT_TRUE(png);
  std::string truncated = png->substr(0, png->size() / 2);
  std::string corrupt = *png;
  corrupt[40] ^= 0x5a;  // inside the image data: the CRC no longer matches
  const std::string inputs[] = {"", "not a png at all", png->substr(0, 20), truncated, corrupt};
  for (const auto& in : inputs) {
    EXPECT_FALSE(image::DecodePNG(in)) << in.size();
  }
  EXPECT_FALSE(image::PNGSize("GIF89a"));
  EXPECT_FALSE(image::EncodePNG(image::RGBA()));
  EXPECT_FALSE(image::EncodePNG(image::Gray()));
  image::RGBA lying(4, 4);
  lying.pix.resize(3);  // dimensions that do not match the bytes
  EXPECT_FALSE(image::EncodePNG(lying));
}

// Offset of the named chunk's CRC in a PNG, or npos.
size_t crcOf(const std::string& png, std::string_view type) {
  for (size_t at = 8; at + 12 <= png.size();) {
    size_t len = (size_t(uint8_t(png[at])) << 24) | (size_t(uint8_t(png[at + 1])) << 16) |
                 (size_t(uint8_t(png[at + 2])) << 8) | size_t(uint8_t(png[at + 3]));
    if (png.compare(at + 4, 4, type) == 0) return at + 8 + len;
    at += 12 + len;
  }
  return std::string::npos;
}

TEST(PNG, DecodeIntoReusesTheBufferAndLeavesItEmptyOnFailure) {
  auto big = image::EncodePNG(pattern(40, 30)), small = image::EncodePNG(pattern(9, 4));
  ASSERT_TRUE(big && small);
  std::string badSum = *big;
  size_t crc = crcOf(badSum, "IDAT");
  ASSERT_NE(crc, std::string::npos);
  badSum[crc - 1] ^= 0x01;  // the pixels are intact; the Adler-32 after them (and so the CRC) is wrong

  image::RGBA out;
  ASSERT_TRUE(image::DecodePNGInto(*big, out));
  const uint8_t* mem = out.pix.data();
  EXPECT_EQ(out.pix, pattern(40, 30).pix);
  ASSERT_TRUE(image::DecodePNGInto(*big, out, false));
  EXPECT_EQ(out.pix.data(), mem) << "same size: same memory";
  ASSERT_TRUE(image::DecodePNGInto(*small, out));
  EXPECT_EQ(out.w, 9);
  EXPECT_EQ(out.pix, pattern(9, 4).pix);

  EXPECT_FALSE(image::DecodePNGInto(badSum, out)) << "checksums on by default";
  EXPECT_TRUE(out.empty());
  EXPECT_TRUE(out.pix.empty());
  ASSERT_TRUE(image::DecodePNGInto(badSum, out, false));
  EXPECT_EQ(out.pix, pattern(40, 30).pix);

  for (const std::string& bad : {std::string("not a png"), big->substr(0, big->size() / 2)}) {
    EXPECT_FALSE(image::DecodePNGInto(bad, out, false));
    EXPECT_TRUE(out.empty());
  }
}

}  // namespace
