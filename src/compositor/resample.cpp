// Separable fixed-point resampling: one horizontal pass per source row that is needed (kept in
// a small ring), then one vertical pass per output row. Weights are computed once per call
// (and reused while the sizes stay the same) with taps clamped into the source, so the inner
// loops never test bounds.
#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstring>

#include "compositor/internal.h"

#if defined(__SSE2__)
#include <emmintrin.h>
#define FRIM_SSE2 1
#endif
#if defined(__x86_64__) && defined(__GNUC__)
#include <immintrin.h>
#define FRIM_AVX2 1  // compiled for AVX2 per function, used when the processor has it
#endif

namespace compositor::detail {
namespace {

// A weight of one is 16384, which fits an int16 and leaves room for cubic weights slightly above
// one.
constexpr int kWeightBits = 14;  // weights sum to 1 << 14
// A full 255 becomes 255 * 64 = 16320 after the horizontal pass, about half the int16 range, so
// cubic overshoot still fits.
constexpr int kMidShift = 8;     // horizontal results keep 6 fractional bits (Q6) in int16
// The vertical sum carries 6 + 14 = 20 fractional bits, and this shift removes them all.
constexpr int kOutShift = 2 * kWeightBits - kMidShift;

// Tent falls linearly to zero at distance 1. Otherwise this is the Catmull-Rom cubic, which
// reaches to 2 and is negative between 1 and 2, for example -0.0625 at 1.5. Results can therefore
// leave 0..255 and need the clamp in the vertical pass.
double kernelAt(Kernel k, double t) {
  t = std::fabs(t);
  if (k == Kernel::Tent) return t < 1 ? 1 - t : 0;
  if (t >= 2) return 0;
  if (t < 1) return (1.5 * t - 2.5) * t * t + 1;
  return ((-0.5 * t + 2.5) * t - 4) * t + 2;
}

// Going through uint16_t stops a negative lo from sign-extending over hi. The low half pairs with
// the first of two interleaved samples in the multiply-add.
int32_t pack(int16_t lo, int16_t hi) {
  return static_cast<int32_t>((static_cast<uint32_t>(static_cast<uint16_t>(hi)) << 16) | static_cast<uint16_t>(lo));
}

// For each output position: the first source index and `taps` weights (Q14) from there on.
struct Taps {
  // No real length is -1, so the first build() never mistakes the empty tables for a match.
  int srcLen = -1, dstLen = -1;
  Kernel kernel = Kernel::Tent;
  int taps = 0;
  std::vector<int> start;
  std::vector<int16_t> w;
  std::vector<int32_t> pairs;  // w[k] | w[k+1] << 16 for even k: what a multiply-add takes

  void build(int sl, int dl, Kernel k) {
    // The tables depend on nothing but these three values, so equal ones mean they can be kept.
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
      // Maps pixel centres rather than corners. Shrinking 4 to 2 gives centre 0.5 for output 0,
      // midway between source pixels 0 and 1.
      double center = (i + 0.5) * scale - 0.5;
      // Taps beyond the source are dropped here, and dividing by sum later spreads their share
      // over those left, so edges do not darken.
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
      // With no usable weight, dividing by sum would fail, so the nearest source pixel is taken at
      // full weight.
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
        // Rounding can leave the total off by a little: three equal weights round to 5461 each,
        // 16383 in all, so the first becomes 5462. Without this, flat areas could shift in
        // brightness. The largest weight hides the correction best.
        qi[big] += (1 << kWeightBits) - total;  // the weights sum to exactly one
      }
      n[i] = static_cast<int>(q[i].size());
      maxTaps = std::max(maxTaps, n[i]);
    }
    // An even tap count lets the SIMD loops take taps in pairs; the spare weight is zero.
    taps = std::min(maxTaps + (maxTaps & 1), sl);
    if (taps < maxTaps) taps = std::min(maxTaps, sl);
    start.assign(dl, 0);
    w.assign(static_cast<size_t>(dl) * taps, 0);
    for (int i = 0; i < dl; i++) {
      // Near the far edge the window moves left so that all taps stay readable, and the weights
      // move right to match. With sl = 10, taps = 4 and lo = 8, it starts at 6 and the weights
      // fill places 2 and 3.
      int st = std::min(lo[i], sl - taps);
      start[i] = st;
      for (int j = 0; j < n[i]; j++)
        w[static_cast<size_t>(i) * taps + (lo[i] - st) + j] = static_cast<int16_t>(q[i][j]);
    }
    pairs.clear();
    // Pairs exist for even tap counts alone, at taps / 2 entries per output pixel. The SIMD passes
    // index the table with that stride, and hpass() sends odd counts to the scalar code.
    if (taps % 2 == 0) {
      for (size_t k = 0; k < w.size(); k += 2) pairs.push_back(pack(w[k], w[k + 1]));
    }
  }
};

