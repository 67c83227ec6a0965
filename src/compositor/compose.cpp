// Frame composition: the stage, the scaled page, then highlight, ripple, pointer and caption.
#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstring>
#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include "base/utf8.h"
#include "compositor/compositor.h"
#include "compositor/internal.h"

namespace compositor {
namespace {

constexpr Color kSlate{15, 23, 42, 255};     // #0f172a
constexpr Color kAccent{56, 189, 248, 255};  // #38bdf8
constexpr double kFar = 1e9;                 // beyond any frame, still safe to turn into int

int toInt(double v) {
  if (std::isnan(v)) return static_cast<int>(-kFar);
  return static_cast<int>(std::clamp(v, -kFar, kFar));
}

// Arrow outline in units of the unscaled pointer, tip at the origin.
constexpr double kArrowX[7] = {0, 0, 4, 7, 10, 7, 13};
constexpr double kArrowY[7] = {0, 16, 12, 19, 17, 11, 11};

using Spans = std::vector<Stage::Span>;

class ContentSink final : public detail::RowSink {
 public:
  ContentSink(const Stage& st, const Spans& spans, image::RGBA& out) : st_(st), spans_(spans), out_(out) {}
  uint8_t* row(int j, int& x0, int& x1) override {
    const Stage::Span& sp = spans_[j];
    if (sp.x0 >= sp.x1) return nullptr;
    x0 = sp.x0 - st_.Content.x0;
    x1 = sp.x1 - st_.Content.x0;
    return out_.at(sp.x0, st_.Content.y0 + j);
  }

 private:
  const Stage& st_;
  const Spans& spans_;
  image::RGBA& out_;
};

// The stage's row runs; for a Stage put together by hand, worked out from its Mask.
const Spans& spansOf(const Stage& st) {
  const int h = std::max(st.Content.h(), 0);
  if (st.Spans.size() == static_cast<size_t>(h)) return st.Spans;
  thread_local Spans derived;
  derived.assign(h, Stage::Span{});
  const bool mask = st.Mask.size() == static_cast<size_t>(st.W) * st.H;
  for (int j = 0; j < h && mask; j++) {
    int y = st.Content.y0 + j;
    if (y < 0 || y >= st.H) continue;
    Stage::Span& sp = derived[j];
    bool seen = false;
    for (int x = std::max(st.Content.x0, 0); x < std::min(st.Content.x1, st.W); x++) {
      if (!st.Mask[static_cast<size_t>(y) * st.W + x]) continue;
      if (!seen) sp.x0 = x;
      seen = true;
      sp.x1 = x + 1;
    }
  }
  return derived;
}

// Copies the stage into out, leaving the pixels the page will cover untouched: they are
// written once, by the page.
void copyBase(const Stage& st, const Spans& spans, image::RGBA& out) {
  const size_t stride = st.Base.stride();
  const uint8_t* src = st.Base.pix.data();
  uint8_t* dst = out.pix.data();
  const Rect& c = st.Content;
  for (int y = 0; y < st.H; y++) {
    size_t off = stride * y;
    const Stage::Span* sp = y >= c.y0 && y < c.y1 ? &spans[y - c.y0] : nullptr;
    if (!sp || sp->x0 >= sp->x1) {
      std::memcpy(dst + off, src + off, stride);
      continue;
    }
    std::memcpy(dst + off, src + off, static_cast<size_t>(sp->x0) * 4);
    size_t e = static_cast<size_t>(sp->x1) * 4;
    std::memcpy(dst + off + e, src + off + e, stride - e);
  }
}

void fillSpans(const Stage& st, const Spans& spans, image::RGBA& out, Color c) {
  const Rect& r = st.Content;
  for (int y = std::max(r.y0, 0); y < std::min(r.y1, st.H); y++) {
    const Stage::Span& sp = spans[y - r.y0];
    uint8_t* p = out.at(0, y);
    for (int x = sp.x0; x < sp.x1; x++) {
      p[4 * x + 0] = c.r;
      p[4 * x + 1] = c.g;
      p[4 * x + 2] = c.b;
      p[4 * x + 3] = c.a;
    }
  }
}

// The spotlight's dimming, v * 0.45 truncated, as a multiply-high: exact for every byte.
constexpr uint16_t kDimMul = 29493;
constexpr uint8_t dimByte(int v) { return static_cast<uint8_t>((v * kDimMul) >> 16); }
constexpr bool dimIsExact() {
  for (int v = 0; v < 256; v++) {
    if (dimByte(v) != (v * 9) / 20) return false;
  }
  return true;
}
static_assert(dimIsExact());

// Dims n pixels from p, alpha untouched.
void dimRun(uint8_t* p, int n) {
  int x = 0;
#if defined(__SSE2__)
  const __m128i mul = _mm_set1_epi16(static_cast<short>(kDimMul));
  const __m128i zero = _mm_setzero_si128();
  const __m128i alpha = _mm_set1_epi32(static_cast<int>(0xff000000u));
  for (; x + 4 <= n; x += 4) {
    __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + 4 * x));
    __m128i lo = _mm_mulhi_epu16(_mm_unpacklo_epi8(v, zero), mul);
    __m128i hi = _mm_mulhi_epu16(_mm_unpackhi_epi8(v, zero), mul);
    __m128i d = _mm_packus_epi16(lo, hi);
    d = _mm_or_si128(_mm_andnot_si128(alpha, d), _mm_and_si128(alpha, v));
    _mm_storeu_si128(reinterpret_cast<__m128i*>(p + 4 * x), d);
  }
#endif
  for (; x < n; x++) {
    uint8_t* q = p + 4 * x;
    q[0] = dimByte(q[0]);
    q[1] = dimByte(q[1]);
    q[2] = dimByte(q[2]);
  }
}

