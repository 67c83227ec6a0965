// The stage: backdrop gradient, grid, shadow, window body, title bar dots and title, and the
// mask of page pixels. Painted once per render.
#include <algorithm>
#include <cmath>
#include <cstring>

#include "base/utf8.h"
#include "compositor/compositor.h"
#include "compositor/internal.h"

namespace compositor {
namespace {

constexpr Color rgb(uint32_t v) {
  return Color{static_cast<uint8_t>(v >> 16), static_cast<uint8_t>(v >> 8), static_cast<uint8_t>(v), 255};
}

}  // namespace

std::vector<Color> presetColors(std::string_view preset) {
  if (preset == "slate-studio") return {rgb(0x0f172a), rgb(0x1e293b), rgb(0x334155)};
  if (preset == "sunset-ember") return {rgb(0x1c0a00), rgb(0x9a3412), rgb(0xfb7185)};
  if (preset == "obsidian-grid") return {rgb(0x080a10), rgb(0x111827), rgb(0x030712)};
  if (preset == "clean-light") return {rgb(0xf8fafc), rgb(0xe2e8f0), rgb(0xcbd5e1)};
  return {rgb(0x090d16), rgb(0x172554), rgb(0x312e81)};
}

std::vector<Color> parseColors(const std::vector<std::string>& colors) {
  std::vector<Color> out;
  for (const std::string& c : colors) {
    if (c.empty()) continue;
    // An unreadable colour becomes black rather than vanishing, so the gradient keeps its stops.
    out.push_back(parseHex(c, Color{0, 0, 0, 0}));
  }
  return out;
}

Color chromeColor(std::string_view chrome) {
  if (chrome == "none") return rgb(0x0f172a);
  if (chrome == "minimal" || chrome == "macos-light") return rgb(0xf1f5f9);
  return rgb(0x1c202c);
}

bool isDeviceChrome(std::string_view chrome) {
  return chrome == "phone" || chrome == "phone-landscape" || chrome == "tablet";
}

Color deviceBodyColor(bool light) { return light ? rgb(0xe2e8f0) : rgb(0x111318); }

bool lightPalette(const std::vector<Color>& palette) {
  if (palette.empty()) return false;
  Color c = sample(palette, 0.5);
  return 0.2126 * c.r + 0.7152 * c.g + 0.0722 * c.b > 160;
}

namespace {

// The usual viewport of each device, for a stage painted without one.
void devicePage(std::string_view chrome, int& w, int& h) {
  if (w > 0 && h > 0) return;
  if (chrome == "tablet") {
    w = 820, h = 1180;
  } else if (chrome == "phone-landscape") {
    w = 844, h = 390;
  } else {
    w = 390, h = 844;
  }
}

struct DeviceLayout {
  Rect body, screen, camera;
  int bodyRadius = 0, screenRadius = 0;
};

// The largest device body that fits the area: a screen of the page's aspect inside a bezel
// as thick as a share of the screen's short side, centred.
DeviceLayout deviceLayout(const Rect& area, std::string_view chrome, int pageW, int pageH) {
  DeviceLayout d;
  const bool tablet = chrome == "tablet";
  const double k = tablet ? 0.06 : 0.045;  // bezel / short side of the screen
  const double a = static_cast<double>(pageW) / pageH;
  const double aw = std::max(area.w(), 8), ah = std::max(area.h(), 8);
  double sh = a < 1 ? std::min(aw / (a * (1 + 2 * k)), ah / (1 + 2 * k * a)) : std::min(aw / (a + 2 * k), ah / (1 + 2 * k));
  double sw = a * sh;
  int bz = std::max(2, static_cast<int>(std::lround(k * std::min(sw, sh))));
  int w = std::max(static_cast<int>(std::floor(sw)), 2), h = std::max(static_cast<int>(std::floor(sh)), 2);
  int bw = w + 2 * bz, bh = h + 2 * bz;
  int x0 = area.x0 + (area.w() - bw) / 2, y0 = area.y0 + (area.h() - bh) / 2;
  d.body = Rect{x0, y0, x0 + bw, y0 + bh};
  d.screen = Rect{x0 + bz, y0 + bz, x0 + bz + w, y0 + bz + h};
  const int shortBody = std::min(bw, bh);
  d.bodyRadius = static_cast<int>(shortBody * (tablet ? 0.06 : 0.14));
  d.screenRadius = std::max(0, d.bodyRadius - bz);
  if (!tablet) {
    // The front camera sits in the middle of the bezel above the screen (beside it when the
    // phone lies on its side).
    int r = std::max(1, bz * 3 / 10);
    int cx = chrome == "phone-landscape" ? x0 + bz / 2 : x0 + bw / 2;
    int cy = chrome == "phone-landscape" ? y0 + bh / 2 : y0 + bz / 2;
    d.camera = Rect{cx - r, cy - r, cx + r + 1, cy + r + 1};
  }
  return d;
}

}  // namespace

Color sample(const std::vector<Color>& colors, double t) {
  if (!(t >= 0)) t = 0;  // NaN too
  if (t > 1) t = 1;
  size_t n = colors.size();
  if (n == 0) return Color{0, 0, 0, 255};
  double pos = t * static_cast<double>(n - 1);
  size_t i = static_cast<size_t>(pos);
  if (i >= n - 1) return colors[n - 1];
  const Color& a = colors[i];
  const Color& b = colors[i + 1];
  double f = pos - static_cast<double>(i);
  auto mix = [f](uint8_t x, uint8_t y) { return static_cast<uint8_t>(x + (double(y) - double(x)) * f); };
  return Color{mix(a.r, b.r), mix(a.g, b.g), mix(a.b, b.b), 255};
}

void fillGradient(image::RGBA& img, std::vector<Color> colors, double angle) {
  if (img.empty()) return;
  if (colors.size() == 1) colors.push_back(colors[0]);
  if (!std::isfinite(angle)) angle = 0;
  double th = angle * M_PI / 180;
  double c = std::cos(th), s = std::sin(th);
  double lo = 1e18, hi = -1e18;
  const double corners[4][2] = {{0, 0}, {double(img.w), 0}, {0, double(img.h)}, {double(img.w), double(img.h)}};
  for (auto& p : corners) {
    double v = p[0] * c + p[1] * s;
    lo = std::min(lo, v);
    hi = std::max(hi, v);
  }
  double range = std::max(hi - lo, 1.0);
  for (int y = 0; y < img.h; y++) {
    uint8_t* p = img.at(0, y);
    for (int x = 0; x < img.w; x++, p += 4) {
      Color k = sample(colors, (x * c + y * s - lo) / range);
      p[0] = k.r;
      p[1] = k.g;
      p[2] = k.b;
      p[3] = k.a;
    }
  }
}

void drawGrid(image::RGBA& img) {
  detail::Blender bl(255, 255, 255, 18);
  for (int x = 0; x < img.w; x += 48) {
    for (int y = 0; y < img.h; y++) bl.apply(img.at(x, y));
  }
  for (int y = 0; y < img.h; y += 48) bl.row(img, y, 0, img.w);
}

void drawShadow(image::RGBA& img, int x0, int y0, int x1, int y1, int r, int offset) {
  static const uint8_t alpha[4] = {18, 28, 40, 54};
  for (int k = 0; k < 4; k++) {
    int d = 18 - 4 * k;
    fillRound(img, Rect{x0 - d, y0 + offset - d / 2, x1 + d, y1 + offset + d}, r + d, Color{0, 0, 0, alpha[k]});
  }
}

void drawShadowScaled(image::RGBA& img, int x0, int y0, int x1, int y1, int r, int offset, double scale) {
  static const uint8_t alpha[4] = {18, 28, 40, 54};
  if (!(scale > 0)) return;
  for (int k = 0; k < 4; k++) {
    int d = 18 - 4 * k;
    auto a = static_cast<uint8_t>(std::clamp<long>(std::lround(alpha[k] * scale), 0, 255));
    fillRound(img, Rect{x0 - d, y0 + offset - d / 2, x1 + d, y1 + offset + d}, r + d, Color{0, 0, 0, a});
  }
}

double classicShadowOpacity() {
  double keep = 1;
  for (double a : {18.0, 28.0, 40.0, 54.0}) keep *= 1 - a / 255;
  return 1 - keep;
}

void drawTraffic(image::RGBA& img, const Rect& window, std::string_view chrome) {
  Color dots[3] = {rgb(0xff5f56), rgb(0xffbd2e), rgb(0x27c93f)};
  if (chrome == "minimal") dots[0] = dots[1] = dots[2] = rgb(0x94a3b8);
  for (int i = 0; i < 3; i++) fillCircle(img, window.x0 + 20 + 18 * i, window.y0 + 16, 6, dots[i]);
}

void drawTitle(image::RGBA& img, const Rect& window, std::string_view title, int t) {
  if (title.empty()) return;
  Color c = rgb(0xe2e8f0);
  // Dark text on a light body. The body is sampled in the middle of the title bar, 8 pixels
  // down: near the window's top-left corner a large radius would show the backdrop instead.
  int px = window.x0 + (window.x1 - window.x0) / 2, py = window.y0 + 8;
  if (t > 0 && window.y1 > window.y0 && px >= 0 && py >= 0 && px < img.w && py < img.h && img.at(px, py)[0] > 180)
    c = rgb(0x1e293b);
  int64_t n = static_cast<int64_t>(base::utf8::RuneCount(title));
  int64_t width = n > 0 ? 12 * n - 2 : 0;
  int64_t x = window.x0 + (window.x1 - window.x0) / 2 - width / 2;
  x = std::max<int64_t>(x, INT32_MIN / 2);
  drawBitmap(img, title, static_cast<int>(x), window.y0 + 10, 2, c);
}

Stage New(int width, int height, const Options& opt) {
  Stage st;
  auto even = [](int v) {
    v = std::max(v, 2);
    return v % 2 ? v + 1 : v;
  };
  st.W = even(width);
  st.H = even(height);
  const int W = st.W, H = st.H;

  double f = std::max(H / 1080.0, 0.4);
  int p = std::max(static_cast<int>((opt.Padding > 0 ? opt.Padding : 64) * f), 12);
  int radius = static_cast<int>((opt.BorderRadius > 0 ? opt.BorderRadius : 16) * f);
  const bool device = isDeviceChrome(opt.WindowChrome);
  int t = opt.WindowChrome == "none" || device ? 0 : std::max(static_cast<int>(40 * f), 28);
  if (int64_t{t} + 2 * int64_t{p} + 32 >= H) p = 12;
  st.Radius = radius;

  st.Window = Rect{std::min(p, W - p), std::min(p, H - p), std::max(p, W - p), std::max(p, H - p)};
  const bool haveLogo = opt.Logo && !opt.Logo->empty();
  const std::string_view corner = opt.LogoPosition.empty() ? std::string_view("bottom-right") : opt.LogoPosition;
  const bool logoTop = corner.starts_with("top");
  if (haveLogo) {
    st.Logo = logoRect(W, H, opt.Logo->w, opt.Logo->h, corner);
    // The window gives way at the logo's edge when the padding is narrower than the logo
    // with its margins; when that would leave too little window, the logo shrinks instead.
    const int need = st.Logo.h() + 2 * logoMargin(H);
    Rect moved = st.Window;
    if (logoTop) {
      moved.y0 = std::max(moved.y0, need);
    } else {
      moved.y1 = std::min(moved.y1, H - need);
    }
    if (moved.h() >= std::max(t + 40, H / 2)) {
      st.Window = moved;
    } else {
      const int room = (logoTop ? st.Window.y0 : H - st.Window.y1) - 2 * logoMargin(H);
      if (room < 4) {
        st.Logo = {};
      } else {
        Rect full = st.Logo;
        int lw = std::max(1, static_cast<int>(std::lround(double(full.w()) * room / std::max(full.h(), 1))));
        int x0 = corner.ends_with("left") ? full.x0 : full.x1 - lw;
        int y0 = logoTop ? logoMargin(H) : H - logoMargin(H) - room;
        st.Logo = Rect{x0, y0, x0 + lw, y0 + room};
      }
    }
  }
  // The page's pixels: the window's rounded rectangle, or a device's screen with its own.
  int maskRadius = radius;
  DeviceLayout dev;
  if (device) {
    int pw = opt.PageWidth, ph = opt.PageHeight;
    devicePage(opt.WindowChrome, pw, ph);
    dev = deviceLayout(st.Window, opt.WindowChrome, pw, ph);
    st.Window = dev.body;
    st.Content = dev.screen;
    st.Camera = dev.camera;
    st.Device = true;
    radius = dev.bodyRadius;
    st.Radius = radius;
    maskRadius = dev.screenRadius;
  }
  const Rect& w = st.Window;
  if (!device) {
    st.Content = Rect{std::min(w.x0 + 4, w.x1 - 4), std::min(w.y0 + t + 2, w.y1 - 4), std::max(w.x0 + 4, w.x1 - 4),
                      std::max(w.y0 + t + 2, w.y1 - 4)};
    if (st.Content.w() < 8 || st.Content.h() < 8) st.Content = w;
  }

  std::vector<Color> palette = parseColors(opt.Colors);
  if (palette.empty()) palette = presetColors(opt.Preset);

  st.Base = image::RGBA(W, H);
  if (opt.Background == "solid") {
    fillSolid(st.Base, palette.front());
  } else if (opt.Background == "radial-gradient") {
    fillRadial(st.Base, palette.size() == 1 ? std::vector<Color>{palette[0], palette[0]} : palette);
  } else {
    fillGradient(st.Base, palette, opt.Angle);
    if (opt.Background == "image") fillCover(st.Base, opt.BackgroundImage);
  }
  if (opt.Grid || opt.Preset == "obsidian-grid") drawGrid(st.Base);
  if (opt.KeepBackdrop) st.Backdrop = st.Base;
  if (opt.Shadow) {
    int off = opt.ShadowOffsetY != 0 ? opt.ShadowOffsetY : static_cast<int>(18 * f);
    if (opt.ShadowBlur > 0) {
      double opacity = opt.ShadowOpacity > 0 ? opt.ShadowOpacity : classicShadowOpacity();
      drawSoftShadow(st.Base, w, radius, off, opt.ShadowBlur * f, opacity);
    } else if (opt.ShadowOpacity > 0) {
      drawShadowScaled(st.Base, w.x0, w.y0, w.x1, w.y1, radius, off, opt.ShadowOpacity / classicShadowOpacity());
    } else {
      drawShadow(st.Base, w.x0, w.y0, w.x1, w.y1, radius, off);
    }
  }
  if (device) {
    const bool light = lightPalette(palette);
    fillRound(st.Base, w, radius, deviceBodyColor(light));
    // A rim a shade off the body, so a dark phone stands out from a dark backdrop.
    const int rim = std::max(1, static_cast<int>(2 * f));
    strokeRound(st.Base, Rect{w.x0 + rim, w.y0 + rim, w.x1 - rim, w.y1 - rim}, std::max(radius - rim, 0), rim,
                light ? rgb(0xcbd5e1) : rgb(0x3a3f4b));
    // Black glass under the page: corners of the screen the page does not cover stay dark.
    fillRound(st.Base, dev.screen, dev.screenRadius, rgb(0x000000));
    if (!dev.camera.empty()) {
      const Rect& c = dev.camera;
      int r = c.w() / 2;
      fillCircle(st.Base, c.x0 + r, c.y0 + r, r, rgb(0x05070a));
      if (r >= 3) fillCircle(st.Base, c.x0 + r, c.y0 + r, r / 3, rgb(0x1e3a5f));
    }
  } else {
    fillRound(st.Base, w, radius, chromeColor(opt.WindowChrome));
  }
  if (t > 0) {
    drawTraffic(st.Base, w, opt.WindowChrome);
    drawTitle(st.Base, w, opt.WindowTitle, t);
  }
  if (haveLogo && !st.Logo.empty()) {
    drawLogo(st.Base, opt.Logo, st.Logo);
    if (opt.KeepBackdrop) drawLogo(st.Backdrop, opt.Logo, st.Logo);
  }

  // Tiny outputs can leave parts of Content outside the image; only pixels of the image have
  // a mask entry.
  st.Mask.assign(static_cast<size_t>(W) * H, 0);
  const Rect& c = st.Content;
  st.Spans.assign(std::max(c.h(), 0), Stage::Span{});
  for (int y = std::max(c.y0, 0); y < std::min(c.y1, H); y++) {
    Stage::Span& sp = st.Spans[y - c.y0];
    int a, b;
    if (!detail::roundRun(device ? c : w, maskRadius, y, a, b)) continue;
    a = std::max({a, c.x0, 0});
    b = std::min({b, c.x1, W});
    if (a >= b) continue;
    sp = Stage::Span{a, b};
    std::memset(st.Mask.data() + static_cast<size_t>(y) * W + a, 1, b - a);
  }
  return st;
}

}  // namespace compositor