// Scalar horizontal pass with the tap count known at compile time, so the inner loop can be
// unrolled. It starts at output pixel `from`, where a SIMD pass may have stopped.
template <int T>
void hpassFixed(const uint8_t* __restrict src, int16_t* __restrict out, const Taps& tx, int from) {
  const int dl = tx.dstLen;
  const int16_t* w = tx.w.data() + static_cast<size_t>(from) * T;
  const int* st = tx.start.data();
  for (int i = from; i < dl; i++, w += T) {
    const uint8_t* p = src + static_cast<size_t>(st[i]) * 4;
    int a0 = 0, a1 = 0, a2 = 0, a3 = 0;
    for (int k = 0; k < T; k++) {
      int wk = w[k];
      a0 += p[4 * k + 0] * wk;
      a1 += p[4 * k + 1] * wk;
      a2 += p[4 * k + 2] * wk;
      a3 += p[4 * k + 3] * wk;
    }
    // Adding half of the divisor before the shift rounds to nearest. The SIMD versions start their
    // sums with the same value, which keeps the results alike.
    constexpr int r = 1 << (kMidShift - 1);
    out[4 * i + 0] = static_cast<int16_t>((a0 + r) >> kMidShift);
    out[4 * i + 1] = static_cast<int16_t>((a1 + r) >> kMidShift);
    out[4 * i + 2] = static_cast<int16_t>((a2 + r) >> kMidShift);
    out[4 * i + 3] = static_cast<int16_t>((a3 + r) >> kMidShift);
  }
}

#if FRIM_SSE2
// Two taps at a time: the pixels of a pair are interleaved byte-wise so that one multiply-add
// gives w0*p0 + w1*p1 for each of the four channels. Two output pixels per step.
inline __m128i hpixel(const uint8_t* p, const int32_t* wp, int pairs) {
  const __m128i zero = _mm_setzero_si128();
  __m128i acc = _mm_set1_epi32(1 << (kMidShift - 1));
  for (int k = 0; k < pairs; k++, p += 8) {
    // Two separate four-byte loads read exactly the pair's pixels, so nothing past the last tap is
    // touched.
    __m128i a = _mm_cvtsi32_si128(*reinterpret_cast<const int32_t*>(p));
    __m128i b = _mm_cvtsi32_si128(*reinterpret_cast<const int32_t*>(p + 4));
    __m128i x = _mm_unpacklo_epi8(_mm_unpacklo_epi8(a, b), zero);  // r0 r1 g0 g1 b0 b1 a0 a1
    acc = _mm_add_epi32(acc, _mm_madd_epi16(x, _mm_set1_epi32(wp[k])));
  }
  return _mm_srai_epi32(acc, kMidShift);
}

// P is the number of tap pairs when known at compile time; 0 means use the `pairs` argument.
template <int P>
void hpassSSE(const uint8_t* __restrict src, int16_t* __restrict out, const Taps& tx, int pairs, int from) {
  const int np = P ? P : pairs;
  const int32_t* wp = tx.pairs.data() + static_cast<size_t>(from) * np;
  const int* st = tx.start.data();
  int i = from;
  for (; i + 2 <= tx.dstLen; i += 2, wp += 2 * np) {
    __m128i a = hpixel(src + static_cast<size_t>(st[i]) * 4, wp, np);
    __m128i b = hpixel(src + static_cast<size_t>(st[i + 1]) * 4, wp + np, np);
    _mm_storeu_si128(reinterpret_cast<__m128i*>(out + 4 * i), _mm_packs_epi32(a, b));
  }
  // An odd last pixel is stored as 8 bytes, because a full 16-byte store would run past the row.
  if (i < tx.dstLen) {
    __m128i a = hpixel(src + static_cast<size_t>(st[i]) * 4, wp, np);
    _mm_storel_epi64(reinterpret_cast<__m128i*>(out + 4 * i), _mm_packs_epi32(a, a));
  }
}
#endif

