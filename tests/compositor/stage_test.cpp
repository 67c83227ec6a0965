/*
 * Builds stages with compositor::New from different options and checks the geometry, page mask and
 * painted pixels of the result. Most positions are taken relative to the returned Window and
 * Content rectangles, so the geometry tables come first and the pixel tests rest on them. Effects
 * such as the grid and the shadow are compared with an unaffected pixel or with a second stage
 * that lacks the effect, and ctest::over predicts each blend. Every test starts from a fresh copy
 * of the same default options.
 */
#include <gtest/gtest.h>

#include "compositor/compositor.h"
#include "compositor/internal.h"
#include "helpers.h"

namespace {

using compositor::Rect;
using ctest::Px;
using ctest::px;
using ctest::rgb;

// The shadow is on here, so tests that compare the bare backdrop have to switch it off.
compositor::Options defaults() {
  compositor::Options o;
  o.Preset = "midnight-aurora";
  o.Angle = 135;
  o.WindowChrome = "macos-dark";
  o.Shadow = true;
  return o;
}

// Padding and radius follow the height, 64 and 16 at 1080 lines and 128 and 32 at 2160, but small
// stages do not shrink in proportion: at 200 lines the padding is 25 and the radius 6, where plain
// scaling would give about 12 and 3. Odd sizes are raised to even ones, and 0 by 0 becomes 2 by 2.
TEST(New, Geometry) {
  const struct {
    int w, h;
    std::string chrome;
    int W, H;
    Rect window, content;
    int radius;
  } cases[] = {
      {1919, 1079, "macos-dark", 1920, 1080, {64, 64, 1856, 1016}, {68, 106, 1852, 1012}, 16},
      {1920, 1080, "anything", 1920, 1080, {64, 64, 1856, 1016}, {68, 106, 1852, 1012}, 16},
      {3840, 2160, "macos-light", 3840, 2160, {128, 128, 3712, 2032}, {132, 210, 3708, 2028}, 32},
      {356, 200, "minimal", 356, 200, {25, 25, 331, 175}, {29, 55, 327, 171}, 6},
      {178, 100, "macos-dark", 178, 100, {12, 12, 166, 88}, {16, 42, 162, 84}, 6},
      // no title bar: the page starts two pixels below the window's top edge
      {1920, 1080, "none", 1920, 1080, {64, 64, 1856, 1016}, {68, 66, 1852, 1012}, 16},
      // so small that the inset rectangle is under 8 pixels: the page gets the whole window
      {30, 60, "none", 30, 60, {12, 12, 18, 48}, {12, 12, 18, 48}, 6},
      // smaller than twice the padding: the window corners swap to stay ordered
      {0, 0, "macos-dark", 2, 2, {-10, -10, 12, 12}, {-6, 8, 8, 20}, 6},
  };
  for (const auto& c : cases) {
    compositor::Options o = defaults();
    o.WindowChrome = c.chrome;
    compositor::Stage st = compositor::New(c.w, c.h, o);
    EXPECT_EQ(st.W, c.W) << c.w << "x" << c.h;
    EXPECT_EQ(st.H, c.H) << c.w << "x" << c.h;
    EXPECT_EQ(st.Base.w, c.W);
    EXPECT_EQ(st.Base.h, c.H);
    EXPECT_EQ(st.Mask.size(), size_t(c.W) * c.H);
    EXPECT_EQ(st.Window, c.window) << c.w << "x" << c.h << " " << c.chrome;
    // The page is inset by a fixed 4 pixels at the sides and bottom, while the top inset grows
    // with the title bar: 42 at 1080 lines, 82 at 2160 and 30 on the smallest. In the 2 by 2 case
    // the top is -10 + 30 = 20 and the bottom 12 - 4 = 8, which swap to give 8 to 20.
    EXPECT_EQ(st.Content, c.content) << c.w << "x" << c.h << " " << c.chrome;
    EXPECT_EQ(st.Radius, c.radius) << c.w << "x" << c.h;
  }
}

TEST(New, PaddingAndRadiusScale) {
  compositor::Options o = defaults();
  o.Padding = 100;
  o.BorderRadius = 30;
  compositor::Stage st = compositor::New(3840, 2160, o);
  // Padding and radius are given for 1080 lines and double at 2160: 100 becomes 200, leaving 3840
  // - 200 = 3640 as the right edge.
  EXPECT_EQ(st.Window, (Rect{200, 200, 3640, 1960}));
  EXPECT_EQ(st.Radius, 60);
  o.Padding = -3;  // zero or less: the default
  o.BorderRadius = 0;
  // At 1080 lines the scale is 1, so the defaults show up unscaled.
  st = compositor::New(1920, 1080, o);
  EXPECT_EQ(st.Window, (Rect{64, 64, 1856, 1016}));
  EXPECT_EQ(st.Radius, 16);
}

TEST(New, MaskIsContentInsideTheRoundedWindow) {
  for (auto [w, h] :
       {std::pair{1920, 1080}, {1280, 720}, {3840, 2160}, {356, 200}, {178, 100}, {30, 60}, {0, 0}, {20, 1080}}) {
    // The shadow does not matter here, since only the mask and spans are read.
    compositor::Stage st = compositor::New(w, h, defaults());
    int ones = 0;
    for (int y = 0; y < st.H; y++) {
      for (int x = 0; x < st.W; x++) {
        bool in = x >= st.Content.x0 && x < st.Content.x1 && y >= st.Content.y0 && y < st.Content.y1 &&
                  compositor::insideRound(x, y, st.Window, st.Radius);
        ASSERT_EQ(st.Mask[size_t(y) * st.W + x], in ? 1 : 0) << w << "x" << h << " at " << x << "," << y;
        ones += in;
        if (y >= st.Content.y0 && y < st.Content.y1) {
          // Spans has one entry per page row, counted from the top of Content and not of the
          // stage, so the row must be inside Content before it is used as an index. Each span is
          // half-open and must agree with the mask at every column.
          const auto& sp = st.Spans[y - st.Content.y0];
          ASSERT_EQ(in, x >= sp.x0 && x < sp.x1) << "span of row " << y;
        }
      }
    }
    // Very small stages may have no visible page: at 0 by 0 Content starts at row 8 of a frame
    // only 2 lines high.
    if (w >= 178) {
      EXPECT_GT(ones, 0);
    }
  }
  // The rounded bottom corners of the window cut the page; the top corners sit under the title bar.
  compositor::Stage st = compositor::New(1920, 1080, defaults());
  auto mask = [&](int x, int y) { return st.Mask[size_t(y) * st.W + x]; };
  EXPECT_EQ(mask(68, 106), 1);
  EXPECT_EQ(mask(1851, 106), 1);
  // The corner's centre column is 64 + 16 = 80. Column 68 is 12 away from it and row 1011 at least
  // 11 below the centre row, and 144 + 121 = 265 exceeds 16 * 16 = 256, so the page is cut there.
  // Column 80 has no sideways distance and stays visible.
  EXPECT_EQ(mask(68, 1011), 0);
  EXPECT_EQ(mask(80, 1011), 1);
  EXPECT_EQ(mask(1851, 1011), 0);
  EXPECT_EQ(mask(67, 500), 0);
  EXPECT_EQ(mask(1852, 500), 0);
}

TEST(New, WindowBodyDotsAndTitle) {
  const struct {
    int h;
    std::string chrome;
    Px body, dot0, dot1, dot2, title;
  } cases[] = {
      {1080, "macos-dark", rgb(0x1c202c), rgb(0xff5f56), rgb(0xffbd2e), rgb(0x27c93f), rgb(0xe2e8f0)},
      {1080, "bogus", rgb(0x1c202c), rgb(0xff5f56), rgb(0xffbd2e), rgb(0x27c93f), rgb(0xe2e8f0)},
      {1080, "macos-light", rgb(0xf1f5f9), rgb(0xff5f56), rgb(0xffbd2e), rgb(0x27c93f), rgb(0x1e293b)},
      {2160, "minimal", rgb(0xf1f5f9), rgb(0x94a3b8), rgb(0x94a3b8), rgb(0x94a3b8), rgb(0x1e293b)},
      {2160, "macos-dark", rgb(0x1c202c), rgb(0xff5f56), rgb(0xffbd2e), rgb(0x27c93f), rgb(0xe2e8f0)},
  };
  for (const auto& c : cases) {
    compositor::Options o = defaults();
    o.WindowChrome = c.chrome;
    o.WindowTitle = "I";
    // The width follows from the height at 16:9, so 1080 gives 1920 and 2160 gives 3840.
    compositor::Stage st = compositor::New(c.h * 16 / 9, c.h, o);
    const Rect& w = st.Window;
    std::string at = c.chrome + " " + std::to_string(c.h);
    EXPECT_EQ(px(st.Base, w.x0 + 300, w.y0 + 20), c.body) << at;
    // Dots: radius 6 at fixed pixel positions, whatever the output size.
    EXPECT_EQ(px(st.Base, w.x0 + 20, w.y0 + 16), c.dot0) << at;
    // The dot centres lie 18 pixels apart, at 20, 38 and 56 from the window's left edge.
    EXPECT_EQ(px(st.Base, w.x0 + 38, w.y0 + 16), c.dot1) << at;
    EXPECT_EQ(px(st.Base, w.x0 + 56, w.y0 + 16), c.dot2) << at;
    // The edge of the first dot: 6 pixels from the centre still belongs to it, to the right and
    // below, and the seventh is window body.
    EXPECT_EQ(px(st.Base, w.x0 + 26, w.y0 + 16), c.dot0) << at;
    EXPECT_EQ(px(st.Base, w.x0 + 20, w.y0 + 22), c.dot0) << at;
    EXPECT_EQ(px(st.Base, w.x0 + 27, w.y0 + 16), c.body) << at;
    EXPECT_EQ(px(st.Base, w.x0 + 20, w.y0 + 23), c.body) << at;
    // "I" at scale 2 is 10 pixels wide, centred; its top row lights columns 1-3.
    int x = w.x0 + (w.x1 - w.x0) / 2 - 5, y = w.y0 + 10;
    EXPECT_EQ(px(st.Base, x + 2, y), c.title) << at;
    // Each font cell is 2 by 2 pixels, so columns 1 to 3 cover x + 2 to x + 7 and row 0 covers y
    // and y + 1. The last of the seven rows ends at y + 13.
    EXPECT_EQ(px(st.Base, x + 7, y + 1), c.title) << at;
    EXPECT_EQ(px(st.Base, x, y), c.body) << at;
    EXPECT_EQ(px(st.Base, x + 8, y), c.body) << at;
    EXPECT_EQ(px(st.Base, x + 4, y + 2), c.title) << at;  // row 1 lights only the middle column
    EXPECT_EQ(px(st.Base, x + 3, y + 2), c.body) << at;
    EXPECT_EQ(px(st.Base, x + 6, y + 2), c.body) << at;
    EXPECT_EQ(px(st.Base, x + 4, y + 13), c.title) << at;
    EXPECT_EQ(px(st.Base, x + 4, y + 14), c.body) << at;
  }
}

// The text colour follows the body under the title, not the cut-away corner: with a large
// corner radius the top-left pixel shows the backdrop, which must not decide the contrast.
TEST(New, TitleContrastIgnoresTheRoundedCorner) {
  const struct {
    std::string preset, chrome;
    int radius;
    Px title;
  } cases[] = {
      {"midnight-aurora", "macos-light", 48, rgb(0x1e293b)},
      {"clean-light", "macos-dark", 48, rgb(0xe2e8f0)},
      {"clean-light", "macos-light", 48, rgb(0x1e293b)},
      {"midnight-aurora", "macos-dark", 48, rgb(0xe2e8f0)},
  };
  // In the first two rows the backdrop and the window body differ in brightness, so a colour
  // chosen from the backdrop would be the wrong one. In the last two they agree and either source
  // gives the same answer.
  for (const auto& c : cases) {
    compositor::Options o = defaults();
    o.Preset = c.preset;
    o.WindowChrome = c.chrome;
    o.BorderRadius = c.radius;
    o.WindowTitle = "I";
    compositor::Stage st = compositor::New(1920, 1080, o);
    const Rect& w = st.Window;
    // Makes sure the case is a real one: at radius 48 this point is 40 pixels from the corner's
    // centre both ways, and 1600 + 1600 exceeds 48 * 48 = 2304, so the backdrop shows here.
    ASSERT_FALSE(compositor::insideRound(w.x0 + 8, w.y0 + 8, w, st.Radius));
    int x = w.x0 + (w.x1 - w.x0) / 2 - 5, y = w.y0 + 10;
    EXPECT_EQ(px(st.Base, x + 2, y), c.title) << c.preset << " " << c.chrome;
  }
}

TEST(New, NoneChromeHasNoTitleBar) {
  compositor::Options o = defaults();
  o.WindowChrome = "none";
  o.WindowTitle = "Hidden";
  compositor::Stage st = compositor::New(1920, 1080, o);
  const Px body = rgb(0x0f172a);
  // Without a title bar the page starts at row 66 and the window at 64, so only row 65 is scanned.
  // Leaving out 20 columns at each end keeps clear of the corners of radius 16.
  for (int y = st.Window.y0 + 1; y < st.Content.y0; y++) {
    for (int x = st.Window.x0 + 20; x < st.Window.x1 - 20; x++) ASSERT_EQ(px(st.Base, x, y), body) << x << "," << y;
  }
}

TEST(New, TitleWithUnknownCharacterDrawsAHollowBox) {
  compositor::Options o = defaults();
  o.WindowTitle = "€";
  compositor::Stage st = compositor::New(1920, 1080, o);
  const Rect& w = st.Window;
  // The start is the window's middle less half of one 10-pixel character. Counting the euro sign's
  // three bytes as three characters would make the text 34 wide and start it 12 pixels further
  // left.
  int x = w.x0 + (w.x1 - w.x0) / 2 - 5, y = w.y0 + 10;
  Px text = rgb(0xe2e8f0), body = rgb(0x1c202c);
  EXPECT_EQ(px(st.Base, x, y), text);  // top row full
  EXPECT_EQ(px(st.Base, x + 8, y), text);
  EXPECT_EQ(px(st.Base, x, y + 6), text);       // left side
  EXPECT_EQ(px(st.Base, x + 4, y + 6), body);   // hollow
  EXPECT_EQ(px(st.Base, x + 4, y + 12), text);  // bottom row
}

TEST(New, Backdrop) {
  const struct {
    std::string name, preset;
    std::vector<std::string> colors;
    double angle;
    Px left, right;
  } cases[] = {
      {"one colour is solid", "slate-studio", {"#ff0000"}, 0, rgb(0xff0000), rgb(0xff0000)},
      {"empty entries fall back to the preset", "slate-studio", {"", ""}, 0, rgb(0x0f172a), {50, 64, 84, 255}},
      {"a colour name counts as black", "", {"red", "#ffffff"}, 0, {0, 0, 0, 255}, {254, 254, 254, 255}},
      {"unknown preset paints midnight-aurora", "nope", {}, 0, rgb(0x090d16), {48, 45, 128, 255}},
      {"angle 180 runs right to left", "clean-light", {}, 180, {203, 213, 225, 255}, {247, 249, 251, 255}},
  };
  // Both sample columns lie in the padding beside the window. The right one is still one step
  // short of the end: from black to white it reaches 255 * 1919 / 1920 = 254.9, cut to 254.
  for (const auto& c : cases) {
    compositor::Options o = defaults();
    o.Preset = c.preset;
    o.Colors = c.colors;
    o.Angle = c.angle;
    o.Shadow = false;
    compositor::Stage st = compositor::New(1920, 1080, o);
    EXPECT_EQ(px(st.Base, 1, 500), c.left) << c.name;
    EXPECT_EQ(px(st.Base, 1919, 500), c.right) << c.name;
  }
}

TEST(New, GridOverTheBackdrop) {
  for (auto [preset, grid, lit] :
       {std::tuple{"obsidian-grid", false, true}, {"slate-studio", true, true}, {"slate-studio", false, false}}) {
    compositor::Options o = defaults();
    o.Preset = preset;
    o.Grid = grid;
    o.Angle = 90;  // every column has the same colour, so x = 48 can be compared with x = 47
    o.Shadow = false;
    compositor::Stage st = compositor::New(1920, 1080, o);
    // Lines lie at multiples of 48, and the window only starts at 64, so these pixels are
    // backdrop. Row 25 is on no horizontal line, which leaves the vertical one as the only
    // difference between the two.
    Px off = px(st.Base, 47, 25), on = px(st.Base, 48, 25);
    EXPECT_EQ(on == off, !lit) << preset;
    if (lit) {
      EXPECT_EQ(on, ctest::over(off, {255, 255, 255, 255}, 18)) << preset;
      // a crossing is blended twice: once more than the horizontal line beside it
      EXPECT_EQ(px(st.Base, 48, 48), ctest::over(px(st.Base, 47, 48), {255, 255, 255, 255}, 18)) << preset;
    }
  }
}

TEST(New, ShadowUnderTheWindow) {
  compositor::Options o = defaults();
  o.Angle = 0;  // columns alike, so the stage without shadow is the reference
  compositor::Stage with = compositor::New(1920, 1080, o);
  o.Shadow = false;
  compositor::Stage without = compositor::New(1920, 1080, o);
  // Below the window centre every layer overlaps: 1016 + 18 + 6 > 1030.
  Px under = ctest::over(
      ctest::over(ctest::over(ctest::over(px(without.Base, 960, 1030), {0, 0, 0, 255}, 18), {0, 0, 0, 255}, 28),
                  {0, 0, 0, 255}, 40),
      {0, 0, 0, 255}, 54);
  // Four black layers are blended one after the other, and each result is cut to whole numbers, so
  // the expected value has to be nested in the same order. A channel of 100 goes to 92, 81, 68 and
  // then 53.
  EXPECT_EQ(px(with.Base, 960, 1030), under);
  // Only the widest layer reaches 1016 + 18 + 18 - 1; nothing reaches one pixel further.
  EXPECT_EQ(px(with.Base, 960, 1051), ctest::over(px(without.Base, 960, 1051), {0, 0, 0, 255}, 18));
  // Row 1052 is the window's bottom 1016 plus the offset 18 and the widest spread 18, the first
  // row past the shadow.
  EXPECT_EQ(px(with.Base, 960, 1052), px(without.Base, 960, 1052));
  // An explicit offset is used as given, not scaled.
  o.Shadow = true;
  o.ShadowOffsetY = 40;
  // The stage is twice the reference height, so a scaled offset would be 80 and would still darken
  // the row checked last. The spread stays 18 pixels at this size too.
  compositor::Stage off40 = compositor::New(3840, 2160, o);
  o.Shadow = false;
  compositor::Stage none4k = compositor::New(3840, 2160, o);
  EXPECT_NE(px(off40.Base, 1920, 2032 + 40 + 17), px(none4k.Base, 1920, 2032 + 40 + 17));
  EXPECT_EQ(px(off40.Base, 1920, 2032 + 40 + 18), px(none4k.Base, 1920, 2032 + 40 + 18));
}

}  // namespace
