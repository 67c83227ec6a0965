// Separable fixed-point resampling: one horizontal pass per source row that is needed (kept in
// a small ring), then one vertical pass per output row. Weights are computed once per call
// (and reused while the sizes stay the same) with taps clamped into the source, so the inner
// loops never test bounds.
#include <algorithm>
#include <cmath>
#include <cstring>

#include "compositor/internal.h"

namespace compositor::detail {
namespace {

constexpr int kWeightBits = 14;  // weights sum to 1 << 14
constexpr int kMidShift = 8;     // horizontal results keep 6 fractional bits (Q6) in int16
constexpr int kOutShift = 2 * kWeightBits - kMidShift;

double kernelAt(Kernel k, double t) {
  t = std::fabs(t);
  if (k == Kernel::Tent) return t < 1 ? 1 - t : 0;
  if (t >= 2) return 0;
  if (t < 1) return (1.5 * t - 2.5) * t * t + 1;
  return ((-0.5 * t + 2.5) * t - 4) * t + 2;
}

// For each output position: the first source index and `taps` weights (Q14) from there on.
struct Taps {
  int srcLen = -1, dstLen = -1;
  Kernel kernel = Kernel::Tent;
  int taps = 0;
  std::vector<int> start;
  std::vector<int16_t> w;

  void build(int sl, int dl, Kernel k) {
    if (sl == srcLen && dl == dstLen && k == kernel) return;
    srcLen = sl;
    dstLen = dl;
    kernel = k;
    double scale = double(sl) / dl;
    double support = k == Kernel::Tent ? 1 : 2;
    double half = support, argScale = 1;
    if (scale > 1) {  // shrinking: widen the kernel so every source pixel counts
      half *= scale;
      argScale = 1 / scale;
    }
    std::vector<int> lo(dl), n(dl);
    std::vector<std::vector<int>> q(dl);
    int maxTaps = 1;
    std::vector<double> f;
    for (int i = 0; i < dl; i++) {
      double center = (i + 0.5) * scale - 0.5;
      int a = std::max(static_cast<int>(std::floor(center - half)), 0);
      int b = std::min(static_cast<int>(std::ceil(center + half)), sl - 1);
      if (a > b) a = b;
      f.assign(b - a + 1, 0);
      double sum = 0;
      for (int j = a; j <= b; j++) {
        double v = kernelAt(k, (j - center) * argScale);
        f[j - a] = v;
        sum += v;
      }
      // Trim zero weights at both ends so the tap count stays small.
      int s = 0, e = static_cast<int>(f.size());
      while (s < e && f[s] == 0) s++;
      while (e > s && f[e - 1] == 0) e--;
      if (s == e || sum == 0) {
        int nearest = std::clamp(static_cast<int>(std::lround(center)), 0, sl - 1);
        lo[i] = nearest;
        q[i] = {1 << kWeightBits};
      } else {
        lo[i] = a + s;
        std::vector<int>& qi = q[i];
        qi.resize(e - s);
        int total = 0, big = 0;
        for (int j = s; j < e; j++) {
          qi[j - s] = static_cast<int>(std::lround(f[j] / sum * (1 << kWeightBits)));
          total += qi[j - s];
          if (std::abs(qi[j - s]) > std::abs(qi[big])) big = j - s;
        }
        qi[big] += (1 << kWeightBits) - total;  // the weights sum to exactly one
      }
      n[i] = static_cast<int>(q[i].size());
      maxTaps = std::max(maxTaps, n[i]);
    }
    taps = std::min(maxTaps, sl);
    start.assign(dl, 0);
    w.assign(static_cast<size_t>(dl) * taps, 0);
    for (int i = 0; i < dl; i++) {
      int st = std::min(lo[i], sl - taps);
      start[i] = st;
      for (int j = 0; j < n[i]; j++) w[static_cast<size_t>(i) * taps + (lo[i] - st) + j] = static_cast<int16_t>(q[i][j]);
    }
  }
};

template <int T>
void hpassFixed(const uint8_t* __restrict src, int16_t* __restrict out, const Taps& tx) {
  const int dl = tx.dstLen;
  const int16_t* w = tx.w.data();
  const int* st = tx.start.data();
  for (int i = 0; i < dl; i++, w += T) {
    const uint8_t* p = src + static_cast<size_t>(st[i]) * 4;
    int a0 = 0, a1 = 0, a2 = 0, a3 = 0;
    for (int k = 0; k < T; k++) {
      int wk = w[k];
      a0 += p[4 * k + 0] * wk;
      a1 += p[4 * k + 1] * wk;
      a2 += p[4 * k + 2] * wk;
      a3 += p[4 * k + 3] * wk;
    }
    constexpr int r = 1 << (kMidShift - 1);
    out[4 * i + 0] = static_cast<int16_t>((a0 + r) >> kMidShift);
    out[4 * i + 1] = static_cast<int16_t>((a1 + r) >> kMidShift);
    out[4 * i + 2] = static_cast<int16_t>((a2 + r) >> kMidShift);
    out[4 * i + 3] = static_cast<int16_t>((a3 + r) >> kMidShift);
  }
}

void hpass(const uint8_t* src, int16_t* out, const Taps& tx) {
  switch (tx.taps) {
    case 1: return hpassFixed<1>(src, out, tx);
    case 2: return hpassFixed<2>(src, out, tx);
    case 3: return hpassFixed<3>(src, out, tx);
    case 4: return hpassFixed<4>(src, out, tx);
    case 5: return hpassFixed<5>(src, out, tx);
    default: break;
  }
  const int T = tx.taps;
  for (int i = 0; i < tx.dstLen; i++) {
    const uint8_t* p = src + static_cast<size_t>(tx.start[i]) * 4;
    const int16_t* w = tx.w.data() + static_cast<size_t>(i) * T;
    int a[4] = {0, 0, 0, 0};
    for (int k = 0; k < T; k++) {
      for (int c = 0; c < 4; c++) a[c] += p[4 * k + c] * w[k];
    }
    for (int c = 0; c < 4; c++) out[4 * i + c] = static_cast<int16_t>((a[c] + (1 << (kMidShift - 1))) >> kMidShift);
  }
}

inline uint8_t clamp8(int v) { return static_cast<uint8_t>(v < 0 ? 0 : v > 255 ? 255 : v); }

template <int T>
void vpassFixed(const int16_t* const* rows, const int16_t* w, int n, uint8_t* __restrict out) {
  constexpr int r = 1 << (kOutShift - 1);
  const int16_t* __restrict r0 = rows[0];
  const int16_t* __restrict r1 = T > 1 ? rows[1] : nullptr;
  const int16_t* __restrict r2 = T > 2 ? rows[2] : nullptr;
  const int16_t* __restrict r3 = T > 3 ? rows[3] : nullptr;
  const int w0 = w[0], w1 = T > 1 ? w[1] : 0, w2 = T > 2 ? w[2] : 0, w3 = T > 3 ? w[3] : 0;
  for (int i = 0; i < n; i++) {
    int s = r0[i] * w0;
    if constexpr (T > 1) s += r1[i] * w1;
    if constexpr (T > 2) s += r2[i] * w2;
    if constexpr (T > 3) s += r3[i] * w3;
    out[i] = clamp8((s + r) >> kOutShift);
  }
}

void vpass(const int16_t* const* rows, const int16_t* w, int T, int n, uint8_t* out) {
  switch (T) {
    case 1: return vpassFixed<1>(rows, w, n, out);
    case 2: return vpassFixed<2>(rows, w, n, out);
    case 3: return vpassFixed<3>(rows, w, n, out);
    case 4: return vpassFixed<4>(rows, w, n, out);
    default: break;
  }
  for (int i = 0; i < n; i++) {
    int s = 0;
    for (int k = 0; k < T; k++) s += rows[k][i] * w[k];
    out[i] = clamp8((s + (1 << (kOutShift - 1))) >> kOutShift);
  }
}

struct Scratch {
  Taps tx, ty;
  std::vector<int16_t> ring;  // ty.taps rows of dstW*4
  std::vector<int> ringRow;
  std::vector<const int16_t*> rows;
};

}  // namespace

void resample(const image::RGBA& img, const Rect& src, int w, int h, Kernel k, RowSink& sink) {
  if (w <= 0 || h <= 0 || src.empty()) return;
  thread_local Scratch s;
  s.tx.build(src.w(), w, k);
  s.ty.build(src.h(), h, k);
  const int T = s.ty.taps;
  const size_t rowLen = static_cast<size_t>(w) * 4;
  if (s.ring.size() < rowLen * T) s.ring.resize(rowLen * T);
  s.ringRow.assign(T, -1);
  s.rows.resize(T);
  for (int j = 0; j < h; j++) {
    int x0 = 0, x1 = w;
    uint8_t* dst = sink.row(j, x0, x1);
    if (!dst) continue;
    x0 = std::max(x0, 0);
    x1 = std::min(x1, w);
    if (x0 >= x1) continue;
    int sy = s.ty.start[j];
    for (int t = 0; t < T; t++) {
      int row = sy + t;
      int slot = row % T;
      int16_t* buf = s.ring.data() + rowLen * slot;
      if (s.ringRow[slot] != row) {
        hpass(img.at(src.x0, src.y0 + row), buf, s.tx);
        s.ringRow[slot] = row;
      }
      s.rows[t] = buf + static_cast<size_t>(x0) * 4;
    }
    vpass(s.rows.data(), s.ty.w.data() + static_cast<size_t>(j) * T, T, (x1 - x0) * 4, dst + static_cast<size_t>(x0) * 4);
  }
}

}  // namespace compositor::detail
