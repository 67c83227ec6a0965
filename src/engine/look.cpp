// The storyboard's look beyond the preset: backdrop kind, shadow shape, logo, title-card face.
#include <algorithm>
#include <cmath>
#include <string_view>

#include "base/strings.h"
#include "engine/internal.h"
#include "workspace/root.h"

namespace engine {

// Stores pointers into the assets, not copies, so the assets must outlive the options and stay
// unmoved.
void applyLook(compositor::Options& opt, const storyboard::Storyboard& sb, const Assets& a) {
  const auto& stage = sb.Stage;
  opt.Background = stage.Background.Type;
  opt.BackgroundImage = a.backdrop.empty() ? nullptr : &a.backdrop;
  // Clamped while still 64 bits wide, so a huge blur cannot wrap in the narrowing to int.
  opt.ShadowBlur = static_cast<int>(std::clamp<int64_t>(stage.Shadow.Blur, 0, 200));
  // A NaN would pass through clamp unchanged, hence the finite test first; infinities also give 0.
  opt.ShadowOpacity = std::isfinite(stage.Shadow.Opacity) ? std::clamp(stage.Shadow.Opacity, 0.0, 1.0) : 0.0;
  opt.Logo = a.logo.empty() ? nullptr : &a.logo;
  opt.LogoPosition = storyboard::LogoPositionOrDefault(stage.Brand);
}

namespace {

// Opens the default locale's face at px and, when a family was matched and opens, puts that in
// front with the locale's face as fallback.
base::Result<std::unique_ptr<compositor::FontFace>> openAt(const storyboard::Storyboard& sb, const Assets& a,
                                                           const workspace::Root& ws, const std::string& fontsDir,
                                                           double px) {
  std::unique_ptr<compositor::FontFace> face;
  if (a.family.found()) face = subtitle::OpenMatch(a.family, px);
  auto own = TRY(subtitle::OpenFace(ws, sb.Project.DefaultLocale, fontsDir, px));
  if (face) return subtitle::WithFallback(std::move(face), std::move(own));
  return own;
}

int64_t widestLine(const compositor::FontFace& face, std::string_view text) {
  int64_t widest = 0;
  size_t start = 0;
  for (;;) {
    size_t nl = text.find('\n', start);
    widest = std::max(widest, face.Advance(text.substr(start, nl == std::string_view::npos ? nl : nl - start)));
    if (nl == std::string_view::npos) break;
    start = nl + 1;
  }
  // Advances are in 1/64 pixel; rounding up turns 6401 into 101 pixels, so a line is not measured
  // too narrow.
  return (widest + 63) >> 6;
}

}  // namespace

base::Result<std::unique_ptr<compositor::FontFace>> openCardFace(const storyboard::Storyboard& sb, const Assets& a,
                                                                 const workspace::Root& ws, int width, int height) {
  // A fonts directory that is not one inside the workspace leaves the system's fonts.
  std::string fontsDir;
  if (!base::IsBlank(sb.Subtitles.Style.FontsDir)) fontsDir = sb.Subtitles.Style.FontsDir;
  // Twice the caption size, scaled from a 1080-high frame and at least 24: size 24 gives 48 at
  // height 1080.
  const double px = std::max(24.0, 2.0 * static_cast<double>(sb.Subtitles.Style.FontSize) * height / 1080.0);
  auto face = TRY(openAt(sb, a, ws, fontsDir, px));
  if (!face) return nullptr;
  int64_t widest = 0;
  // Both cards share one face, so the wider text sets the size.
  for (const std::string* t : {&sb.Stage.Brand.IntroText, &sb.Stage.Brand.OutroText}) {
    widest = std::max(widest, widestLine(*face, *t));
  }
  const double room = 0.9 * width;
  if (widest > room) {
    // Width scales roughly with size, so one reopening is enough: at width 1920 the room is 1728,
    // and a 2160-wide line at 48 px reopens at 38.4. The floor of 8 takes precedence over fitting.
    auto smaller = TRY(openAt(sb, a, ws, fontsDir, std::max(8.0, px * room / static_cast<double>(widest))));
    if (smaller) return smaller;
  }
  return face;
}

}  // namespace engine
