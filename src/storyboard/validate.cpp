/*
 * Checks a storyboard by running every rule over it and collecting messages, so one run reports
 * all faults together. Validate first tests the plain settings against fixed lists and ranges,
 * then asks OutputErrors about the file names, then checks the workspace paths, the scenes and
 * their actions. validateAction judges one action and returns its own list, which Validate
 * appends. The estimated length is worked out even when errors were found, and Valid is set last
 * because it depends on the finished error list. The disk is consulted for output names only when
 * a workspace root is given and the output directory lies inside it.
 */
#include "storyboard/validate.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <map>
#include <set>
#include <tuple>

#include "base/fs.h"
#include "base/strings.h"
#include "base/utf8.h"
#include "storyboard/plan.h"
#include "storyboard/template.h"
#include "storyboard/url.h"
#include "workspace/workspace.h"

namespace storyboard {

namespace {

// Limits of the renderer.
constexpr int64_t kMaxScenes = 50;
// Several messages below spell these limits out in digits ("at most 500 actions", "exceeds 600s"),
// so changing a constant means changing its message too.
constexpr int64_t kMaxActions = 500;
constexpr int64_t kMaxDurationMs = 600000;
// Selectors are measured in bytes, but typed text and captions by RuneCount: 500 letters of two
// bytes each pass as text and are too long as a selector.
constexpr size_t kMaxSelectorBytes = 500;
constexpr size_t kMaxTextChars = 500;
constexpr int64_t kMaxWaitMs = 60000;
constexpr int64_t kMaxActionMs = 120000;
constexpr int64_t kMaxShadowBlur = 200;
constexpr int64_t kMaxTransitionMs = 5000;

// Folds the comparisons with ||. A setting that may be left out passes "" as one of its options.
template <class... T>
bool oneOf(const std::string& v, T... options) {
  return ((v == options) || ...);
}

bool confined(const std::string& root, const std::string& path) { return workspace::Confine(root, path).has_value(); }

// An earlier render's MP4 ("ftyp" box first) or GIF; anything else at an output name is a
// user's file that a render must not replace.
bool looksLikeVideo(const std::string& path) {
  // The caller's lstat saw a regular file, but the entry can change before this open: O_NOFOLLOW
  // refuses a symbolic link, and O_NONBLOCK keeps a FIFO from blocking the call.
  const base::UniqueFd fd(::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
  if (!fd) return true;  // nothing to lose here; the write reports its own error
  char head[12] = {};
  const ssize_t n = ::read(fd.get(), head, sizeof head);
  // A failed read gives an empty view, which counts as not a video. The size test comes before
  // substr(4, 4), which throws when the text is shorter than 4 bytes.
  const std::string_view h(head, n > 0 ? static_cast<size_t>(n) : 0);
  return (h.size() >= 8 && h.substr(4, 4) == "ftyp") || h.starts_with("GIF87a") || h.starts_with("GIF89a");
}

// The length 3 is passed explicitly because the last of the three characters is a NUL, which would
// otherwise end the literal.
bool hasPathBreak(std::string_view s) { return s.find_first_of(std::string_view("/\\\0", 3)) != std::string_view::npos; }

}  // namespace

// Builds each name the render would write, one per locale and extension, and compares it first
// with the names already taken and then with what is on disk.
std::vector<std::string> OutputErrors(const Storyboard& sb, const std::string& root) {
  std::vector<std::string> errs;
  auto fail = [&](std::string msg) {
    // One bad pattern fails for every file: two locales with MP4 and GIF produce the same message
    // four times, and it is kept once.
    if (std::find(errs.begin(), errs.end(), msg) == errs.end()) errs.push_back(std::move(msg));
  };
  const std::string pattern = sb.Output.FilenameTemplate.empty() ? "{slug}-{locale}.{ext}" : sb.Output.FilenameTemplate;
  // The locales the render makes, as the engine picks them; unknown and repeated ones have
  // their own messages and would only echo them here.
  std::vector<std::string> locales;
  // With subtitles off, or on with no locales listed, only the default locale is rendered.
  const bool subtitled = sb.Subtitles.Enabled && !sb.Subtitles.Locales.empty();
  for (const auto& l : subtitled ? sb.Subtitles.Locales : std::vector<std::string>{sb.Project.DefaultLocale}) {
    if (IsSupportedLocale(l) && std::find(locales.begin(), locales.end(), l) == locales.end()) locales.push_back(l);
  }
  // The MP4 is always written, as the GIF is made from it.
  std::vector<std::string> exts = {"mp4"};
  // A single search, so "gif" listed twice adds one extension and does not clash with itself.
  if (std::find(sb.Output.Formats.begin(), sb.Output.Formats.end(), "gif") != sb.Output.Formats.end())
    exts.push_back("gif");

  // This copy is only for messages: "out/" is shown as "out/name", and a lone "/" is kept. The
  // disk checks use confinedDir.
  std::string dir = sb.Output.Dir;
  while (dir.size() > 1 && dir.back() == '/') dir.pop_back();
  const bool perLocale = locales.size() > 1 && pattern.find("{locale}") != std::string::npos;
  if (locales.size() > 1 && !perLocale) fail("filename_template must contain {locale} when more than one locale is rendered");

  std::string confinedDir;
  // When the directory cannot be confined, confinedDir stays empty and the disk checks are
  // skipped; Validate reports the directory itself.
  if (!root.empty() && sb.Output.Dir.find("..") == std::string::npos) {
    if (auto d = workspace::ConfineNew(root, sb.Output.Dir)) confinedDir = *d;
  }
  std::map<std::string, std::string> seen;  // file name -> which output takes it
  for (const auto& locale : locales) {
    for (const auto& ext : exts) {
      auto name = OutputName(sb.Output.FilenameTemplate, sb.Project.Slug, locale, ext);
      if (!name) {
        // Say which setting is at fault; a separator or NUL would move the file elsewhere.
        if (hasPathBreak(pattern)) {
          // The pattern is blamed first, and the slug only when the pattern uses it, so a bad slug
          // that never reaches the name is not mentioned.
          fail("filename_template " + base::Quote(pattern) + " escapes the output directory");
        } else if (pattern.find("{slug}") != std::string::npos && hasPathBreak(sb.Project.Slug)) {
          fail("slug " + base::Quote(sb.Project.Slug) + " escapes the output directory");
        } else {
          // Shows the expanded name: slug "my demo" with the default pattern gives "my
          // demo-en.mp4", refused for its space.
          fail("output filename " +
               base::Quote(replaceToken(replaceToken(replaceToken(pattern, "{slug}", sb.Project.Slug), "{locale}", locale),
                                        "{ext}", ext)) +
               " is not a safe basename");
        }
        // A refused name must not enter `seen` or be joined to confinedDir.
        continue;
      }
      const std::string what = locale + " " + ext;
      // emplace leaves an existing entry alone, so `it` names the output that claimed the file
      // first.
      auto [it, fresh] = seen.emplace(*name, what);
      if (!fresh) {
        // Names that differ only by locale are already reported by the message above.
        const bool localeClash = it->second.substr(0, it->second.find(' ')) != locale;
        // Pattern "demo" with MP4 and GIF gives both files of one locale the same name, which is
        // reported here. Pattern "{slug}.{ext}" with two locales clashes only by locale, which the
        // {locale} message already covers.
        if (!localeClash || perLocale) fail("the " + it->second + " and the " + what + " would both be written to " + dir + "/" + *name);
        continue;
      }
      if (!confinedDir.empty()) {
        struct stat st {};
        // lstat does not follow links, so the type tested is that of the entry itself. An empty
        // regular file passes, since replacing it loses no content.
        const std::string path = confinedDir + "/" + *name;
        if (::lstat(path.c_str(), &st) != 0) {
          // nothing there yet
        } else if (S_ISDIR(st.st_mode)) {
          fail("output " + dir + "/" + *name + " is a directory");
        } else if (S_ISREG(st.st_mode) && st.st_size > 0 && !looksLikeVideo(path)) {
          // A template such as "frim.yaml" would replace the storyboard, or a picture it names.
          fail("output " + dir + "/" + *name + " would replace a file that is not a video");
        }
      }
    }
  }
  return errs;
}

// Applies the rules that belong to the action's type, then the duration limit common to all types.
// Messages start with "action n", so each text passed to `add` begins with a space.
std::vector<std::string> validateAction(int64_t n, const Storyboard&, const std::string& root, bool allowFile,
                                        const Action& a) {
  const std::string label = "action " + std::to_string(n);
  std::vector<std::string> errs;
  auto add = [&](const std::string& text) { errs.push_back(label + text); };
  if (!IsActionType(a.Type)) {
    // Without a known type there is no telling which rules apply, so this is the only message.
    add(" has unknown type");
    return errs;
  }
  const std::string& t = a.Type;
  if (!a.Easing.empty() && !IsEasingName(a.Easing)) add(" has unknown easing");
  // A zoom needs a selector only when it names that target; with an empty target it follows the
  // cursor.
  const bool needsSelector =
      oneOf(t, "move", "click", "type", "hover", "highlight") || (t == "zoom" && a.Target == "selector");
  if (needsSelector && base::IsBlank(a.Selector)) add(" requires a selector");
  if (a.Selector.size() > kMaxSelectorBytes) add(" selector is too long");
  if (t == "goto") {
    // The reason comes from CheckURL, as in "action 3 url: file urls are disabled".
    if (auto r = CheckURL(a.URL, allowFile, root); !r) add(" url: " + r.error().message());
    if (!oneOf(a.WaitUntil, "", "load", "networkidle")) add(" wait_until must be load or networkidle");
  }
  if (t == "type" && base::utf8::RuneCount(TextString(a)) > kMaxTextChars) add(" type text is too long");
  if (t == "wait" && (a.Ms < 0 || a.Ms > kMaxWaitMs)) add(" wait must be 0..60000 ms");
  if (t == "zoom") {
    const std::string target = a.Target.empty() ? "cursor" : a.Target;
    if (!oneOf(target, "selector", "cursor", "point", "reset")) add(" zoom target is invalid");
    // A scale of 0 counts as not set, and a reset takes no scale. NaN differs from 0 and fails the
    // range, so it is refused.
    if (a.Target != "reset" && a.Scale != 0 && !(a.Scale >= 1.0 && a.Scale <= 3.0)) add(" zoom scale must be 1.0..3.0");
  }
  if (t == "caption") {
    // Text that yields no map gets one message and skips the loop. The length limit holds for each
    // locale's text separately.
    auto texts = TextMap(a);
    if (!texts || texts->empty()) add(" caption needs locale text");
    if (texts) {
      for (const auto& [locale, text] : *texts) {
        if (!IsSupportedLocale(locale)) add(" caption locale " + locale + " is unknown");
        if (base::utf8::RuneCount(text) > kMaxTextChars) add(" caption text is too long");
      }
    }
    // A caption of 0 ms fails only here; a negative one also fails the general range below and
    // gets two messages.
    if (a.DurationMs <= 0) add(" caption duration_ms must be positive");
  }
  if (t == "highlight" && !oneOf(a.Style, "", "ring", "spotlight")) add(" highlight style is invalid");
  if (a.DurationMs < 0 || a.DurationMs > kMaxActionMs) add(" duration_ms is out of range");
  return errs;
}

// Settings are compared as they stand: an empty aspect is an error here, so ApplyDefaults has to
// run before this.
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
  const std::string& device = sb.Browser.Device;
  if (!oneOf(device, "", "phone", "tablet")) fail("device must be phone or tablet");
  const int64_t scale = sb.Browser.DeviceScaleFactor;
  // An empty or unknown device is held to factors 1 and 2. The area rule repeats the viewport's
  // upper bounds so that its product cannot overflow. The largest viewport, 3840 by 2160, gives
  // exactly 33,177,600 pixels at factor 2 and passes; at 3 it gives 74,649,600 and fails, so only
  // factor 3 can break this rule.
  if (!oneOf(device, "phone", "tablet")) {
    if (scale != 1 && scale != 2) fail("device_scale_factor must be 1 or 2");
  } else if (scale < 1 || scale > 3) {
    // Phones have denser screens than desktops.
    fail("device_scale_factor must be 1, 2, or 3");
  } else if (vp.Width > 0 && vp.Height > 0 && vp.Width <= 3840 && vp.Height <= 2160 &&
             vp.Width * vp.Height * scale * scale > int64_t{7680} * 4320) {
    // Screenshots stay within what the largest desktop viewport at scale 2 makes.
    fail("viewport is too large for device_scale_factor 3");
  }
  if (!oneOf(sb.Browser.ColorScheme, "dark", "light")) fail("color_scheme must be dark or light");

