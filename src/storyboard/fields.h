// The record layout shared by the YAML reader and writer and the JSON form: for every record,
// its fields in declaration order with their keys and whether the YAML writer omits them
// when zero. A visitor gets v(key, field, omit) for each field; one table serves all four.
#pragma once

#include "storyboard/storyboard.h"

namespace storyboard::fields {

// Holds one field table per record type and a zero test built on those tables. A caller passes a
// visitor to visit, which hands it each key, field and omit flag in turn; the visitor decides what
// to do, so reading and writing share the same keys and order. Nested records are reached by the
// visitor calling visit again on a field. The isZero overloads judge single values, and
// ZeroVisitor extends that judgement to whole records.
constexpr bool kOmit = true;
constexpr bool kKeep = false;

// The record is taken by non-const reference so that a reading visitor can fill the fields in
// place.
template <class V> void visit(V& v, Project& r) {
  v("name", r.Name, kKeep);
  v("slug", r.Slug, kKeep);
  v("default_locale", r.DefaultLocale, kKeep);
}
template <class V> void visit(V& v, Output& r) {
  v("aspect", r.Aspect, kKeep);
  v("resolution", r.Resolution, kKeep);
  v("fps", r.FPS, kKeep);
  v("formats", r.Formats, kKeep);
  v("gif_fps", r.GIFFPS, kKeep);
  v("gif_width", r.GIFWidth, kKeep);
  v("dir", r.Dir, kKeep);
  v("filename_template", r.FilenameTemplate, kKeep);
}
template <class V> void visit(V& v, Viewport& r) {
  v("width", r.Width, kKeep);
  v("height", r.Height, kKeep);
}
template <class V> void visit(V& v, Browser& r) {
  v("viewport", r.Viewport, kKeep);
  v("device_scale_factor", r.DeviceScaleFactor, kKeep);
  v("color_scheme", r.ColorScheme, kKeep);
  v("headless", r.Headless, kKeep);
  v("device", r.Device, kOmit);
}
template <class V> void visit(V& v, Background& r) {
  v("type", r.Type, kOmit);
  v("colors", r.Colors, kOmit);
  v("angle", r.Angle, kOmit);
  v("image_path", r.ImagePath, kOmit);
}
template <class V> void visit(V& v, Shadow& r) {
  v("enabled", r.Enabled, kOmit);
  v("blur", r.Blur, kOmit);
  v("opacity", r.Opacity, kOmit);
  v("offset_y", r.OffsetY, kOmit);
}
template <class V> void visit(V& v, Cursor& r) {
  v("style", r.Style, kKeep);
  v("size", r.Size, kKeep);
  v("ripple_color", r.RippleColor, kKeep);
}
template <class V> void visit(V& v, Brand& r) {
  v("logo_path", r.LogoPath, kOmit);
  v("logo_position", r.LogoPosition, kOmit);
  v("intro_text", r.IntroText, kOmit);
  v("intro_duration_ms", r.IntroDurationMs, kOmit);
  v("outro_text", r.OutroText, kOmit);
  v("outro_duration_ms", r.OutroDurationMs, kOmit);
}
// kOmit on a nested record drops the whole key, but only when every field inside that record is
// zero.
template <class V> void visit(V& v, Stage& r) {
  v("preset", r.Preset, kKeep);
  v("background", r.Background, kOmit);
  v("padding", r.Padding, kKeep);
  v("border_radius", r.BorderRadius, kKeep);
  v("shadow", r.Shadow, kOmit);
  v("window_chrome", r.WindowChrome, kKeep);
  v("window_title", r.WindowTitle, kKeep);
  v("cursor", r.Cursor, kKeep);
  v("brand", r.Brand, kOmit);
  v("keystrokes", r.Keystrokes, kOmit);
}
template <class V> void visit(V& v, Style& r) {
  v("font_family", r.FontFamily, kKeep);
  v("fonts_dir", r.FontsDir, kKeep);
  v("font_size", r.FontSize, kKeep);
  v("position", r.Position, kKeep);
  v("margin_v", r.MarginV, kKeep);
  v("primary_color", r.PrimaryColor, kKeep);
  v("outline_color", r.OutlineColor, kKeep);
  v("back_color", r.BackColor, kKeep);
  v("box_style", r.BoxStyle, kKeep);
}
template <class V> void visit(V& v, Subtitles& r) {
  v("enabled", r.Enabled, kKeep);
  v("locales", r.Locales, kKeep);
  v("style", r.Style, kKeep);
}
template <class V> void visit(V& v, BGM& r) {
  v("path", r.Path, kOmit);
  v("volume", r.Volume, kOmit);
}
template <class V> void visit(V& v, Audio& r) {
  v("voiceover_by_locale", r.VoiceoverByLocale, kOmit);
  v("bgm", r.BGM, kOmit);
}
// One record carries the fields of every kind of action, so only type is kept unconditionally.
// With Type set, Ms = 500 and the rest zero, an omitting writer emits just type and ms. A plain
// number that is 0 is left out too, so it reads back the same as a missing key.
template <class V> void visit(V& v, Action& r) {
  v("type", r.Type, kKeep);
  v("url", r.URL, kOmit);
  v("wait_until", r.WaitUntil, kOmit);
  v("timeout_ms", r.TimeoutMs, kOmit);
  v("duration_ms", r.DurationMs, kOmit);
  v("blocking", r.Blocking, kOmit);
  v("text", r.Text, kOmit);
  v("selector", r.Selector, kOmit);
  v("easing", r.Easing, kOmit);
  v("target", r.Target, kOmit);
  v("scale", r.Scale, kOmit);
  v("style", r.Style, kOmit);
  v("color", r.Color, kOmit);
  v("padding", r.Padding, kOmit);
  v("ripple", r.Ripple, kOmit);
  v("delay_ms", r.DelayMs, kOmit);
  v("clear", r.Clear, kOmit);
  v("delta_y", r.DeltaY, kOmit);
  v("ms", r.Ms, kOmit);
  v("x", r.X, kOmit);
  v("y", r.Y, kOmit);
}
template <class V> void visit(V& v, Scene& r) {
  v("id", r.ID, kKeep);
  v("title", r.Title, kKeep);
  v("actions", r.Actions, kKeep);
  v("transition", r.Transition, kOmit);
  v("transition_ms", r.TransitionMs, kOmit);
}
// The root table. An overload for a new record belongs above visitConst, because templates that
// call visit look up the overloads declared before them.
template <class V> void visit(V& v, Storyboard& r) {
  v("version", r.Version, kKeep);
  v("project", r.Project, kKeep);
  v("output", r.Output, kKeep);
  v("browser", r.Browser, kKeep);
  v("stage", r.Stage, kKeep);
  v("subtitles", r.Subtitles, kKeep);
  v("audio", r.Audio, kOmit);
  v("scenes", r.Scenes, kKeep);
}

// Writers visit const records through the same table.
template <class V, class R> void visitConst(V& v, const R& r) { visit(v, const_cast<R&>(r)); }

// Zero values: what the YAML writer leaves out for omit-fields.
inline bool isZero(const std::string& s) { return s.empty(); }
// Number fields must be exactly int64_t or double. A plain int would match the record template
// below better than a conversion, and then fail to compile for lack of a visit overload.
inline bool isZero(int64_t i) { return i == 0; }
inline bool isZero(double d) { return d == 0; }
inline bool isZero(bool b) { return !b; }
// A flag explicitly set to false has a value, so it is not zero and gets written; only an unset
// one is left out.
inline bool isZero(const Flag& f) { return !f.has_value(); }
inline bool isZero(const Text& t) { return t.Absent(); }
template <class T> bool isZero(const std::vector<T>& l) { return l.empty(); }
inline bool isZero(const std::map<std::string, std::string>& m) { return m.empty(); }
// Declared ahead of ZeroVisitor so that its call to isZero can find this template for nested
// records; the two recurse into each other.
template <class R> bool isZero(const R& r);

// Starts out true and can only turn false. For a Brand with only IntroDurationMs = 500, the
// earlier fields leave it true, 500 clears it, and the later fields are no longer tested.
struct ZeroVisitor {
  bool zero = true;
  // The omit flag is ignored: a nonzero kKeep field also makes its record nonzero. The field is
  // taken as const because visitConst has cast the record's constness away.
  template <class F> void operator()(const char*, const F& f, bool) {
    if (zero && !isZero(f)) zero = false;
  }
};
template <class R> bool isZero(const R& r) {
  ZeroVisitor z;
  visitConst(z, r);
  return z.zero;
}

}  // namespace storyboard::fields