// Highest instruction set allowed: 0 is scalar, 1 is SSE2, 2 adds AVX2. It guards no other data,
// so relaxed loads are enough.
std::atomic<int> simdCap{2};

#if FRIM_AVX2
bool haveAVX2() {
  static const bool yes = __builtin_cpu_supports("avx2");
  return yes && simdCap.load(std::memory_order_relaxed) >= 2;
}

// Four output pixels per step. Each 128-bit lane holds the tap pair of two pixels; a byte
// shuffle interleaves a pair channel by channel (widening to 16 bits), and one multiply-add
// weighs it. Pair weights come from the packed table, broadcast per pixel.
template <int P>
__attribute__((target("avx2"))) int hpassAVX2(const uint8_t* __restrict src, int16_t* __restrict out, const Taps& tx) {
  const __m256i shufX = _mm256_setr_epi8(0, -1, 4, -1, 1, -1, 5, -1, 2, -1, 6, -1, 3, -1, 7, -1,  //
                                         0, -1, 4, -1, 1, -1, 5, -1, 2, -1, 6, -1, 3, -1, 7, -1);
  // Does for the second pixel of each lane what shufX does for the first.
  const __m256i shufY = _mm256_setr_epi8(8, -1, 12, -1, 9, -1, 13, -1, 10, -1, 14, -1, 11, -1, 15, -1,  //
                                         8, -1, 12, -1, 9, -1, 13, -1, 10, -1, 14, -1, 11, -1, 15, -1);
  const __m256i round = _mm256_set1_epi32(1 << (kMidShift - 1));
  const int* st = tx.start.data();
  const int32_t* wp = tx.pairs.data();
  int i = 0;
  // Handles whole groups of four. The returned index tells hpass() where the next routine must
  // take over.
  for (; i + 4 <= tx.dstLen; i += 4, wp += 4 * P) {
    const uint8_t* p0 = src + static_cast<size_t>(st[i]) * 4;
    const uint8_t* p1 = src + static_cast<size_t>(st[i + 1]) * 4;
    const uint8_t* p2 = src + static_cast<size_t>(st[i + 2]) * 4;
    const uint8_t* p3 = src + static_cast<size_t>(st[i + 3]) * 4;
    static_assert(P == 1 || P == 2, "four pixels' pairs must fit one register");
    // For P = 1 the four pixels' weights fill 16 bytes, and a 32-byte load could run past the
    // table. The cast leaves the upper half undefined, but the permutes below then use indices 0
    // to 3 alone.
    __m256i wv = P == 1 ? _mm256_castsi128_si256(_mm_loadu_si128(reinterpret_cast<const __m128i*>(wp)))
                        : _mm256_loadu_si256(reinterpret_cast<const __m256i*>(wp));
    __m256i ax = round, ay = round;
    for (int k = 0; k < P; k++) {
      int64_t q0, q1, q2, q3;
      std::memcpy(&q0, p0 + 8 * k, 8);
      std::memcpy(&q1, p1 + 8 * k, 8);
      std::memcpy(&q2, p2 + 8 * k, 8);
      std::memcpy(&q3, p3 + 8 * k, 8);
      __m256i v = _mm256_setr_epi64x(q0, q1, q2, q3);  // lane 0: pixels 0, 1; lane 1: pixels 2, 3
      // Picks pair k of pixels 0 and 2, while wy takes pixels 1 and 3. For P = 2 and k = 1, wx
      // uses entries 1 and 5, and wy uses 3 and 7.
      __m256i wx =
          _mm256_permutevar8x32_epi32(wv, _mm256_setr_epi32(k, k, k, k, 2 * P + k, 2 * P + k, 2 * P + k, 2 * P + k));
      __m256i wy = _mm256_permutevar8x32_epi32(
          wv, _mm256_setr_epi32(P + k, P + k, P + k, P + k, 3 * P + k, 3 * P + k, 3 * P + k, 3 * P + k));
      ax = _mm256_add_epi32(ax, _mm256_madd_epi16(_mm256_shuffle_epi8(v, shufX), wx));
      ay = _mm256_add_epi32(ay, _mm256_madd_epi16(_mm256_shuffle_epi8(v, shufY), wy));
    }
    // packs per lane: [pixel 0, pixel 1 | pixel 2, pixel 3], already in order.
    __m256i r = _mm256_packs_epi32(_mm256_srai_epi32(ax, kMidShift), _mm256_srai_epi32(ay, kMidShift));
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(out + 4 * i), r);
  }
  return i;
}

