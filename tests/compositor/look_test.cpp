// The storyboard's look on the stage: backdrop kinds, shadow shape, logo, pill captions and
// title cards, checked pixel by pixel.
#include <gtest/gtest.h>

#include <cmath>

#include "compositor/compositor.h"
#include "compositor/internal.h"
#include "helpers.h"

namespace {

using compositor::Rect;
using ctest::Px;
using ctest::px;
using ctest::rgb;

compositor::Options base() {
  compositor::Options o;
  o.Preset = "midnight-aurora";
  o.Angle = 135;
  o.WindowChrome = "macos-dark";
  o.Shadow = true;
  return o;
}

int dist(Px a, Px b) { return std::abs(a[0] - b[0]) + std::abs(a[1] - b[1]) + std::abs(a[2] - b[2]); }

TEST(Look, UnsetFieldsPaintTheClassicStage) {
  // Every new option at its zero value paints exactly what the stage always painted.
  compositor::Options o = base();
  compositor::Stage plain = compositor::New(1280, 720, o);
  o.Background = "linear-gradient";
  o.LogoPosition = "top-left";  // no logo: no effect
  o.KeepBackdrop = true;
  compositor::Stage same = compositor::New(1280, 720, o);
  EXPECT_EQ(plain.Base.pix, same.Base.pix);
  EXPECT_EQ(plain.Window, same.Window);
  EXPECT_EQ(plain.Content, same.Content);
  EXPECT_TRUE(same.Logo.empty());
}

TEST(Look, SolidFillsWithTheFirstColour) {
  compositor::Options o = base();
  o.Background = "solid";
  o.Colors = {"#336699", "#ffffff"};
  o.Shadow = false;
  compositor::Stage st = compositor::New(640, 360, o);
  for (auto [x, y] : {std::pair{0, 0}, {639, 0}, {0, 359}, {639, 359}, {320, 5}}) {
    EXPECT_EQ(px(st.Base, x, y), rgb(0x336699)) << x << "," << y;
  }
}

TEST(Look, RadialRunsFromTheCentreOutwards) {
  compositor::Options o = base();
  o.Background = "radial-gradient";
  o.Colors = {"#ff0000", "#0000ff"};
  o.Padding = 400;  // a small window keeps the centre's neighbourhood in view at the edges
  o.Shadow = false;
  compositor::Stage st = compositor::New(1920, 1080, o);
  // Without a window the centre would be pure red; the backdrop band near the centre column
  // at the top edge is a mix, the far corner is blue.
  image::RGBA only(1920, 1080);
  compositor::fillRadial(only, {{255, 0, 0, 255}, {0, 0, 255, 255}});
  EXPECT_LE(dist(px(only, 960, 540), rgb(0xff0000)), 2);
  EXPECT_LE(dist(px(only, 0, 0), rgb(0x0000ff)), 2);
  EXPECT_EQ(px(only, 0, 540), px(only, 1919, 540));  // symmetric about the centre
  // The stage paints the same field around its window.
  EXPECT_EQ(px(st.Base, 0, 0), px(only, 0, 0));
  EXPECT_EQ(px(st.Base, 960, 10), px(only, 960, 10));
  // Nearer the centre is redder.
  EXPECT_GT(px(st.Base, 960, 10)[0], px(st.Base, 0, 0)[0]);
}

TEST(Look, ImageCoversTheFrameCentred) {
  // A picture twice as wide as high, left half green, right half blue, on a square frame:
  // scaled to cover, the middle of the picture fills it and both halves show.
  image::RGBA pic = ctest::solid(200, 100, rgb(0x00ff00));
  for (int y = 0; y < 100; y++)
    for (int x = 100; x < 200; x++) {
      uint8_t* p = pic.at(x, y);
      p[0] = 0, p[1] = 0, p[2] = 255;
    }
  compositor::Options o = base();
  o.Background = "image";
  o.BackgroundImage = &pic;
  o.Shadow = false;
  compositor::Stage st = compositor::New(400, 400, o);
  EXPECT_EQ(px(st.Base, 2, 2), rgb(0x00ff00));
  EXPECT_EQ(px(st.Base, 397, 397), rgb(0x0000ff));
  // Without a usable picture the gradient stays.
  o.BackgroundImage = nullptr;
  compositor::Stage none = compositor::New(400, 400, o);
  o.Background = "";
  EXPECT_EQ(none.Base.pix, compositor::New(400, 400, o).Base.pix);
}

TEST(Look, ShadowSwitchAndShape) {
  compositor::Options o = base();
  o.Angle = 0;  // columns alike
  o.Shadow = false;
  compositor::Stage none = compositor::New(1920, 1080, o);
  image::RGBA backdrop(1920, 1080);
  compositor::fillGradient(backdrop, compositor::presetColors("midnight-aurora"), 0);
  // Disabled: every pixel below the window is the bare backdrop.
  for (int y = 1016; y < 1080; y++) EXPECT_EQ(px(none.Base, 960, y), px(backdrop, 960, y)) << y;

  o.Shadow = true;
  compositor::Stage classic = compositor::New(1920, 1080, o);
  o.ShadowOpacity = classic.Base.empty() ? 0 : 0.2;
  compositor::Stage light = compositor::New(1920, 1080, o);
  o.ShadowOpacity = 0;
  o.ShadowBlur = 60;
  compositor::Stage soft = compositor::New(1920, 1080, o);
  o.ShadowOpacity = 0.9;
  compositor::Stage dark = compositor::New(1920, 1080, o);

  const int below = 1030;
  auto lum = [](Px p) { return p[0] + p[1] + p[2]; };
  // A lower opacity darkens less; a higher one more.
  EXPECT_GT(lum(px(light.Base, 960, below)), lum(px(classic.Base, 960, below)));
  EXPECT_LT(lum(px(dark.Base, 960, below)), lum(px(soft.Base, 960, below)));
  // A blur reaches further than the classic layers, and fades with distance.
  EXPECT_EQ(px(classic.Base, 960, 1060), px(none.Base, 960, 1060));
  EXPECT_LT(lum(px(soft.Base, 960, 1060)), lum(px(none.Base, 960, 1060)));
  EXPECT_LT(lum(px(soft.Base, 960, 1030)), lum(px(soft.Base, 960, 1060)));
  // The window itself is untouched by any shadow.
  EXPECT_EQ(px(soft.Base, 960, 500), px(none.Base, 960, 500));
}

TEST(Look, LogoInEachCornerNeverOverTheWindow) {
  // An opaque red logo, 3:1.
  image::RGBA logo = ctest::solid(90, 30, rgb(0xff0000));
  struct Case {
    const char* pos;
    bool top, left;
  };
  for (const Case& c : {Case{"", false, false}, Case{"bottom-right", false, false}, Case{"bottom-left", false, true},
                        Case{"top-right", true, false}, Case{"top-left", true, true}}) {
    compositor::Options o = base();
    o.Logo = &logo;
    o.LogoPosition = c.pos;
    compositor::Stage st = compositor::New(1920, 1080, o);
    const Rect& l = st.Logo;
    ASSERT_FALSE(l.empty()) << c.pos;
    EXPECT_EQ(l.h(), 65) << c.pos;  // 6 % of 1080 lines
    EXPECT_EQ(l.w(), 195) << c.pos;
    EXPECT_EQ(c.left ? l.x0 : 1920 - l.x1, 22) << c.pos;  // the margin, 2 % of the lines
    EXPECT_EQ(c.top ? l.y0 : 1080 - l.y1, 22) << c.pos;
    EXPECT_TRUE(l.intersect(st.Window).empty()) << c.pos;
    // Its corner pixels are the logo's colour, the pixel beside it the backdrop's.
    EXPECT_EQ(px(st.Base, l.x0, l.y0), rgb(0xff0000)) << c.pos;
    EXPECT_EQ(px(st.Base, l.x1 - 1, l.y1 - 1), rgb(0xff0000)) << c.pos;
    EXPECT_NE(px(st.Base, c.left ? l.x1 + 2 : l.x0 - 3, (l.y0 + l.y1) / 2), rgb(0xff0000)) << c.pos;
    // The window gave way on the logo's side only.
    EXPECT_EQ(c.top ? 1080 - st.Window.y1 : st.Window.y0, 64) << c.pos;
    EXPECT_EQ(c.top ? st.Window.y0 : 1080 - st.Window.y1, 65 + 2 * 22) << c.pos;
  }
}

TEST(Look, LogoKeepsItsTransparency) {
  // Left half opaque white, right half fully transparent (with a colour that must not bleed).
  image::RGBA logo(40, 20);
  for (int y = 0; y < 20; y++)
    for (int x = 0; x < 40; x++) {
      uint8_t* p = logo.at(x, y);
      if (x < 20) {
        p[0] = p[1] = p[2] = p[3] = 255;
      } else {
        p[0] = 255, p[1] = 0, p[2] = 0, p[3] = 0;
      }
    }
  compositor::Options o = base();
  compositor::Stage plain = compositor::New(1280, 720, o);
  o.Logo = &logo;
  compositor::Stage st = compositor::New(1280, 720, o);
  const Rect& l = st.Logo;
  EXPECT_EQ(px(st.Base, l.x0 + 2, (l.y0 + l.y1) / 2), rgb(0xffffff));
  EXPECT_EQ(px(st.Base, l.x1 - 2, (l.y0 + l.y1) / 2), px(plain.Base, l.x1 - 2, (l.y0 + l.y1) / 2));
}

TEST(Look, PillCaptionHasRoundEnds) {
  compositor::Options o = base();
  o.Shadow = false;
  compositor::Stage st = compositor::New(1920, 1080, o);
  // A white page, so the box's slate shows against it.
  const image::RGBA page = ctest::solid(st.Content.w(), st.Content.h(), rgb(0xffffff));
  compositor::Frame none;
  none.Image = &page;
  compositor::Frame f = none;
  f.Caption = "Hello";
  compositor::Frame p = f;
  p.Pill = true;
  image::RGBA boxed = compositor::Compose(st, f), pill = compositor::Compose(st, p), bare = compositor::Compose(st, none);
  // Bitmap font at 1080 lines: scale 4, 5 characters, 116 wide, 28 high; the box's rows are
  // 1080 - 36 - 28 - 10 = 1006 to 1080 - 36 + 10 = 1054. A pill's radius is half of 48.
  const int y0 = 1006, y1 = 1054, textX = (1920 - 116) / 2;
  const int r = 24, pillX0 = textX - r;
  // The pill's corner pixel is what lay under it; its middle row at the same column is box.
  EXPECT_EQ(px(pill, pillX0 + 3, y0 + 3), px(bare, pillX0 + 3, y0 + 3));
  EXPECT_NE(px(pill, pillX0 + 1, (y0 + y1) / 2), px(bare, pillX0 + 1, (y0 + y1) / 2));
  const Px box = ctest::over(px(bare, textX - 2, (y0 + y1) / 2), rgb(0x0f172a), 210);
  EXPECT_EQ(px(pill, textX - 2, (y0 + y1) / 2), box);
  // The square-cornered box of radius 12 covers the same corner spot of its own rectangle.
  EXPECT_NE(px(boxed, textX - 16 + 4, y0 + 4), px(bare, textX - 16 + 4, y0 + 4));
}

TEST(Look, TitleCardOnTheBareBackdrop) {
  compositor::Options o = base();
  o.KeepBackdrop = true;
  compositor::Stage st = compositor::New(1280, 720, o);
  image::RGBA backdrop(1280, 720);
  compositor::fillGradient(backdrop, compositor::presetColors("midnight-aurora"), 135);
  EXPECT_EQ(st.Backdrop.pix, backdrop.pix);  // no window, no shadow

  image::RGBA out;
  compositor::ComposeCard(st, compositor::Card{"LUMEN", nullptr, 1}, out);
  ASSERT_EQ(out.w, 1280);
  // Bitmap font: scale 720 * 0.075 / 7 = 7, "L" starts at the left of the centred text.
  const int s = 7, width = 6 * 5 * s - s, x = (1280 - width) / 2, y = (720 - 10 * s + 3 * s) / 2;
  EXPECT_EQ(px(out, x + 1, y + 1), rgb(0xffffff));              // L's stem
  EXPECT_EQ(px(out, 640, 360 - 80), px(backdrop, 640, 360 - 80));  // above the text: backdrop
  EXPECT_EQ(px(out, 5, 5), px(backdrop, 5, 5));
  // Faded: half way, and fully out.
  compositor::ComposeCard(st, compositor::Card{"LUMEN", nullptr, 0.5}, out);
  EXPECT_EQ(px(out, x + 1, y + 1), ctest::over(px(backdrop, x + 1, y + 1), rgb(0xffffff), 128));
  compositor::ComposeCard(st, compositor::Card{"LUMEN", nullptr, 0}, out);
  EXPECT_EQ(out.pix, backdrop.pix);
}

}  // namespace
