// Pixel primitives shared by the stage and the frame overlays.
#include <algorithm>
#include <cmath>
#include <cstring>

#include "base/utf8.h"
#include "compositor/compositor.h"
#include "compositor/internal.h"

namespace compositor {

Rect Rect::intersect(const Rect& o) const {
  Rect r{std::max(x0, o.x0), std::max(y0, o.y0), std::min(x1, o.x1), std::min(y1, o.y1)};
  // Rectangles that don't overlap give crossed edges here: x ranges 0..10 and 20..30 become x0 =
  // 20, x1 = 10. Returning Rect{} gives callers one form of "nothing".
  if (r.empty()) return Rect{};
  return r;
}

Rect Rect::canon() const { return Rect{std::min(x0, x1), std::min(y0, y1), std::max(x0, x1), std::max(y0, y1)}; }

namespace detail {

// Tabulates the mix for each channel and possible old value, using the same truncating formula as
// blend(). With a = 128, an old 100 under a new 200 gives 150.196, stored as 150.
Blender::Blender(uint8_t r, uint8_t g, uint8_t b, uint8_t a) {
  none = a == 0;
  double fa = a / 255.0;
  const uint8_t c[3] = {r, g, b};
  for (int ch = 0; ch < 3; ch++) {
    for (int v = 0; v < 256; v++) lut[ch][v] = static_cast<uint8_t>(v * (1 - fa) + c[ch] * fa);
  }
}

// The span is half-open and may reach outside the image, so callers pass unclipped x values.
void Blender::row(image::RGBA& img, int y, int x0, int x1) const {
  if (none || y < 0 || y >= img.h) return;
  x0 = std::max(x0, 0);
  x1 = std::min(x1, img.w);
  if (x0 >= x1) return;
  uint8_t* p = img.at(x0, y);
  for (int x = x0; x < x1; x++, p += 4) apply(p);
}

// Finds the half-open run x0..x1 of row y that lies inside the rounded rectangle. On false there
// is nothing to paint and x0 and x1 may be unset, so test the result first.
bool roundRun(const Rect& rc, int r, int y, int& x0, int& x1) {
  if (rc.empty() || y < rc.y0 || y >= rc.y1) return false;
  x0 = rc.x0;
  x1 = rc.x1;
  // Rows between the corner bands span the full width. For rows 0..20 with r = 5, those are rows 5
  // to 14.
  if (r < 1 || (y >= rc.y0 + r && y < rc.y1 - r)) return true;
  // A corner row: walk in from both ends to the first inside pixel.
  while (x0 < x1 && !insideRound(x0, y, rc, r)) x0++;
  while (x1 > x0 && !insideRound(x1 - 1, y, rc, r)) x1--;
  return x0 < x1;
}

}  // namespace detail

void blend(image::RGBA& img, int x, int y, uint8_t r, uint8_t g, uint8_t b, uint8_t a) {
  if (x < 0 || y < 0 || x >= img.w || y >= img.h || a == 0) return;
  double fa = a / 255.0;
  uint8_t* p = img.at(x, y);
  p[0] = static_cast<uint8_t>(p[0] * (1 - fa) + r * fa);
  p[1] = static_cast<uint8_t>(p[1] * (1 - fa) + g * fa);
  p[2] = static_cast<uint8_t>(p[2] * (1 - fa) + b * fa);
  p[3] = 255;
}

bool insideRound(int x, int y, const Rect& rc, int r) {
  if (x < rc.x0 || x >= rc.x1 || y < rc.y0 || y >= rc.y1) return false;
  if (r < 1) return true;
  bool cornerX = x < rc.x0 + r || x >= rc.x1 - r;
  bool cornerY = y < rc.y0 + r || y >= rc.y1 - r;
  if (!cornerX || !cornerY) return true;
  // The arc centres are mirrored pixels: for x range 0..10 and r = 3 they are 3 and 6. Pixel (0,0)
  // is then 9 + 9 = 18 > 9, outside, while (1,1) is 4 + 4 = 8, inside. The 64-bit type keeps the
  // squares from overflowing.
  int64_t cx = x < rc.x0 + r ? int64_t{rc.x0} + r : int64_t{rc.x1} - r - 1;
  int64_t cy = y < rc.y0 + r ? int64_t{rc.y0} + r : int64_t{rc.y1} - r - 1;
  int64_t dx = x - cx, dy = y - cy;
  return dx * dx + dy * dy <= int64_t{r} * r;
}

void fillRound(image::RGBA& img, Rect rc, int r, Color c) {
  rc = rc.intersect(Rect{0, 0, img.w, img.h});
  if (rc.empty() || c.a == 0) return;
  if (r < 0) r = 0;
  detail::Blender bl(c.r, c.g, c.b, c.a);
  detail::roundRuns(rc, r, [&](int y, int x0, int x1) { bl.row(img, y, x0, x1); });
}

void strokeRound(image::RGBA& img, Rect rc, int r, int w, Color c) {
  if (c.a == 0) return;
  // Growing both the edges and the radius by w keeps the two outlines' corner centres together, so
  // the ring stays even around the bends.
  Rect outer = Rect{rc.x0 - w, rc.y0 - w, rc.x1 + w, rc.y1 + w}.canon();
  Rect clip = outer.intersect(Rect{0, 0, img.w, img.h});
  if (clip.empty()) return;
  detail::Blender bl(c.r, c.g, c.b, c.a);
  for (int y = clip.y0; y < clip.y1; y++) {
    int a, b, ia, ib;
    if (!detail::roundRun(outer, r + w, y, a, b)) continue;
    // Rows with no inner run, such as those above and below rc, are painted across the whole outer
    // run.
    if (!detail::roundRun(rc, r, y, ia, ib)) {
      bl.row(img, y, a, b);
      continue;
    }
    // The ring's left and right pieces are painted separately, leaving the inside untouched. An
    // outer run of 8..22 around an inner 10..20 paints 8..10 and 20..22.
    bl.row(img, y, a, std::min(b, ia));
    bl.row(img, y, std::max(a, ib), b);
  }
}

void fillCircle(image::RGBA& img, int cx, int cy, int r, Color c) {
  if (c.a == 0 || r < 0) return;
  detail::Blender bl(c.r, c.g, c.b, c.a);
  int64_t rr = int64_t{r} * r;
  // These bounds are inclusive, unlike Rect's, so r = 0 still paints one pixel. The sums are
  // 64-bit because cy + r may overflow an int.
  int y0 = std::max<int64_t>(int64_t{cy} - r, 0), y1 = std::min<int64_t>(int64_t{cy} + r, img.h - 1);
  int x0 = std::max<int64_t>(int64_t{cx} - r, 0), x1 = std::min<int64_t>(int64_t{cx} + r, img.w - 1);
  for (int y = y0; y <= y1; y++) {
    int64_t dy = y - int64_t{cy};
    for (int x = x0; x <= x1; x++) {
      int64_t dx = x - int64_t{cx};
      if (dx * dx + dy * dy <= rr) bl.apply(img.at(x, y));
    }
  }
}

Color parseHex(std::string_view s, Color fallback) {
  if (!s.empty() && s[0] == '#') s.remove_prefix(1);
  // An even length also guarantees that s[i + 1] exists in the loop below. Three-digit short forms
  // get the fallback.
  if (s.size() != 6 && s.size() != 8) return fallback;
  auto nib = [](char c) -> int {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
  };
  // Alpha starts opaque and is replaced when eight digits are given.
  uint8_t v[4] = {0, 0, 0, 255};
  for (size_t i = 0; i < s.size(); i += 2) {
    int hi = nib(s[i]), lo = nib(s[i + 1]);
    if (hi < 0 || lo < 0) return fallback;
    v[i / 2] = static_cast<uint8_t>(hi * 16 + lo);
  }
  return Color{v[0], v[1], v[2], v[3]};
}

void drawBitmap(image::RGBA& img, std::string_view text, int x, int y, int scale, Color c) {
  if (scale <= 0) scale = 1;
  static const uint8_t box[7] = {0x1f, 0x11, 0x11, 0x11, 0x11, 0x11, 0x1f};
  detail::Blender bl(c.r, c.g, c.b, c.a);
  int64_t pen = x;
  for (size_t i = 0; i < text.size();) {
    auto [ch, n] = base::utf8::Decode(text, i);
    i += n;
    const uint8_t* rows = glyph(ch);
    if (!rows && ch >= 'a' && ch <= 'z') rows = glyph(ch - 'a' + 'A');
    if (!rows) rows = box;
    if (pen > img.w) break;  // everything further right is clipped anyway
    for (int j = 0; j < 7; j++) {
      for (int col = 0; col < 5; col++) {
        // Bit 4 of a row is the leftmost column and bit 0 the rightmost.
        if (!(rows[j] & (1 << (4 - col)))) continue;
        int64_t bx = pen + int64_t{col} * scale, by = int64_t{y} + int64_t{j} * scale;
        if (bx >= img.w || by >= img.h || bx + scale <= 0 || by + scale <= 0) continue;
        for (int64_t yy = std::max<int64_t>(by, 0); yy < std::min<int64_t>(by + scale, img.h); yy++)
          bl.row(img, static_cast<int>(yy), static_cast<int>(std::max<int64_t>(bx, 0)),
                 static_cast<int>(std::min<int64_t>(bx + scale, img.w)));
      }
    }
    // Five columns plus one blank make the advance, 12 pixels at scale 2. drawTitle's centring
    // relies on this width.
    pen += int64_t{6} * scale;
  }
}

}  // namespace compositor
