// The frame timeline: which visual is on screen at an instant, and where the pointer, zoom,
// highlight, ripple and caption are.
#include <algorithm>
#include <cmath>
#include <numbers>

#include "base/utf8.h"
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

CardAt cardAt(const PlanResult& plan, int t) {
  auto at = [t](CardKind kind, int64_t start, int64_t end) {
    CardAt c;
    if (t < start || t >= end) return c;
    // Fades of up to 400 ms, never more than a third of the card each.
    const double fade = std::min<double>(400, static_cast<double>(end - start) / 3);
    const double in = static_cast<double>(t - start), out = static_cast<double>(end - t);
    const double a = fade > 0 ? std::min({1.0, in / fade, out / fade}) : 1.0;
    c.kind = kind;
    c.alpha = static_cast<uint8_t>(std::lround(std::clamp(a, 0.0, 1.0) * 255));
    return c;
  };
  if (plan.IntroMs > 0 && t < plan.IntroMs) return at(CardKind::Intro, 0, plan.IntroMs);
  if (plan.OutroMs > 0) return at(CardKind::Outro, plan.TotalMs - plan.OutroMs, plan.TotalMs);
  return {};
}

const std::string& cardText(const storyboard::Storyboard& sb, CardKind kind) {
  static const std::string none;
  if (kind == CardKind::Intro) return sb.Stage.Brand.IntroText;
  if (kind == CardKind::Outro) return sb.Stage.Brand.OutroText;
  return none;
}

bool FrameSpec::operator==(const FrameSpec& o) const {
  if (card.kind != o.card.kind) return false;
  if (card.kind != CardKind::None) return card.alpha == o.card.alpha;
  // Every frame of a fade differs from the one before.
  if (fromVisual >= 0 || o.fromVisual >= 0) return false;
  // Highlights pulse and ripples spread with every frame: never equal.
  if (frame.Highlight || o.frame.Highlight || frame.Ripple || o.frame.Ripple) return false;
  return visual == o.visual && frame == o.frame;
}

namespace {

// The page overlays of visual v at instant t: pointer, zoom, highlight and ripple.
void visualFrame(const visual& v, const storyboard::Storyboard& sb, int t, int vw, int vh, compositor::Frame& f) {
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

  f.Zoom = zoom;
  f.FocusX = sx(fx);
  f.FocusY = sy(fy);
  f.CursorX = sx(ptr.X);
  f.CursorY = sy(ptr.Y);
  f.CursorStyle = pointerStyle(sb);
  f.CursorSize = static_cast<int>(sb.Stage.Cursor.Size);
  f.ShowCursor = f.CursorStyle != "none";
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
}

// The fade in force at t, if any.
const storyboard::Fade* fadeAt(const PlanResult& plan, int t) {
  for (const auto& fd : plan.Fades) {
    if (fd.StartMs <= t && t < fd.EndMs) return &fd;
  }
  return nullptr;
}

}  // namespace

KeysAt keysAt(const PlanResult& plan, int t) {
  const storyboard::Step* step = nullptr;
  for (const auto& s : plan.Steps) {
    if (s.StartMs > t) break;
    if (s.Action.Type == "type") step = &s;
  }
  KeysAt k;
  if (!step) return k;
  std::u32string runes;
  const std::string text = storyboard::TextString(step->Action);
  for (size_t i = 0; i < text.size();) {
    auto [r, n] = base::utf8::Decode(text, i);
    i += n ? n : 1;
    // Line breaks, tabs and other controls would draw as boxes or move nothing: a space.
    if (r < 0x20 || (r >= 0x7f && r < 0xa0) || r == 0x2028 || r == 0x2029) r = U' ';
    runes.push_back(r);
  }
  if (runes.empty()) return k;
  const double dur = static_cast<double>(step->EndMs - step->StartMs);
  // The characters arrive evenly over the step but for its settling tail, as Type sends them.
  const double per = std::max(0.0, dur - std::min(200.0, dur / 2)) / static_cast<double>(runes.size());
  const double since = static_cast<double>(t - step->StartMs);
  const size_t typed =
      per > 0 ? static_cast<size_t>(std::min<double>(static_cast<double>(runes.size()), std::floor(since / per) + 1))
              : runes.size();
  const double last = per * static_cast<double>(runes.size() - 1);
  if (since >= last + kKeysHoldMs + kKeysFadeMs) return k;
  k.alpha = since < last + kKeysHoldMs ? 1.0 : 1.0 - (since - last - kKeysHoldMs) / kKeysFadeMs;
  // Quantised, so frames of a still label compare equal.
  k.alpha = std::round(k.alpha * 255) / 255;
  std::u32string_view shown(runes.data(), typed);
  if (shown.size() > kKeysMaxChars) {
    k.text = "…";
    shown = shown.substr(shown.size() - (kKeysMaxChars - 1));
  }
  k.text += base::utf8::FromRunes(shown);
  return k;
}

std::string pointerStyle(const storyboard::Storyboard& sb) {
  // A finger, not a mouse, on a touch device.
  if (!sb.Browser.Device.empty() && sb.Stage.Cursor.Style != "none") return "touch";
  return sb.Stage.Cursor.Style;
}

