// Device frames: a body with a bezel around a screen of the page's aspect.
#include <gtest/gtest.h>

#include <cmath>

#include "compositor/compositor.h"
#include "helpers.h"

namespace {

using compositor::Rect;
using ctest::Px;
using ctest::px;
using ctest::rgb;

compositor::Options device(const std::string& chrome, const std::string& preset, int pw, int ph) {
  compositor::Options o;
  o.Preset = preset;
  o.Angle = 135;
  o.WindowChrome = chrome;
  o.Shadow = true;
  o.PageWidth = pw;
  o.PageHeight = ph;
  return o;
}

bool near(Px a, Px b, int tol = 6) {
  for (int k = 0; k < 3; k++) {
    if (std::abs(a[k] - b[k]) > tol) return false;
  }
  return true;
}

TEST(DeviceFrame, ScreenKeepsThePageAspectInsideABezel) {
  const struct {
    std::string chrome;
    int W, H, pw, ph;
    bool camera;
  } cases[] = {
      {"phone", 1920, 1080, 390, 844, true},
      {"phone", 1080, 1920, 390, 844, true},
      {"phone-landscape", 1920, 1080, 844, 390, true},
      {"tablet", 1920, 1080, 820, 1180, false},
      {"tablet", 1280, 720, 1180, 820, false},
      // no viewport given: the device's own
      {"phone", 1280, 720, 0, 0, true},
      // a desktop viewport in a phone: the phone takes its shape
      {"phone", 1920, 1080, 1440, 900, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.chrome + " " + std::to_string(c.W) + "x" + std::to_string(c.H));
    compositor::Stage st = compositor::New(c.W, c.H, device(c.chrome, "midnight-aurora", c.pw, c.ph));
    ASSERT_TRUE(st.Device);
    double want = c.pw > 0 ? double(c.pw) / c.ph : (c.chrome == "tablet" ? 820.0 / 1180 : 390.0 / 844);
    double got = double(st.Content.w()) / st.Content.h();
    EXPECT_NEAR(got, want, 2.0 / std::min(st.Content.w(), st.Content.h())) << st.Content.w() << "x" << st.Content.h();
    // Inside the padding, centred, with a bezel on every side.
    const int pad = static_cast<int>(64 * (c.H / 1080.0));
    EXPECT_GE(st.Window.x0, pad - 1);
    EXPECT_GE(st.Window.y0, pad - 1);
    EXPECT_LE(st.Window.x1, c.W - pad + 1);
    EXPECT_LE(st.Window.y1, c.H - pad + 1);
    EXPECT_LE(std::abs((st.Window.x0 - 0) - (c.W - st.Window.x1)), 1);
    EXPECT_GT(st.Content.x0, st.Window.x0);
    EXPECT_GT(st.Content.y0, st.Window.y0);
    EXPECT_LT(st.Content.x1, st.Window.x1);
    EXPECT_LT(st.Content.y1, st.Window.y1);
    // The fit is tight on one axis.
    EXPECT_TRUE(std::abs(st.Window.w() - (c.W - 2 * pad)) <= 2 || std::abs(st.Window.h() - (c.H - 2 * pad)) <= 2)
        << st.Window.w() << "x" << st.Window.h();
    EXPECT_EQ(!st.Camera.empty(), c.camera);
    // The page is painted across the screen's middle row and nowhere on the body.
    int my = (st.Content.y0 + st.Content.y1) / 2;
    EXPECT_TRUE(st.Mask[size_t(my) * st.W + st.Content.x0 + 1]);
    EXPECT_FALSE(st.Mask[size_t(my) * st.W + st.Content.x0 - 1]);
    EXPECT_FALSE(st.Mask[size_t(st.Window.y0 + 2) * st.W + (st.Window.x0 + st.Window.x1) / 2]);
  }
}

TEST(DeviceFrame, BezelColourFollowsTheBackdrop) {
  const struct {
    std::string preset;
    Px body;
  } cases[] = {
      {"midnight-aurora", rgb(0x111318)},
      {"obsidian-grid", rgb(0x111318)},
      {"clean-light", rgb(0xe2e8f0)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.preset);
    compositor::Stage st = compositor::New(1920, 1080, device("phone", c.preset, 390, 844));
    // Beside the screen's top-left corner, between the rim and the glass: body colour.
    const Rect& w = st.Window;
    int bz = st.Content.x0 - w.x0;
    Px left = px(st.Base, w.x0 + bz / 2, (w.y0 + w.y1) / 2);
    EXPECT_TRUE(near(left, c.body)) << ctest::str(left);
    // The corner of the body's bounding box is rounded away: backdrop, not body.
    Px corner = px(st.Base, w.x0 + 1, w.y0 + 1);
    EXPECT_FALSE(near(corner, c.body, 2)) << ctest::str(corner);
    // The same corner of the body, a bezel in: body.
    int in = st.Radius / 3 + bz / 2;
    Px bezel = px(st.Base, w.x0 + in, w.y0 + in);
    EXPECT_TRUE(near(bezel, c.body) || near(bezel, rgb(0x000000), 2)) << ctest::str(bezel);
  }
  // A custom palette decides too: light colours give a light body.
  compositor::Options o = device("tablet", "custom", 820, 1180);
  o.Colors = {"#ffffff", "#f0f0f0"};
  compositor::Stage st = compositor::New(1280, 720, o);
  int bz = st.Content.x0 - st.Window.x0;
  EXPECT_TRUE(near(px(st.Base, st.Window.x0 + bz / 2, (st.Window.y0 + st.Window.y1) / 2), rgb(0xe2e8f0)));
}

TEST(DeviceFrame, CameraCutOutSitsInTheBezel) {
  for (std::string chrome : {"phone", "phone-landscape"}) {
    SCOPED_TRACE(chrome);
    compositor::Stage st = compositor::New(1920, 1080, device(chrome, "clean-light", 0, 0));
    ASSERT_FALSE(st.Camera.empty());
    int cx = (st.Camera.x0 + st.Camera.x1) / 2, cy = (st.Camera.y0 + st.Camera.y1) / 2;
    // A dark lens on a light body, outside the page.
    Px lens = px(st.Base, cx, cy - st.Camera.h() / 4);
    EXPECT_LT(lens[0] + lens[1] + lens[2], 3 * 60) << ctest::str(lens);
    EXPECT_FALSE(st.Mask[size_t(cy) * st.W + cx]);
    if (chrome == "phone") {
      EXPECT_LT(cy, st.Content.y0);
      EXPECT_NEAR(cx, (st.Content.x0 + st.Content.x1) / 2, 1);
    } else {
      EXPECT_LT(cx, st.Content.x0);
      EXPECT_NEAR(cy, (st.Content.y0 + st.Content.y1) / 2, 1);
    }
  }
}

TEST(DeviceFrame, PageFillsTheScreenAndNoTitleBar) {
  compositor::Stage st = compositor::New(1280, 720, device("phone", "midnight-aurora", 390, 844));
  image::RGBA page = ctest::solid(390 * 3, 844 * 3, rgb(0xff0000));
  compositor::Frame f;
  f.Image = &page;
  image::RGBA out = compositor::Compose(st, f);
  const Rect& c = st.Content;
  EXPECT_EQ(px(out, (c.x0 + c.x1) / 2, c.y0 + 1), rgb(0xff0000));
  EXPECT_EQ(px(out, (c.x0 + c.x1) / 2, c.y1 - 2), rgb(0xff0000));
  EXPECT_EQ(px(out, c.x0 + 1, (c.y0 + c.y1) / 2), rgb(0xff0000));
  // No traffic lights anywhere on the body.
  for (int y = st.Window.y0; y < st.Content.y0; y++) {
    for (int x = st.Window.x0; x < st.Window.x1; x++) {
      Px p = px(out, x, y);
      ASSERT_FALSE(p[0] > 200 && p[1] < 120) << x << "," << y;
    }
  }
}

TEST(DeviceFrame, HostileSizesStayInsideTheImage) {
  for (auto [w, h, pw, ph] : {std::tuple{2, 2, 390, 844}, {40, 40, 1, 100000}, {1920, 1080, 100000, 1}, {64, 30, 390, 844}}) {
    compositor::Stage st = compositor::New(w, h, device("phone", "midnight-aurora", pw, ph));
    image::RGBA page = ctest::solid(8, 8, rgb(0x00ff00));
    compositor::Frame f;
    f.Image = &page;
    f.ShowCursor = true;
    image::RGBA out = compositor::Compose(st, f);
    EXPECT_EQ(out.w, st.W);
    EXPECT_EQ(out.h, st.H);
  }
}

}  // namespace