  const auto& stage = sb.Stage;
  if (!IsStagePreset(stage.Preset)) fail("unknown stage preset");
  // Background type and image are judged only for the custom preset, although the image path is
  // confined to the workspace below whatever the preset.
  if (stage.Preset == "custom") {
    const auto& bg = stage.Background;
    if (!oneOf(bg.Type, "solid", "linear-gradient", "radial-gradient", "image")) fail("custom background type is invalid");
    if (bg.Type == "image" && base::IsBlank(bg.ImagePath)) fail("custom image background needs image_path");
  }
  if (!oneOf(stage.WindowChrome, "macos-dark", "macos-light", "minimal", "none", "phone", "phone-landscape", "tablet"))
    fail("window_chrome is invalid");
  if (!oneOf(stage.Cursor.Style, "macos-arrow", "dot", "none")) fail("cursor style is invalid");
  // NaN fails every comparison, so the ranges are written to refuse it.
  if (!(stage.Shadow.Blur >= 0 && stage.Shadow.Blur <= kMaxShadowBlur)) fail("shadow blur must be 0..200");
  if (!(stage.Shadow.Opacity >= 0 && stage.Shadow.Opacity <= 1)) fail("shadow opacity must be 0..1");
  const auto& brand = stage.Brand;
  if (!brand.LogoPosition.empty() &&
      std::find(LogoPositions.begin(), LogoPositions.end(), brand.LogoPosition) == LogoPositions.end())
    fail("logo_position must be top-left, top-right, bottom-left, or bottom-right");
  // The texts go in by pointer to avoid copies, and the name completes the messages, as in
  // "intro_text is too long".
  for (const auto& [text, ms, name] : {std::tuple{&brand.IntroText, brand.IntroDurationMs, "intro"},
                                       std::tuple{&brand.OutroText, brand.OutroDurationMs, "outro"}}) {
    if (base::utf8::RuneCount(*text) > kMaxTextChars) fail(std::string(name) + "_text is too long");
    if (ms < 0 || ms > kMaxActionMs) fail(std::string(name) + "_duration_ms is out of range");
  }
  if (!(sb.Audio.BGM.Volume >= 0 && sb.Audio.BGM.Volume <= 1)) fail("bgm volume must be 0..1");