FrameSpec frameAt(std::span<const visual> visuals, const PlanResult& plan, const storyboard::Storyboard& sb,
                  const std::string& locale, int t, int vw, int vh, bool drawCaptions,
                  const compositor::FontFace* face) {
  FrameSpec spec;
  spec.card = cardAt(plan, t);
  if (spec.card.kind != CardKind::None) return spec;
  compositor::Frame& f = spec.frame;
  const storyboard::Fade* fade = fadeAt(plan, t);
  int fromIdx = -1, toIdx = -1;
  if (fade) {
    // The scene before ends where the fade starts and the next one begins where it ends; a
    // scene without timed steps leaves the nearest frame on either side.
    for (size_t i = 0; i < visuals.size(); ++i) {
      if (visuals[i].end <= fade->StartMs) fromIdx = static_cast<int>(i);
      if (toIdx < 0 && visuals[i].start >= fade->EndMs) toIdx = static_cast<int>(i);
    }
    if (toIdx < 0) toIdx = fromIdx;
  }
  if (fade && toIdx >= 0) {
    spec.visual = toIdx;
    visualFrame(visuals[static_cast<size_t>(toIdx)], sb, visuals[static_cast<size_t>(toIdx)].start, vw, vh, f);
    if (fromIdx >= 0 && fromIdx != toIdx) {
      spec.fromVisual = fromIdx;
      visualFrame(visuals[static_cast<size_t>(fromIdx)], sb, visuals[static_cast<size_t>(fromIdx)].end, vw, vh,
                  spec.from);
      const double k = static_cast<double>(t - fade->StartMs) / static_cast<double>(fade->EndMs - fade->StartMs);
      spec.mix = static_cast<uint8_t>(std::lround(std::clamp(k, 0.0, 1.0) * 255));
    }
  } else {
    size_t idx = visuals.size() - 1;
    for (size_t i = 0; i < visuals.size(); ++i) {
      if (visuals[i].start <= t && t < visuals[i].end) {
        idx = i;
        break;
      }
    }
    spec.visual = static_cast<int>(idx);
    visualFrame(visuals[idx], sb, t, vw, vh, f);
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
        f.Pill = sb.Subtitles.Style.BoxStyle == "pill";
      }
    }
  }
  if (sb.Stage.Keystrokes) {
    KeysAt k = keysAt(plan, t);
    if (!k.text.empty() && k.alpha > 0) {
      f.Keys = std::move(k.text);
      f.KeysAlpha = k.alpha;
      const auto& style = sb.Subtitles.Style;
      // Above a bottom caption: its margin, about one and a half lines of it and a gap.
      const bool captionBelow = sb.Subtitles.Enabled && style.Position != "top";
      const int64_t size = std::clamp<int64_t>(style.FontSize, 0, 400), margin = std::clamp<int64_t>(style.MarginV, 0, 900);
      const int64_t lift = captionBelow ? margin + size * 3 / 2 + 48 : 48;
      f.KeysLift = static_cast<int>(std::clamp<int64_t>(lift, 1, 900));
    }
  }
  if (spec.fromVisual >= 0) {
    spec.from.Keys = f.Keys;
    spec.from.KeysAlpha = f.KeysAlpha;
    spec.from.KeysLift = f.KeysLift;
    // Words over the page stay put while the pages beneath them cross.
    spec.from.Caption = f.Caption;
    spec.from.Face = f.Face;
    spec.from.CaptionTop = f.CaptionTop;
    spec.from.Pill = f.Pill;
  }
  return spec;
}

image::RGBA composeAt(const compositor::Stage& st, const std::vector<visual>& visuals, const PlanResult& plan,
                      const storyboard::Storyboard& sb, const std::string& locale, int t, int vw, int vh,
                      bool drawCaptions, const compositor::FontFace* face) {
  FrameSpec spec = frameAt(visuals, plan, sb, locale, t, vw, vh, drawCaptions, face);
  if (spec.card.kind != CardKind::None) {
    image::RGBA out;
    compositor::ComposeCard(st, compositor::Card{cardText(sb, spec.card.kind), nullptr, spec.card.alpha / 255.0}, out);
    return out;
  }
  auto decode = [&](int i) {
    image::RGBA img;
    const Shot& shot = visuals[static_cast<size_t>(i)].img;
    if (shot.png) {
      auto decoded = image::DecodePNG(*shot.png);
      if (decoded) img = std::move(*decoded);
    }
    return img;
  };
  image::RGBA img = decode(spec.visual);
  spec.frame.Image = img.empty() ? nullptr : &img;
  image::RGBA out = compositor::Compose(st, spec.frame);
  if (spec.fromVisual >= 0) {
    image::RGBA before = decode(spec.fromVisual);
    spec.from.Image = before.empty() ? nullptr : &before;
    compositor::Crossfade(compositor::Compose(st, spec.from), out, spec.mix, out);
  }
  return out;
}

}  // namespace engine
