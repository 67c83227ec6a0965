/*
 * Checks the conversion of RGBA images to planar I420, where a full-size luma plane is followed by
 * quarter-size U and V planes in one byte vector. The tests fill small images pixel by pixel,
 * convert them and read the result by offset, so the plane sizes and their order are checked
 * together with the values. Flat colours pin the conversion formula, the other images pin which
 * pixels feed which chroma sample.
 */
#include <gtest/gtest.h>

#include "image/image.h"

namespace {

// BT.601 limited range, as FFmpeg converts RGB to yuv420p.
TEST(ToI420, FlatColoursGetTheirStandardValues) {
  struct Case {
    uint8_t r, g, b;
    int y, u, v;
  };
  const Case cases[] = {
      {0, 0, 0, 16, 128, 128},       {255, 255, 255, 235, 128, 128}, {128, 128, 128, 126, 128, 128},
      {255, 0, 0, 81, 90, 240},      {0, 255, 0, 145, 54, 34},        {0, 0, 255, 41, 240, 110},
      {255, 255, 0, 210, 16, 146},   {56, 189, 248, 150, 174, 65},
  };
  for (const auto& c : cases) {
    // A 6x4 image has 24 luma bytes and 3x2 = 6 samples in each chroma plane, so U is bytes 24 to
    // 29 and V is bytes 30 to 35.
    image::RGBA img(6, 4);
    for (int y = 0; y < 4; ++y)
      for (int x = 0; x < 6; ++x) {
        uint8_t* p = img.at(x, y);
        p[0] = c.r, p[1] = c.g, p[2] = c.b, p[3] = static_cast<uint8_t>(x * 40);  // alpha plays no part
      }
    std::vector<uint8_t> out;
    image::ToI420(img, out);
    ASSERT_EQ(out.size(), image::I420Size(6, 4));
    ASSERT_EQ(out.size(), 24u + 6u + 6u);
    for (int i = 0; i < 24; ++i) EXPECT_EQ(out[i], c.y) << int(c.r) << "," << int(c.g) << "," << int(c.b);
    for (int i = 24; i < 30; ++i) EXPECT_EQ(out[i], c.u) << int(c.r) << "," << int(c.g) << "," << int(c.b);
    for (int i = 30; i < 36; ++i) EXPECT_EQ(out[i], c.v) << int(c.r) << "," << int(c.g) << "," << int(c.b);
  }
}

// Each chroma sample is its own 2x2 block's: planes in Y, U, V order, rows where they belong.
TEST(ToI420, ChromaComesFromItsOwnBlock) {
  image::RGBA img(4, 4);
  for (int y = 0; y < 4; ++y)
    for (int x = 0; x < 4; ++x) {
      uint8_t* p = img.at(x, y);
      bool blue = x >= 2 && y >= 2;  // the bottom-right block only
      p[0] = blue ? 0 : 255, p[1] = 0, p[2] = blue ? 255 : 0, p[3] = 255;
    }
  std::vector<uint8_t> out;
  image::ToI420(img, out);
  ASSERT_EQ(out.size(), 24u);
  EXPECT_EQ(out[0], 81);       // red luma, top-left
  EXPECT_EQ(out[15], 41);      // blue luma, bottom-right
  const uint8_t* u = out.data() + 16;
  const uint8_t* v = u + 4;
  EXPECT_EQ(u[0], 90);
  EXPECT_EQ(u[1], 90);
  EXPECT_EQ(u[2], 90);
  EXPECT_EQ(u[3], 240);
  EXPECT_EQ(v[0], 240);
  EXPECT_EQ(v[3], 110);
}

TEST(ToI420, MixedBlockAveragesItsPixels) {
  image::RGBA img(2, 2);
  for (int i = 0; i < 4; ++i) {
    uint8_t* p = img.pix.data() + 4 * i;
    // Pixels lie row by row, four bytes each, so indices 0 and 1 are the top row.
    p[0] = i < 2 ? 255 : 0, p[1] = 0, p[2] = i < 2 ? 0 : 255, p[3] = 255;  // red row over blue row
  }
  std::vector<uint8_t> out;
  image::ToI420(img, out);
  ASSERT_EQ(out.size(), 6u);
  EXPECT_EQ(out[4], 165);  // (90 + 240) / 2
  EXPECT_EQ(out[5], 175);  // (240 + 110) / 2
}

TEST(ToI420, EmptyImageGivesNothing) {
  // The vector starts with ten stale bytes, which shows that the conversion clears old content.
  std::vector<uint8_t> out(10, 1);
  image::ToI420(image::RGBA(), out);
  EXPECT_TRUE(out.empty());
  EXPECT_EQ(image::I420Size(0, 4), 0u);
}

}  // namespace
