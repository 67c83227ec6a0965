// The frame timeline: which visual is on screen at an instant, and where the pointer, zoom,
// highlight, ripple and caption are.
#include <cmath>
#include <numbers>

#include "engine/internal.h"

namespace engine {

double ease(const std::string& name, double x) {
  if (name == "linear") return x;
  if (name == "cubic-out") return 1 - std::pow(1 - x, 3);
  if (name == "ease-in-out") return x * x * (3 - 2 * x);
  if (name == "spring") {
    if (x == 0 || x == 1) return x;
    return std::pow(2, -10 * x) * std::sin(2 * std::numbers::pi * (10 * x - 0.75) / 3) + 1;
  }
  if (x < 0.5) return 4 * x * x * x;
  return 1 - std::pow(-2 * x + 2, 3) / 2;
}

point bezier(double x0, double y0, double x1, double y1, double t) {
  // A pointer that does not move stays exactly still, so still frames compare equal.
  if (x0 == x1 && y0 == y1) return {x0, y0};
  double dx = x1 - x0, dy = y1 - y0;
  double d = std::sqrt(dx * dx + dy * dy);
  double cx = (x0 + x1) * 0.5, cy = (y0 + y1) * 0.5;
  if (d > 1) {
    cx += -0.12 * dy;
    cy += 0.12 * dx;
  }
  double u = 1 - t;
  return {u * u * x0 + 2 * u * t * cx + t * t * x1, u * u * y0 + 2 * u * t * cy + t * t * y1};
}

double scaleAxis(int imgSize, int viewportSize, double v) {
  if (imgSize < 1 || viewportSize < 1) return v;
  return v / viewportSize * imgSize;
}

int frameCount(int fps, int totalMs) {
  long long f = static_cast<long long>(fps) * totalMs / 1000;
  return f < 1 ? 1 : static_cast<int>(std::min<long long>(f, INT32_MAX));
}

bool FrameSpec::operator==(const FrameSpec& o) const {
  const auto& a = frame;
  const auto& b = o.frame;
  // Highlights pulse and ripples spread with every frame: never equal.
  if (a.Highlight || b.Highlight || a.Ripple || b.Ripple) return false;
  return visual == o.visual && a.Zoom == b.Zoom && a.FocusX == b.FocusX && a.FocusY == b.FocusY &&
         a.CursorX == b.CursorX && a.CursorY == b.CursorY && a.CursorStyle == b.CursorStyle &&
         a.CursorSize == b.CursorSize && a.ShowCursor == b.ShowCursor && a.Caption == b.Caption &&
         a.Face == b.Face && a.CaptionTop == b.CaptionTop;
}

FrameSpec frameAt(std::span<const visual> visuals, const PlanResult& plan, const storyboard::Storyboard& sb,
                  const std::string& locale, int t, int vw, int vh, bool drawCaptions,
                  const compositor::FontFace* face) {
  FrameSpec spec;
  size_t idx = visuals.size() - 1;
  for (size_t i = 0; i < visuals.size(); ++i) {
    if (visuals[i].start <= t && t < visuals[i].end) {
      idx = i;
      break;
    }
  }
  const visual& v = visuals[idx];
  spec.visual = static_cast<int>(idx);
  double p = static_cast<double>(t - v.start) / std::max(1, v.end - v.start);
  p = std::clamp(p, 0.0, 1.0);
  double e = ease(v.easing, p);
  point ptr = bezier(v.from.X, v.from.Y, v.to.X, v.to.Y, e);
  double zoom = v.fromZoom + (v.toZoom - v.fromZoom) * e;
  double fx = v.fromFocus.X + (v.toFocus.X - v.fromFocus.X) * e;
  double fy = v.fromFocus.Y + (v.toFocus.Y - v.fromFocus.Y) * e;

  const Shot* img = v.img.png ? &v.img : nullptr;
  auto sx = [&](double x) { return scaleAxis(img, vw, true, x); };
  auto sy = [&](double y) { return scaleAxis(img, vh, false, y); };

  compositor::Frame& f = spec.frame;
  f.Zoom = zoom;
  f.FocusX = sx(fx);
  f.FocusY = sy(fy);
  f.CursorX = sx(ptr.X);
  f.CursorY = sy(ptr.Y);
  f.CursorStyle = sb.Stage.Cursor.Style;
  f.CursorSize = static_cast<int>(sb.Stage.Cursor.Size);
  f.ShowCursor = sb.Stage.Cursor.Style != "none";
  if (v.highlight) {
    compositor::Highlight h;
    h.X = sx(v.highlight->x);
    h.Y = sy(v.highlight->y);
    h.W = sx(v.highlight->w);
    h.H = sy(v.highlight->h);
    h.Style = v.highlight->style;
    h.Color = v.highlight->color;
    h.Pad = sx(v.highlight->pad);
    h.Pulse = p;
    f.Highlight = h;
  }
  if (v.ripple) {
    compositor::Ripple r;
    r.X = sx(v.rippleAt.X);
    r.Y = sy(v.rippleAt.Y);
    r.Color = sb.Stage.Cursor.RippleColor;
    r.T = p;
    f.Ripple = r;
  }
  if (drawCaptions) {
    auto it = plan.Cues.find(locale);
    if (it != plan.Cues.end()) {
      const storyboard::Cue* found = nullptr;
      for (const auto& c : it->second) {
        if (c.StartMs <= t && t < c.EndMs) found = &c;
      }
      if (found) {
        f.Caption = found->Text;
        f.Face = face;
        f.CaptionTop = sb.Subtitles.Style.Position == "top";
      }
    }
  }
  return spec;
}

image::RGBA composeAt(const compositor::Stage& st, const std::vector<visual>& visuals, const PlanResult& plan,
                      const storyboard::Storyboard& sb, const std::string& locale, int t, int vw, int vh,
                      bool drawCaptions, const compositor::FontFace* face) {
  FrameSpec spec = frameAt(visuals, plan, sb, locale, t, vw, vh, drawCaptions, face);
  image::RGBA img;
  const Shot& shot = visuals[static_cast<size_t>(spec.visual)].img;
  if (shot.png) {
    auto decoded = image::DecodePNG(*shot.png);
    if (decoded) img = std::move(*decoded);
  }
  spec.frame.Image = img.empty() ? nullptr : &img;
  return compositor::Compose(st, spec.frame);
}

}  // namespace engine
