// Subtitle files: ASS (what FFmpeg's ass filter burns into videos), SRT and WebVTT.
#pragma once

#include <functional>
#include <ostream>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace subtitle {

// One caption, in milliseconds from the start of the video. Text may hold line feeds.
struct Cue {
  int StartMs = 0;
  int EndMs = 0;
  std::string Text;
};

// The script's one "Default" style and its canvas. The member defaults are frim's caption look
// on a 1080-line video; fill in what differs by name: {.FontName = "DejaVu Sans", .MarginV = 60}.
struct AssStyle {
  std::string FontName = "Arial";  // empty becomes "Arial" too
  int FontSize = 42;
  std::string PrimaryColor = "#FFFFFF";
  std::string OutlineColor = "#0F172A";
  std::string BackColor = "#0F172ACC";
  int Alignment = 2;    // numpad layout: 2 bottom centre, 8 top centre
  int MarginV = 44;
  int BorderStyle = 3;  // 3 an opaque box, 1 an outline
  int PlayResX = 1920;
  int PlayResY = 1080;
};

// Writes an ASS script with one "Default" style. Zero or negative sizes and alignment/border
// style 0 take their defaults (1920x1080, 42, 2, 3). Only write errors are reported.
base::Result<void> WriteASS(std::ostream& w, const std::vector<Cue>& cues, const AssStyle& style);

// How pill boxes are sized: the width of one line of text and the height of a line, in script
// pixels, as libass will draw them (fonts.h: LineMetrics). Without a width function the width
// is estimated from the character count.
struct PillMetrics {
  std::function<double(std::string_view)> Width;
  double LineHeight = 0;
};
// WriteASS with the captions on pills: each line of a cue gets a rounded box (radius half its
// height) in the back colour, drawn as a vector shape on layer 0, and the text is placed on
// layer 1 at the same spot, unwrapped, without box or outline of its own.
// The style's BorderStyle does not apply.
base::Result<void> WriteASSPill(std::ostream& w, const std::vector<Cue>& cues, const AssStyle& style,
                                const PillMetrics& metrics);

base::Result<void> WriteSRT(std::ostream& w, const std::vector<Cue>& cues);
base::Result<void> WriteVTT(std::ostream& w, const std::vector<Cue>& cues);

// Dialogue text: line feed to \N, control characters and U+FFFD dropped, { } escaped, and a
// word joiner after every backslash, so the user's \N, \n and \h show as typed.
std::string EscapeASSText(std::string_view text);
// "#RRGGBB[AA]" to ASS "AABBGGRR" (ASS alpha 00 is opaque); anything else gives fallback.
std::string assColor(std::string_view color, const std::string& fallback);
// ASS names may not hold NUL, line breaks or commas; empty becomes "Arial".
std::string sanitizeFontName(std::string_view name);

std::string formatASS(int64_t ms);  // H:MM:SS.cc
std::string formatSRT(int64_t ms);  // HH:MM:SS,mmm
std::string formatVTT(int64_t ms);  // HH:MM:SS.mmm

}  // namespace subtitle
