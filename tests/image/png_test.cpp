/*
 * Round-trips pictures through the PNG encoder and decoder, then gives the decoder files it must
 * refuse and files put together by hand. The hand-made ones take a raw pixel block through row
 * filters, libdeflate and chunk framing written here, so the decoder is checked against something
 * other than its own encoder. The RGBA picture each should decode to is worked out separately from
 * the same block. Decoding into an existing image is tested as a contract: memory is reused for an
 * equal size, a failure leaves the image empty, and checksum checking can be turned off.
 */
#include <gtest/gtest.h>
#include <libdeflate.h>

#include <algorithm>
#include <cstdlib>
#include <random>

#include "image/image.h"

namespace {

// The result depends only on the size, so a test can call this again to get the expected pixels.
// Values wrap at 256: at x = 7, y = 0 red is 259 - 256 = 3.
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
  // Twelve pixels give 0 to 220 in steps of 20, so no value wraps and the checks below can use i *
  // 20 directly.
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
  // The 20-byte piece ends inside the header chunk: 8 bytes of signature, 4 of length, 4 of type
  // and the width, but no height.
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

// A header may claim any size; the pixels are only allocated when the file could hold them.
TEST(PNG, AHeaderClaimingMoreThanTheFileCanHoldIsRefusedFirst) {
  // 33 bytes: signature and IHDR (24411 x 8450 RGBA, 800 MB decoded), no image data.
  const std::string bomb("\x89PNG\r\n\x1a\n\x00\x00\x00\x0dIHDR\x00\x00\x5f\x5b\x00\x00\x21\x02\x08\x06\x00\x00\x00"
                         "\xff\xff\xfc\xd4", 33);
  image::RGBA out;
  // Checksums are off, so it is the size check that has to refuse the file.
  auto r = image::DecodePNGInto(bomb, out, false);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "png decode: data too short for the image size");
  EXPECT_TRUE(out.pix.empty());
  // A flat image compresses about as far as deflate goes, and still decodes.
  image::RGBA flat(2048, 2048);
  // Guards the other side of the size check: 16 MiB of one repeated byte shrinks enormously, and a
  // limit set too tight would refuse this valid file.
  std::fill(flat.pix.begin(), flat.pix.end(), uint8_t{0x7f});
  auto png = image::EncodePNG(flat);
  ASSERT_TRUE(png);
  auto back = image::DecodePNG(*png);
  ASSERT_TRUE(back) << back.error().message();
  EXPECT_EQ(back->pix, flat.pix);
}

