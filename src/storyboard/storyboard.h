// The storyboard document: one product-demo video described as project identity, output
// settings, browser, stage, subtitles, audio and an ordered list of scenes of actions.
// Users keep it as YAML ("frim.yaml"); the studio and the tool server exchange the very
// same record as JSON under the same keys.
//
// The records are plain structs. Every field's zero value means "not set" and is filled by
// ApplyDefaults; optional flags (std::optional<bool>) are absent when not given and their
// accessors below supply the default.
#pragma once

#include <array>
#include <concepts>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/json.h"

namespace storyboard {

// A boolean that may be absent; see the *OrDefault accessors.
using Flag = std::optional<bool>;

// ---- shared vocabularies ----

// Caption locales the program knows, in the order menus show them.
inline constexpr std::array<std::string_view, 15> SupportedLocales = {
    "en", "zh-CN", "zh-TW", "ja", "ko", "fr", "de", "es", "pt", "it", "ru", "mn", "vi", "id", "tr"};
// Stage backdrop palettes, in menu order; "custom" takes its colours from Stage.Background.
inline constexpr std::array<std::string_view, 6> StagePresets = {
    "midnight-aurora", "obsidian-grid", "slate-studio", "sunset-ember", "clean-light", "custom"};
inline constexpr std::array<std::string_view, 10> ActionTypes = {
    "goto", "wait", "move", "click", "type", "scroll", "hover", "highlight", "zoom", "caption"};
inline constexpr std::array<std::string_view, 5> EasingNames = {"linear", "cubic-out", "cubic-in-out",
                                                                "ease-in-out", "spring"};
inline constexpr std::array<std::string_view, 3> Aspects = {"16:9", "9:16", "1:1"};
inline constexpr std::array<std::string_view, 3> Resolutions = {"720p", "1080p", "4k"};
inline constexpr std::array<std::string_view, 2> Formats = {"mp4", "gif"};
// Emulated touch devices; an empty Browser.Device is the desktop.
inline constexpr std::array<std::string_view, 2> Devices = {"phone", "tablet"};

bool IsSupportedLocale(std::string_view locale);
bool IsStagePreset(std::string_view preset);
bool IsActionType(std::string_view type);
bool IsEasingName(std::string_view easing);

// ---- the action text ----

// The polymorphic text of an action: nothing, a string, a number (integer or decimal) or a
// map from locale code to text. The value is held as a JSON value so other YAML values a
// user may write (a boolean, a list) survive a round trip; TextString and TextMap decide
// what counts as text. A quoted "7" is a string, a plain 7 a number.
struct Text {
  // null when absent; otherwise string, number_integer, number_float, boolean, object or array.
  base::json::Sorted Value;
  // False when a YAML mapping used keys that are not strings (1: hi); TextMap then has none.
  bool StringKeys = true;

  static Text Of(std::string s);
  static Text Of(const char* s) { return Of(std::string(s)); }
  static Text Of(int64_t i);
  template <std::integral I>
    requires(!std::same_as<I, bool>)
  static Text Of(I i) {
    return Of(static_cast<int64_t>(i));
  }
  static Text Of(double d);
  static Text Of(const std::map<std::string, std::string>& byLocale);

