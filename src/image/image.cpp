#include "image/image.h"

#include <spng.h>
#include <sys/mman.h>

#include <cstdlib>
#include <memory>

namespace image {
namespace {

struct CtxFree {
  void operator()(spng_ctx* c) const { spng_ctx_free(c); }
};
using Ctx = std::unique_ptr<spng_ctx, CtxFree>;

// Screenshots of a 4K viewport at scale 2 stay far below this; it only stops a hostile header
// from asking for gigabytes.
constexpr uint32_t kMaxSide = 32768;
constexpr size_t kMaxPixels = size_t{1} << 28;

base::Error pngError(const char* what, int rc) { return base::Errorf("png {}: {}", what, spng_strerror(rc)); }

base::Result<Ctx> decoder(std::string_view png, spng_ihdr& ihdr, bool checksums = true) {
  Ctx ctx(spng_ctx_new(checksums ? 0 : SPNG_CTX_IGNORE_ADLER32));
  if (!ctx) return base::Fail("png decode: out of memory");
  if (!checksums) spng_set_crc_action(ctx.get(), SPNG_CRC_USE, SPNG_CRC_USE);
  spng_set_image_limits(ctx.get(), kMaxSide, kMaxSide);
  // Chunk data (text, ICC) is not needed; cap what a crafted file may make us hold.
  spng_set_chunk_limits(ctx.get(), 1 << 24, 1 << 26);
  if (int rc = spng_set_png_buffer(ctx.get(), png.data(), png.size())) return std::unexpected(pngError("decode", rc));
  if (int rc = spng_get_ihdr(ctx.get(), &ihdr)) return std::unexpected(pngError("decode", rc));
  return ctx;
}

base::Result<std::string> encode(const uint8_t* data, size_t len, uint32_t w, uint32_t h, uint8_t colorType) {
  if (w == 0 || h == 0) return base::Fail("png encode: empty image");
  Ctx ctx(spng_ctx_new(SPNG_CTX_ENCODER));
  if (!ctx) return base::Fail("png encode: out of memory");
  spng_set_option(ctx.get(), SPNG_ENCODE_TO_BUFFER, 1);
  spng_ihdr ihdr{};
  ihdr.width = w;
  ihdr.height = h;
  ihdr.bit_depth = 8;
  ihdr.color_type = colorType;
  if (int rc = spng_set_ihdr(ctx.get(), &ihdr)) return std::unexpected(pngError("encode", rc));
  if (int rc = spng_encode_image(ctx.get(), data, len, SPNG_FMT_PNG, SPNG_ENCODE_FINALIZE))
    return std::unexpected(pngError("encode", rc));
  size_t n = 0;
  int err = 0;
  void* buf = spng_get_png_buffer(ctx.get(), &n, &err);
  if (!buf) return std::unexpected(pngError("encode", err));
  std::string out(static_cast<const char*>(buf), n);
  std::free(buf);
  return out;
}

}  // namespace

base::Result<RGBA> DecodePNG(std::string_view png) {
  RGBA img;
  TRY(DecodePNGInto(png, img));
  return img;
}

void ResizePixels(std::vector<uint8_t>& pix, size_t n) {
  constexpr uintptr_t kHuge = uintptr_t{2} << 20;
  if (n > pix.capacity() && n >= 2 * kHuge) {
    std::vector<uint8_t> fresh;
    fresh.reserve(n);  // untouched memory: advise before the first write
#ifdef MADV_HUGEPAGE
    auto begin = reinterpret_cast<uintptr_t>(fresh.data());
    uintptr_t lo = (begin + kHuge - 1) & ~(kHuge - 1);
    uintptr_t hi = (begin + n) & ~(kHuge - 1);
    if (hi > lo) (void)::madvise(reinterpret_cast<void*>(lo), hi - lo, MADV_HUGEPAGE);
#endif
    fresh.assign(pix.begin(), pix.end());
    pix.swap(fresh);
  }
  pix.resize(n);
}

base::Result<void> DecodePNGInto(std::string_view png, RGBA& out, bool checksums) {
  out.w = out.h = 0;
  spng_ihdr ihdr{};
  Ctx ctx = TRY(decoder(png, ihdr, checksums));
  if (static_cast<size_t>(ihdr.width) * ihdr.height > kMaxPixels) return base::Fail("png decode: image too large");
  size_t size = 0;
  if (int rc = spng_decoded_image_size(ctx.get(), SPNG_FMT_RGBA8, &size))
    return std::unexpected(pngError("decode", rc));
  ResizePixels(out.pix, size);  // same size as before: no allocation, no clearing
  if (int rc = spng_decode_image(ctx.get(), out.pix.data(), size, SPNG_FMT_RGBA8, SPNG_DECODE_TRNS)) {
    out.pix.clear();
    return std::unexpected(pngError("decode", rc));
  }
  out.w = static_cast<int>(ihdr.width);
  out.h = static_cast<int>(ihdr.height);
  return {};
}

base::Result<std::pair<int, int>> PNGSize(std::string_view png) {
  spng_ihdr ihdr{};
  TRY(decoder(png, ihdr));
  return std::pair<int, int>{static_cast<int>(ihdr.width), static_cast<int>(ihdr.height)};
}

base::Result<std::string> EncodePNG(const RGBA& img) {
  if (img.empty() || img.pix.size() != static_cast<size_t>(img.w) * img.h * 4)
    return base::Fail("png encode: empty image");
  return encode(img.pix.data(), img.pix.size(), img.w, img.h, SPNG_COLOR_TYPE_TRUECOLOR_ALPHA);
}

base::Result<std::string> EncodePNG(const Gray& img) {
  if (img.w <= 0 || img.h <= 0 || img.pix.size() != static_cast<size_t>(img.w) * img.h)
    return base::Fail("png encode: empty image");
  return encode(img.pix.data(), img.pix.size(), img.w, img.h, SPNG_COLOR_TYPE_GRAYSCALE);
}

}  // namespace image