// Each overlay returns a rectangle holding every pixel it may have changed (possibly more,
// possibly beyond the image), so a buffer can later be brought back to the page layer by
// restoring those rectangles alone.
// The highlighted rectangle on the frame, within the content; empty when it is off the page.
Rect highlightRect(const Stage& st, const Rect& crop, const Highlight& h) {
  Point a = project(st, crop, h.X - h.Pad, h.Y - h.Pad);
  Point b = project(st, crop, h.X + h.W + h.Pad, h.Y + h.H + h.Pad);
  return Rect{a.x, a.y, b.x, b.y}.canon().intersect(st.Content);
}

// A spotlight dims the page around the lit rectangle rc (not empty).
void dimAround(const Stage& st, const Spans& spans, image::RGBA& out, const Rect& rc) {
  const Rect& ct = st.Content;
  for (int y = std::max(ct.y0, 0); y < std::min(ct.y1, st.H); y++) {
    const Stage::Span& sp = spans[y - ct.y0];
    uint8_t* row = out.at(0, y);
    if (y >= rc.y0 && y < rc.y1) {
      // the lit rectangle keeps its pixels
      int a = std::min(sp.x1, rc.x0), b = std::max(sp.x0, rc.x1);
      if (a > sp.x0) dimRun(row + 4 * sp.x0, a - sp.x0);
      if (sp.x1 > b) dimRun(row + 4 * b, sp.x1 - b);
    } else if (sp.x1 > sp.x0) {
      dimRun(row + 4 * sp.x0, sp.x1 - sp.x0);
    }
  }
}

// A ring highlight; a spotlight belongs to the page layer (dimAround).
Rect drawRing(image::RGBA& out, const Rect& rc, const Highlight& h) {
  if (rc.empty()) return {};
  Color c = parseHex(h.Color, kAccent);
  double pulse = std::isfinite(h.Pulse) ? h.Pulse : 0;
  int alpha = static_cast<int>(255 * (0.55 + 0.45 * std::sin(2 * M_PI * pulse)));
  constexpr int kRing = 3;
  strokeRound(out, rc, 10, kRing, Color{c.r, c.g, c.b, static_cast<uint8_t>(std::clamp(alpha, 0, 255))});
  return Rect{rc.x0 - kRing - 1, rc.y0 - kRing - 1, rc.x1 + kRing + 1, rc.y1 + kRing + 1};
}

