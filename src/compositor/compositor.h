// The compositor: paints the stage (backdrop, shadow, window, title bar) once per output size
// and composes every output frame from a captured page image and its overlays.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "image/image.h"

namespace compositor {

// Rectangle with exclusive max edges.
struct Rect {
  int x0 = 0, y0 = 0, x1 = 0, y1 = 0;
  int w() const { return x1 - x0; }
  int h() const { return y1 - y0; }
  bool empty() const { return x0 >= x1 || y0 >= y1; }
  Rect intersect(const Rect& o) const;
  // Swaps corners so that min <= max.
  Rect canon() const;
  friend bool operator==(const Rect&, const Rect&) = default;
};

struct Color {
  uint8_t r = 0, g = 0, b = 0, a = 0;
  friend bool operator==(const Color&, const Color&) = default;
};

// A caption font: the three operations the caption painter needs. The FreeType face behind it
// lives in subtitle (OpenFace); the compositor only sees this interface.
class FontFace {
 public:
  virtual ~FontFace() = default;
  // Advance width of the text in 26.6 fixed point (kerning included where the font has it).
  virtual int64_t Advance(std::string_view text) const = 0;
  // Line height and ascent in 26.6 fixed point.
  virtual int64_t Height() const = 0;
  virtual int64_t Ascent() const = 0;
  // Draws the text in a uniform colour with the pen starting at x and the baseline at y
  // (output pixels), clipped to the image.
  virtual void Draw(image::RGBA& img, std::string_view text, int x, int baseline, Color c) const = 0;
};

// Appearance of the stage; callers fill it.
struct Options {
  std::string Preset;
  std::vector<std::string> Colors;
  double Angle = 0;
  int Padding = 0;           // at 1080 lines; <= 0 means 64
  int BorderRadius = 0;      // at 1080 lines; <= 0 means 16
  std::string WindowChrome;  // macos-dark (default), macos-light, minimal, none, or a device below
  std::string WindowTitle;
  // The page's size in CSS pixels. Device frames ("phone", "phone-landscape", "tablet") keep
  // its aspect for the screen; 0 takes the device's usual viewport.
  int PageWidth = 0;
  int PageHeight = 0;
  bool Grid = false;
  bool Shadow = false;
  int ShadowOffsetY = 0;  // output pixels; 0 means 18 scaled

  // The backdrop's kind: "solid" (the first colour), "radial-gradient" (the colours from the
  // centre outwards), "image" (BackgroundImage scaled to cover the frame, centred; without a
  // usable picture the gradient). Anything else is the linear gradient above.
  std::string Background;
  const image::RGBA* BackgroundImage = nullptr;
  // The shadow's shape. Both 0 keep the four fixed layers; an opacity alone scales their
  // darkness; a blur (pixels at 1080 lines) draws one soft shadow of that reach instead, as
  // dark as the layers at their darkest unless an opacity is given.
  int ShadowBlur = 0;
  double ShadowOpacity = 0;
  // A brand logo on the backdrop: kLogoShare of the frame's height (narrower when very wide),
  // a margin from the frame's corner ("bottom-right" unless "top-left", "top-right" or
  // "bottom-left"). The band of backdrop beside the window grows when the logo needs room,
  // so the window never covers it.
  const image::RGBA* Logo = nullptr;
  std::string LogoPosition;
  // Keep the backdrop alone (no shadow, no window) in Stage::Backdrop, for title cards.
  bool KeepBackdrop = false;
};

// The logo's height as a share of the frame's.
inline constexpr double kLogoShare = 0.06;

// The painted stage; read-only after New, so several threads may compose from one stage.
struct Stage {
  int W = 0;
  int H = 0;
  image::RGBA Base;
  std::vector<uint8_t> Mask;  // W*H, 1 where page pixels may be painted
  Rect Content;
  Rect Window;
  int Radius = 0;
  Rect Logo;            // where the logo was painted; empty without one
  Rect Camera;          // a phone's camera cut-out in its bezel; empty otherwise
  bool Device = false;  // Window is a device body and Content its screen
  image::RGBA Backdrop;  // with Options::KeepBackdrop: the backdrop and logo alone

