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
    } else if (r == '\\' || r == '{' || r == '}') {
      out += '\\';
      out += static_cast<char>(r);
    } else {
      base::utf8::Append(out, r);
    }
  }
  return out;
}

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
    if (c == '\0' || c == '\n' || c == '\r' || c == ',') continue;
    out += c;
  }
  return out.empty() ? "Arial" : out;
}

std::string formatASS(int64_t ms) {
  if (ms < 0) ms = 0;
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

base::Result<void> WriteASS(std::ostream& w, const std::vector<Cue>& cues, const std::string& fontName, int fontSize,
                            const std::string& primaryColor, const std::string& outlineColor,
                            const std::string& backColor, int alignment, int marginV, int borderStyle, int playResX,
                            int playResY) {
  std::string font = sanitizeFontName(fontName);
  std::string primary = assColor(primaryColor, "00FFFFFF");
  std::string outline = assColor(outlineColor, "002A170F");
  std::string back = assColor(backColor, "802A170F");
  if (playResX <= 0) playResX = 1920;
  if (playResY <= 0) playResY = 1080;
  if (fontSize <= 0) fontSize = 42;
  if (alignment == 0) alignment = 2;
  if (borderStyle == 0) borderStyle = 3;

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
      "Style: Default,{},{},&H{},&H{},&H{},&H{},0,0,0,0,100,100,0,0,{},2,0,{},40,40,{},1\n"
      "\n"
      "[Events]\n"
      "Format: Layer, Start, End, Style, Name, MarginL, MarginR, MarginV, Effect, Text\n",
      playResX, playResY, font, fontSize, primary, primary, outline, back, borderStyle, alignment, marginV);
  TRY(put(w, head));
  for (const Cue& c : cues) {
    std::string line = fmt::format("Dialogue: 0,{},{},Default,,0,0,0,,{}\n", formatASS(c.StartMs),
                                   formatASS(std::max(c.EndMs, c.StartMs)), EscapeASSText(c.Text));
    TRY(put(w, line));
  }
  w.flush();
  if (!w) return base::Fail("write subtitles: output stream failed");
  return {};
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
    TRY(put(w,
            fmt::format("{}\n{} --> {}\n{}\n\n", ++n, formatSRT(c.StartMs), formatSRT(c.EndMs), dropEmptyLines(text))));
  }
  w.flush();
  if (!w) return base::Fail("write subtitles: output stream failed");
  return {};
}

base::Result<void> WriteVTT(std::ostream& w, const std::vector<Cue>& cues) {
  TRY(put(w, "WEBVTT\n\n"));
  int n = 0;
  for (const Cue& c : cues) {
    std::string text;
    for (char ch : c.Text) {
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