Rect drawRipple(image::RGBA& out, Point ctr, Color c, double t) {
  double rho = 8 + 36 * t;
  int alpha = static_cast<int>(220 * (1 - t));
  if (alpha <= 0) return {};
  detail::Blender bl(c.r, c.g, c.b, static_cast<uint8_t>(std::min(alpha, 255)));
  int reach = static_cast<int>(rho) + 2;
  int64_t y0 = std::max<int64_t>(int64_t{ctr.y} - reach, 0), y1 = std::min<int64_t>(int64_t{ctr.y} + reach, out.h - 1);
  int64_t x0 = std::max<int64_t>(int64_t{ctr.x} - reach, 0), x1 = std::min<int64_t>(int64_t{ctr.x} + reach, out.w - 1);
  for (int64_t y = y0; y <= y1; y++) {
    double dy = static_cast<double>(y - ctr.y);
    for (int64_t x = x0; x <= x1; x++) {
      double dx = static_cast<double>(x - ctr.x);
      if (std::fabs(std::sqrt(dx * dx + dy * dy) - rho) <= 2.2)
        bl.apply(out.at(static_cast<int>(x), static_cast<int>(y)));
    }
  }
  if (x0 > x1 || y0 > y1) return {};
  return Rect{static_cast<int>(x0), static_cast<int>(y0), static_cast<int>(x1) + 1, static_cast<int>(y1) + 1};
}

Rect drawCursor(image::RGBA& out, Point tip, std::string_view style, int size) {
  if (style == "touch") {
    // A fingertip: a soft translucent disc, denser towards its middle.
    const int r = std::max(out.h * 22 / 1080, 8);
    fillCircle(out, tip.x, tip.y, r, Color{255, 255, 255, 60});
    fillCircle(out, tip.x, tip.y, r * 3 / 4, Color{255, 255, 255, 60});
    fillCircle(out, tip.x, tip.y, r / 2, Color{255, 255, 255, 70});
    strokeRound(out, Rect{tip.x - r, tip.y - r, tip.x + r + 1, tip.y + r + 1}, r, 1, Color{15, 23, 42, 90});
    return Rect{tip.x - r - 2, tip.y - r - 2, tip.x + r + 3, tip.y + r + 3};
  }
  if (style == "dot") {
    fillCircle(out, tip.x, tip.y, 7, Color{255, 255, 255, 230});
    fillCircle(out, tip.x, tip.y, 4, kSlate);
    return Rect{tip.x - 8, tip.y - 8, tip.x + 9, tip.y + 9};
  }
  double k = std::max((size > 0 ? size : 28) / 18.0, 1.0);
  detail::Blender white(255, 255, 255, 245), edge(kSlate.r, kSlate.g, kSlate.b, 220);
  int64_t xe = int64_t{tip.x} + static_cast<int64_t>(20 * k), ye = int64_t{tip.y} + static_cast<int64_t>(22 * k);
  int64_t xs = std::max<int64_t>(int64_t{tip.x} - 2, 0), ys = std::max<int64_t>(int64_t{tip.y} - 2, 0);
  xe = std::min<int64_t>(xe, out.w - 1);
  ye = std::min<int64_t>(ye, out.h - 1);
  for (int64_t y = ys; y <= ye; y++) {
    double v = (y - tip.y) / k;
    for (int64_t x = xs; x <= xe; x++) {
      double u = (x - tip.x) / k;
      uint8_t* p = out.at(static_cast<int>(x), static_cast<int>(y));
      if (pointInPoly(kArrowX, kArrowY, 7, u, v)) {
        white.apply(p);
      } else if (pointInPoly(kArrowX, kArrowY, 7, u - 0.8, v - 0.8)) {
        edge.apply(p);
      }
    }
  }
  if (xs > xe || ys > ye) return {};
  return Rect{static_cast<int>(xs), static_cast<int>(ys), static_cast<int>(xe) + 1, static_cast<int>(ye) + 1};
}