  // Mask folded into one run per row of Content (the window is convex, so a row's mask is a
  // single run): spans[y - Content.y0] = [x0, x1) in frame pixels, empty when x0 >= x1.
  struct Span {
    int x0 = 0, x1 = 0;
  };
  std::vector<Span> Spans;
};

Stage New(int width, int height, const Options& opt);

struct Highlight {
  double X = 0, Y = 0, W = 0, H = 0;
  std::string Style;  // "spotlight" or a ring
  std::string Color;  // hex; fallback #38bdf8
  double Pad = 0;
  double Pulse = 0;
  friend bool operator==(const Highlight&, const Highlight&) = default;
};

struct Ripple {
  double X = 0, Y = 0;
  std::string Color;
  double T = 0;  // 0..1; outside nothing is drawn
  friend bool operator==(const Ripple&, const Ripple&) = default;
};

// One output frame's inputs; coordinates are page-image pixels.
struct Frame {
  const image::RGBA* Image = nullptr;  // none paints the content area #0f172a
  double Zoom = 1;
  double FocusX = 0, FocusY = 0;  // both 0: the image centre
  double CursorX = 0, CursorY = 0;
  std::string CursorStyle;  // "macos-arrow" (default), "dot", "touch" (a fingertip), "none"
  int CursorSize = 0;       // <= 0 means 28
  bool ShowCursor = false;
  std::optional<compositor::Highlight> Highlight;
  std::optional<compositor::Ripple> Ripple;
  std::string Caption;
  const FontFace* Face = nullptr;  // none: the bitmap font
  bool CaptionTop = false;
  bool Pill = false;  // the caption's box is a pill (radius half its height) instead of rounded
  // What was just typed, on a small rounded label centred near the bottom of the frame, its
  // lower edge KeysLift above the bottom (pixels at 1080 lines; <= 0 means kKeysLift, above
  // a bottom caption's usual place). Drawn under the caption.
  std::string Keys;
  double KeysAlpha = 1;                // 0..1, for fading out
  const FontFace* KeysFace = nullptr;  // none: the bitmap font
  int KeysLift = 0;
  // Field by field, so that a field added later counts in every comparison.
  friend bool operator==(const Frame&, const Frame&) = default;
};
inline constexpr int kKeysLift = 170;

// A title card: the backdrop (Stage::Backdrop, else Base) with a text centred on it, one line
// per line feed, drawn at the face's size or in the bitmap font scaled to about kCardShare of
// the frame's height.
struct Card {
  std::string Text;
  const FontFace* Face = nullptr;
  double Alpha = 1;  // the text's opacity, 0..1, for fading in and out
};
inline constexpr double kCardShare = 0.075;
void ComposeCard(const Stage& st, const Card& c, image::RGBA& out);

// Composes one frame into a new W x H image. Never modifies the stage.
image::RGBA Compose(const Stage& st, const Frame& f);

// Same pixels as Compose, written into `out` (resized to W x H when it is not already), so a
// frame loop can reuse one buffer and skip the per-frame allocation. `out` must not alias
// st.Base or f.Image. Safe to call from several threads with distinct `out` buffers.
void ComposeInto(const Stage& st, const Frame& f, image::RGBA& out);

// The stage with the scaled page (and a spotlight's dimming) under the overlays, kept between
// frames: a run of frames that differ only in what is drawn over the page (pointer, ripple,
// ring, caption) then copies it instead of scaling the page again.
struct PageCache {
  uint64_t imageKey = 0;
  Rect crop;
  bool haveImage = false;
  Rect spot;  // a spotlight's lit rectangle, part of the layer; empty for none
  bool valid = false;  // pix holds the layer for the key above
  uint64_t layer = 0;  // names pix's content, new each time it is stored
  image::RGBA pix;
};

// What a reused output buffer holds: the cached layer it was composed over and the
// rectangles its overlays touched. The next frame over the same layer restores just those
// instead of copying the whole layer. Keep one per buffer; a fresh one holds nothing.
struct Drawn {
  uint64_t layer = 0;
  std::vector<Rect> rects;
};

// Same pixels as ComposeInto. imageKey names f.Image's content for the cache (equal keys,
// equal pixels); 0 turns the cache off for this frame. drawn, when given, is out's record; out
// must then be written by nothing else between calls.
void ComposeInto(const Stage& st, const Frame& f, image::RGBA& out, PageCache& cache, uint64_t imageKey,
                 Drawn* drawn = nullptr);

// out = a * (255 - t) / 255 + b * t / 255, every channel; a and b must be the same size.
// out may alias a or b.
void Crossfade(const image::RGBA& a, const image::RGBA& b, uint8_t t, image::RGBA& out);

}  // namespace compositor
