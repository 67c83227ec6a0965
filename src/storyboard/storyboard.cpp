/*
 * Supplies the storyboard record's defaults and the conversions through which its values are read.
 * ApplyDefaults edits a record in place, treating empty strings and zeros as unset, while the
 * OrDefault accessors resolve a missing value at the time of reading and leave the record
 * unchanged. An action's text stays a JSON value until TextString or TextMap turns it into plain
 * text, with FormatDecimal rendering fractions. The rest turns names into slugs, settings into
 * frame sizes and card lengths, and a board path into a confined one.
 */
#include "storyboard/storyboard.h"

#include <sys/stat.h>
#include <unicode/locid.h>
#include <unicode/unistr.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cmath>

#include "base/strings.h"
#include "base/utf8.h"
#include "workspace/workspace.h"

namespace storyboard {

namespace {

template <size_t N>
bool contains(const std::array<std::string_view, N>& set, std::string_view v) {
  return std::find(set.begin(), set.end(), v) != set.end();
}

// Default text form of a value inside a text map.
std::string scalarText(const base::json::Sorted& v) {
  switch (v.type()) {
    case nlohmann::json::value_t::string:
      return v.get<std::string>();
    case nlohmann::json::value_t::number_integer:
      return std::to_string(v.get<int64_t>());
    case nlohmann::json::value_t::number_unsigned:
      return std::to_string(v.get<uint64_t>());
    case nlohmann::json::value_t::number_float:
      return FormatDecimal(v.get<double>());
    case nlohmann::json::value_t::boolean:
      return v.get<bool>() ? "true" : "false";
    case nlohmann::json::value_t::null:
      // A null entry becomes empty text, which captionText then skips in favour of its next
      // fallback locale.
      return "";
    default:
      return base::json::Dump(v, base::json::Mode::Reply);
  }
}

}  // namespace

bool IsSupportedLocale(std::string_view locale) { return contains(SupportedLocales, locale); }
bool IsStagePreset(std::string_view preset) { return contains(StagePresets, preset); }
bool IsActionType(std::string_view type) { return contains(ActionTypes, type); }
bool IsEasingName(std::string_view easing) { return contains(EasingNames, easing); }

Text Text::Of(std::string s) { return Text{base::json::Sorted(std::move(s)), true}; }
Text Text::Of(int64_t i) { return Text{base::json::Sorted(i), true}; }
Text Text::Of(double d) { return Text{base::json::Sorted(d), true}; }
Text Text::Of(const std::map<std::string, std::string>& byLocale) {
  base::json::Sorted m = base::json::Sorted::object();
  for (const auto& [k, v] : byLocale) m[k] = v;
  return Text{std::move(m), true};
}

void ApplyDefaults(Storyboard& sb) {
  auto str = [](std::string& f, const char* def) {
    if (f.empty()) f = def;
  };
  auto num = [](int64_t& f, int64_t def) {
    if (f == 0) f = def;
  };
  str(sb.Project.DefaultLocale, "en");
  if (sb.Project.Slug.empty()) {
    // A name without ASCII letters or digits, such as one written wholly in Japanese, slugifies to
    // nothing, so a fixed slug takes over.
    sb.Project.Slug = slugify(sb.Project.Name);
    if (sb.Project.Slug.empty()) sb.Project.Slug = "frim";
  }
  str(sb.Output.Aspect, "16:9");
  str(sb.Output.Resolution, "1080p");
  num(sb.Output.FPS, 30);
  if (sb.Output.Formats.empty()) sb.Output.Formats = {"mp4"};
  num(sb.Output.GIFFPS, 15);
  num(sb.Output.GIFWidth, 960);
  str(sb.Output.Dir, "out");
  str(sb.Output.FilenameTemplate, "{slug}-{locale}.{ext}");
  // A device brings its own screen unless the storyboard sets one.
  if (sb.Browser.Device == "phone") {
    num(sb.Browser.Viewport.Width, 390);
    num(sb.Browser.Viewport.Height, 844);
    num(sb.Browser.DeviceScaleFactor, 3);
  } else if (sb.Browser.Device == "tablet") {
    num(sb.Browser.Viewport.Width, 820);
    num(sb.Browser.Viewport.Height, 1180);
    num(sb.Browser.DeviceScaleFactor, 2);
  }
  // These must follow the device branches: num fills only zeros, so a phone's 390 by 844 at scale
  // 3 passes through unchanged, and 1440 by 900 at scale 1 reaches just the fields still unset.
  num(sb.Browser.Viewport.Width, 1440);
  num(sb.Browser.Viewport.Height, 900);
  num(sb.Browser.DeviceScaleFactor, 1);
  str(sb.Browser.ColorScheme, "dark");
  str(sb.Stage.Preset, "midnight-aurora");
  num(sb.Stage.Padding, 64);
  num(sb.Stage.BorderRadius, 16);
  str(sb.Stage.WindowChrome, "macos-dark");
  str(sb.Stage.Cursor.Style, "macos-arrow");
  num(sb.Stage.Cursor.Size, 28);
  str(sb.Stage.Cursor.RippleColor, "#38bdf8");
  auto& st = sb.Subtitles.Style;
  num(st.FontSize, 42);
  str(st.Position, "bottom");
  num(st.MarginV, 44);
  str(st.PrimaryColor, "#FFFFFF");
  str(st.OutlineColor, "#0F172A");
  str(st.BackColor, "#0F172ACC");
  str(st.BoxStyle, "pill");
  // DefaultLocale was filled at the top, so the list gets a real code; doing this earlier could
  // store an empty one.
  if (sb.Subtitles.Enabled && sb.Subtitles.Locales.empty()) sb.Subtitles.Locales = {sb.Project.DefaultLocale};
}

base::Result<Size> Dimensions(std::string_view resolution, std::string_view aspect) {
  int lines = 0;
  if (resolution == "720p") {
    lines = 720;
  } else if (resolution == "1080p") {
    lines = 1080;
  } else if (resolution == "4k") {
    lines = 2160;
  } else {
    return base::Fail("unknown resolution " + base::Quote(resolution));
  }
  // Multiplying first keeps the integer division exact: 1080 * 16 / 9 is 1920, whereas 16 / 9
  // alone would truncate to 1.
  const int wide = lines * 16 / 9;
  if (aspect == "16:9") return Size{wide, lines};
  if (aspect == "9:16") return Size{lines, wide};
  if (aspect == "1:1") return Size{lines, lines};
  return base::Fail("unknown aspect " + base::Quote(aspect));
}

std::string slugify(std::string_view text) {
  // Full case mapping first: a few non-ASCII capitals lower-case to ASCII letters (the
  // Kelvin sign to k); every other non-ASCII character then counts as a separator.
  icu::UnicodeString u = icu::UnicodeString::fromUTF8(icu::StringPiece(text.data(), static_cast<int32_t>(text.size())));
  u.toLower(icu::Locale::getRoot());
  std::string lower;
  u.toUTF8String(lower);

  std::string out;
  bool lastSep = false;
  for (size_t i = 0; i < lower.size();) {
    auto [r, n] = base::utf8::Decode(lower, i);
    // Advancing by at least one byte guarantees that the loop ends even if a decode reports zero
    // length.
    i += n ? n : 1;
    if ((r >= 'a' && r <= 'z') || (r >= '0' && r <= '9')) {
      out += static_cast<char>(r);
      lastSep = false;
    } else if (!out.empty() && !lastSep) {
      // A separator is written only after a kept character, so leading ones vanish and runs
      // shrink: " A & B " becomes "a-b-" before the final trim.
      out += '-';
      lastSep = true;
    }
  }
  while (!out.empty() && out.back() == '-') out.pop_back();
  return out;
}

std::string FormatDecimal(double f) {
  if (std::isnan(f)) return "NaN";
  if (std::isinf(f)) return f > 0 ? "+Inf" : "-Inf";
  // Fixed notation can need over 300 characters at either end of double's range, which 400 covers.
  char buf[400];
  auto [end, ec] = std::to_chars(buf, buf + sizeof buf, f, std::chars_format::fixed);
  if (ec != std::errc()) return std::to_string(f);
  return std::string(buf, end);
}

std::string TextString(const Action& a) {
  const auto& v = a.Text.Value;
  switch (v.type()) {
    case nlohmann::json::value_t::string:
      return v.get<std::string>();
    case nlohmann::json::value_t::number_integer:
      return std::to_string(v.get<int64_t>());
    case nlohmann::json::value_t::number_unsigned:
      return std::to_string(v.get<uint64_t>());
    case nlohmann::json::value_t::number_float:
      return FormatDecimal(v.get<double>());
    // Booleans, lists and maps give no text here, although scalarText does render them as values
    // inside a text map.
    default:
      return "";
  }
}

std::optional<std::map<std::string, std::string>> TextMap(const Action& a) {
  const auto& v = a.Text.Value;
  // An empty optional, not an empty map, marks text that is no usable map; captionText then gives
  // no caption for a plain string.
  if (!v.is_object() || !a.Text.StringKeys) return std::nullopt;
  std::map<std::string, std::string> out;
  for (auto it = v.begin(); it != v.end(); ++it) out[it.key()] = scalarText(it.value());
  return out;
}

bool BlockingOrDefault(const Action& a) { return a.Blocking.value_or(false); }
bool ClearOrDefault(const Action& a) { return a.Clear.value_or(true); }
bool RippleOrDefault(const Action& a) { return a.Ripple.value_or(true); }
bool HeadlessOrDefault(const Browser& b) { return b.Headless.value_or(true); }
bool ShadowEnabledOrDefault(const Shadow& s) { return s.Enabled.value_or(true); }

std::string LogoPositionOrDefault(const Brand& b) {
  return b.LogoPosition.empty() ? std::string(LogoPositions[0]) : b.LogoPosition;
}

namespace {
int64_t cardMs(const std::string& text, int64_t ms) {
  // Blank text wins over a set duration, so a card without text lasts 0 ms even with 3000 given;
  // with text, a negative duration falls back to 2000.
  if (base::IsBlank(text)) return 0;
  return ms > 0 ? ms : 2000;
}
}  // namespace

int64_t IntroMs(const Brand& b) { return cardMs(b.IntroText, b.IntroDurationMs); }
int64_t OutroMs(const Brand& b) { return cardMs(b.OutroText, b.OutroDurationMs); }
double BGMVolumeOrDefault(const BGM& m) { return m.Volume != 0 ? m.Volume : 0.25; }

base::Result<std::string> ConfineBoard(const std::string& root, const std::string& path) {
  auto confined = workspace::Confine(root, path);
  if (confined) return confined;
  // Missing only when the path, as far as it exists, lies inside: a missing name beyond a
  // link that leads out, or one reached through "..", still escapes.
  if (!base::IsBlank(path) && path.find('\0') == std::string::npos) {
    if (auto fresh = workspace::ConfineNew(root, path)) {
      struct stat st;
      // lstat looks at the name itself without following a final link, so a dangling link counts
      // as present. ENOTDIR covers a parent that is a regular file; other errors keep Confine's
      // answer.
      if (::lstat(fresh->c_str(), &st) != 0 && (errno == ENOENT || errno == ENOTDIR))
        return base::Fail(path + ": no such file (frim init writes a starter)");
    }
  }
  return confined;
}

}  // namespace storyboard
