// Pieces shared by the compositor's sources (and its tests): drawing primitives, stage and
// frame pieces, exact blending tables and the resampler. Not part of the interface.
#pragma once

#include <cstdint>
#include <string_view>
#include <vector>

#include "compositor/compositor.h"

namespace compositor {

// Colour from "#RRGGBB" / "RRGGBBAA" (either case, "#" optional); anything else gives fallback.
Color parseHex(std::string_view s, Color fallback);

// Primitives shared by the stage and the overlays; all clip to the image.
void blend(image::RGBA& img, int x, int y, uint8_t r, uint8_t g, uint8_t b, uint8_t a);
bool insideRound(int x, int y, const Rect& rc, int r);
void fillRound(image::RGBA& img, Rect rc, int r, Color c);
void strokeRound(image::RGBA& img, Rect rc, int r, int w, Color c);
void fillCircle(image::RGBA& img, int cx, int cy, int r, Color c);
void drawBitmap(image::RGBA& img, std::string_view text, int x, int y, int scale, Color c);
// The bitmap font: seven row bytes per character, bit 4 the leftmost column; nullptr when
// the character has no entry of its own.
const uint8_t* glyph(char32_t ch);

// Stage pieces, exposed for tests and for callers that paint their own backdrops.
std::vector<Color> presetColors(std::string_view preset);
std::vector<Color> parseColors(const std::vector<std::string>& colors);
Color sample(const std::vector<Color>& colors, double t);
void fillGradient(image::RGBA& img, std::vector<Color> colors, double angle);
void drawGrid(image::RGBA& img);
void drawShadow(image::RGBA& img, int x0, int y0, int x1, int y1, int r, int offset);
// drawShadow with each layer's alpha scaled by `scale`.
void drawShadowScaled(image::RGBA& img, int x0, int y0, int x1, int y1, int r, int offset, double scale);
// How dark the four layers make the middle of the shadow, 0..1.
double classicShadowOpacity();
void fillSolid(image::RGBA& img, Color c);
void fillRadial(image::RGBA& img, const std::vector<Color>& colors);
// Scales the picture to cover the image, centred, over what is there; false when unusable.
bool fillCover(image::RGBA& img, const image::RGBA* picture);
// One rounded shadow of the window moved down by offset, blurred over about blurPx pixels.
void drawSoftShadow(image::RGBA& img, const Rect& window, int r, int offset, double blurPx, double opacity);
// Where a logo of logoW x logoH goes on a W x H frame; empty for an empty logo.
Rect logoRect(int W, int H, int logoW, int logoH, std::string_view position);
int logoMargin(int H);
// The logo scaled into the rectangle and laid over the image, its transparency kept.
void drawLogo(image::RGBA& img, const image::RGBA* logo, const Rect& at);
void drawTraffic(image::RGBA& img, const Rect& window, std::string_view chrome);
void drawTitle(image::RGBA& img, const Rect& window, std::string_view title, int t);
Color chromeColor(std::string_view chrome);
// Device frames: a body with a bezel around a screen of the page's aspect, no title bar.
bool isDeviceChrome(std::string_view chrome);
// The body's colour, light on light backdrops and dark on the others.
Color deviceBodyColor(bool light);
// Whether the backdrop palette reads as light (its middle is bright).
bool lightPalette(const std::vector<Color>& palette);

// Frame pieces.
Rect cropOf(const Rect& bounds, double fx, double fy, double z);
struct Point {
  int x = 0, y = 0;
};
Point project(const Stage& st, const Rect& crop, double px, double py);
bool pointInPoly(const double* xs, const double* ys, int n, double px, double py);

}  // namespace compositor

namespace compositor::detail {

// blend() for one colour at one alpha, as lookup tables: out = int(old*(1-a) + new*a) with
// a = A/255, computed once in double so every pixel matches blend() exactly.
struct Blender {
  uint8_t lut[3][256];
  bool none = false;
  Blender(uint8_t r, uint8_t g, uint8_t b, uint8_t a);
  void apply(uint8_t* p) const {
    p[0] = lut[0][p[0]];
    p[1] = lut[1][p[1]];
    p[2] = lut[2][p[2]];
    p[3] = 255;
  }
  // Paints [x0, x1) of row y, clipped to the image.
  void row(image::RGBA& img, int y, int x0, int x1) const;
};

// The run [x0, x1) of row y where insideRound(x, y, rc, r) holds; false when there is none.
bool roundRun(const Rect& rc, int r, int y, int& x0, int& x1);

// Calls fn(y, x0, x1) for every row run of the clipped rectangle where insideRound holds.
// The inside of a rounded rectangle is one run per row.
template <typename Fn>
void roundRuns(const Rect& rc, int r, Fn&& fn) {
  if (rc.empty()) return;
  for (int y = rc.y0; y < rc.y1; y++) {
    int a, b;
    if (roundRun(rc, r, y, a, b)) fn(y, a, b);
  }
}

enum class Kernel { Tent, CatmullRom };

// Scales the source rectangle `src` of img into the w x h box, writing for every output row j
// the pixels [span.x0, span.x1) (relative to the box) through `emit`. Separable, fixed point,
// weights precomputed per call; scratch buffers are per thread and reused between calls.
struct RowSink {
  virtual ~RowSink() = default;
  // Output row j: sets the box columns [x0, x1) wanted (preset to the whole row) and returns
  // where column x0 goes (4 bytes a pixel), or nullptr to skip the row.
  virtual uint8_t* row(int j, int& x0, int& x1) = 0;
};
void resample(const image::RGBA& img, const Rect& src, int w, int h, Kernel k, RowSink& sink);
// Caps the vector code the resampler may use (2 AVX2, 1 SSE2, 0 none), so tests reach every path.
void setSIMDForTesting(int level);

}  // namespace compositor::detail
