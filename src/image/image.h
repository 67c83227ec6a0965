// 8-bit RGBA images shared by the compositor, the browser driver (screenshots) and the
// polish pipeline, with PNG decoding and encoding.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/error.h"

namespace image {

// Red, green, blue, alpha; rows top to bottom; stride is always 4 * w.
struct RGBA {
  int w = 0;
  int h = 0;
  std::vector<uint8_t> pix;

  RGBA() = default;
  RGBA(int width, int height) : w(width), h(height), pix(static_cast<size_t>(width) * height * 4, 0) {}
  bool empty() const { return w <= 0 || h <= 0; }
  uint8_t* at(int x, int y) { return pix.data() + (static_cast<size_t>(y) * w + x) * 4; }
  const uint8_t* at(int x, int y) const { return pix.data() + (static_cast<size_t>(y) * w + x) * 4; }
  size_t stride() const { return static_cast<size_t>(w) * 4; }
};

// 8-bit grey image (masks).
struct Gray {
  int w = 0;
  int h = 0;
  std::vector<uint8_t> pix;

  Gray() = default;
  Gray(int width, int height) : w(width), h(height), pix(static_cast<size_t>(width) * height, 0) {}
};

// Gives pix room for n bytes and that size, reusing its memory when it is large enough; bytes
// added are zero. Frame-sized buffers get transparent huge pages where the system offers them:
// a 1080p frame is otherwise two thousand page faults on first touch, a costly trap in a
// virtual machine.
void ResizePixels(std::vector<uint8_t>& pix, size_t n);

base::Result<RGBA> DecodePNG(std::string_view png);
// Decodes into out, reusing its memory when the size is unchanged (a frame loop decoding one
// screenshot after another). checksums false skips the CRC and Adler-32 checks, for PNG bytes
// we produced or received ourselves a moment ago; the structure is still checked. On failure
// out is left empty.
base::Result<void> DecodePNGInto(std::string_view png, RGBA& out, bool checksums = true);
// Reads only the header: (width, height).
base::Result<std::pair<int, int>> PNGSize(std::string_view png);
base::Result<std::string> EncodePNG(const RGBA& img);

// A picture the user gave us (a logo, a backdrop): PNG or JPEG, told apart by their first
// bytes. The size in the header is checked before any pixel is allocated, so a huge or lying
// header fails with "image is W x H pixels; at most N megapixels are read" instead of taking
// gigabytes; a damaged file fails with the decoder's message.
inline constexpr size_t kMaxUserPixels = size_t{40} << 20;
base::Result<RGBA> DecodeImage(std::string_view bytes, size_t maxPixels = kMaxUserPixels);
base::Result<RGBA> DecodeJPEG(std::string_view jpeg, size_t maxPixels = kMaxUserPixels);
base::Result<std::string> EncodePNG(const Gray& img);

// Planar YUV 4:2:0 (I420: the Y plane, then U, then V, each row packed) in BT.601 limited
// range, as FFmpeg's own conversion to yuv420p makes it; each chroma sample averages a 2x2
// block. The frame goes to the encoder in the format it encodes, so FFmpeg converts nothing
// and an unchanged frame is converted once, not once per repeat. w and h must be even.
size_t I420Size(int w, int h);
void ToI420(const RGBA& src, std::vector<uint8_t>& out);

}  // namespace image
