/*
 * Checks the drawing primitives on small images whose expected pixels can be worked out by hand:
 * colour parsing, blending, rounded shapes, circles, gradient sampling and the bitmap font. A
 * table first pins down insideRound, which then serves as the reference for fillRound and
 * strokeRound, while ctest::over supplies the expected value of a partial blend. The tests share
 * no state, so they can run in any order.
 */
#include <gtest/gtest.h>

#include <random>

#include "compositor/compositor.h"
#include "compositor/internal.h"
#include "helpers.h"

namespace {

using compositor::Color;
using compositor::Rect;
using ctest::Px;
using ctest::px;

// The fallback 1, 2, 3, 4 equals none of the parsed colours, so a row that gets it back proves the
// text was refused. An optional fourth pair of digits is the alpha, as 80 hex gives 128; seven
// digits are refused as a whole.
TEST(ParseHex, Table) {
  const Color fb{1, 2, 3, 4};
  const struct {
    std::string in;
    Color want;
  } cases[] = {
      {"#1E293B", {30, 41, 59, 255}},
      {"1e293b", {30, 41, 59, 255}},
      {"1e293bff", {30, 41, 59, 255}},
      {"#1e293b80", {30, 41, 59, 128}},
      {"#123", fb},
      {"red", fb},
      {"##1e293b", fb},
      {"#1e293g", fb},
      {"", fb},
      {"#", fb},
      {" 1e293b", fb},
      {"#1e293b8", fb},
      {"#ｆｆｆｆｆｆ", fb},
  };
  for (const auto& c : cases) EXPECT_EQ(compositor::parseHex(c.in, fb), c.want) << c.in;
}

TEST(Blend, Table) {
  const struct {
    int x, y, a;
    Px want;
  } cases[] = {
      {1, 1, 255, {200, 100, 0, 255}}, {1, 1, 128, ctest::over({10, 20, 30, 7}, {200, 100, 0, 255}, 128)},
      {1, 1, 0, {10, 20, 30, 7}},  // alpha 0 leaves the pixel alone, its alpha included
      {-1, 1, 255, {10, 20, 30, 7}},   {1, 3, 255, {10, 20, 30, 7}},
  };
  // The starting alpha of 7 shows that a real blend makes the pixel opaque. At alpha 128 red
  // becomes 10 * 0.498 + 200 * 0.502 = 105.4, cut to 105, and the 7 becomes 255.
  for (const auto& c : cases) {
    image::RGBA img = ctest::solid(3, 3, {10, 20, 30, 7});
    compositor::blend(img, c.x, c.y, 200, 100, 0, static_cast<uint8_t>(c.a));
    EXPECT_EQ(px(img, 1, 1), c.want) << c.x << "," << c.y << " a" << c.a;
  }
}

// Right and bottom edges are exclusive: 49,59 is inside and 50,30 is not. With radius 8 the
// top-left corner's centre is 18,28, so 13,23 is inside (25 + 25 <= 64) and 12,22 is outside (36 +
// 36 > 64). The last row shows that an oversized radius is not capped at half the side.
TEST(InsideRound, Table) {
  const Rect r{10, 20, 50, 60};
  const struct {
    int x, y, radius;
    bool want;
  } cases[] = {
      {10, 20, 0, true},  {49, 59, 0, true},    {50, 30, 0, false}, {30, 60, 0, false}, {9, 30, 0, false},
      {10, 20, 8, false}, {18, 20, 8, true},    {10, 28, 8, true},  {12, 22, 8, false}, {13, 23, 8, true},
      {49, 20, 8, false}, {41, 20, 8, true},    {49, 59, 8, false}, {41, 59, 8, true},  {30, 40, 8, true},
      {49, 28, 8, true},  {30, 20, 100, false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(compositor::insideRound(c.x, c.y, r, c.radius), c.want) << c.x << "," << c.y << " r" << c.radius;
  }
}

// fillRound and strokeRound paint by row runs; they must match the per-pixel definition.
TEST(RoundShapes, MatchThePixelDefinition) {
  // The fixed seed repeats the same shapes on each run with one standard library; another library
  // may map the generator's numbers to ranges differently.
  std::mt19937 rng(7);
  auto rnd = [&](int lo, int hi) { return std::uniform_int_distribution<int>(lo, hi)(rng); };
  const Px bg{40, 50, 60, 255};
  const Color c{250, 10, 120, 170};
  for (int iter = 0; iter < 300; iter++) {
    Rect rc{rnd(-20, 60), rnd(-20, 60), 0, 0};
    // Lengths from -3 upwards include empty and inverted rectangles, and the start range lets
    // shapes cross the edges of the 64 by 48 image.
    rc.x1 = rc.x0 + rnd(-3, 70);
    rc.y1 = rc.y0 + rnd(-3, 70);
    int r = rnd(-2, 40), w = rnd(0, 6);
    image::RGBA fill = ctest::solid(64, 48, bg), stroke = fill;
    compositor::fillRound(fill, rc, r, c);
    compositor::strokeRound(stroke, rc, r, w, c);
    // The fill is cut to the image before its corners are rounded, so the reference rounds the
    // clipped rectangle. The stroke below is tested against the unclipped one.
    Rect clip = rc.intersect(Rect{0, 0, 64, 48});
    // Growing the radius by w along with the rectangle keeps the outer and inner corners
    // concentric, so the ring has an even width.
    Rect outer = Rect{rc.x0 - w, rc.y0 - w, rc.x1 + w, rc.y1 + w}.canon();
    for (int y = 0; y < 48; y++) {
      for (int x = 0; x < 64; x++) {
        bool inFill = !clip.empty() && compositor::insideRound(x, y, clip, std::max(r, 0));
        bool inStroke = compositor::insideRound(x, y, outer, r + w) && !compositor::insideRound(x, y, rc, r);
        // Comparing with exactly one blend also catches row runs that overlap, since a pixel
        // painted twice would be darker or lighter. Green, for example, must go from 50 to 50 / 3
        // + 10 * 2 / 3 = 23.3, cut to 23.
        ASSERT_EQ(px(fill, x, y), inFill ? ctest::over(bg, {250, 10, 120, 255}, 170) : bg)
            << "fill " << rc.x0 << "," << rc.y0 << "," << rc.x1 << "," << rc.y1 << " r" << r << " at " << x << "," << y;
        ASSERT_EQ(px(stroke, x, y), inStroke ? ctest::over(bg, {250, 10, 120, 255}, 170) : bg)
            << "stroke " << rc.x0 << "," << rc.y0 << "," << rc.x1 << "," << rc.y1 << " r" << r << " w" << w << " at "
            << x << "," << y;
      }
    }
  }
}

TEST(FillRound, CornersRoundAtTheImageEdge) {
  image::RGBA img = ctest::solid(40, 40, {0, 0, 0, 255});
  compositor::fillRound(img, Rect{-100, -100, 20, 20}, 8, Color{255, 255, 255, 255});
  EXPECT_EQ(px(img, 0, 0), (Px{0, 0, 0, 255}));  // the clipped rectangle's corner is rounded
  EXPECT_EQ(px(img, 8, 8), (Px{255, 255, 255, 255}));
  EXPECT_EQ(px(img, 19, 10), (Px{255, 255, 255, 255}));
}

TEST(FillCircle, Radius) {
  image::RGBA img = ctest::solid(30, 30, {0, 0, 0, 255});
  compositor::fillCircle(img, 15, 15, 6, Color{255, 0, 0, 255});
  int n = 0;
  for (int y = 0; y < 30; y++) {
    for (int x = 0; x < 30; x++) n += px(img, x, y)[0] == 255;
  }
  EXPECT_EQ(n, 113);  // lattice points with dx² + dy² <= 36
  EXPECT_EQ(px(img, 21, 15)[0], 255);
  EXPECT_EQ(px(img, 22, 15)[0], 0);
  EXPECT_EQ(px(img, 20, 19)[0], 0);                                // 25 + 16 > 36
  compositor::fillCircle(img, -100, 5, 3, Color{0, 255, 0, 255});  // off the image: nothing, no crash
}

// Channels are cut, not rounded: 200 * 0.999 = 199.8 gives 199. Three colours make two equal
// segments, so t = 0.75 lies halfway through the second one. Alpha is 255 between colours, even
// when an end colour has another.
TEST(Sample, Table) {
  const std::vector<Color> two = {{0, 0, 0, 255}, {200, 100, 50, 9}};
  const struct {
    std::vector<Color> colors;
    double t;
    Color want;
  } cases[] = {
      {{}, 0.5, {0, 0, 0, 255}},
      {two, -1, {0, 0, 0, 255}},
      {two, 0.5, {100, 50, 25, 255}},
      {two, 0.999, {199, 99, 49, 255}},
      {two, 1, {200, 100, 50, 9}},  // the last colour unchanged, alpha included
      {two, 7, {200, 100, 50, 9}},
      {{{10, 20, 30, 255}, {20, 40, 60, 255}, {30, 60, 90, 255}}, 0.75, {25, 50, 75, 255}},
  };
  for (const auto& c : cases) EXPECT_EQ(compositor::sample(c.colors, c.t), c.want) << c.t;
}

TEST(DrawBitmap, GlyphsScaleAndFallbacks) {
  const Color white{255, 255, 255, 255};
  auto lit = [](const image::RGBA& img, int x, int y) { return img.at(x, y)[0] == 255; };
  image::RGBA img = ctest::solid(100, 40, {0, 0, 0, 255});
  compositor::drawBitmap(img, "1A", 2, 3, 2, white);
  // 1: 04 0c 04 04 04 04 0e
  EXPECT_TRUE(lit(img, 6, 3));
  // The highest of a row's five bits is the left column. Row 0 of the 1 is 04, column 2 only, so x
  // = 2 + 2 * 2 = 6 is lit and column 1 at x = 4 is not; row 1 is 0c and lights both.
  EXPECT_FALSE(lit(img, 4, 3));
  EXPECT_TRUE(lit(img, 4, 5));
  // the pen moves 12 pixels: A starts at x = 14; 0e 11 11 1f 11 11 11
  EXPECT_FALSE(lit(img, 14, 3));
  EXPECT_TRUE(lit(img, 16, 3));
  EXPECT_TRUE(lit(img, 17, 4));
  EXPECT_TRUE(lit(img, 14, 5));
  EXPECT_FALSE(lit(img, 16, 5));
  EXPECT_TRUE(lit(img, 20, 9));  // the bar of row 3
  // text is 6*n*s - s = 22 wide and 14 high
  int maxX = 0, maxY = 0;
  for (int y = 0; y < 40; y++) {
    for (int x = 0; x < 100; x++) {
      if (lit(img, x, y)) maxX = std::max(maxX, x), maxY = std::max(maxY, y);
    }
  }
  EXPECT_EQ(maxX, 2 + 22 - 1);
  EXPECT_EQ(maxY, 3 + 14 - 1);

  // Unknown characters are a hollow box; scale 0 counts as 1.
  image::RGBA box = ctest::solid(20, 10, {0, 0, 0, 255});
  // The euro sign takes three bytes in UTF-8 but must give one box: a second one would start at x
  // = 1 + 6 = 7, which is checked to be dark below.
  compositor::drawBitmap(box, "€", 1, 1, 0, white);
  EXPECT_TRUE(lit(box, 1, 1));
  EXPECT_TRUE(lit(box, 5, 1));
  EXPECT_TRUE(lit(box, 1, 4));
  EXPECT_FALSE(lit(box, 3, 4));
  EXPECT_TRUE(lit(box, 5, 7));
  EXPECT_FALSE(lit(box, 7, 1));

  // Clipping at every edge, with huge scales and positions.
  compositor::drawBitmap(box, "Wide text", -30, -5, 3, white);
  compositor::drawBitmap(box, "x", 2000000000, 2000000000, 1000, white);
  // One cell at this scale is 1000000 pixels square, so the call can only finish quickly if cells
  // are cut to the image before painting.
  compositor::drawBitmap(box, "x", -2000000000, -5, 1000000, white);
}

TEST(Glyph, TableShape) {
  int have = 0;
  for (char32_t c = 0; c < 128; c++) have += compositor::glyph(c) != nullptr;
  // Adding or removing an ASCII glyph changes this count, so it has to be updated together with
  // the table.
  EXPECT_EQ(have, 68);
  const uint8_t q[7] = {0x0e, 0x11, 0x11, 0x11, 0x15, 0x12, 0x0d};
  ASSERT_NE(compositor::glyph('Q'), nullptr);
  EXPECT_TRUE(std::equal(q, q + 7, compositor::glyph('Q')));
  EXPECT_EQ(compositor::glyph('?'), nullptr);
  EXPECT_EQ(compositor::glyph(U'é'), nullptr);
}

}  // namespace