// Offset of the named chunk's CRC in a PNG, or npos.
size_t crcOf(const std::string& png, std::string_view type) {
  // Starts after the 8-byte signature. A chunk is length, type, data and CRC, so the CRC is at + 8
  // + len and the next chunk at + 12 + len. For a header chunk at 8 with 13 data bytes, that is 29
  // and 33.
  for (size_t at = 8; at + 12 <= png.size();) {
    // Each byte goes through uint8_t first, since a plain char of 0x80 or more may be negative and
    // would spoil the sum.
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
  // Remembered to show that a second decode of the same size writes into the same memory.
  const uint8_t* mem = out.pix.data();
  EXPECT_EQ(out.pix, pattern(40, 30).pix);
  ASSERT_TRUE(image::DecodePNGInto(*big, out, false));
  EXPECT_EQ(out.pix.data(), mem) << "same size: same memory";
  ASSERT_TRUE(image::DecodePNGInto(*small, out));
  EXPECT_EQ(out.w, 9);
  EXPECT_EQ(out.pix, pattern(9, 4).pix);

  EXPECT_FALSE(image::DecodePNGInto(badSum, out)) << "checksums on by default";
  // The image held the 9 x 4 picture until now. A failed decode must clear it, so that old pixels
  // can't pass for the new file's.
  EXPECT_TRUE(out.empty());
  EXPECT_TRUE(out.pix.empty());
  ASSERT_TRUE(image::DecodePNGInto(badSum, out, false));
  EXPECT_EQ(out.pix, pattern(40, 30).pix);

  // Turning checksums off excuses only wrong sums; a file that is no PNG or is cut in half is
  // still refused.
  for (const std::string& bad : {std::string("not a png"), big->substr(0, big->size() / 2)}) {
    EXPECT_FALSE(image::DecodePNGInto(bad, out, false));
    EXPECT_TRUE(out.empty());
  }
}

// ---- PNGs put together by hand: every row filter, both 8-bit colour kinds, split data ----

std::string be32(uint32_t v) {
  return {char(v >> 24), char(v >> 16), char(v >> 8), char(v)};
}

// The length counts the data alone, while the CRC covers the type and the data.
std::string chunk(const std::string& type, const std::string& data) {
  std::string td = type + data;
  return be32(uint32_t(data.size())) + td + be32(libdeflate_crc32(0, td.data(), td.size()));
}

// Picks the neighbour closest to a + b - c, with ties going to a, then b, as PNG requires. For a =
// 10, b = 20, c = 12 the estimate is 18, the distances are 8, 2 and 6, and b is chosen.
int paethOf(int a, int b, int c) {
  int p = a + b - c, pa = std::abs(p - a), pb = std::abs(p - b), pc = std::abs(p - c);
  return pa <= pb && pa <= pc ? a : pb <= pc ? b : c;
}

struct Built {
  int w, h, bpp;
  std::vector<uint8_t> px;  // bpp bytes per pixel, rows top to bottom
};

// Filters each row with filterOf(row), compresses, and cuts the data into `parts` IDAT chunks;
// `before` and `after` go before the first IDAT and after the last.
std::string build(const Built& b, int (*filterOf)(int), int parts, const std::string& before = "",
                  const std::string& after = "") {
  size_t rowLen = size_t(b.w) * b.bpp;
  std::string raw;
  for (int y = 0; y < b.h; y++) {
    int f = filterOf(y);
    raw.push_back(char(f));
    // Predictions use the original pixels and not the filtered bytes, because the decoder has
    // restored those pixels by the time it needs them.
    const uint8_t* row = b.px.data() + y * rowLen;
    const uint8_t* up = y > 0 ? row - rowLen : nullptr;
    for (size_t i = 0; i < rowLen; i++) {
      // The left neighbour is one whole pixel back, so with 3 bytes per pixel byte 4 looks at byte
      // 1. Neighbours outside the picture count as 0.
      int a = i >= size_t(b.bpp) ? row[i - b.bpp] : 0, u = up ? up[i] : 0;
      int c = up && i >= size_t(b.bpp) ? up[i - b.bpp] : 0;
      // The average is taken in int, so 200 + 200 does not overflow. A filter number above 4
      // predicts 0, which lets a test write an unknown filter.
      int pred = f == 0 ? 0 : f == 1 ? a : f == 2 ? u : f == 3 ? (a + u) / 2 : f == 4 ? paethOf(a, u, c) : 0;
      // The difference wraps at 256: 5 with a prediction of 10 is stored as 251, and adding 10
      // back gives 5 again.
      raw.push_back(char(row[i] - pred));
    }
  }
  auto* c = libdeflate_alloc_compressor(6);
  std::string z(libdeflate_zlib_compress_bound(c, raw.size()), '\0');
  z.resize(libdeflate_zlib_compress(c, raw.data(), raw.size(), z.data(), z.size()));
  libdeflate_free_compressor(c);
  std::string ihdr = be32(uint32_t(b.w)) + be32(uint32_t(b.h)) + std::string{8, char(b.bpp == 4 ? 6 : 2), 0, 0, 0};
  std::string png = "\x89PNG\r\n\x1a\n" + chunk("IHDR", ihdr) + before;
  // Rounded up so that no more than `parts` chunks come out: 10 bytes in 3 parts are cut as 4, 4
  // and 2.
  size_t step = (z.size() + parts - 1) / parts;
  for (size_t at = 0; at < z.size(); at += step) png += chunk("IDAT", z.substr(at, step));
  return png + after + chunk("IEND", "");
}

image::RGBA expected(const Built& b) {
  image::RGBA img(b.w, b.h);
  for (int i = 0; i < b.w * b.h; i++) {
    for (int k = 0; k < 4; k++) img.pix[size_t(i) * 4 + k] = k < b.bpp ? b.px[size_t(i) * b.bpp + k] : 255;
  }
  return img;
}

TEST(PNG, EveryRowFilterInBothColourKinds) {
  // A fixed seed gives the same pixels on each run, so a failure can be repeated.
  std::mt19937 rng(3);
  int (*filters[])(int) = {
      [](int) { return 0; }, [](int) { return 1; }, [](int) { return 2; },    [](int) { return 3; },
      [](int) { return 4; }, [](int y) { return y % 5; }, [](int y) { return 4 - y % 5; },
  };
  for (int bpp : {3, 4}) {
    for (auto [w, h] : {std::pair{1, 1}, {2, 9}, {37, 11}, {640, 4}}) {
      Built b{w, h, bpp, std::vector<uint8_t>(size_t(w) * h * bpp)};
      for (auto& v : b.px) v = uint8_t(rng() % 7 == 0 ? rng() : 200);  // runs and noise
      image::RGBA want = expected(b);
      for (size_t f = 0; f < std::size(filters); f++) {
        for (int parts : {1, 3}) {
          // The explicit length keeps the zero byte inside the text. The decoder has to step over
          // this chunk to reach the data.
          std::string png = build(b, filters[f], parts, chunk("tEXt", std::string("Comment\0x", 9)));
          for (bool checksums : {true, false}) {
            image::RGBA out;
            auto r = image::DecodePNGInto(png, out, checksums);
            ASSERT_TRUE(r) << r.error().message();
            ASSERT_EQ(out.w, w);
            ASSERT_EQ(out.h, h);
            ASSERT_EQ(out.pix, want.pix) << "bpp " << bpp << " " << w << "x" << h << " filters " << f << " parts " << parts;
          }
        }
      }
    }
  }
}

TEST(PNG, HandMadeOddities) {
  Built b{5, 3, 3, std::vector<uint8_t>(45)};
  for (size_t i = 0; i < b.px.size(); i++) b.px[i] = uint8_t(i * 11);
  b.px[0] = 10, b.px[1] = 20, b.px[2] = 30;  // the transparency key below
  auto paethRows = [](int) { return 4; };
  image::RGBA plain = expected(b);

  // A suggested palette in an RGB image changes nothing.
  auto out = image::DecodePNG(build(b, paethRows, 1, chunk("PLTE", std::string(6, '\x40'))));
  ASSERT_TRUE(out) << out.error().message();
  EXPECT_EQ(out->pix, plain.pix);

  // A transparency key makes that colour transparent.
  out = image::DecodePNG(build(b, paethRows, 1, chunk("tRNS", std::string{0, 10, 0, 20, 0, 30})));
  ASSERT_TRUE(out) << out.error().message();
  image::RGBA keyed = plain;
  // Only the first pixel has the key colour 10, 20, 30, written in the tRNS chunk as three
  // two-byte values, so only its alpha changes.
  keyed.pix[3] = 0;
  EXPECT_EQ(out->pix, keyed.pix);

  // Data chunks that are not together, an unknown filter, a broken chunk checksum, data cut short.
  std::string split = build(b, paethRows, 2);
  // Finds the second IDAT and steps back over its 4-byte length, so the text chunk goes in between
  // two whole chunks.
  size_t second = split.find("IDAT", split.find("IDAT") + 4) - 4;
  split.insert(second, chunk("tEXt", std::string("a\0b", 3)));
  // Only the second row names filter 5, one past the last that PNG defines.
  std::string badFilter = build(b, [](int y) { return y == 1 ? 5 : 0; }, 1);
  std::string badCRC = build(b, paethRows, 1);
  badCRC[badCRC.find("IDAT") + 6] ^= 1;
  std::string cut = build(b, paethRows, 1);
  // Keeps the chunk type and 6 bytes after it, so the file ends before the length the chunk
  // declares.
  cut = cut.substr(0, cut.find("IDAT") + 10);
  for (const std::string& bad : {split, badFilter, badCRC, cut}) {
    image::RGBA img;
    EXPECT_FALSE(image::DecodePNGInto(bad, img));
    EXPECT_TRUE(img.empty());
  }
}

}  // namespace
