/*
 * Renders small scenes with the compositor and checks single pixels, whole frames or the
 * resampler's output against values worked out by hand or by a plain reference. A stage holds the
 * fixed parts: background, window, content rectangle and mask. Each frame then adds page,
 * highlight, ripple, pointer and caption. Compose gives a fresh image and serves as the reference
 * for ComposeInto, which reuses buffers and cached page layers and must give identical bytes. The
 * last part compares the resampler with floating-point kernels at several SIMD settings.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <random>
#include <thread>

#include "compositor/compositor.h"
#include "compositor/internal.h"
#include "helpers.h"
#include "subtitle/fonts.h"

namespace {

using compositor::Frame;
using compositor::Rect;
using ctest::over;
using ctest::Px;
using ctest::px;
using ctest::rgb;

// kSlate is what the content shows without a page, and also the colour of the pointer's dark
// parts. kAccent is the colour used when a highlight or ripple has none that can be read.
const Px kSlate = rgb(0x0f172a);
const Px kAccent = rgb(0x38bdf8);
const Px kWhite{255, 255, 255, 255};
const Px kBlack{0, 0, 0, 255};

// The fixture behind the fixed coordinates in this file. At 1920x1080 the content starts at (68,
// 106) and ends before column 1852, so page point (100, 100) is frame pixel (168, 206) at zoom 1.
// Changing the preset or the title can move or recolour what the tests look at.
compositor::Stage stage(int w = 1920, int h = 1080) {
  compositor::Options o;
  o.Preset = "midnight-aurora";
  o.Angle = 135;
  o.Shadow = true;
  o.WindowTitle = "Demo";
  return compositor::New(w, h, o);
}

// A page exactly the content size: page pixel (x, y) lands on frame pixel Content.min + (x, y).
image::RGBA pageFor(const compositor::Stage& st, Px c) { return ctest::solid(st.Content.w(), st.Content.h(), c); }

// The mask has one byte per frame pixel, row by row, with 1 where the page shows. It is smaller
// than the content rectangle because of the rounded corners.
bool inMask(const compositor::Stage& st, int x, int y) { return st.Mask[size_t(y) * st.W + x] == 1; }

// A one-colour page must stay that colour at any scale, so each pixel can be compared exactly:
// page or slate inside the mask, the untouched base outside it. Sizes are read from the stage and
// not from the table, since one row asks for a 0x0 stage.
TEST(Compose, PageFillsTheMaskAndNothingElse) {
  const struct {
    int w, h, pw, ph;
    bool image;
  } cases[] = {
      {1920, 1080, 1440, 900, false}, {1920, 1080, 1440, 900, true}, {1280, 720, 2880, 1800, true},
      {3840, 2160, 1440, 900, true},  {3840, 2160, 0, 0, false},     {356, 200, 7, 3, true},
      {178, 100, 1, 1, true},         {0, 0, 50, 50, true},
  };
  for (const auto& c : cases) {
    compositor::Stage st = stage(c.w, c.h);
    // An image needs at least one pixel; the row with size 0 passes no page at all.
    image::RGBA page = ctest::solid(std::max(c.pw, 1), std::max(c.ph, 1), {200, 30, 90, 255});
    Frame f;
    f.Image = c.image ? &page : nullptr;
    image::RGBA out = compositor::Compose(st, f);
    ASSERT_EQ(out.w, st.W);
    ASSERT_EQ(out.h, st.H);
    Px want = c.image ? Px{200, 30, 90, 255} : kSlate;
    for (int y = 0; y < st.H; y++) {
      for (int x = 0; x < st.W; x++) {
        ASSERT_EQ(px(out, x, y), inMask(st, x, y) ? want : px(st.Base, x, y))
            << c.w << "x" << c.h << " page " << c.pw << "x" << c.ph << " at " << x << "," << y;
      }
    }
  }
}

// The crop is the bounds divided by the zoom, centred on the focus and then slid back inside. With
// focus (390, 100) and zoom 2 it is 200x100; its left edge would be 290 but is held at 200. A
// third of 100 around 50 runs from 33.33 to 66.67 and becomes 33 to 67. A focus that is not a
// number counts as the centre.
TEST(CropOf, Table) {
  const Rect b{0, 0, 400, 200};
  const struct {
    Rect bounds;
    double fx, fy, z;
    Rect want;
  } cases[] = {
      {b, 200, 100, 1, b},
      {b, 10, 10, 1, b},  // at zoom 1 the focus has no effect
      {b, 200, 100, 2, {100, 50, 300, 150}},
      {b, 390, 100, 2, {200, 50, 400, 150}},  // kept inside at the right edge
      {b, 0, 0, 2, {0, 0, 200, 100}},
      {b, -50, 500, 4, {0, 150, 100, 200}},
      {{0, 0, 100, 100}, 50, 50, 3, {33, 33, 67, 67}},
      {{0, 0, 100, 100}, 50, 50, 1000, {49, 49, 51, 51}},  // never below 2 pixels
      {{0, 0, 1, 50}, 0, 0, 2, {0, 0, 1, 50}},             // too small to crop
      {b, NAN, NAN, 2, {100, 50, 300, 150}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(compositor::cropOf(c.bounds, c.fx, c.fy, c.z), c.want) << c.fx << "," << c.fy << " z" << c.z;
  }
}

// Four vertical bands: green, red, blue, green.
image::RGBA bands() {
  // The colour under a point tells which quarter of the page the crop put there. The page is
  // 400x200, so each band is 100 wide.
  image::RGBA img(400, 200);
  for (int y = 0; y < 200; y++) {
    for (int x = 0; x < 400; x++) {
      uint8_t* p = img.at(x, y);
      int band = x / 100;
      p[0] = band == 1 ? 255 : 0;
      p[1] = band == 0 || band == 3 ? 255 : 0;
      p[2] = band == 2 ? 255 : 0;
      p[3] = 255;
    }
  }
  return img;
}

TEST(Compose, Zoom) {
  compositor::Stage st = stage();
  image::RGBA page = bands();
  Frame f;
  f.Image = &page;
  image::RGBA z1 = compositor::Compose(st, f);
  // A zoom below 1 or not a number must give the same bytes as the default zoom.
  f.Zoom = 0.5;
  EXPECT_EQ(compositor::Compose(st, f).pix, z1.pix);
  f.Zoom = NAN;
  EXPECT_EQ(compositor::Compose(st, f).pix, z1.pix);

  // Zoom 2 with focus (0, 0) shows the centre: the red and blue bands, no green at all.
  f.Zoom = 2;
  // The crop is columns 100 to 300, so red fills the left half and blue the right. The scan for
  // green also shows that the resampler takes no samples from beyond the crop, where the
  // neighbouring bands are.
  image::RGBA z2 = compositor::Compose(st, f);
  const Rect& c = st.Content;
  int mid = c.y0 + c.h() / 2;
  EXPECT_EQ(px(z2, c.x0 + c.w() / 4, mid), (Px{255, 0, 0, 255}));
  EXPECT_EQ(px(z2, c.x0 + 3 * c.w() / 4, mid), (Px{0, 0, 255, 255}));
  for (int y = c.y0; y < c.y1; y++) {
    for (int x = c.x0; x < c.x1; x++) {
      if (inMask(st, x, y)) {
        ASSERT_EQ(px(z2, x, y)[1], 0) << x << "," << y;
      }
    }
  }
  // A focus near the right edge slides the crop left to stay on the page: blue and green.
  f.FocusX = 390;
  f.FocusY = 100;
  image::RGBA right = compositor::Compose(st, f);
  EXPECT_EQ(px(right, c.x0 + c.w() / 4, mid), (Px{0, 0, 255, 255}));
  EXPECT_EQ(px(right, c.x0 + 3 * c.w() / 4, mid), (Px{0, 255, 0, 255}));
}

// Page rectangle from (100, 100), 200 wide and 100 high; the last two values are padding and
// pulse. The frame keeps a pointer to the page, so the page has to outlive it.
Frame ringFrame(const image::RGBA& page, double pulse, std::string color = "#38bdf8") {
  Frame f;
  f.Image = &page;
  f.Highlight = compositor::Highlight{100, 100, 200, 100, "ring", color, 0, pulse};
  return f;
}

TEST(Compose, RingHighlight) {
  compositor::Stage st = stage();
  // The page is as large as the content and black, so it is copied without scaling and a blended
  // colour depends on the overlay alone.
  image::RGBA page = pageFor(st, kBlack);
  // The rectangle is (168, 206)-(368, 306); the 3-pixel ring lies just outside it.
  const struct {
    double pulse;
    int alpha;
  } cases[] = {{0, 140}, {0.25, 255}, {0.75, 25}, {1, 140}};
  // The four opacities fit 140 + 115*sin(2*pi*pulse), which gives 255 at a quarter and 25 at three
  // quarters. The ring covers rows 203 to 205 above the rectangle and columns 368 to 370 to its
  // right, so 202, 206 and 371 must stay black.
  for (const auto& c : cases) {
    image::RGBA out = compositor::Compose(st, ringFrame(page, c.pulse));
    EXPECT_EQ(px(out, 268, 203), over(kBlack, kAccent, c.alpha)) << c.pulse;
    EXPECT_EQ(px(out, 268, 205), over(kBlack, kAccent, c.alpha)) << c.pulse;
    EXPECT_EQ(px(out, 370, 250), over(kBlack, kAccent, c.alpha)) << c.pulse;
    EXPECT_EQ(px(out, 268, 202), kBlack) << c.pulse;
    EXPECT_EQ(px(out, 268, 206), kBlack) << c.pulse;
    EXPECT_EQ(px(out, 371, 250), kBlack) << c.pulse;
    EXPECT_EQ(px(out, 165, 203), kBlack) << c.pulse;  // the ring's corner is rounded
  }
  // Pad grows the rectangle on every side.
  Frame padded = ringFrame(page, 0);
  // The top edge moves from 206 to 196 and the ring to rows 193 to 195; row 198 is now inside the
  // rectangle.
  padded.Highlight->Pad = 10;
  image::RGBA out = compositor::Compose(st, padded);
  EXPECT_EQ(px(out, 268, 194), over(kBlack, kAccent, 140));
  EXPECT_EQ(px(out, 268, 198), kBlack);
  // An unreadable colour is the default accent.
  EXPECT_EQ(compositor::Compose(st, ringFrame(page, 0, "nope")).pix, compositor::Compose(st, ringFrame(page, 0)).pix);
  // The alpha in the colour string is ignored: the ring is still blended at 140.
  EXPECT_EQ(px(compositor::Compose(st, ringFrame(page, 0, "#ff000080")), 268, 203), over(kBlack, rgb(0xff0000), 140));
}

TEST(Compose, HighlightCutAtTheContent) {
  compositor::Stage st = stage();
  image::RGBA page = pageFor(st, kBlack);
  Frame none;
  none.Image = &page;
  image::RGBA plain = compositor::Compose(st, none);

  // Entirely outside the crop: nothing.
  Frame f = ringFrame(page, 0);
  // Without a focus, zoom 2 shows the middle half of the page, so a rectangle in its top left
  // corner is out of view. The plain frame needs the same zoom to be comparable.
  f.Zoom = 2;
  none.Zoom = 2;
  f.Highlight = compositor::Highlight{0, 0, 10, 10, "ring", "", 0, 0};
  EXPECT_EQ(compositor::Compose(st, f).pix, compositor::Compose(st, none).pix);
  // A spotlight whose target is out of view must not dim the page either.
  f.Highlight->Style = "spotlight";
  EXPECT_EQ(compositor::Compose(st, f).pix, compositor::Compose(st, none).pix);

  // Partly outside: the rectangle ends at the content's right edge (1852), the ring just past it.
  f = ringFrame(page, 0);
  // On the frame the rectangle would run from 1768 to 2268. Cut at 1852, its ring takes columns
  // 1852 to 1854, which lie on the window and not on the black page, hence the blend over the
  // plain frame.
  f.Highlight = compositor::Highlight{1700, 300, 500, 100, "ring", "", 0, 0};
  image::RGBA out = compositor::Compose(st, f);
  EXPECT_EQ(px(out, 1853, 420), over(px(plain, 1853, 420), kAccent, 140));
  EXPECT_EQ(px(out, 1855, 420), px(plain, 1855, 420)) << "past the ring";
  EXPECT_EQ(px(out, 1851, 420), kBlack) << "inside the cut rectangle";
}

TEST(Compose, SpotlightDarkensOnlyPagePixels) {
  compositor::Stage st = stage();
  image::RGBA page = pageFor(st, kWhite);
  Frame f;
  f.Image = &page;
  // A spotlight uses neither the colour nor the pulse; both are set here so that any influence
  // would show.
  f.Highlight = compositor::Highlight{100, 100, 200, 100, "spotlight", "#ff0000", 0, 0.3};
  image::RGBA out = compositor::Compose(st, f);
  // 255 * 0.45 is 114.75, truncated to 114.
  const Px dim{114, 114, 114, 255};
  EXPECT_EQ(px(out, 200, 250), kWhite);  // lit rectangle
  EXPECT_EQ(px(out, 168, 206), kWhite);
  EXPECT_EQ(px(out, 367, 305), kWhite);
  // The lit rectangle excludes its right and bottom edges: column 367 is lit and 368 is dimmed.
  EXPECT_EQ(px(out, 167, 250), dim);
  EXPECT_EQ(px(out, 368, 250), dim);
  EXPECT_EQ(px(out, 1000, 600), dim);
  EXPECT_EQ(px(out, 68, 106), dim);
  for (auto [x, y] : {std::pair{1000, 80}, {10, 10}, {68, 1011}, {1851, 1011}, {66, 500}, {1900, 1070}}) {
    EXPECT_EQ(px(out, x, y), px(st.Base, x, y)) << x << "," << y;  // chrome, backdrop, cut corners
  }
}

// Every byte value through the dimming, against its definition: 0.45 of the value, truncated;
// alpha kept; the lit rectangle and everything off the page untouched.
TEST(Compose, SpotlightDimsEveryValueExactly) {
  compositor::Stage st = stage();
  image::RGBA page(st.Content.w(), st.Content.h());
  // The bytes wrap at 256 and the page is large enough for each colour channel to run through all
  // 256 values.
  for (int y = 0; y < page.h; y++) {
    for (int x = 0; x < page.w; x++) {
      uint8_t* p = page.at(x, y);
      p[0] = static_cast<uint8_t>(x + y);
      p[1] = static_cast<uint8_t>(3 * x);
      p[2] = static_cast<uint8_t>(7 * y + x / 256);
      p[3] = 255;
    }
  }
  Frame none;
  none.Image = &page;
  // With the page the same size as the content nothing is resampled, so the plain frame holds the
  // exact values that go into the dimming.
  image::RGBA plain = compositor::Compose(st, none);
  Frame f = none;
  // Odd edges, so the lit rectangle cuts through the middle of vector-sized runs.
  f.Highlight = compositor::Highlight{101, 97, 203, 51, "spotlight", "", 0, 0};
  image::RGBA out = compositor::Compose(st, f);
  // The lit area in frame coordinates: 101 + 203 = 304 across and 97 + 51 = 148 down, with the
  // right and bottom edges excluded.
  const Rect lit{st.Content.x0 + 101, st.Content.y0 + 97, st.Content.x0 + 304, st.Content.y0 + 148};
  for (int y = 0; y < st.H; y++) {
    for (int x = 0; x < st.W; x++) {
      Px a = px(plain, x, y);
      Px want = a;
      bool inLit = x >= lit.x0 && x < lit.x1 && y >= lit.y0 && y < lit.y1;
      // 9/20 is 0.45 in integers, and the division truncates as the definition asks: 100 gives 45
      // and 255 gives 114.
      if (inMask(st, x, y) && !inLit) want = Px{a[0] * 9 / 20, a[1] * 9 / 20, a[2] * 9 / 20, a[3]};
      ASSERT_EQ(px(out, x, y), want) << x << "," << y;
    }
  }
}

TEST(Compose, Ripple) {
  compositor::Stage st = stage();
  image::RGBA page = pageFor(st, kBlack);
  Frame none;
  none.Image = &page;
  image::RGBA plain = compositor::Compose(st, none);
  // Changes only the progress and the colour, so a frame can be compared with the plain one byte
  // for byte.
  auto ripple = [&](double t, std::string color = "#38bdf8") {
    Frame f = none;
    f.Ripple = compositor::Ripple{500, 400, color, t};  // centre (568, 506)
    return compositor::Compose(st, f);
  };
  // At progress 0 the painted pixels lie 6 to 10 from the centre, which is a radius of 8 with 2 on
  // either side. Distances 5 and 11 and the centre stay black.
  image::RGBA t0 = ripple(0);
  EXPECT_EQ(px(t0, 576, 506), over(kBlack, kAccent, 220));  // radius 8
  EXPECT_EQ(px(t0, 578, 506), over(kBlack, kAccent, 220));  // 2 from the ring
  EXPECT_EQ(px(t0, 568, 512), over(kBlack, kAccent, 220));
  EXPECT_EQ(px(t0, 579, 506), kBlack);
  EXPECT_EQ(px(t0, 573, 506), kBlack);
  EXPECT_EQ(px(t0, 568, 506), kBlack);
  image::RGBA half = ripple(0.5);  // radius 26, alpha 110
  EXPECT_EQ(px(half, 594, 506), over(kBlack, kAccent, 110));
  EXPECT_EQ(px(half, 568, 480), over(kBlack, kAccent, 110));
  EXPECT_EQ(px(half, 576, 506), kBlack);
  // A ripple is drawn from 0 up to but not including 1. At 1, beyond it, below 0 or with a
  // progress that is not a number, the frame must equal the plain one.
  for (double t : {1.0, 1.2, -0.1, double(NAN)}) EXPECT_EQ(ripple(t).pix, plain.pix) << t;
  EXPECT_EQ(ripple(0, "bogus").pix, t0.pix);
  EXPECT_EQ(px(ripple(0, "#ff000000"), 576, 506), over(kBlack, rgb(0xff0000), 220));  // own alpha ignored
}

// The dot is slate up to 4 pixels from its centre and white at 5 to 7, and ends before 8. Its size
// is fixed, while the arrow's follows CursorSize.
TEST(Compose, DotCursor) {
  compositor::Stage st = stage();
  image::RGBA page = pageFor(st, kBlack);
  Frame f;
  f.Image = &page;
  f.ShowCursor = true;
  f.CursorStyle = "dot";
  f.CursorX = 700;
  f.CursorY = 300;  // tip (768, 406)
  f.CursorSize = 10;
  image::RGBA a = compositor::Compose(st, f);
  EXPECT_EQ(px(a, 768, 406), kSlate);
  EXPECT_EQ(px(a, 772, 406), kSlate);
  EXPECT_EQ(px(a, 773, 406), over(kBlack, kWhite, 230));
  EXPECT_EQ(px(a, 775, 406), over(kBlack, kWhite, 230));
  EXPECT_EQ(px(a, 776, 406), kBlack);
  f.CursorSize = 50;
  EXPECT_EQ(compositor::Compose(st, f).pix, a.pix);  // the dot ignores the size
  f.ShowCursor = false;
  EXPECT_EQ(px(compositor::Compose(st, f), 768, 406), kBlack);
  f.ShowCursor = true;
  // The style "none" hides the pointer even while ShowCursor is set.
  f.CursorStyle = "none";
  EXPECT_EQ(px(compositor::Compose(st, f), 768, 406), kBlack);
}

// Extent of the white arrow body relative to its tip.
std::pair<int, int> arrowExtent(const image::RGBA& img, int tx, int ty) {
  // Finds the body by its exact colour, white at opacity 245 over black, so the page under it has
  // to be black. The result is the largest offset to the right and downwards from the tip, or -1
  // if the colour does not occur within 80 pixels.
  int mx = -1, my = -1;
  for (int y = ty - 5; y < ty + 80; y++) {
    for (int x = tx - 5; x < tx + 80; x++) {
      if (px(img, x, y) == over(kBlack, kWhite, 245)) mx = std::max(mx, x - tx), my = std::max(my, y - ty);
    }
  }
  return {mx, my};
}

TEST(Compose, ArrowSize) {
  compositor::Stage st = stage();
  image::RGBA page = pageFor(st, kBlack);
  // An unknown style draws the same arrow as "macos-arrow", which the "anything" comparison below
  // checks.
  auto arrow = [&](int size, std::string style = "macos-arrow") {
    Frame f;
    f.Image = &page;
    f.ShowCursor = true;
    f.CursorStyle = style;
    f.CursorSize = size;
    f.CursorX = 400;
    f.CursorY = 300;  // tip (468, 406)
    return compositor::Compose(st, f);
  };
  image::RGBA a18 = arrow(18);
  EXPECT_EQ(px(a18, 469, 410), over(kBlack, kWhite, 245));
  EXPECT_EQ(px(a18, 467, 410), kBlack);
  // Sizes from 1 to 17 are raised to 18, while 0 and negative sizes mean the default of 28.
  for (int s : {1, 5, 17}) EXPECT_EQ(arrow(s).pix, a18.pix) << s;
  EXPECT_EQ(arrow(0).pix, arrow(28).pix);
  EXPECT_EQ(arrow(-4).pix, arrow(28).pix);
  EXPECT_EQ(arrow(18, "anything").pix, a18.pix);
  auto [w1, h1] = arrowExtent(a18, 468, 406);
  // Twice the size has to give about twice the extent: 11 to 13 by 17 to 19 pixels grows to 24 to
  // 26 by 36 to 38. The ranges leave room for rounding of the outline.
  auto [w2, h2] = arrowExtent(arrow(36), 468, 406);
  EXPECT_GE(w1, 11);
  EXPECT_LE(w1, 13);
  EXPECT_GE(h1, 17);
  EXPECT_LE(h1, 19);
  EXPECT_GE(w2, 24);
  EXPECT_LE(w2, 26);
  EXPECT_GE(h2, 36);
  EXPECT_LE(h2, 38);
  // The dark edge sits to the lower right of the body.
  bool edge = false;
  // One pixel of the expected edge colour is enough; the scan covers the area right of and below
  // the tip.
  for (int y = 406; y < 440; y++) {
    for (int x = 468; x < 500; x++) edge |= px(a18, x, y) == over(kBlack, kSlate, 220);
  }
  EXPECT_TRUE(edge);
}

// The pointer is not cut at the content, since it may move across the window frame and the
// backdrop. Here it is blended over the base image.
TEST(Compose, PointerOutsideTheContentIsStillDrawn) {
  compositor::Stage st = stage();
  image::RGBA page = pageFor(st, kBlack);
  Frame f;
  f.Image = &page;
  f.ShowCursor = true;
  f.CursorStyle = "macos-arrow";
  f.CursorX = -40;
  f.CursorY = -40;  // tip (28, 66), over the backdrop
  image::RGBA out = compositor::Compose(st, f);
  EXPECT_EQ(px(out, 29, 72), over(px(st.Base, 29, 72), kWhite, 245));
  // Far off, or at the frame's edges: clipped, never a crash.
  for (auto [x, y] : {std::pair{1790.0, 972.0}, {-68.0, -106.0}, {1e12, -1e12}, {NAN, 5.0}, {1e300, 1e300}}) {
    f.CursorX = x;
    f.CursorY = y;
    image::RGBA o = compositor::Compose(st, f);
    EXPECT_EQ(o.w, 1920);
  }
  // A pointer wholly outside the frame must leave no trace: the bytes equal those of a frame
  // without one.
  f.CursorX = 1840;
  f.CursorY = 1000;  // tip (1908, 1106): below the frame
  EXPECT_EQ(compositor::Compose(st, f).pix, [&] {
    Frame g = f;
    g.ShowCursor = false;
    return compositor::Compose(st, g).pix;
  }());
}

TEST(Compose, BitmapCaption) {
  // The positions can be derived. A glyph takes 6 columns and the last gap is not counted, so "Hi"
  // is 11 columns or 44 pixels at scale 4, and x = (1920 - 44) / 2 = 938. The margin is a
  // thirtieth of the height: y = 1080 - 36 - 28 = 1016.
  const struct {
    int w, h;
    bool top;
    int x, y, s;  // text origin and scale for "Hi"
  } cases[] = {
      {1920, 1080, false, 938, 1016, 4},
      {1920, 1080, true, 938, 36, 4},
      {1280, 720, false, 623, 675, 3},
      {3840, 2160, false, 1898, 2160 - 72 - 28, 4},
  };
  for (const auto& c : cases) {
    compositor::Stage st = stage(c.w, c.h);
    image::RGBA page = ctest::solid(800, 600, kBlack);
    Frame f;
    f.Image = &page;
    image::RGBA plain = compositor::Compose(st, f);
    f.Caption = "Hi";
    f.CaptionTop = c.top;
    image::RGBA out = compositor::Compose(st, f);
    // Width of the two glyphs without the last gap, and the glyph height of 7 rows, both scaled.
    int width = 12 * c.s - c.s, g = 7 * c.s;
    std::string at = std::to_string(c.h) + (c.top ? " top" : " bottom");
    const Px box{15, 23, 42, 255};
    // Box: 16 pixels beside the text, 10 above and below, radius 12.
    EXPECT_EQ(px(out, c.x + 2, c.y - 10), over(px(plain, c.x + 2, c.y - 10), box, 210)) << at;
    // Each edge is tested by a pair of neighbours, the last pixel in the box and the first one
    // outside it. Both are compared with the plain frame, since the box can lie over page, window
    // or backdrop.
    EXPECT_EQ(px(out, c.x + 2, c.y - 11), px(plain, c.x + 2, c.y - 11)) << at;
    EXPECT_EQ(px(out, c.x - 16, c.y + g / 2), over(px(plain, c.x - 16, c.y + g / 2), box, 210)) << at;
    EXPECT_EQ(px(out, c.x - 17, c.y + g / 2), px(plain, c.x - 17, c.y + g / 2)) << at;
    EXPECT_EQ(px(out, c.x + width + 15, c.y + g / 2), over(px(plain, c.x + width + 15, c.y + g / 2), box, 210)) << at;
    EXPECT_EQ(px(out, c.x + width + 16, c.y + g / 2), px(plain, c.x + width + 16, c.y + g / 2)) << at;
    EXPECT_EQ(px(out, c.x + 2, c.y + g + 9), over(px(plain, c.x + 2, c.y + g + 9), box, 210)) << at;
    EXPECT_EQ(px(out, c.x + 2, c.y + g + 10), px(plain, c.x + 2, c.y + g + 10)) << at;
    EXPECT_EQ(px(out, c.x - 16, c.y - 10), px(plain, c.x - 16, c.y - 10)) << at;  // rounded corner
    // Text: H's top row lights its first and last columns.
    EXPECT_EQ(px(out, c.x, c.y), kWhite) << at;
    EXPECT_EQ(px(out, c.x + c.s - 1, c.y + c.s - 1), kWhite) << at;
    // Between the two strokes of the H the box shows through, so the glyph background is not
    // painted.
    EXPECT_EQ(px(out, c.x + c.s, c.y), over(px(plain, c.x + c.s, c.y), box, 210)) << at;
    EXPECT_EQ(px(out, c.x + 4 * c.s, c.y), kWhite) << at;
  }
}

// The text would start left of the frame, so the box is limited to columns 0 to 1919. Its top row
// is 1006, ten above the text: column 0 there is outside the rounded corner and column 12 is
// inside.
TEST(Compose, CaptionWiderThanTheFrame) {
  compositor::Stage st = stage();
  Frame f;
  f.Caption = std::string(100, 'W');  // 2396 pixels at scale 4
  image::RGBA plain = compositor::Compose(st, Frame{});
  image::RGBA out = compositor::Compose(st, f);
  // The box is cut at the frame, and its corners are rounded there.
  EXPECT_EQ(px(out, 0, 1030), over(px(plain, 0, 1030), {15, 23, 42, 255}, 210));
  EXPECT_EQ(px(out, 1919, 1030), over(px(plain, 1919, 1030), {15, 23, 42, 255}, 210));
  EXPECT_EQ(px(out, 0, 1006), px(plain, 0, 1006));
  EXPECT_EQ(px(out, 12, 1006), over(px(plain, 12, 1006), {15, 23, 42, 255}, 210));
}

// A face with fixed metrics records where it was asked to draw.
class FakeFace : public compositor::FontFace {
 public:
  // Metrics are in 64ths of a pixel and do not depend on the text. Draw paints nothing, so the box
  // around the text can be checked without glyphs in the way.
  FakeFace(int64_t adv, int64_t height, int64_t ascent) : adv_(adv), height_(height), ascent_(ascent) {}
  int64_t Advance(std::string_view) const override { return adv_; }
  int64_t Height() const override { return height_; }
  int64_t Ascent() const override { return ascent_; }
  void Draw(image::RGBA&, std::string_view text, int x, int baseline, compositor::Color c) const override {
    drawn = std::string(text);
    dx = x;
    dy = baseline;
    color = c;
  }
  // Mutable because Draw is const in the interface and still has to record its arguments.
  mutable std::string drawn;
  mutable int dx = 0, dy = 0;
  mutable compositor::Color color;

 private:
  int64_t adv_, height_, ascent_;
};

// First row: x = (1920 - 101) / 2 = 909, y = 1080 - 36 - 31 = 1013, and the baseline is y plus the
// ascent, 1037. Third row: y = 1080 - 36 - 48 = 996, and the ascent of 4 1/64 is rounded up to 5,
// which gives 1001.
TEST(Compose, FaceCaptionPlacement) {
  const struct {
    int64_t adv, height, ascent;
    bool top;
    int x, y, d, base;
  } cases[] = {
      // width ceil(100.02) = 101, line height ceil(30.08) = 31, ascent 24
      {64 * 100 + 1, 64 * 30 + 5, 64 * 24, false, 909, 1013, 31, 1037},
      {64 * 100 + 1, 64 * 30 + 5, 64 * 24, true, 909, 36, 31, 60},
      // a line height under 8 pixels becomes 4.5% of the frame height: 48
      {64 * 100, 64 * 5, 64 * 4 + 1, false, 910, 996, 48, 1001},
  };
  compositor::Stage st = stage();
  image::RGBA plain = compositor::Compose(st, Frame{});
  const Px box{15, 23, 42, 255};
  for (const auto& c : cases) {
    FakeFace face(c.adv, c.height, c.ascent);
    Frame f;
    f.Caption = "caption";
    f.Face = &face;
    f.CaptionTop = c.top;
    image::RGBA out = compositor::Compose(st, f);
    EXPECT_EQ(face.drawn, "caption");
    EXPECT_EQ(face.dx, c.x);
    EXPECT_EQ(face.dy, c.base);
    EXPECT_EQ(face.color, (compositor::Color{255, 255, 255, 255}));
    // Rounds 64ths up to whole pixels: 6401 becomes 101, 6400 stays 100.
    int width = static_cast<int>((c.adv + 63) / 64);
    // Box: 18 pixels beside the text, 10 above and below, radius 14.
    int mid = c.y + c.d / 2;
    EXPECT_EQ(px(out, c.x - 18, mid), over(px(plain, c.x - 18, mid), box, 210));
    EXPECT_EQ(px(out, c.x - 19, mid), px(plain, c.x - 19, mid));
    EXPECT_EQ(px(out, c.x + width + 17, mid), over(px(plain, c.x + width + 17, mid), box, 210));
    EXPECT_EQ(px(out, c.x + width + 18, mid), px(plain, c.x + width + 18, mid));
    EXPECT_EQ(px(out, c.x + 20, c.y - 10), over(px(plain, c.x + 20, c.y - 10), box, 210));
    EXPECT_EQ(px(out, c.x + 20, c.y - 11), px(plain, c.x + 20, c.y - 11));
    EXPECT_EQ(px(out, c.x + 20, c.y + c.d + 9), over(px(plain, c.x + 20, c.y + c.d + 9), box, 210));
    EXPECT_EQ(px(out, c.x + 20, c.y + c.d + 10), px(plain, c.x + 20, c.y + c.d + 10));
  }
}

TEST(Compose, RealFaceCaption) {
  compositor::Stage st = stage();
  // The size in pixels is 4.5% of the frame height. The caption holds a plain pointer to the face,
  // so the owner here must live until composing is done.
  auto face = subtitle::OpenFace("en", "", st.H * 0.045);
  ASSERT_NE(face, nullptr);
  Frame f;
  f.Caption = "Hello, world";
  f.Face = face.get();
  image::RGBA out = compositor::Compose(st, f);
  int width = static_cast<int>((face->Advance(f.Caption) + 63) >> 6);
  int d = static_cast<int>((face->Height() + 63) >> 6);
  int x = (1920 - width) / 2, y = 1080 - 36 - d;
  int white = 0, outside = 0;
  for (int yy = y - 10; yy < y + d + 10; yy++) {
    for (int xx = x - 30; xx < x + width + 30; xx++) {
      // The box and the slate behind it are dark, so a red value above 200 can only come from the
      // white text.
      bool text = px(out, xx, yy)[0] > 200;
      white += text;
      // One column to the right is tolerated, since glyph edges may reach a little past the
      // advance width.
      outside += text && (xx < x || xx >= x + width + 1);
    }
  }
  EXPECT_GT(white, 150);
  EXPECT_EQ(outside, 0);
  EXPECT_EQ(px(out, x - 18, y + d / 2), over(px(st.Base, x - 18, y + d / 2), {15, 23, 42, 255}, 210));
}

// The compose path with a reused buffer must not leak pixels from the previous frame.
TEST(ComposeInto, ReusedBufferMatchesAFreshFrame) {
  compositor::Stage st = stage();
  image::RGBA page = bands();
  // The order matters: a frame with caption and spotlight comes before one with no page at all,
  // then a pointer with a ripple, then another crop. Whatever one frame leaves behind shows up in
  // the next comparison. The last frame repeats the first after the others have used the buffer.
  std::vector<Frame> frames(5);
  frames[0].Image = &page;
  frames[0].Zoom = 1.7;
  frames[0].Caption = "first";
  frames[0].Highlight = compositor::Highlight{50, 50, 100, 50, "spotlight", "", 0, 0};
  frames[1].Image = nullptr;
  frames[2].Image = &page;
  frames[2].ShowCursor = true;
  frames[2].CursorX = 200;
  frames[2].CursorY = 100;
  frames[2].Ripple = compositor::Ripple{200, 100, "", 0.3};
  frames[3].Image = &page;
  frames[3].Zoom = 3;
  frames[3].FocusX = 10;
  frames[3].FocusY = 190;
  frames[4] = frames[0];
  // Starts empty, so the first call also has to allocate it.
  image::RGBA buf;
  for (size_t i = 0; i < frames.size(); i++) {
    compositor::ComposeInto(st, frames[i], buf);
    ASSERT_EQ(buf.pix, compositor::Compose(st, frames[i]).pix) << i;
  }
  // A buffer of another size is resized.
  image::RGBA small(10, 10);
  compositor::ComposeInto(st, frames[2], small);
  EXPECT_EQ(small.pix, compositor::Compose(st, frames[2]).pix);
}

// Runs of frames over one page layer (pointer moving, ripple, highlight, caption) come from the
// cache; a new crop, another image key or no image must not.
TEST(ComposeInto, CachedPageLayerMatchesAFreshFrame) {
  compositor::Stage st = stage();
  image::RGBA page = bands(), other = bands();
  // Changes the red of each pixel but not the size, so a layer wrongly kept from the other image
  // would differ in bytes.
  for (size_t i = 0; i < other.pix.size(); i += 4) other.pix[i] ^= 0x5a;
  // The key stands for the contents of the image: within the table one non-zero key goes with one
  // picture. The steps repeat a picture and zoom while the pointer moves, so an overlay baked into
  // the cached layer would be found in the next step.
  struct Step {
    const image::RGBA* img;
    uint64_t key;
    double zoom, cursorX;
    bool ripple, highlight;
    std::string caption;
  };
  const Step steps[] = {
      {&page, 1, 1, 10, false, false, ""},      {&page, 1, 1, 40, false, false, ""},
      {&page, 1, 1, 80, true, false, ""},       {&page, 1, 1, 120, false, true, "caption"},
      {&page, 1, 1.4, 120, false, false, ""},   {&page, 1, 1.4, 130, false, false, ""},
      {&page, 1, 1.4, 140, false, false, ""},   {&other, 2, 1.4, 140, false, false, ""},
      {&other, 2, 1.4, 150, false, false, ""},  {&other, 2, 1.4, 160, true, true, "x"},
      {nullptr, 3, 1, 10, false, false, ""},    {nullptr, 3, 1, 20, false, false, ""},
      {&page, 1, 1, 30, false, false, ""},      {&page, 0, 1, 40, false, false, ""},
  };
  compositor::PageCache cache;
  image::RGBA buf;
  for (size_t i = 0; i < std::size(steps); i++) {
    const Step& s = steps[i];
    Frame f;
    f.Image = s.img;
    f.Zoom = s.zoom;
    f.ShowCursor = true;
    f.CursorX = s.cursorX;
    f.CursorY = 90;
    if (s.ripple) f.Ripple = compositor::Ripple{s.cursorX, 90, "", 0.4};
    if (s.highlight) f.Highlight = compositor::Highlight{40, 40, 120, 60, "spotlight", "", 0, 0};
    f.Caption = s.caption;
    // The same buffer and cache are passed through the whole table, and the reference frame uses
    // neither.
    compositor::ComposeInto(st, f, buf, cache, s.key);
    ASSERT_EQ(buf.pix, compositor::Compose(st, f).pix) << "step " << i;
  }
}

// Buffers reused in turn, as the frame loop's slots are, each restoring only what its last
// overlays touched: random pointer styles and sizes, ripples, rings, spotlights (which join the
// cached layer), captions (real face and bitmap font, top and bottom), near and past the edges,
// over page layers and highlights that change now and then. Every frame must equal a fresh one.
TEST(ComposeInto, BuffersRestoredFromTheirOverlaysMatchFreshFrames) {
  auto face = subtitle::OpenFace("ja", "", 40);
  ASSERT_NE(face, nullptr);
  image::RGBA page = bands(), other = bands();
  for (size_t i = 0; i < other.pix.size(); i += 4) other.pix[i + 1] ^= 0x3c;
  // The fixed seed makes a failing frame repeatable, so the frame number in the message is enough
  // to find it again.
  std::mt19937 rng(7);
  auto uni = [&](double a, double b) { return std::uniform_real_distribution<double>(a, b)(rng); };
  auto chance = [&](double p) { return uni(0, 1) < p; };
  const char* styles[] = {"macos-arrow", "dot", "none", ""};
  const char* captions[] = {"", "Short", "キャプションの長い文章がここに入ります", "Wide caption text reaching far"};
  // Two sizes, each with its own stage, cache and buffers; a cached layer belongs to the stage it
  // was made for.
  for (auto [w, h] : {std::pair{1280, 720}, {356, 200}}) {
    compositor::Stage st = stage(w, h);
    compositor::PageCache cache;
    image::RGBA bufs[3];
    // A record of the overlays last painted into the buffer with the same index. The two have to
    // stay paired, or the wrong areas would be restored.
    compositor::Drawn drawn[3];
    const image::RGBA* img = &page;
    std::optional<compositor::Highlight> highlight;  // stays for runs of frames, as in a render
    uint64_t key = 1;
    double zoom = 1;
    for (int i = 0; i < 240; i++) {
      if (chance(0.08)) {
        int pick = static_cast<int>(uni(0, 3));
        img = pick == 0 ? &page : pick == 1 ? &other : nullptr;
        // The key follows the picture: 1 for page, 2 for other and 3 for no image. Reusing a key
        // for other contents would make the cache return the wrong layer.
        key = static_cast<uint64_t>(pick) + 1;
      }
      if (chance(0.08)) zoom = chance(0.5) ? 1 : uni(1, 2.5);
      Frame f;
      f.Image = img;
      f.Zoom = zoom;
      f.FocusX = 200;
      f.FocusY = 100;
      f.ShowCursor = chance(0.9);
      f.CursorStyle = styles[static_cast<int>(uni(0, 4))];
      f.CursorSize = chance(0.5) ? 0 : static_cast<int>(uni(10, 90));
      // The range reaches 60 beyond the 400x200 page on each side, so pointers cross the content
      // edge and, on the small stage, the frame edge.
      f.CursorX = uni(-60, 460);
      f.CursorY = uni(-60, 260);
      if (chance(0.3)) f.Ripple = compositor::Ripple{uni(-40, 440), uni(-40, 240), "", uni(-0.1, 1.1)};
      if (chance(0.15)) {
        highlight.reset();
        if (chance(0.6)) {
          highlight = compositor::Highlight{uni(-50, 400), uni(-50, 200), uni(0, 300), uni(0, 150),
                                            chance(0.5) ? "spotlight" : "ring", "", uni(0, 20), 0};
        }
      }
      f.Highlight = highlight;
      // The rectangle stays for a run of frames but the pulse changes, so a ring has to be
      // repainted on each frame while a spotlight may remain in the cached layer.
      if (f.Highlight) f.Highlight->Pulse = uni(0, 1);
      f.Caption = captions[static_cast<int>(uni(0, 4))];
      f.Face = chance(0.5) ? face.get() : nullptr;
      f.CaptionTop = chance(0.3);
      // Each buffer comes round every third frame, so its contents are from three frames ago and
      // page, zoom or highlight may have changed in between.
      size_t b = static_cast<size_t>(i) % 3;
      // One call in twenty passes key 0 for the same picture, and the result must still be right.
      compositor::ComposeInto(st, f, bufs[b], cache, chance(0.05) ? 0 : key, &drawn[b]);
      ASSERT_EQ(bufs[b].pix, compositor::Compose(st, f).pix) << w << "x" << h << " frame " << i;
    }
  }
}

// Composing may only read the stage and the page. Each thread has its own output buffer and its
// own flag, and the flags are read after both joins, so no lock is needed. Different zooms make
// any shared scratch data show as wrong pixels.
TEST(ComposeInto, ThreadsShareOneStage) {
  compositor::Stage st = stage(3840, 2160);
  image::RGBA page = bands();
  Frame a, b;
  a.Image = &page;
  a.Zoom = 1.5;
  b.Image = &page;
  b.Zoom = 2.5;
  b.FocusX = 300;
  image::RGBA wantA = compositor::Compose(st, a), wantB = compositor::Compose(st, b);
  image::RGBA gotA, gotB;
  bool okA = true, okB = true;
  std::thread ta([&] {
    for (int i = 0; i < 4; i++) {
      compositor::ComposeInto(st, a, gotA);
      okA &= gotA.pix == wantA.pix;
    }
  });
  std::thread tb([&] {
    for (int i = 0; i < 4; i++) {
      compositor::ComposeInto(st, b, gotB);
      okB &= gotB.pix == wantB.pix;
    }
  });
  ta.join();
  tb.join();
  EXPECT_TRUE(okA);
  EXPECT_TRUE(okB);
}

// ---- the resampler against a plain floating-point rendition of the same kernels ----

double kernel(bool tent, double t) {
  // The tent falls from 1 at 0 to nothing at distance 1. The other curve is Catmull-Rom, which
  // reaches to 2 and dips below zero: it gives 0.5625 at 0.5 and -0.0625 at 1.5. Four taps around
  // a midpoint add up to 1.
  t = std::fabs(t);
  if (tent) return t < 1 ? 1 - t : 0;
  if (t < 1) return (1.5 * t - 2.5) * t * t + 1;
  if (t < 2) return ((-0.5 * t + 2.5) * t - 4) * t + 2;
  return 0;
}

// Normalised weights of source samples for each destination sample: the kernel is widened by
// the shrink factor, and taps outside the source are dropped.
std::vector<std::vector<double>> weights(int sl, int dl, bool tent) {
  // Source pixels per destination pixel. Going from 4 to 2 with the tent gives scale 2 and half 2;
  // destination 0 is centred at 0.5, so sources 0 and 1 weigh 0.75 and source 2 weighs 0.25.
  // Divided by their sum 1.75 they become 0.43, 0.43 and 0.14.
  double scale = double(sl) / dl, half = tent ? 1 : 2, arg = 1;
  if (scale > 1) half *= scale, arg = 1 / scale;
  std::vector<std::vector<double>> w(dl, std::vector<double>(sl, 0));
  for (int i = 0; i < dl; i++) {
    double c = (i + 0.5) * scale - 0.5, sum = 0;
    for (int j = 0; j < sl; j++) {
      // Just a shortcut, as the kernel is zero there anyway; the extra 1 keeps rounding from
      // cutting off a sample.
      if (std::fabs(j - c) > half + 1) continue;
      w[i][j] = kernel(tent, (j - c) * arg);
      sum += w[i][j];
    }
    // Taps that fell outside the source are missing from the sum, so dividing by it keeps flat
    // areas near the edges at their own value.
    for (int j = 0; j < sl; j++) w[i][j] /= sum;
  }
  return w;
}

// Receives the resampled rows. It asks for the full width of each one and hands out the matching
// row of its own image, so the result can be read as a picture afterwards.
class Capture : public compositor::detail::RowSink {
 public:
  explicit Capture(int w, int h) : img(w, h) {}
  uint8_t* row(int j, int& x0, int& x1) override {
    x0 = 0;
    x1 = img.w;
    return img.at(0, j);
  }
  image::RGBA img;
};

// Runs both kernels over crops that grow, shrink, keep their size or do different things per axis,
// at each SIMD level. The tiny crops make nearly all taps fall outside the source.
TEST(Resample, MatchesTheKernels) {
  std::mt19937 rng(3);
  image::RGBA src(120, 90);
  // Smooth areas, hard edges and noise.
  for (int y = 0; y < src.h; y++) {
    for (int x = 0; x < src.w; x++) {
      uint8_t* p = src.at(x, y);
      p[0] = static_cast<uint8_t>(x * 2);
      p[1] = (x / 7 + y / 5) % 2 ? 255 : 0;
      p[2] = static_cast<uint8_t>(rng() & 255);
      p[3] = 255;
    }
  }
  const struct {
    Rect crop;
    int w, h;
  } cases[] = {
      {{10, 7, 90, 67}, 200, 151},  // up
      {{0, 0, 120, 90}, 37, 23},    // down
      {{5, 5, 105, 85}, 100, 80},   // same size
      {{50, 40, 53, 42}, 40, 30},   // tiny crop, large blow-up
      {{60, 60, 61, 61}, 9, 4},     // one pixel
      {{0, 0, 120, 90}, 250, 41},   // up in x, down in y
  };
  for (int simd : {2, 1, 0}) {
    // This setting outlives the call and affects resampling elsewhere in the process, so the last
    // line of the test puts it back to 2.
    compositor::detail::setSIMDForTesting(simd);
    for (bool tent : {true, false}) {
      for (const auto& c : cases) {
        Capture cap(c.w, c.h);
        compositor::detail::resample(src, c.crop, c.w, c.h,
                                     tent ? compositor::detail::Kernel::Tent : compositor::detail::Kernel::CatmullRom,
                                     cap);
        // The kernels are separable, so one weight table per axis is enough.
        auto wx = weights(c.crop.w(), c.w, tent), wy = weights(c.crop.h(), c.h, tent);
        int worst = 0;
        // The direct sum for each output channel: every source row is weighted across, then the
        // rows are weighted down. Zero weights are skipped to keep this affordable.
        for (int j = 0; j < c.h; j++) {
          for (int i = 0; i < c.w; i++) {
            for (int ch = 0; ch < 4; ch++) {
              double v = 0;
              for (int y = 0; y < c.crop.h(); y++) {
                if (wy[j][y] == 0) continue;
                double r = 0;
                for (int x = 0; x < c.crop.w(); x++) {
                  if (wx[i][x] != 0) r += wx[i][x] * src.at(c.crop.x0 + x, c.crop.y0 + y)[ch];
                }
                v += wy[j][y] * r;
              }
              // Catmull-Rom can overshoot at hard edges, so the sum is clamped to a byte's range
              // before rounding.
              int want = static_cast<int>(std::lround(std::clamp(v, 0.0, 255.0)));
              worst = std::max(worst, std::abs(want - cap.img.at(i, j)[ch]));
            }
          }
        }
        // The worst channel of the whole image may be off by 2 levels, which leaves room for
        // rounding in the resampler's arithmetic.
        EXPECT_LE(worst, 2) << (tent ? "tent " : "catmull-rom ") << c.w << "x" << c.h << " simd " << simd;
        if (c.crop.w() == c.w && c.crop.h() == c.h) {
          // At 1:1 both kernels put all weight on one pixel.
          for (int j = 0; j < c.h; j++) {
            for (int i = 0; i < c.w; i++) {
              // With scale 1 the centre of output i is exactly source i, and both kernels are 0 at
              // the other whole distances. No tolerance applies here: the bytes must be the same.
              ASSERT_EQ(std::memcmp(cap.img.at(i, j), src.at(c.crop.x0 + i, c.crop.y0 + j), 4), 0) << i << "," << j;
            }
          }
        }
      }
    }
  }
  compositor::detail::setSIMDForTesting(2);
}

}  // namespace