  bool Absent() const { return Value.is_null(); }
  bool operator==(const Text&) const = default;
};

// ---- the records (field order is the YAML/JSON key order) ----

struct Project {
  std::string Name;           // name
  std::string Slug;           // slug: file-name stem, the {slug} token
  std::string DefaultLocale;  // default_locale: fallback caption locale
  bool operator==(const Project&) const = default;
};

struct Output {
  std::string Aspect;                // aspect: "16:9", "9:16" or "1:1"
  std::string Resolution;            // resolution: "720p", "1080p" or "4k"
  int64_t FPS = 0;                   // fps: 24, 30 or 60
  std::vector<std::string> Formats;  // formats: "mp4" and/or "gif"
  int64_t GIFFPS = 0;                // gif_fps: 8..24
  int64_t GIFWidth = 0;              // gif_width: pixels
  std::string Dir;                   // dir: relative to the workspace
  std::string FilenameTemplate;      // filename_template: {slug}, {locale}, {ext}
  bool operator==(const Output&) const = default;
};

struct Viewport {
  int64_t Width = 0;   // width, CSS pixels
  int64_t Height = 0;  // height, CSS pixels
  bool operator==(const Viewport&) const = default;
};

struct Browser {
  storyboard::Viewport Viewport;  // viewport
  int64_t DeviceScaleFactor = 0;  // device_scale_factor: 1 or 2
  std::string ColorScheme;        // color_scheme: "dark" or "light"
  Flag Headless;                  // headless: absent means true
  std::string Device;             // device (omit): "phone" or "tablet" emulates a touch device
  bool operator==(const Browser&) const = default;
};

// Backdrop settings (all omitted from YAML when empty).
struct Background {
  std::string Type;                 // type: solid, linear-gradient, radial-gradient, image
  std::vector<std::string> Colors;  // colors: hex colours
  int64_t Angle = 0;                // angle: gradient angle, degrees
  std::string ImagePath;            // image_path: workspace file
  bool operator==(const Background&) const = default;
};

struct Shadow {
  Flag Enabled;          // enabled: absent means drawn
  int64_t Blur = 0;      // blur
  double Opacity = 0;    // opacity
  int64_t OffsetY = 0;   // offset_y
  bool operator==(const Shadow&) const = default;
};

struct Cursor {
  std::string Style;        // style: macos-arrow, dot or none
  int64_t Size = 0;         // size: pixels
  std::string RippleColor;  // ripple_color: hex colour of click ripples
  bool operator==(const Cursor&) const = default;
};

struct Brand {
  std::string LogoPath;         // logo_path
  std::string LogoPosition;     // logo_position
  std::string IntroText;        // intro_text
  int64_t IntroDurationMs = 0;  // intro_duration_ms
  std::string OutroText;        // outro_text
  int64_t OutroDurationMs = 0;  // outro_duration_ms
  bool operator==(const Brand&) const = default;
};

struct Stage {
  std::string Preset;                  // preset: one of StagePresets
  storyboard::Background Background;   // background (omit)
  int64_t Padding = 0;                 // padding: pixels at 1080 lines
  int64_t BorderRadius = 0;            // border_radius: pixels at 1080 lines
  storyboard::Shadow Shadow;           // shadow (omit)
  std::string WindowChrome;            // window_chrome: macos-dark, macos-light, minimal, none,
                                       // phone, phone-landscape, tablet
  std::string WindowTitle;             // window_title
  storyboard::Cursor Cursor;           // cursor
  storyboard::Brand Brand;             // brand (omit)
  bool Keystrokes = false;             // keystrokes (omit): show what type actions type
  bool operator==(const Stage&) const = default;
};

// Caption and subtitle appearance.
struct Style {
  std::string FontFamily;    // font_family
  std::string FontsDir;      // fonts_dir: workspace directory of font files
  int64_t FontSize = 0;      // font_size: at 1080 output lines
  std::string Position;      // position
  int64_t MarginV = 0;       // margin_v
  std::string PrimaryColor;  // primary_color
  std::string OutlineColor;  // outline_color
  std::string BackColor;     // back_color
  std::string BoxStyle;      // box_style
  bool operator==(const Style&) const = default;
};

struct Subtitles {
  bool Enabled = false;              // enabled
  std::vector<std::string> Locales;  // locales: each in SupportedLocales
  storyboard::Style Style;           // style
  bool operator==(const Subtitles&) const = default;
};

struct BGM {
  std::string Path;   // path (omit)
  double Volume = 0;  // volume (omit)
  bool operator==(const BGM&) const = default;
};

struct Audio {
  std::map<std::string, std::string> VoiceoverByLocale;  // voiceover_by_locale (omit)
  storyboard::BGM BGM;                                   // bgm (omit)
  bool operator==(const Audio&) const = default;
};

// One step of the demo. Only Type is always written; every other field is left out when zero.
struct Action {
  std::string Type;        // type: one of ActionTypes
  std::string URL;         // url (goto)
  std::string WaitUntil;   // wait_until (goto): load or networkidle
  int64_t TimeoutMs = 0;   // timeout_ms
  int64_t DurationMs = 0;  // duration_ms: screen time
  Flag Blocking;           // blocking (caption): absent means false
  storyboard::Text Text;   // text (type, caption)
  std::string Selector;    // selector: CSS selector
  std::string Easing;      // easing: one of EasingNames
  std::string Target;      // target (zoom): selector, cursor, point, reset
  double Scale = 0;        // scale (zoom): 1.0..3.0
  std::string Style;       // style (highlight): ring or spotlight
  std::string Color;       // color (highlight)
  int64_t Padding = 0;     // padding (highlight)
  Flag Ripple;             // ripple (click): absent means true
  int64_t DelayMs = 0;     // delay_ms (type): per character
  Flag Clear;              // clear (type): absent means true
  int64_t DeltaY = 0;      // delta_y (scroll)
  int64_t Ms = 0;          // ms (wait)
  double X = 0;            // x (zoom target point)
  double Y = 0;            // y (zoom target point)
  bool operator==(const Action&) const = default;
};

struct Scene {
  std::string ID;               // id: unique, not blank
  std::string Title;            // title
  std::vector<Action> Actions;  // actions
  std::string Transition;       // transition (omit): "none" (a cut, also when empty) or "fade"
  int64_t TransitionMs = 0;     // transition_ms (omit): length of the fade; 0 means 400
  bool operator==(const Scene&) const = default;
};

struct Storyboard {
  int64_t Version = 0;                 // version: must be 1
  storyboard::Project Project;         // project
  storyboard::Output Output;           // output
  storyboard::Browser Browser;         // browser
  storyboard::Stage Stage;             // stage
  storyboard::Subtitles Subtitles;     // subtitles
  storyboard::Audio Audio;             // audio (omit)
  std::vector<Scene> Scenes;           // scenes
  bool operator==(const Storyboard&) const = default;
};

// ---- reading, defaults, writing ----

// Reads one YAML document strictly (unknown or repeated keys and values of the wrong kind
// are refused, naming the line), refuses a second non-empty document, applies defaults.
// Errors read "parse frim.yaml: ..."; an input without a document gives "parse frim.yaml: EOF".
base::Result<Storyboard> Parse(std::string_view data);

// Confines a storyboard file to be read. One that is simply not there, inside the workspace,
// is "<path>: no such file (frim init writes a starter)"; everything else is Confine's
// answer, so a path that escapes still says so.
base::Result<std::string> ConfineBoard(const std::string& root, const std::string& path);

// Fills zero fields with the defaults, in place. Idempotent; negative numbers stay.
void ApplyDefaults(Storyboard& sb);

// YAML: keys in field order, four-space indentation, empty omit-fields left out, absent
// flags written as null, map entries sorted by key. Parse(ToYAML(sb)) gives sb back.
base::Result<std::string> ToYAML(const Storyboard& sb);

// JSON with every field; absent flags, absent text and empty lists and maps are null.
base::json::Ordered ToJSON(const Storyboard& sb);
base::json::Ordered ToJSON(const Action& a);
// Reads the JSON form. Unknown keys are ignored, null leaves a field at zero, a value of
// the wrong kind fails naming its key path. No defaults are applied.
base::Result<Storyboard> FromJSON(const base::json::Sorted& v);
base::Result<Storyboard> FromJSON(const base::json::Ordered& v);

// ---- helpers ----

struct Size {
  int Width = 0;
  int Height = 0;
  bool operator==(const Size&) const = default;
};
// Output frame size for a resolution and aspect: "unknown resolution %q" / "unknown aspect %q".
base::Result<Size> Dimensions(std::string_view resolution, std::string_view aspect);

// Lower-case ASCII slug: letters and digits kept, runs of anything else become one "-",
// no "-" at either end. "My App!" -> "my-app".
std::string slugify(std::string_view text);

// The text as one string: strings as they are, numbers in plain decimal form; else "".
std::string TextString(const Action& a);
// The text as locale -> text, values converted to text; none for anything but a string-keyed map.
std::optional<std::map<std::string, std::string>> TextMap(const Action& a);

bool BlockingOrDefault(const Action& a);  // absent: false
bool ClearOrDefault(const Action& a);     // absent: true
bool RippleOrDefault(const Action& a);    // absent: true
bool HeadlessOrDefault(const Browser& b); // absent: true
bool ShadowEnabledOrDefault(const Shadow& s);  // absent: true

// ---- stage and audio settings with their defaults ----

// Where a brand logo may go; the first is the default.
inline constexpr std::array<std::string_view, 4> LogoPositions = {"bottom-right", "bottom-left", "top-right",
                                                                  "top-left"};
// The logo corner: the given position, else "bottom-right".
std::string LogoPositionOrDefault(const Brand& b);
// Title cards: a card is shown when its text is not blank, for its duration or 2000 ms.
int64_t IntroMs(const Brand& b);
int64_t OutroMs(const Brand& b);
// Background music level: the given volume, else 0.25.
double BGMVolumeOrDefault(const BGM& m);

// Shortest decimal text that reads back as f, never in exponent notation (42.0 -> "42").
std::string FormatDecimal(double f);

}  // namespace storyboard
