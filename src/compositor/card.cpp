// Title cards: the brand's intro and outro text on the bare backdrop.
#include <algorithm>
#include <cmath>
#include <cstring>
#include <string>
#include <vector>

#include "base/utf8.h"
#include "compositor/compositor.h"
#include "compositor/internal.h"

namespace compositor {

namespace {

// The views point into text, which must outlive them. Blank lines are kept, including the one
// after a final newline, and one trailing carriage return is dropped.
std::vector<std::string_view> linesOf(std::string_view text) {
  std::vector<std::string_view> out;
  size_t start = 0;
  for (;;) {
    size_t nl = text.find('\n', start);
    std::string_view line = text.substr(start, nl == std::string_view::npos ? std::string_view::npos : nl - start);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    out.push_back(line);
    if (nl == std::string_view::npos) break;
    start = nl + 1;
  }
  return out;
}

}  // namespace

void ComposeCard(const Stage& st, const Card& c, image::RGBA& out) {
  const image::RGBA& under = st.Backdrop.empty() ? st.Base : st.Backdrop;
  out.w = st.W;
  out.h = st.H;
  image::ResizePixels(out.pix, static_cast<size_t>(st.W) * st.H * 4);
  // A layer of another size cannot be copied, so the card then starts from transparent black.
  if (under.pix.size() == out.pix.size()) {
    std::memcpy(out.pix.data(), under.pix.data(), out.pix.size());
  } else {
    std::fill(out.pix.begin(), out.pix.end(), 0);
  }
  const double alpha = std::isfinite(c.Alpha) ? std::clamp(c.Alpha, 0.0, 1.0) : 0.0;
  const auto a = static_cast<uint8_t>(std::lround(255 * alpha));
  // An alpha that rounds to zero leaves just the backdrop.
  if (a == 0 || c.Text.empty()) return;
  const Color ink{255, 255, 255, a};
  const auto lines = linesOf(c.Text);
  const int64_t n = static_cast<int64_t>(lines.size());
  if (c.Face) {
    // Font measures are in 64ths of a pixel, rounded up here: 1000 becomes 16.
    int64_t lh = (c.Face->Height() + 63) >> 6;
    if (lh < 8) lh = static_cast<int64_t>(st.H * kCardShare);
    const int64_t ascent = (c.Face->Ascent() + 63) >> 6;
    // Negative when the text is taller than the frame, which cuts it evenly at both ends.
    int64_t top = (st.H - lh * n) / 2;
    for (const auto& line : lines) {
      int64_t width = (c.Face->Advance(line) + 63) >> 6;
      int64_t x = (st.W - width) / 2;
      c.Face->Draw(out, line, static_cast<int>(std::clamp<int64_t>(x, -1000000, 1000000)),
                   static_cast<int>(std::clamp<int64_t>(top + ascent, -1000000, 1000000)), ink);
      top += lh;
    }
    return;
  }
  const int s = std::max(3, static_cast<int>(st.H * kCardShare / 7));
  const int64_t lh = 10 * s;
  // Each line is 7 * s of glyph and 3 * s of gap, and the last gap is not counted. With s = 4, two
  // lines and H = 1080, top is 506 and the glyphs end at 574, leaving 506 below.
  int64_t top = (st.H - lh * n + 3 * s) / 2;
  for (const auto& line : lines) {
    int64_t chars = static_cast<int64_t>(base::utf8::RuneCount(line));
    // Each character is 6 * s wide including its gap, less the final gap: five characters at s = 3
    // take 87 pixels.
    int64_t width = 6 * chars * s - s;
    int64_t x = (st.W - width) / 2;
    drawBitmap(out, line, static_cast<int>(std::clamp<int64_t>(x, -1000000, 1000000)),
               static_cast<int>(std::clamp<int64_t>(top, -1000000, 1000000)), s, ink);
    top += lh;
  }
}

}  // namespace compositor