// Reports whole rows: glyphs may reach past their advance and the box, never a line height
// above or below it.
Rect drawCaption(const Stage& st, image::RGBA& out, std::string_view text, const FontFace* face, bool top, bool pill) {
  const int W = st.W, H = st.H;
  int m = std::max(H * 36 / 1080, 16);
  const Color box{15, 23, 42, 210};
  auto clampI = [](int64_t v) { return static_cast<int>(std::clamp<int64_t>(v, -kFar, kFar)); };
  if (face) {
    int64_t width = (face->Advance(text) + 63) >> 6;
    int64_t d = (face->Height() + 63) >> 6;
    if (d < 8) d = static_cast<int64_t>(H * 0.045);
    int64_t x = (W - width) / 2;
    int64_t y = top ? m : H - m - d;
    // A pill's ends are half circles: the text keeps at least the usual 18 pixels from where
    // they begin to curve.
    const int64_t r = pill ? (d + 20) / 2 : 14;
    const int64_t pad = pill ? std::max<int64_t>(18, r) : 18;
    fillRound(out, Rect{clampI(x - pad), clampI(y - 10), clampI(x + width + pad), clampI(y + d + 10)},
              static_cast<int>(r), box);
    face->Draw(out, text, clampI(x), clampI(y + ((face->Ascent() + 63) >> 6)), Color{255, 255, 255, 255});
    return Rect{0, clampI(y - d - 10), W, clampI(y + 2 * d + 10)};
  }
  int s = H < 1080 ? 3 : 4;
  int64_t n = static_cast<int64_t>(base::utf8::RuneCount(text));
  int64_t width = 6 * n * s - s;
  int g = 7 * s;
  int64_t x = (W - width) / 2;
  int y = top ? m : H - m - g;
  int xi = static_cast<int>(std::max<int64_t>(x, -kFar));
  const int r = pill ? (g + 20) / 2 : 12;
  const int64_t pad = pill ? std::max(16, r) : 16;
  fillRound(out, Rect{clampI(x - pad), y - 10, clampI(x + width + pad), y + g + 10}, r, box);
  drawBitmap(out, text, xi, y, s, Color{255, 255, 255, 255});
  return Rect{0, y - g - 10, W, y + 2 * g + 10};
}

// The keystroke label: text on a dark rounded box, both at the given opacity.
Rect drawKeys(const Stage& st, image::RGBA& out, std::string_view text, const FontFace* face, double alpha, int lift) {
  if (!(alpha > 0) || text.empty()) return {};
  alpha = std::min(alpha, 1.0);
  const int W = st.W, H = st.H;
  const int64_t liftPx = int64_t{std::clamp(lift > 0 ? lift : kKeysLift, 0, 1080)} * H / 1080;
  const int64_t bottom = H - liftPx;
  const int64_t padX = std::max(H * 14 / 1080, 8), padY = std::max(H * 8 / 1080, 4);
  int64_t width, d;
  int s = 0;
  if (face) {
    width = (face->Advance(text) + 63) >> 6;
    d = (face->Height() + 63) >> 6;
  } else {
    s = H < 1080 ? 2 : 3;
    width = 6 * static_cast<int64_t>(base::utf8::RuneCount(text)) * s - s;
    d = 7 * s;
  }
  auto clampI = [](int64_t v) { return static_cast<int>(std::clamp<int64_t>(v, -kFar, kFar)); };
  const int64_t x = (W - width) / 2;
  const Rect box{clampI(x - padX), clampI(bottom - d - 2 * padY), clampI(x + width + padX), clampI(bottom)};
  const auto a8 = [alpha](double v) { return static_cast<uint8_t>(std::clamp(std::lround(v * alpha), 0L, 255L)); };
  fillRound(out, box, std::min(box.h() / 2, std::max(H * 12 / 1080, 6)), Color{15, 23, 42, a8(215)});
  const Color ink{255, 255, 255, a8(255)};
  if (face) {
    face->Draw(out, text, clampI(x), clampI(bottom - padY - d + ((face->Ascent() + 63) >> 6)), ink);
  } else {
    drawBitmap(out, text, clampI(x), clampI(bottom - padY - d), s, ink);
  }
  // Glyphs may reach past their advance and the box, never a line height beyond it.
  return Rect{0, clampI(box.y0 - d), W, clampI(box.y1 + d)};
}

}  // namespace