// Vertical pass for 2 * P rows, 32 channel values (eight pixels) per step. It returns how many
// values it wrote, and vpass() finishes the rest.
template <int P>
__attribute__((target("avx2"))) int vpassAVX2(const int16_t* const* rows, const int16_t* w, int n,
                                              uint8_t* __restrict out) {
  __m256i ww[P];
  for (int k = 0; k < P; k++) ww[k] = _mm256_set1_epi32(pack(w[2 * k], w[2 * k + 1]));
  const __m256i round = _mm256_set1_epi32(1 << (kOutShift - 1));
  int i = 0;
  for (; i + 32 <= n; i += 32) {
    __m256i s0 = round, s1 = round, s2 = round, s3 = round;
    for (int k = 0; k < P; k++) {
      const int16_t* ra = rows[2 * k];
      const int16_t* rb = rows[2 * k + 1];
      __m256i a0 = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(ra + i));
      __m256i b0 = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(rb + i));
      __m256i a1 = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(ra + i + 16));
      __m256i b1 = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(rb + i + 16));
      s0 = _mm256_add_epi32(s0, _mm256_madd_epi16(_mm256_unpacklo_epi16(a0, b0), ww[k]));
      s1 = _mm256_add_epi32(s1, _mm256_madd_epi16(_mm256_unpackhi_epi16(a0, b0), ww[k]));
      s2 = _mm256_add_epi32(s2, _mm256_madd_epi16(_mm256_unpacklo_epi16(a1, b1), ww[k]));
      s3 = _mm256_add_epi32(s3, _mm256_madd_epi16(_mm256_unpackhi_epi16(a1, b1), ww[k]));
    }
    // The unpacks and packs work per 128-bit lane: lo and hi come out in order, and the final
    // byte pack interleaves their lanes, which one 64-bit permute undoes.
    __m256i lo = _mm256_packs_epi32(_mm256_srai_epi32(s0, kOutShift), _mm256_srai_epi32(s1, kOutShift));
    __m256i hi = _mm256_packs_epi32(_mm256_srai_epi32(s2, kOutShift), _mm256_srai_epi32(s3, kOutShift));
    // 0xD8 reorders the 64-bit quarters as 0, 2, 1, 3.
    __m256i b = _mm256_permute4x64_epi64(_mm256_packus_epi16(lo, hi), 0xD8);
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(out + i), b);
  }
  return i;
}
#endif