  if (!IsSupportedLocale(sb.Project.DefaultLocale)) fail("default_locale is not a supported locale");
  // A longer list must hold a repeated or unknown locale, so this message comes on top of those
  // below.
  if (sb.Subtitles.Locales.size() > SupportedLocales.size()) fail("too many subtitle locales");
  std::set<std::string> seenLocales;
  for (const auto& l : sb.Subtitles.Locales) {
    if (!IsSupportedLocale(l)) fail("unknown locale " + l);
    if (!seenLocales.insert(l).second) fail("duplicate locale " + l);
  }

  // A plain text test that works without a workspace; it refuses ".." even inside a name such as
  // "a..b".
  if (out.Dir.find("..") != std::string::npos) fail("output dir escapes workspace");
  if (!root.empty()) {
    if (!workspace::ConfineNew(root, out.Dir)) fail("output dir escapes workspace");
  }
  for (auto& msg : OutputErrors(sb, root)) fail(std::move(msg));
  if (!root.empty()) {
    // A blank path means the setting is unused and passes.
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
    // Blank ids never enter the set, so two of them are reported as missing and not as duplicates.
    if (base::IsBlank(id)) {
      fail("scene " + std::to_string(i + 1) + " is missing an id");
    } else if (!ids.insert(id).second) {
      fail("duplicate scene id " + id);
    }
  }
  for (size_t i = 0; i < sb.Scenes.size(); i++) {
    const Scene& s = sb.Scenes[i];
    const std::string label = "scene " + std::to_string(i + 1);
    if (!oneOf(s.Transition, "", "none", "fade")) fail(label + " transition must be none or fade");
    if (s.TransitionMs < 0 || s.TransitionMs > kMaxTransitionMs) fail(label + " transition_ms must be 0..5000");
    if (i == 0 && s.Transition == "fade")
      r.Warnings.push_back(label + " has no scene before it to fade from; it starts with a cut");
  }
  // The count runs on across scenes: after a first scene of 3 actions, the second scene starts at
  // action 4.
  int64_t n = 0;
  for (const auto& s : sb.Scenes) {
    for (const auto& a : s.Actions) {
      for (auto& msg : validateAction(++n, sb, root, allowFile, a)) fail(std::move(msg));
    }
  }

