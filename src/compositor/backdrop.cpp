// Backdrop kinds beyond the linear gradient (solid, radial, a picture), the soft shadow and the
// brand logo: the parts of the stage a storyboard may restyle.
#include <algorithm>
#include <cmath>
#include <cstring>
#include <vector>

#include "compositor/compositor.h"
#include "compositor/internal.h"

namespace compositor {

namespace {

// Writes resampled rows into an image of the box's size.
class ImageSink final : public detail::RowSink {
 public:
  explicit ImageSink(image::RGBA& out) : out_(out) {}
  // Leaves the column range as the caller set it, so the full row is written. The image must
  // therefore be as wide as the resampled output.
  uint8_t* row(int j, int&, int&) override { return out_.at(0, j); }

 private:
  image::RGBA& out_;
};

// The source rectangle that, scaled to w x h, covers the box and keeps the picture's shape,
// centred.
Rect coverCrop(int iw, int ih, int w, int h) {
  // The larger of the two ratios makes both sides reach the box. A 2000x2000 picture for a
  // 1000x500 box gives s = 0.5, a crop of 2000x1000 and y0 = 500, cutting 500 rows from top and
  // bottom. The clamps below keep rounding from leaving the picture or reaching zero.
  double s = std::max(double(w) / iw, double(h) / ih);
  int cw = std::clamp(static_cast<int>(std::lround(w / s)), 1, iw);
  int ch = std::clamp(static_cast<int>(std::lround(h / s)), 1, ih);
  int x0 = (iw - cw) / 2, y0 = (ih - ch) / 2;
  return Rect{x0, y0, x0 + cw, y0 + ch};
}

// Also rejects a pixel buffer shorter than its dimensions claim, which the resampler would read
// past. The cast comes first so that the product is computed in size_t and not in int.
bool usable(const image::RGBA* img) {
  return img && !img->empty() && img->pix.size() >= static_cast<size_t>(img->w) * img->h * 4;
}

}  // namespace

// The colour's own alpha is ignored: the backdrop is opaque.
void fillSolid(image::RGBA& img, Color c) {
  for (size_t i = 0; i + 3 < img.pix.size(); i += 4) {
    img.pix[i] = c.r;
    img.pix[i + 1] = c.g;
    img.pix[i + 2] = c.b;
    img.pix[i + 3] = 255;
  }
}

void fillRadial(image::RGBA& img, const std::vector<Color>& colors) {
  if (img.empty()) return;
  const double cx = img.w / 2.0, cy = img.h / 2.0;
  // The distance to a corner counts as 1, so the last colour is reached only in the corners. At
  // 1920x1080 it is about 1101, and the middle of the right edge lies at about 0.87. The minimum
  // of 1 avoids dividing by something tiny.
  const double far = std::max(std::hypot(cx, cy), 1.0);
  for (int y = 0; y < img.h; y++) {
    uint8_t* p = img.at(0, y);
    const double dy = y + 0.5 - cy;
    for (int x = 0; x < img.w; x++, p += 4) {
      const double dx = x + 0.5 - cx;
      Color k = sample(colors, std::sqrt(dx * dx + dy * dy) / far);
      p[0] = k.r;
      p[1] = k.g;
      p[2] = k.b;
      p[3] = 255;
    }
  }
}

// Returns false with img untouched when there is no usable picture, so whatever was painted before
// stays as the backdrop.
bool fillCover(image::RGBA& img, const image::RGBA* picture) {
  if (!usable(picture) || img.empty()) return false;
  image::RGBA scaled(img.w, img.h);
  ImageSink sink(scaled);
  detail::resample(*picture, coverCrop(picture->w, picture->h, img.w, img.h), img.w, img.h,
                   detail::Kernel::CatmullRom, sink);
  // A picture with transparency shows the backdrop already painted beneath it.
  for (size_t i = 0; i + 3 < img.pix.size(); i += 4) {
    const unsigned a = scaled.pix[i + 3];
    for (int c = 0; c < 3; c++) {
      // Adding 127 rounds the division by 255. With alpha 128, a picture value of 200 over 100
      // gives 38427 / 255 = 150.
      img.pix[i + c] = static_cast<uint8_t>((scaled.pix[i + c] * a + img.pix[i + c] * (255 - a) + 127) / 255);
    }
    img.pix[i + 3] = 255;
  }
  return true;
}

// Builds a coverage mask of the shifted window shape, blurs it and darkens the image by it. The
// area under the window is darkened too, so the window must be painted afterwards. The negated
// comparison also turns away a NaN opacity.
void drawSoftShadow(image::RGBA& img, const Rect& window, int r, int offset, double blurPx, double opacity) {
  if (img.empty() || window.empty() || !(opacity > 0)) return;
  opacity = std::min(opacity, 1.0);
  // Three box blurs make a close Gaussian; blurPx is the reach, about two sigmas.
  const double sigma = std::max(blurPx, 0.0) / 2;
  // A box of width n has variance (n * n - 1) / 12, and three of them must add up to sigma
  // squared. For blurPx 40, sigma is 20 and box is 40, so half is 20 and each pass averages 41
  // samples.
  const int box = std::max(1, static_cast<int>(std::lround(std::sqrt(12 * sigma * sigma / 3 + 1))));
  const int half = box / 2;
  // Each of the three passes spreads the shape by half, and 2 pixels are spare.
  const int reach = 3 * half + 2;
  Rect shape{window.x0, window.y0 + offset, window.x1, window.y1 + offset};
  Rect area = Rect{shape.x0 - reach, shape.y0 - reach, shape.x1 + reach, shape.y1 + reach}.intersect(
      Rect{0, 0, img.w, img.h});
  if (area.empty()) return;
  const int w = area.w(), h = area.h();
  std::vector<float> a(static_cast<size_t>(w) * h, 0.f), tmp(a.size());
  detail::roundRuns(shape, r, [&](int y, int x0, int x1) {
    // The mask covers only the clipped area, so runs outside it must be cut before they are turned
    // into indices.
    if (y < area.y0 || y >= area.y1) return;
    x0 = std::max(x0, area.x0);
    x1 = std::min(x1, area.x1);
    if (x0 >= x1) return;
    auto row = a.begin() + static_cast<ptrdiff_t>(y - area.y0) * w;
    std::fill(row + (x0 - area.x0), row + (x1 - area.x0), 1.f);
  });
  if (sigma > 0) {
    // Averages along rows or columns with a running sum, so the cost does not grow with the blur.
    // src and dst must differ, since samples behind the current one are still read from src.
    auto pass = [&](std::vector<float>& src, std::vector<float>& dst, bool horizontal) {
      const int n = horizontal ? w : h, lines = horizontal ? h : w;
      const size_t step = horizontal ? 1 : static_cast<size_t>(w);
      for (int l = 0; l < lines; l++) {
        const size_t base = horizontal ? static_cast<size_t>(l) * w : static_cast<size_t>(l);
        double sum = 0;
        auto at = [&](int i) { return i < 0 || i >= n ? 0.f : src[base + step * static_cast<size_t>(i)]; };
        for (int i = -half; i <= half; i++) sum += at(i);
        for (int i = 0; i < n; i++) {
          dst[base + step * static_cast<size_t>(i)] = static_cast<float>(sum / (2 * half + 1));
          // Moves the window on by one. With half = 1, after i = 0 it adds sample 2 and drops
          // sample -1.
          sum += at(i + half + 1) - at(i - half);
        }
      }
    };
    // Each round ends with the result back in a, which the darkening below reads.
    for (int k = 0; k < 3; k++) {
      pass(a, tmp, true);
      pass(tmp, a, false);
    }
  }
  for (int y = 0; y < h; y++) {
    uint8_t* p = img.at(area.x0, area.y0 + y);
    const float* m = a.data() + static_cast<size_t>(y) * w;
    for (int x = 0; x < w; x++, p += 4) {
      // The clamp absorbs rounding drift from the running sum. Coverage 0.5 at opacity 0.5 gives
      // 0.75, turning 200 into 150.
      const double k = 1 - std::clamp(static_cast<double>(m[x]), 0.0, 1.0) * opacity;
      p[0] = static_cast<uint8_t>(p[0] * k);
      p[1] = static_cast<uint8_t>(p[1] * k);
      p[2] = static_cast<uint8_t>(p[2] * k);
    }
  }
}

Rect logoRect(int W, int H, int logoW, int logoH, std::string_view position) {
  if (logoW <= 0 || logoH <= 0) return {};
  int h = std::max(1, static_cast<int>(std::lround(H * kLogoShare)));
  int w = static_cast<int>(std::lround(double(logoW) * h / logoH));
  // A very wide logo would run into the other corner.
  const int maxW = std::max(1, W * 2 / 5);
  // Both sides shrink together. With W = 1920 the limit is 768, so a logo that came to 1200x60
  // becomes 768x38.
  if (w > maxW) {
    h = std::max(1, static_cast<int>(std::lround(double(h) * maxW / w)));
    w = maxW;
  }
  w = std::max(w, 1);
  const int m = logoMargin(H);
  // Any position that does not start with "top" or end with "left" falls to the bottom or the
  // right.
  const bool top = position.starts_with("top"), left = position.ends_with("left");
  const int x0 = left ? m : W - m - w, y0 = top ? m : H - m - h;
  return Rect{x0, y0, x0 + w, y0 + h};
}

// Two percent of the height, 22 pixels at 1080, but at least 4 on small frames.
int logoMargin(int H) { return std::max(4, static_cast<int>(std::lround(H * 0.02))); }

void drawLogo(image::RGBA& img, const image::RGBA* logo, const Rect& at) {
  if (!usable(logo) || at.empty()) return;
  // Scaled with premultiplied alpha, so transparent pixels lend no colour to the edges.
  image::RGBA pm(logo->w, logo->h);
  for (size_t i = 0; i + 3 < pm.pix.size(); i += 4) {
    const unsigned a = logo->pix[i + 3];
    for (int c = 0; c < 3; c++) pm.pix[i + c] = static_cast<uint8_t>((logo->pix[i + c] * a + 127) / 255);
    pm.pix[i + 3] = static_cast<uint8_t>(a);
  }
  image::RGBA scaled(at.w(), at.h());
  ImageSink sink(scaled);
  detail::resample(pm, Rect{0, 0, logo->w, logo->h}, at.w(), at.h(), detail::Kernel::CatmullRom, sink);
  for (int y = 0; y < at.h(); y++) {
    const int fy = at.y0 + y;
    // The rectangle may hang over the frame's edge, and only the part inside is drawn.
    if (fy < 0 || fy >= img.h) continue;
    for (int x = 0; x < at.w(); x++) {
      const int fx = at.x0 + x;
      if (fx < 0 || fx >= img.w) continue;
      const uint8_t* s = scaled.at(x, y);
      uint8_t* d = img.at(fx, fy);
      const unsigned a = s[3];
      for (int c = 0; c < 3; c++) {
        const unsigned v = std::min<unsigned>(s[c], a);  // the kernel may overshoot the alpha
        // The logo's colour already carries its alpha, so only the frame's share is scaled. With v
        // = 100, alpha 128 and 200 beneath, the result is 100 + 100 = 200.
        d[c] = static_cast<uint8_t>(std::min<unsigned>(255, v + (d[c] * (255 - a) + 127) / 255));
      }
      d[3] = 255;
    }
  }
}

}  // namespace compositor
