/*
 * Turns a list of timed captions into ASS, SRT or WebVTT text on a stream. The ASS writers first
 * resolve the caller's style, filling unset values and converting colours, then write the header
 * and the Dialogue lines; the pill variant draws a rounded box behind each non-empty text line on
 * layer 0 and puts the text on layer 1. The SRT and WebVTT writers number the cues and strip what
 * would break their block format. Output goes through put, which checks the stream, and the
 * writers flush and check again before reporting success.
 */
#include "subtitle/subtitle.h"

#include <fmt/format.h>

#include <algorithm>
#include <charconv>
#include <cstring>

#include "base/strings.h"
#include "base/utf8.h"

namespace subtitle {
namespace {

base::Result<void> put(std::ostream& w, std::string_view s) {
  w.write(s.data(), static_cast<std::streamsize>(s.size()));
  if (!w) return base::Fail("write subtitles: output stream failed");
  return {};
}

bool isHex(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }

std::string trimSpace(std::string_view s) {
  auto sp = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f'; };
  size_t b = 0, e = s.size();
  while (b < e && sp(s[b])) b++;
  while (e > b && sp(s[e - 1])) e--;
  return std::string(s.substr(b, e - b));
}

// An empty line ends a cue in SRT and WebVTT, so one inside a caption would cut it short and
// turn the rest into a stray block; such lines are dropped (a leading line break too).
std::string dropEmptyLines(const std::string& text) {
  std::string out;
  out.reserve(text.size());
  for (char ch : text) {
    // A break is kept only after a non-empty line, so "\na\n\nb" comes out as "a\nb".
    if (ch == '\n' && (out.empty() || out.back() == '\n')) continue;
    out += ch;
  }
  return out;
}

}  // namespace

std::string EscapeASSText(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (size_t i = 0; i < text.size();) {
    auto [r, n] = base::utf8::Decode(text, i);
    i += n;
    if (r == '\n') {
      out += "\\N";
    } else if (r == '\r' || r == base::utf8::kError || r < 0x20) {
      // dropped: carriage returns, controls and undecodable bytes
    } else if (r == '\\') {
      // libass reads no escape for a backslash itself ("\\" shows two), but takes \N, \n
      // and \h as commands: a word joiner after each backslash keeps it one drawn backslash
      // and whatever follows it plain text. The joiner has no width.
      out += "\\\u2060";
    } else if (r == '{' || r == '}') {
      // An unescaped brace could open an override block and hide the text inside it.
      out += '\\';
      out += static_cast<char>(r);
    } else {
      base::utf8::Append(out, r);
    }
  }
  return out;
}

// Takes RRGGBB or RRGGBBAA, with or without '#', and returns the eight digits AABBGGRR; the
// fallback is returned as given and so must already have that form. "#11223380" gives alpha 255 -
// 128 = 127 and "7F332211"; "#FFCC00" gives "0000CCFF".
std::string assColor(std::string_view color, const std::string& fallback) {
  std::string s = trimSpace(color);
  if (!s.empty() && s[0] == '#') s.erase(0, 1);
  if (s.size() != 6 && s.size() != 8) return fallback;
  if (!std::all_of(s.begin(), s.end(), isHex)) return fallback;
  for (char& c : s) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  std::string aa = "00";
  if (s.size() == 8) {
    // ASS counts transparency where CSS counts opacity.
    int a = 0;
    std::from_chars(s.data() + 6, s.data() + 8, a, 16);  // two hex digits, checked above
    aa = fmt::format("{:02X}", 255 - a);
  }
  return aa + s.substr(4, 2) + s.substr(2, 2) + s.substr(0, 2);
}

std::string sanitizeFontName(std::string_view name) {
  std::string out;
  for (char c : name) {
    // A comma separates the fields of the Style line and a line break ends it, so either would
    // shift or cut the fields after the font name.
    if (c == '\0' || c == '\n' || c == '\r' || c == ',') continue;
    out += c;
  }
  return out.empty() ? "Arial" : out;
}

std::string formatASS(int64_t ms) {
  if (ms < 0) ms = 0;
  // Centiseconds are cut, not rounded: 3723456 ms is 1:02:03.45. Hours aren't wrapped.
  return fmt::format("{}:{:02}:{:02}.{:02}", ms / 3600000, (ms / 60000) % 60, (ms / 1000) % 60, (ms / 10) % 100);
}

std::string formatSRT(int64_t ms) {
  if (ms < 0) ms = 0;
  return fmt::format("{:02}:{:02}:{:02},{:03}", ms / 3600000, (ms / 60000) % 60, (ms / 1000) % 60, ms % 1000);
}

std::string formatVTT(int64_t ms) {
  std::string s = formatSRT(ms);
  std::replace(s.begin(), s.end(), ',', '.');
  return s;
}

namespace {

// Style values with the defaults filled in. The colours are AABBGGRR digits without the &H prefix,
// which writeHead adds.
struct resolvedStyle {
  std::string font, primary, outline, back;
  int fontSize = 42, alignment = 2, marginV = 0, borderStyle = 3, outlineWidth = 2, playResX = 1920, playResY = 1080;
};

resolvedStyle resolve(const AssStyle& in) {
  resolvedStyle st;
  st.font = sanitizeFontName(in.FontName);
  st.primary = assColor(in.PrimaryColor, "00FFFFFF");
  st.outline = assColor(in.OutlineColor, "002A170F");
  st.back = assColor(in.BackColor, "802A170F");
  // Zero stands for unset. Sizes treat negatives that way too, while alignment and border style
  // pass other values through and the margin is taken as it is.
  st.playResX = in.PlayResX <= 0 ? 1920 : in.PlayResX;
  st.playResY = in.PlayResY <= 0 ? 1080 : in.PlayResY;
  st.fontSize = in.FontSize <= 0 ? 42 : in.FontSize;
  st.alignment = in.Alignment == 0 ? 2 : in.Alignment;
  st.marginV = in.MarginV;
  st.borderStyle = in.BorderStyle == 0 ? 3 : in.BorderStyle;
  return st;
}

base::Result<void> writeHead(std::ostream& w, const resolvedStyle& st) {
  // Arguments follow the order of the placeholders, PlayRes first and then the Style fields;
  // primary is passed twice, as the secondary colour repeats it. A change to the Format line has
  // to be matched in the Style line and here.
  std::string head = fmt::format(
      "[Script Info]\n"
      "ScriptType: v4.00+\n"
      "PlayResX: {}\n"
      "PlayResY: {}\n"
      "WrapStyle: 0\n"
      "ScaledBorderAndShadow: yes\n"
      "\n"
      "[V4+ Styles]\n"
      "Format: Name, Fontname, Fontsize, PrimaryColour, SecondaryColour, OutlineColour, BackColour, Bold, Italic, "
      "Underline, StrikeOut, ScaleX, ScaleY, Spacing, Angle, BorderStyle, Outline, Shadow, Alignment, MarginL, "
      "MarginR, MarginV, Encoding\n"
      "Style: Default,{},{},&H{},&H{},&H{},&H{},0,0,0,0,100,100,0,0,{},{},0,{},40,40,{},1\n"
      "\n"
      "[Events]\n"
      "Format: Layer, Start, End, Style, Name, MarginL, MarginR, MarginV, Effect, Text\n",
      st.playResX, st.playResY, st.font, st.fontSize, st.primary, st.primary, st.outline, st.back, st.borderStyle,
      st.outlineWidth, st.alignment, st.marginV);
  return put(w, head);
}

base::Result<void> finish(std::ostream& w) {
  // Buffered text may reach its destination only now, so success can't be reported before the
  // flush.
  w.flush();
  if (!w) return base::Fail("write subtitles: output stream failed");
  return {};
}

// A half-circle end drawn as two cubic curves; k places the control points of a quarter circle.
constexpr double kQuarter = 0.5523;

std::string pillPath(long x0, long y0, long x1, long y1) {
  const long r = (y1 - y0) / 2, ym = y0 + r;
  const long k = std::lround(r * kQuarter);
  // A box narrower than its two round ends is widened to the right, which keeps the straight edges
  // from running backwards.
  if (x1 - x0 < 2 * r) x1 = x0 + 2 * r;
  return fmt::format("m {} {} l {} {} b {} {} {} {} {} {} b {} {} {} {} {} {} l {} {} b {} {} {} {} {} {} b {} {} {} {} {} {}",
                     x0 + r, y0, x1 - r, y0,                                   //
                     x1 - r + k, y0, x1, ym - k, x1, ym,                       //
                     x1, ym + k, x1 - r + k, y1, x1 - r, y1,                   //
                     x0 + r, y1,                                               //
                     x0 + r - k, y1, x0, ym + k, x0, ym,                       //
                     x0, ym - k, x0 + r - k, y0, x0 + r, y0);
}

std::vector<std::string> splitLines(const std::string& text) {
  std::vector<std::string> out;
  size_t start = 0;
  for (;;) {
    size_t nl = text.find('\n', start);
    out.push_back(text.substr(start, nl == std::string::npos ? std::string::npos : nl - start));
    if (nl == std::string::npos) break;
    start = nl + 1;
  }
  return out;
}

}  // namespace

base::Result<void> WriteASS(std::ostream& w, const std::vector<Cue>& cues, const AssStyle& style) {
  const resolvedStyle st = resolve(style);
  TRY(writeHead(w, st));
  for (const Cue& c : cues) {
    // An end before the start is raised to it, so a cue can't run backwards.
    std::string line = fmt::format("Dialogue: 0,{},{},Default,,0,0,0,,{}\n", formatASS(c.StartMs),
                                   formatASS(std::max(c.EndMs, c.StartMs)), EscapeASSText(c.Text));
    TRY(put(w, line));
  }
  return finish(w);
}

base::Result<void> WriteASSPill(std::ostream& w, const std::vector<Cue>& cues, const AssStyle& style,
                                const PillMetrics& metrics) {
  // The text carries no box of its own: the pill beneath it is the box.
  AssStyle outlined = style;
  // Border style 3 would make libass draw its own opaque box; 1 together with the zero outline set
  // below leaves the bare text.
  outlined.BorderStyle = 1;
  resolvedStyle st = resolve(outlined);
  st.outlineWidth = 0;
  TRY(writeHead(w, st));
  // Without a measured line height the font size is used. A height of 50 gives padV 10, boxH 70
  // and r 35.
  const double lineH = metrics.LineHeight > 0 ? metrics.LineHeight : st.fontSize;
  const long padV = std::lround(lineH * 0.2);
  const long boxH = std::lround(lineH) + 2 * padV;
  const long r = boxH / 2;
  const bool top = st.alignment >= 7;
  const long cx = st.playResX / 2;
  // Fill colour and transparency of the drawing: the back colour, "AABBGGRR".
  const std::string fill = fmt::format("\\1c&H{}&\\1a&H{}&", st.back.substr(2), st.back.substr(0, 2));
  for (const Cue& c : cues) {
    const std::string start = formatASS(c.StartMs), end = formatASS(std::max(c.EndMs, c.StartMs));
    const std::vector<std::string> lines = splitLines(c.Text);
    const long n = static_cast<long>(lines.size());
    // Top edge of the first text line: with height 1080, a bottom margin of 40 and one line of 50
    // it is 990, and that line's box runs from 980 to 1050.
    const long blockTop = top ? st.marginV : st.playResY - st.marginV - std::lround(lineH * n);
    std::string text;
    for (long i = 0; i < n; i++) {
      const std::string& line = lines[static_cast<size_t>(i)];
      if (i) text += "\\N";
      text += EscapeASSText(line);
      if (EscapeASSText(line).empty()) continue;  // an empty line gets no box
      double width = metrics.Width ? metrics.Width(line) : 0.55 * st.fontSize * static_cast<double>(base::utf8::RuneCount(line));
      // The negated test catches NaN too; an unusable width shrinks the pill to its two round
      // ends.
      if (!(width >= 0) || width > 1e6) width = 0;
      // Half the text plus one end radius, so the round ends lie outside the text: width 200 with
      // r 35 gives 135, and around x = 960 the box spans 825 to 1095.
      const long half = std::lround(width / 2) + r;
      const long y0 = blockTop + std::lround(lineH * i) - padV;
      // \an7 with \pos(0,0) makes the drawing's coordinates equal script coordinates, and \p1
      // starts drawing mode at scale 1. The lower layer keeps the box behind the text.
      TRY(put(w, fmt::format("Dialogue: 0,{},{},Default,,0,0,0,,{{\\an7\\pos(0,0)\\bord0\\shad0{}\\p1}}{}{{\\p0}}\n", start,
                             end, fill, pillPath(cx - half, y0, cx + half, y0 + boxH))));
    }
    // Placed where the pills were measured for, on one line each: no wrapping.
    const long anchorY = top ? st.marginV : st.playResY - st.marginV;
    TRY(put(w, fmt::format("Dialogue: 1,{},{},Default,,0,0,0,,{{\\an{}\\pos({},{})\\q2}}{}\n", start, end,
                           top ? 8 : 2, cx, anchorY, text)));
  }
  return finish(w);
}

base::Result<void> WriteSRT(std::ostream& w, const std::vector<Cue>& cues) {
  int n = 0;
  for (const Cue& c : cues) {
    std::string text;
    text.reserve(c.Text.size());
    for (size_t i = 0; i < c.Text.size(); i++) {
      unsigned char ch = static_cast<unsigned char>(c.Text[i]);
      // CRLF becomes LF, a lone CR goes, and so does every other control but LF.
      if (ch == '\n' || ch >= 0x20) text += static_cast<char>(ch);
    }
    // Carriage returns have to be gone by now: in "a\r\n\r\nb" they would hide the empty line from
    // dropEmptyLines. With them removed the text becomes "a\nb".
    TRY(put(w,
            fmt::format("{}\n{} --> {}\n{}\n\n", ++n, formatSRT(c.StartMs), formatSRT(c.EndMs), dropEmptyLines(text))));
  }
  w.flush();
  if (!w) return base::Fail("write subtitles: output stream failed");
  return {};
}

base::Result<void> WriteVTT(std::ostream& w, const std::vector<Cue>& cues) {
  // The signature and the blank line after it have to precede the first cue.
  TRY(put(w, "WEBVTT\n\n"));
  int n = 0;
  for (const Cue& c : cues) {
    std::string text;
    for (char ch : c.Text) {
      // As in WriteSRT, this goes before the search for empty lines; other control characters are
      // kept here.
      if (ch != '\r') text += ch;
    }
    TRY(put(w,
            fmt::format("{}\n{} --> {}\n{}\n\n", ++n, formatVTT(c.StartMs), formatVTT(c.EndMs), dropEmptyLines(text))));
  }
  w.flush();
  if (!w) return base::Fail("write subtitles: output stream failed");
  return {};
}

}  // namespace subtitle
