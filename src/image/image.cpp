#include "image/image.h"

#include <libdeflate.h>
#include <spng.h>
#include <sys/mman.h>

#include <cstdlib>
#include <cstring>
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

// ---- the common case, fast: 8-bit RGB or RGBA, not interlaced, no transparency key ----
//
// Browser screenshots are all of this kind, and their long runs of flat colour inflate an
// order of magnitude faster with libdeflate than with zlib. Anything else, and anything this
// path does not accept, goes to libspng, so results and errors stay libspng's.

uint32_t be32(const uint8_t* p) {
  return uint32_t{p[0]} << 24 | uint32_t{p[1]} << 16 | uint32_t{p[2]} << 8 | uint32_t{p[3]};
}

struct FastPNG {
  uint32_t w = 0, h = 0;
  int bpp = 0;  // bytes per pixel: 3 or 4
  std::string_view idat;   // the one IDAT chunk's data, when there is one
  std::string joined;      // several IDAT chunks, joined
};

bool parseFast(std::string_view png, bool checksums, FastPNG& f) {
  static constexpr uint8_t kSig[8] = {137, 80, 78, 71, 13, 10, 26, 10};
  const auto* p = reinterpret_cast<const uint8_t*>(png.data());
  size_t n = png.size(), off = 8;
  if (n < 8 || std::memcmp(p, kSig, 8) != 0) return false;
  bool first = true, seenIDAT = false, idatDone = false;
  std::vector<std::string_view> parts;
  for (;;) {
    if (n - off < 12) return false;
    uint32_t len = be32(p + off);
    if (len > n - off - 12) return false;
    const uint8_t* type = p + off + 4;
    const uint8_t* data = p + off + 8;
    if (checksums && libdeflate_crc32(0, type, len + 4) != be32(data + len)) return false;
    std::string_view t(reinterpret_cast<const char*>(type), 4);
    if (first) {
      if (t != "IHDR" || len != 13) return false;
      f.w = be32(data);
      f.h = be32(data + 4);
      uint8_t depth = data[8], color = data[9];
      if (depth != 8 || (color != 2 && color != 6) || data[10] != 0 || data[11] != 0 || data[12] != 0) return false;
      if (f.w == 0 || f.h == 0 || f.w > kMaxSide || f.h > kMaxSide || size_t{f.w} * f.h > kMaxPixels) return false;
      f.bpp = color == 6 ? 4 : 3;
      first = false;
    } else if (t == "IDAT") {
      if (idatDone) return false;
      seenIDAT = true;
      parts.emplace_back(reinterpret_cast<const char*>(data), len);
    } else if (t == "IEND") {
      break;
    } else {
      if (seenIDAT) idatDone = true;
      bool critical = (t[0] & 0x20) == 0;
      // tRNS changes alpha; critical chunks other than a suggested palette are libspng's to judge.
      if (t == "tRNS" || (critical && t != "PLTE")) return false;
    }
    off += size_t{len} + 12;
  }
  if (parts.empty()) return false;
  if (parts.size() == 1) {
    f.idat = parts[0];
  } else {
    for (auto part : parts) f.joined.append(part);
    f.idat = f.joined;
  }
  return true;
}

uint8_t paeth(uint8_t a, uint8_t b, uint8_t c) {
  int p = int{a} + b - c;
  int pa = std::abs(p - a), pb = std::abs(p - b), pc = std::abs(p - c);
  if (pa <= pb && pa <= pc) return a;
  return pb <= pc ? b : c;
}

