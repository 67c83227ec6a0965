// Pieces shared by the compositor's sources: exact blending tables and the resampler.
#pragma once

#include <cstdint>
#include <vector>

#include "compositor/compositor.h"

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
