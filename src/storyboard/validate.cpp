#include "storyboard/validate.h"

#include <set>

#include "base/strings.h"
#include "base/utf8.h"
#include "storyboard/plan.h"
#include "storyboard/url.h"
#include "workspace/workspace.h"

namespace storyboard {

namespace {

// Limits of the renderer.
constexpr int64_t kMaxScenes = 50;
constexpr int64_t kMaxActions = 500;
constexpr int64_t kMaxDurationMs = 600000;
constexpr size_t kMaxSelectorBytes = 500;
constexpr size_t kMaxTextChars = 500;
constexpr int64_t kMaxWaitMs = 60000;
constexpr int64_t kMaxActionMs = 120000;

template <class... T>
bool oneOf(const std::string& v, T... options) {
  return ((v == options) || ...);
}

bool confined(const std::string& root, const std::string& path) { return workspace::Confine(root, path).has_value(); }

}  // namespace

std::vector<std::string> validateAction(int64_t n, const Storyboard&, const std::string& root, bool allowFile,
                                        const Action& a) {
  const std::string label = "action " + std::to_string(n);
  std::vector<std::string> errs;
  auto add = [&](const std::string& text) { errs.push_back(label + text); };
  if (!IsActionType(a.Type)) {
    add(" has unknown type");
    return errs;
  }
  const std::string& t = a.Type;
  if (!a.Easing.empty() && !IsEasingName(a.Easing)) add(" has unknown easing");
  const bool needsSelector =
      oneOf(t, "move", "click", "type", "hover", "highlight") || (t == "zoom" && a.Target == "selector");
  if (needsSelector && base::IsBlank(a.Selector)) add(" requires a selector");
  if (a.Selector.size() > kMaxSelectorBytes) add(" selector is too long");
  if (t == "goto") {
    if (auto r = CheckURL(a.URL, allowFile, root); !r) add(" url: " + r.error().message());
    if (!oneOf(a.WaitUntil, "", "load", "networkidle")) add(" wait_until must be load or networkidle");
  }
  if (t == "type" && base::utf8::RuneCount(TextString(a)) > kMaxTextChars) add(" type text is too long");
  if (t == "wait" && (a.Ms < 0 || a.Ms > kMaxWaitMs)) add(" wait must be 0..60000 ms");
  if (t == "zoom") {
    const std::string target = a.Target.empty() ? "cursor" : a.Target;
    if (!oneOf(target, "selector", "cursor", "point", "reset")) add(" zoom target is invalid");
    if (a.Target != "reset" && a.Scale != 0 && !(a.Scale >= 1.0 && a.Scale <= 3.0)) add(" zoom scale must be 1.0..3.0");
  }
  if (t == "caption") {
    auto texts = TextMap(a);
    if (!texts || texts->empty()) add(" caption needs locale text");
    if (texts) {
      for (const auto& [locale, text] : *texts) {
        if (!IsSupportedLocale(locale)) add(" caption locale " + locale + " is unknown");
        if (base::utf8::RuneCount(text) > kMaxTextChars) add(" caption text is too long");
      }
    }
    if (a.DurationMs <= 0) add(" caption duration_ms must be positive");
  }
  if (t == "highlight" && !oneOf(a.Style, "", "ring", "spotlight")) add(" highlight style is invalid");
  if (a.DurationMs < 0 || a.DurationMs > kMaxActionMs) add(" duration_ms is out of range");
  return errs;
}

Report Validate(const Storyboard* sbp, const std::string& root, bool allowFile) {
  Report r;
  if (!sbp) {
    r.Valid = false;
    r.Errors.push_back("empty storyboard");
    return r;
  }
  const Storyboard& sb = *sbp;
  auto fail = [&](std::string msg) { r.Errors.push_back(std::move(msg)); };
  const auto& out = sb.Output;

  if (sb.Version != 1) fail("version must be 1");
  if (!oneOf(out.Aspect, "16:9", "9:16", "1:1")) fail("aspect must be 16:9, 9:16, or 1:1");
  if (!oneOf(out.Resolution, "720p", "1080p", "4k")) fail("resolution must be 720p, 1080p, or 4k");
  if (out.FPS != 24 && out.FPS != 30 && out.FPS != 60) fail("fps must be 24, 30, or 60");
  if (out.GIFFPS < 8 || out.GIFFPS > 24) fail("gif_fps must be 8..24");
  if (out.Formats.empty()) fail("at least one output format is required");
  for (const auto& f : out.Formats) {
    if (f != "mp4" && f != "gif") fail("unknown format " + f);
  }
  const auto& vp = sb.Browser.Viewport;
  if (vp.Width < 320 || vp.Width > 3840 || vp.Height < 320 || vp.Height > 2160)
    fail("viewport must be 320..3840 by 320..2160");
  if (sb.Browser.DeviceScaleFactor != 1 && sb.Browser.DeviceScaleFactor != 2)
    fail("device_scale_factor must be 1 or 2");
  if (!oneOf(sb.Browser.ColorScheme, "dark", "light")) fail("color_scheme must be dark or light");

  const auto& stage = sb.Stage;
  if (!IsStagePreset(stage.Preset)) fail("unknown stage preset");
  if (stage.Preset == "custom") {
    const auto& bg = stage.Background;
    if (!oneOf(bg.Type, "solid", "linear-gradient", "radial-gradient", "image")) fail("custom background type is invalid");
    if (bg.Type == "image" && base::IsBlank(bg.ImagePath)) fail("custom image background needs image_path");
  }
  if (!oneOf(stage.WindowChrome, "macos-dark", "macos-light", "minimal", "none")) fail("window_chrome is invalid");
  if (!oneOf(stage.Cursor.Style, "macos-arrow", "dot", "none")) fail("cursor style is invalid");

  if (!IsSupportedLocale(sb.Project.DefaultLocale)) fail("default_locale is not a supported locale");
  if (sb.Subtitles.Locales.size() > SupportedLocales.size()) fail("too many subtitle locales");
  std::set<std::string> seenLocales;
  for (const auto& l : sb.Subtitles.Locales) {
    if (!IsSupportedLocale(l)) fail("unknown locale " + l);
    if (!seenLocales.insert(l).second) fail("duplicate locale " + l);
  }

  if (out.Dir.find("..") != std::string::npos) fail("output dir escapes workspace");
  if (!root.empty()) {
    if (!workspace::ConfineNew(root, out.Dir)) fail("output dir escapes workspace");
    auto check = [&](const std::string& path, const std::string& what) {
      if (!base::IsBlank(path) && !confined(root, path)) fail(what + " escapes workspace");
    };
    check(stage.Background.ImagePath, "background image");
    check(sb.Subtitles.Style.FontsDir, "fonts dir");
    check(stage.Brand.LogoPath, "logo");
    check(sb.Audio.BGM.Path, "bgm");
    for (const auto& [locale, path] : sb.Audio.VoiceoverByLocale) check(path, "voiceover " + locale);
  }

  int64_t actions = 0;
  for (const auto& s : sb.Scenes) actions += static_cast<int64_t>(s.Actions.size());
  if (static_cast<int64_t>(sb.Scenes.size()) > kMaxScenes) fail("at most 50 scenes");
  if (sb.Scenes.empty()) fail("at least one scene is required");
  if (actions > kMaxActions) fail("at most 500 actions");

  std::set<std::string> ids;
  for (size_t i = 0; i < sb.Scenes.size(); i++) {
    const std::string& id = sb.Scenes[i].ID;
    if (base::IsBlank(id)) {
      fail("scene " + std::to_string(i + 1) + " is missing an id");
    } else if (!ids.insert(id).second) {
      fail("duplicate scene id " + id);
    }
  }
  int64_t n = 0;
  for (const auto& s : sb.Scenes) {
    for (const auto& a : s.Actions) {
      for (auto& msg : validateAction(++n, sb, root, allowFile, a)) fail(std::move(msg));
    }
  }

  r.EstimatedDurationMs = DurationMs(sb);
  if (out.FPS > 0) {
    // Both may be any 64-bit number here (validation refuses them below): no wrapping.
    __int128 frames = static_cast<__int128>(r.EstimatedDurationMs) * out.FPS / 1000;
    r.EstimatedFrames = frames > INT64_MAX ? INT64_MAX : frames < INT64_MIN ? INT64_MIN : static_cast<int64_t>(frames);
  } else {
    r.EstimatedFrames = 0;
  }
  if (r.EstimatedDurationMs > kMaxDurationMs) fail("estimated duration exceeds 600s");
  if (r.EstimatedDurationMs < 1) fail("storyboard has no duration");
  r.Valid = r.Errors.empty();
  return r;
}

base::json::Ordered ToJSON(const Report& r) {
  base::json::Ordered o = base::json::Ordered::object();
  o["valid"] = r.Valid;
  o["errors"] = base::json::Ordered::array();
  for (const auto& e : r.Errors) o["errors"].push_back(e);
  o["warnings"] = base::json::Ordered::array();
  for (const auto& w : r.Warnings) o["warnings"].push_back(w);
  o["estimated_duration_ms"] = r.EstimatedDurationMs;
  o["estimated_frames"] = r.EstimatedFrames;
  return o;
}

}  // namespace storyboard
