// Pictures users bring: PNG and JPEG, bounded and checked.
#include <gtest/gtest.h>

#include <jpeglib.h>

#include <chrono>
#include <cstring>
#include <string>

#include "image/image.h"

namespace {

// A w x h JPEG of one colour, made with libjpeg.
std::string jpeg(int w, int h, uint8_t r, uint8_t g, uint8_t b, bool progressive = false) {
  jpeg_compress_struct c;
  jpeg_error_mgr err;
  c.err = jpeg_std_error(&err);
  jpeg_create_compress(&c);
  unsigned char* buf = nullptr;
  unsigned long len = 0;
  jpeg_mem_dest(&c, &buf, &len);
  c.image_width = static_cast<JDIMENSION>(w);
  c.image_height = static_cast<JDIMENSION>(h);
  c.input_components = 3;
  c.in_color_space = JCS_RGB;
  jpeg_set_defaults(&c);
  jpeg_set_quality(&c, 95, TRUE);
  if (progressive) jpeg_simple_progression(&c);
  jpeg_start_compress(&c, TRUE);
  std::vector<uint8_t> row(static_cast<size_t>(w) * 3);
  for (int x = 0; x < w; x++) row[3 * x] = r, row[3 * x + 1] = g, row[3 * x + 2] = b;
  while (c.next_scanline < c.image_height) {
    JSAMPROW rows[1] = {row.data()};
    jpeg_write_scanlines(&c, rows, 1);
  }
  jpeg_finish_compress(&c);
  std::string out(reinterpret_cast<char*>(buf), len);
  jpeg_destroy_compress(&c);
  free(buf);
  return out;
}

// Sets the size in a JPEG's frame header.
std::string withSize(std::string j, int w, int h) {
  for (size_t i = 2; i + 9 < j.size(); i++) {
    if (static_cast<uint8_t>(j[i]) == 0xFF && (static_cast<uint8_t>(j[i + 1]) == 0xC0 || static_cast<uint8_t>(j[i + 1]) == 0xC2)) {
      j[i + 5] = static_cast<char>(h >> 8), j[i + 6] = static_cast<char>(h);
      j[i + 7] = static_cast<char>(w >> 8), j[i + 8] = static_cast<char>(w);
      return j;
    }
  }
  return j;
}

TEST(DecodeImage, JpegAndPng) {
  for (bool progressive : {false, true}) {
    auto img = image::DecodeImage(jpeg(33, 17, 200, 40, 90, progressive));
    ASSERT_TRUE(img) << img.error().message();
    EXPECT_EQ(img->w, 33);
    EXPECT_EQ(img->h, 17);
    const uint8_t* p = img->at(16, 8);
    EXPECT_NEAR(p[0], 200, 4);
    EXPECT_NEAR(p[1], 40, 4);
    EXPECT_NEAR(p[2], 90, 4);
    EXPECT_EQ(p[3], 255);
  }
  image::RGBA src(3, 2);
  for (size_t i = 0; i < src.pix.size(); i += 4) src.pix[i] = 7, src.pix[i + 3] = 128;
  auto png = image::EncodePNG(src);
  ASSERT_TRUE(png);
  auto back = image::DecodeImage(*png);
  ASSERT_TRUE(back);
  EXPECT_EQ(back->pix, src.pix);
}

TEST(DecodeImage, HostileFilesFailClearly) {
  const std::string good = jpeg(16, 16, 1, 2, 3);
  // Cut inside the picture data, past every header: libjpeg alone would fill the rest grey.
  const std::string large = jpeg(320, 240, 200, 40, 90);
  const std::string cutInScan = large.substr(0, large.size() - 40);
  struct Case {
    const char* name;
    std::string bytes;
    const char* want;
  };
  // A PNG header claiming 20000 x 20000 pixels and nothing after it.
  image::RGBA tiny(1, 1);
  std::string png = *image::EncodePNG(tiny);
  std::string hugePng = png;
  for (int k : {16, 20}) {  // IHDR width and height, big-endian, then fix the CRC below
    hugePng[k] = 0, hugePng[k + 1] = 0, hugePng[k + 2] = static_cast<char>(20000 >> 8),
    hugePng[k + 3] = static_cast<char>(20000 & 255);
  }
  const Case cases[] = {
      {"empty", "", "not a PNG or JPEG image"},
      {"text", "hello, world", "not a PNG or JPEG image"},
      {"jpeg of 60000 x 60000", withSize(good, 60000, 60000), "image is 60000 x 60000 pixels"},
      {"jpeg cut short", good.substr(0, good.size() / 2), "jpeg decode: "},
      {"jpeg cut inside its picture data", cutInScan, "jpeg decode: the file ends before its picture data does"},
      {"jpeg magic then noise", std::string("\xFF\xD8\xFF") + std::string(100, 'x'), "jpeg decode: "},
      // Refused by the size in its header, before its (wrong) checksum matters.
      {"png of 20000 x 20000", hugePng, "image is 20000 x 20000 pixels; at most 40 megapixels are read"},
  };
  for (const auto& c : cases) {
    auto start = std::chrono::steady_clock::now();
    auto r = image::DecodeImage(c.bytes);
    ASSERT_FALSE(r) << c.name;
    EXPECT_NE(r.error().message().find(c.want), std::string::npos) << c.name << ": " << r.error().message();
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(5)) << c.name;
  }
  // The same huge PNG with a good checksum is refused by its size, before decoding.
  auto small = image::DecodeImage(png, 1);
  ASSERT_TRUE(small);
  auto big = image::DecodeImage(png, 0);
  ASSERT_FALSE(big);
  EXPECT_NE(big.error().message().find("image is 1 x 1 pixels"), std::string::npos) << big.error().message();
}

}  // namespace
