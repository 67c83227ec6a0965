// RGBA to I420 for the encoder's input.
#include <cstdint>
#include <vector>

#include "image/image.h"

namespace image {

namespace {

// BT.601, limited range, in 16-bit fixed point: 219/255 of the luma weights, 224/255 of the
// chroma ones (each chroma row sums to zero, so grey stays exactly 128).
constexpr int32_t kYR = 16829, kYG = 33039, kYB = 6416;
constexpr int32_t kUR = -9714, kUG = -19070, kUB = 28784;
constexpr int32_t kVR = 28784, kVG = -24103, kVB = -4681;

inline uint8_t luma(const uint8_t* p) {
  return static_cast<uint8_t>((kYR * p[0] + kYG * p[1] + kYB * p[2] + (16 << 16) + (1 << 15)) >> 16);
}

}  // namespace

size_t I420Size(int w, int h) {
  if (w <= 0 || h <= 0) return 0;
  size_t luma = static_cast<size_t>(w) * static_cast<size_t>(h);
  return luma + 2 * (luma / 4);
}

// Built twice: the AVX2 build converts a 1080p frame in about half the time, on machines that have it.
__attribute__((target_clones("avx2", "default"))) void ToI420(const RGBA& src, std::vector<uint8_t>& out) {
  const int w = src.w & ~1, h = src.h & ~1;
  if (w <= 0 || h <= 0 || src.pix.size() < static_cast<size_t>(src.w) * src.h * 4) {
    out.clear();
    return;
  }
  const size_t cw = static_cast<size_t>(w) / 2, ch = static_cast<size_t>(h) / 2;
  ResizePixels(out, I420Size(w, h));
  uint8_t* Y = out.data();
  uint8_t* U = Y + static_cast<size_t>(w) * h;
  uint8_t* V = U + cw * ch;
  for (size_t cy = 0; cy < ch; ++cy) {
    const uint8_t* r0 = src.at(0, static_cast<int>(2 * cy));
    const uint8_t* r1 = src.at(0, static_cast<int>(2 * cy + 1));
    uint8_t* y0 = Y + 2 * cy * static_cast<size_t>(w);
    uint8_t* y1 = y0 + w;
    for (int x = 0; x < w; ++x) {
      y0[x] = luma(r0 + 4 * x);
      y1[x] = luma(r1 + 4 * x);
    }
    uint8_t* u = U + cy * cw;
    uint8_t* v = V + cy * cw;
    for (size_t cx = 0; cx < cw; ++cx) {
      const uint8_t* a = r0 + 8 * cx;
      const uint8_t* b = r1 + 8 * cx;
      int32_t r = a[0] + a[4] + b[0] + b[4];
      int32_t g = a[1] + a[5] + b[1] + b[5];
      int32_t bl = a[2] + a[6] + b[2] + b[6];
      u[cx] = static_cast<uint8_t>((kUR * r + kUG * g + kUB * bl + (128 << 18) + (1 << 17)) >> 18);
      v[cx] = static_cast<uint8_t>((kVR * r + kVG * g + kVB * bl + (128 << 18) + (1 << 17)) >> 18);
    }
  }
}

}  // namespace image