Rect cropOf(const Rect& bounds, double fx, double fy, double z) {
  double w = bounds.w(), h = bounds.h();
  if (w < 2 || h < 2) return bounds;
  if (!(z >= 1)) z = 1;
  if (!std::isfinite(fx)) fx = bounds.x0 + w / 2;
  if (!std::isfinite(fy)) fy = bounds.y0 + h / 2;
  double cw = std::max(w / z, 2.0), ch = std::max(h / z, 2.0);
  double left = std::max(double(bounds.x0), fx - cw / 2);
  double top = std::max(double(bounds.y0), fy - ch / 2);
  if (left + cw > bounds.x1) left = bounds.x1 - cw;
  if (top + ch > bounds.y1) top = bounds.y1 - ch;
  Rect r{toInt(std::floor(left)), toInt(std::floor(top)), toInt(std::ceil(left + cw)), toInt(std::ceil(top + ch))};
  return r.canon().intersect(bounds);
}

Point project(const Stage& st, const Rect& crop, double px, double py) {
  const Rect& c = st.Content;
  double x = c.x0 + (px - crop.x0) / std::max(crop.w(), 1) * c.w();
  double y = c.y0 + (py - crop.y0) / std::max(crop.h(), 1) * c.h();
  return Point{toInt(std::round(x)), toInt(std::round(y))};
}

bool pointInPoly(const double* xs, const double* ys, int n, double px, double py) {
  bool in = false;
  for (int i = 0, j = n - 1; i < n; j = i++) {
    if ((py < ys[j]) != (py < ys[i]) && px < (xs[j] - xs[i]) * (py - ys[i]) / (ys[j] - ys[i] + 1e-9) + xs[i]) in = !in;
  }
  return in;
}

void ComposeInto(const Stage& st, const Frame& f, image::RGBA& out) {
  PageCache none;
  ComposeInto(st, f, out, none, 0);
}

namespace {

// Page layers get numbers unique across caches, so a buffer's record never matches a layer it
// was not drawn over.
uint64_t nextLayer() {
  static std::atomic<uint64_t> n{0};
  return ++n;
}

// Copies the rectangles (inside the image) from the page layer back into out.
void restore(const image::RGBA& layer, image::RGBA& out, const std::vector<Rect>& rects) {
  const size_t stride = out.stride();
  for (const Rect& r : rects) {
    for (int y = r.y0; y < r.y1; y++) {
      size_t off = stride * static_cast<size_t>(y) + static_cast<size_t>(r.x0) * 4;
      std::memcpy(out.pix.data() + off, layer.pix.data() + off, static_cast<size_t>(r.w()) * 4);
    }
  }
}

}  // namespace