  r.EstimatedDurationMs = DurationMs(sb);
  // The division drops the fraction: 12,345 ms at 30 fps is 370,350 / 1000, so 370 frames.
  if (out.FPS > 0) {
    // Both may be any 64-bit number here (validation refuses them below): no wrapping.
    __int128 frames = static_cast<__int128>(r.EstimatedDurationMs) * out.FPS / 1000;
    r.EstimatedFrames = frames > INT64_MAX ? INT64_MAX : frames < INT64_MIN ? INT64_MIN : static_cast<int64_t>(frames);
  } else {
    r.EstimatedFrames = 0;
  }
  if (r.EstimatedDurationMs > kMaxDurationMs) fail("estimated duration exceeds 600s");
  if (r.EstimatedDurationMs < 1) fail("storyboard has no duration");
  // Has to follow the last call of `fail`; warnings do not count.
  r.Valid = r.Errors.empty();
  return r;
}

base::json::Ordered ToJSON(const Report& r) {
  base::json::Ordered o = base::json::Ordered::object();
  o["valid"] = r.Valid;
  // Assigned before the loop, as without errors the key would otherwise be absent.
  o["errors"] = base::json::Ordered::array();
  for (const auto& e : r.Errors) o["errors"].push_back(e);
  o["warnings"] = base::json::Ordered::array();
  for (const auto& w : r.Warnings) o["warnings"].push_back(w);
  o["estimated_duration_ms"] = r.EstimatedDurationMs;
  o["estimated_frames"] = r.EstimatedFrames;
  return o;
}

}  // namespace storyboard