// Undoes one row's filter in place; prev is the previous row, already unfiltered (zeros for
// the first).
bool unfilter(uint8_t type, uint8_t* row, const uint8_t* prev, size_t len, int bpp) {
  switch (type) {
    case 0:
      return true;
    case 1:
      for (size_t i = static_cast<size_t>(bpp); i < len; i++) row[i] = static_cast<uint8_t>(row[i] + row[i - bpp]);
      return true;
    case 2:
      for (size_t i = 0; i < len; i++) row[i] = static_cast<uint8_t>(row[i] + prev[i]);
      return true;
    case 3:
      for (size_t i = 0; i < len; i++) {
        int left = i >= static_cast<size_t>(bpp) ? row[i - bpp] : 0;
        row[i] = static_cast<uint8_t>(row[i] + ((left + prev[i]) >> 1));
      }
      return true;
    case 4:
      for (size_t i = 0; i < len; i++) {
        bool l = i >= static_cast<size_t>(bpp);
        row[i] = static_cast<uint8_t>(row[i] + paeth(l ? row[i - bpp] : 0, prev[i], l ? prev[i - bpp] : 0));
      }
      return true;
    default:
      return false;
  }
}

bool decodeFast(std::string_view png, RGBA& out, bool checksums) {
  FastPNG f;
  if (!parseFast(png, checksums, f)) return false;
  const size_t rowLen = size_t{f.w} * static_cast<size_t>(f.bpp);
  const size_t rawLen = (rowLen + 1) * f.h;
  if (f.idat.size() < rawLen / 1032) return false;  // cannot inflate to that much; libspng says why
  // The inflated rows, kept per thread: a frame loop decodes one screenshot after another.
  thread_local std::vector<uint8_t> kept;
  std::vector<uint8_t> once;
  constexpr size_t kKeepAtMost = size_t{64} << 20;
  std::vector<uint8_t>& raw = rawLen <= kKeepAtMost ? kept : once;
  if (raw.size() < rawLen) ResizePixels(raw, rawLen);
  struct Free {
    void operator()(libdeflate_decompressor* d) const { libdeflate_free_decompressor(d); }
  };
  thread_local std::unique_ptr<libdeflate_decompressor, Free> inflater(libdeflate_alloc_decompressor());
  if (!inflater) return false;
  size_t got = 0;
  if (libdeflate_zlib_decompress(inflater.get(), f.idat.data(), f.idat.size(), raw.data(), rawLen, &got) !=
          LIBDEFLATE_SUCCESS ||
      got != rawLen) {
    return false;
  }
  ResizePixels(out.pix, size_t{f.w} * f.h * 4);
  std::vector<uint8_t> zero(rowLen, 0);
  const uint8_t* prev = zero.data();
  for (uint32_t y = 0; y < f.h; y++) {
    uint8_t* line = raw.data() + y * (rowLen + 1);
    uint8_t* row = line + 1;
    if (!unfilter(line[0], row, prev, rowLen, f.bpp)) return false;
    uint8_t* dst = out.pix.data() + size_t{y} * f.w * 4;
    if (f.bpp == 4) {
      std::memcpy(dst, row, rowLen);
    } else {
      for (uint32_t x = 0; x < f.w; x++) {
        dst[4 * x] = row[3 * x];
        dst[4 * x + 1] = row[3 * x + 1];
        dst[4 * x + 2] = row[3 * x + 2];
        dst[4 * x + 3] = 255;
      }
    }
    prev = row;
  }
  out.w = static_cast<int>(f.w);
  out.h = static_cast<int>(f.h);
  return true;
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
  if (decodeFast(png, out, checksums)) return {};
  out.w = out.h = 0;
  spng_ihdr ihdr{};
  Ctx ctx = TRY(decoder(png, ihdr, checksums));
  if (static_cast<size_t>(ihdr.width) * ihdr.height > kMaxPixels) return base::Fail("png decode: image too large");
  // Deflate packs at most 1032 bytes into one: a file too short to hold its own pixels even
  // so is refused before its size is allocated (33 bytes could otherwise ask for 800 MB).
  static constexpr int kChannels[7] = {1, 0, 3, 1, 2, 0, 4};
  const size_t bits = size_t{ihdr.width} * kChannels[ihdr.color_type % 7] * ihdr.bit_depth;
  const size_t rawSize = size_t{ihdr.height} * ((bits + 7) / 8 + 1);
  if (png.size() < rawSize / 1032) return base::Fail("png decode: data too short for the image size");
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