void ComposeInto(const Stage& st, const Frame& f, image::RGBA& out, PageCache& cache, uint64_t imageKey,
                 Drawn* drawn) {
  bool fresh = false;
  if (out.w != st.W || out.h != st.H || out.pix.size() != st.Base.pix.size()) {
    out.w = st.W;
    out.h = st.H;
    image::ResizePixels(out.pix, st.Base.pix.size());
    fresh = true;
  }
  const bool haveImage =
      f.Image && !f.Image->empty() && f.Image->pix.size() >= static_cast<size_t>(f.Image->w) * f.Image->h * 4;
  const Spans& spans = spansOf(st);

  // Without a page the content is a uniform slate; overlays are then placed as if the page
  // were exactly the content rectangle's size.
  Rect bounds = haveImage ? Rect{0, 0, f.Image->w, f.Image->h} : Rect{0, 0, st.Content.w(), st.Content.h()};
  double z = f.Zoom >= 1 ? f.Zoom : 1;
  double fx = f.FocusX, fy = f.FocusY;
  if (fx == 0 && fy == 0) {
    fx = 0.5 * bounds.x1;
    fy = 0.5 * bounds.y1;
  }
  Rect crop = cropOf(bounds, fx, fy, z);

  // A spotlight is still, so it joins the page layer: a run of frames under one spotlight
  // dims the page once.
  const bool spotlight = f.Highlight && f.Highlight->Style == "spotlight";
  const Rect lit = f.Highlight ? highlightRect(st, crop, *f.Highlight) : Rect{};
  const Rect spot = spotlight ? lit : Rect{};
  const bool same = imageKey != 0 && cache.imageKey == imageKey && cache.crop == crop &&
                    cache.haveImage == haveImage && cache.spot == spot;
  uint64_t layer = 0;  // the cached layer out holds under this frame's overlays
  if (same && cache.valid && cache.pix.pix.size() == out.pix.size()) {
    if (drawn && !fresh && drawn->layer == cache.layer) {
      restore(cache.pix, out, drawn->rects);  // out is that layer but for its last overlays
    } else {
      std::memcpy(out.pix.data(), cache.pix.pix.data(), out.pix.size());
    }
    layer = cache.layer;
  } else {
    if (st.Base.pix.size() == out.pix.size()) {
      copyBase(st, spans, out);
    } else {
      std::fill(out.pix.begin(), out.pix.end(), 0);  // a Stage put together by hand without a Base
    }
    if (haveImage && !crop.empty() && !st.Content.empty()) {
      ContentSink sink(st, spans, out);
      detail::resample(*f.Image, crop, st.Content.w(), st.Content.h(),
                       st.H <= 1080 ? detail::Kernel::Tent : detail::Kernel::CatmullRom, sink);
    } else {
      fillSpans(st, spans, out, kSlate);
    }
    if (!spot.empty()) dimAround(st, spans, out, spot);
    // Kept from the second frame in a row on: a page that zooms changes every frame, and
    // copying each of those aside would cost more than it saves.
    if (same) {
      cache.pix.w = out.w;
      cache.pix.h = out.h;
      image::ResizePixels(cache.pix.pix, out.pix.size());
      std::memcpy(cache.pix.pix.data(), out.pix.data(), out.pix.size());
      cache.valid = true;
      cache.layer = nextLayer();
      layer = cache.layer;
    } else {
      cache.imageKey = imageKey;
      cache.crop = crop;
      cache.haveImage = haveImage;
      cache.spot = spot;
      cache.valid = false;
    }
  }

  Rect touched[5];
  int n = 0;
  if (f.Highlight && !spotlight) touched[n++] = drawRing(out, lit, *f.Highlight);
  if (f.Ripple && f.Ripple->T >= 0 && f.Ripple->T <= 1) {
    touched[n++] =
        drawRipple(out, project(st, crop, f.Ripple->X, f.Ripple->Y), parseHex(f.Ripple->Color, kAccent), f.Ripple->T);
  }
  if (f.ShowCursor && f.CursorStyle != "none") {
    touched[n++] = drawCursor(out, project(st, crop, f.CursorX, f.CursorY), f.CursorStyle, f.CursorSize);
  }
  if (!f.Keys.empty()) touched[n++] = drawKeys(st, out, f.Keys, f.KeysFace, f.KeysAlpha, f.KeysLift);
  if (!f.Caption.empty()) touched[n++] = drawCaption(st, out, f.Caption, f.Face, f.CaptionTop, f.Pill);
  if (drawn) {
    drawn->layer = layer;
    drawn->rects.clear();
    const Rect whole{0, 0, out.w, out.h};
    for (int i = 0; i < n; i++) {
      Rect r = touched[i].intersect(whole);
      if (!r.empty()) drawn->rects.push_back(r);
    }
  }
}

void Crossfade(const image::RGBA& a, const image::RGBA& b, uint8_t t, image::RGBA& out) {
  if (a.w != b.w || a.h != b.h || a.pix.size() != b.pix.size()) {
    if (&out != &a) out = a;
    return;
  }
  if (&out != &a && &out != &b) {
    out.w = a.w;
    out.h = a.h;
    image::ResizePixels(out.pix, a.pix.size());
  }
  const uint32_t wb = t, wa = 255u - t;
  const uint8_t* pa = a.pix.data();
  const uint8_t* pb = b.pix.data();
  uint8_t* po = out.pix.data();
  const size_t n = a.pix.size();
  for (size_t i = 0; i < n; i++) {
    // Rounded division by 255, exact for every pair of bytes.
    uint32_t v = pa[i] * wa + pb[i] * wb + 128;
    po[i] = static_cast<uint8_t>((v + (v >> 8)) >> 8);
  }
}

image::RGBA Compose(const Stage& st, const Frame& f) {
  image::RGBA out;
  ComposeInto(st, f, out);
  return out;
}

}  // namespace compositor