void hpass(const uint8_t* src, int16_t* out, const Taps& tx) {
  int from = 0;
#if FRIM_AVX2
  // AVX2 covers the 2-tap and 4-tap cases and leaves up to three pixels. `from` carries the
  // stopping point into the SSE2 or scalar code below.
  if (haveAVX2()) {
    if (tx.taps == 2) from = hpassAVX2<1>(src, out, tx);
    if (tx.taps == 4) from = hpassAVX2<2>(src, out, tx);
  }
#endif
#if FRIM_SSE2
  if (simdCap.load(std::memory_order_relaxed) >= 1) {
    if (tx.taps == 2) return hpassSSE<1>(src, out, tx, 1, from);
    if (tx.taps == 4) return hpassSSE<2>(src, out, tx, 2, from);
    // Longer even counts, common when shrinking, use the version whose pair count is set at run
    // time.
    if (tx.taps % 2 == 0) return hpassSSE<0>(src, out, tx, tx.taps / 2, from);
  }
#endif
  switch (tx.taps) {
    case 1:
      return hpassFixed<1>(src, out, tx, from);
    case 2:
      return hpassFixed<2>(src, out, tx, from);
    case 3:
      return hpassFixed<3>(src, out, tx, from);
    case 4:
      return hpassFixed<4>(src, out, tx, from);
    case 5:
      return hpassFixed<5>(src, out, tx, from);
    default:
      break;
  }
  // General scalar path for tap counts without a fixed version, with the same rounding.
  const int T = tx.taps;
  for (int i = from; i < tx.dstLen; i++) {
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
void vpassFixed(const int16_t* const* rows, const int16_t* w, int from, int n, uint8_t* __restrict out) {
  constexpr int r = 1 << (kOutShift - 1);
  const int16_t* __restrict r0 = rows[0];
  // Absent rows stay null and are never read, since the matching sums below are compiled out.
  // rows[] holds just T entries.
  const int16_t* __restrict r1 = T > 1 ? rows[1] : nullptr;
  const int16_t* __restrict r2 = T > 2 ? rows[2] : nullptr;
  const int16_t* __restrict r3 = T > 3 ? rows[3] : nullptr;
  const int w0 = w[0], w1 = T > 1 ? w[1] : 0, w2 = T > 2 ? w[2] : 0, w3 = T > 3 ? w[3] : 0;
  for (int i = from; i < n; i++) {
    int s = r0[i] * w0;
    if constexpr (T > 1) s += r1[i] * w1;
    if constexpr (T > 2) s += r2[i] * w2;
    if constexpr (T > 3) s += r3[i] * w3;
    out[i] = clamp8((s + r) >> kOutShift);
  }
}

#if FRIM_SSE2
// Rows in pairs: interleaving two rows' values lets one multiply-add weigh both; the final
// pack saturates, which is the clamp to 0..255. Returns how many values it did.
template <int P>
int vpassSSE(const int16_t* const* rows, const int16_t* w, int T, int n, uint8_t* __restrict out, int from) {
  const int np = P ? P : T / 2;
  // Room for 32 row pairs, which is why vpass() takes this route for at most 64 taps.
  __m128i ww[32];
  for (int k = 0; k < np; k++) ww[k] = _mm_set1_epi32(pack(w[2 * k], w[2 * k + 1]));
  const __m128i round = _mm_set1_epi32(1 << (kOutShift - 1));
  int i = from;
  for (; i + 16 <= n; i += 16) {
    __m128i s0 = round, s1 = round, s2 = round, s3 = round;
    for (int k = 0; k < np; k++) {
      const int16_t* ra = rows[2 * k];
      const int16_t* rb = rows[2 * k + 1];
      __m128i a0 = _mm_loadu_si128(reinterpret_cast<const __m128i*>(ra + i));
      __m128i b0 = _mm_loadu_si128(reinterpret_cast<const __m128i*>(rb + i));
      __m128i a1 = _mm_loadu_si128(reinterpret_cast<const __m128i*>(ra + i + 8));
      __m128i b1 = _mm_loadu_si128(reinterpret_cast<const __m128i*>(rb + i + 8));
      s0 = _mm_add_epi32(s0, _mm_madd_epi16(_mm_unpacklo_epi16(a0, b0), ww[k]));
      s1 = _mm_add_epi32(s1, _mm_madd_epi16(_mm_unpackhi_epi16(a0, b0), ww[k]));
      s2 = _mm_add_epi32(s2, _mm_madd_epi16(_mm_unpacklo_epi16(a1, b1), ww[k]));
      s3 = _mm_add_epi32(s3, _mm_madd_epi16(_mm_unpackhi_epi16(a1, b1), ww[k]));
    }
    __m128i lo = _mm_packs_epi32(_mm_srai_epi32(s0, kOutShift), _mm_srai_epi32(s1, kOutShift));
    __m128i hi = _mm_packs_epi32(_mm_srai_epi32(s2, kOutShift), _mm_srai_epi32(s3, kOutShift));
    _mm_storeu_si128(reinterpret_cast<__m128i*>(out + i), _mm_packus_epi16(lo, hi));
  }
  return i;
}
#endif

// Weighs T horizontal-pass rows into n output bytes.
void vpass(const int16_t* const* rows, const int16_t* w, int T, int n, uint8_t* out) {
  int from = 0;
#if FRIM_AVX2
  if (haveAVX2()) {
    if (T == 2) from = vpassAVX2<1>(rows, w, n, out);
    if (T == 4) from = vpassAVX2<2>(rows, w, n, out);
  }
#endif
#if FRIM_SSE2
  // With SIMD capped off, this empty branch leaves `from` at 0 and the scalar code does the whole
  // row.
  if (simdCap.load(std::memory_order_relaxed) < 1) {
  } else if (T == 2) {
    from = vpassSSE<1>(rows, w, T, n, out, from);
  } else if (T == 4) {
    from = vpassSSE<2>(rows, w, T, n, out, from);
  } else if (T % 2 == 0 && T <= 64) {
    from = vpassSSE<0>(rows, w, T, n, out, from);
  }
  // Widths that are a multiple of 16 values, or four pixels, are already complete after an SSE2
  // pass.
  if (from == n) return;
#endif
  switch (T) {
    case 1:
      return vpassFixed<1>(rows, w, from, n, out);
    case 2:
      return vpassFixed<2>(rows, w, from, n, out);
    case 3:
      return vpassFixed<3>(rows, w, from, n, out);
    case 4:
      return vpassFixed<4>(rows, w, from, n, out);
    default:
      break;
  }
  for (int i = from; i < n; i++) {
    int s = 0;
    for (int k = 0; k < T; k++) s += rows[k][i] * w[k];
    out[i] = clamp8((s + (1 << (kOutShift - 1))) >> kOutShift);
  }
}

// Working memory that resample() keeps between calls on a thread, so weights and buffers need not
// be rebuilt each time.
struct Scratch {
  Taps tx, ty;
  std::vector<int16_t> ring;  // ty.taps rows of dstW*4
  // The source row, relative to src, that each ring slot holds, or -1 for none.
  std::vector<int> ringRow;
  std::vector<const int16_t*> rows;
};

}  // namespace

// Applies to all threads. A level of 2 still needs a processor with AVX2, which haveAVX2() checks.
void setSIMDForTesting(int level) { simdCap.store(level, std::memory_order_relaxed); }

// Scales the src part of img to w by h and hands out rows through sink. Taps are clamped to src,
// not to img, so src must lie inside the image. Empty sizes write nothing.
void resample(const image::RGBA& img, const Rect& src, int w, int h, Kernel k, RowSink& sink) {
  if (w <= 0 || h <= 0 || src.empty()) return;
  thread_local Scratch s;
  s.tx.build(src.w(), w, k);
  s.ty.build(src.h(), h, k);
  const int T = s.ty.taps;
  const size_t rowLen = static_cast<size_t>(w) * 4;
  if (s.ring.size() < rowLen * T) s.ring.resize(rowLen * T);
  // The ring still holds rows from the previous call, possibly of another image, so each slot is
  // marked empty.
  s.ringRow.assign(T, -1);
  s.rows.resize(T);
  for (int j = 0; j < h; j++) {
    int x0 = 0, x1 = w;
    // The sink names where row j goes and may narrow x0..x1. Null skips the row, including any
    // horizontal work for it.
    uint8_t* dst = sink.row(j, x0, x1);
    if (!dst) continue;
    // dst belongs to pixel x0, so clipping the left side must move it too: x0 = -3 advances it by
    // 12 bytes.
    if (x0 < 0) {
      dst += static_cast<size_t>(-x0) * 4;
      x0 = 0;
    }
    x1 = std::min(x1, w);
    if (x0 >= x1) continue;
    int sy = s.ty.start[j];
    for (int t = 0; t < T; t++) {
      int row = sy + t;
      // T consecutive rows land in T different slots, so a window never overwrites itself. With T
      // = 4, rows 5 to 8 use slots 1, 2, 3 and 0.
      int slot = row % T;
      int16_t* buf = s.ring.data() + rowLen * slot;
      // Neighbouring output rows often share source rows, and those are reused. The horizontal
      // pass fills the full width even when this row is clipped, since a later row may ask for a
      // different x range.
      if (s.ringRow[slot] != row) {
        hpass(img.at(src.x0, src.y0 + row), buf, s.tx);
        s.ringRow[slot] = row;
      }
      s.rows[t] = buf + static_cast<size_t>(x0) * 4;
    }
    // The row pointers already start at x0, as dst does, so the count covers the visible pixels
    // alone, four values each.
    vpass(s.rows.data(), s.ty.w.data() + static_cast<size_t>(j) * T, T, (x1 - x0) * 4, dst);
  }
}

}  // namespace compositor::detail
