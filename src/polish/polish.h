// Recording polish: cut the silent stretches out of a screen recording, frame what is left
// on a styled stage and burn in subtitles per locale. The planning half (silence report,
// kept segments, cue remapping, caption reading) is pure; Run drives FFmpeg.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <string>
#include <string_view>
#include <tuple>
#include <utility>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/json.h"

namespace workspace {
class Root;
}

namespace compositor {
struct Stage;
}

namespace polish {

// A kept stretch of the input recording, in milliseconds.
struct Segment {
  int64_t Start = 0;
  int64_t End = 0;  // exclusive in length sums
  friend bool operator==(const Segment&, const Segment&) = default;
};

// The cut plan, written beside the result as polish-plan.json.
struct Plan {
  int64_t OriginalDurationMs = 0;
  int64_t TrimmedDurationMs = 0;
  int64_t RemovedSilenceMs = 0;  // never below 0
  std::vector<Segment> Segments;
};

// What a running polish is doing, for a person watching: "silence" (finding the quiet
// stretches), "framing" (the FFmpeg pass; frames written of the trimmed total) and
// "subtitles" (one burn per locale). The fields mean what a render's progress fields mean.
struct Progress {
  std::string Phase;
  int Frame = 0;
  int TotalFrames = 0;
  double Percent = 0;  // 0..1 within the phase
  std::string Locale;
  std::string Message;
};

struct Request {
  std::string Workspace;      // empty: the current directory
  std::string InputPath;      // required, inside the workspace
  std::string OutputPath;     // empty: "out/polished.mp4"
  double Threshold = 0;       // dB; exactly 0 means -35
  int MinSilence = 0;         // ms; 0 means 600
  int Padding = 0;            // ms; 0 means 150
  bool KeepSilence = false;
  std::string Preset;         // empty: "midnight-aurora"
  std::string Aspect;         // empty: "16:9"
  std::vector<std::string> Locales;  // empty: en
  std::string FFmpegPath;     // empty: discovery
  std::string SubtitlesPath;  // SRT or JSON caption file; empty: no subtitles
  // Called on the caller's thread; none means no reports (and FFmpeg runs without its own).
  std::function<void(const Progress&)> Progress;
};

struct Result {
  ::polish::Plan Plan;
  std::vector<std::string> Outputs;  // the result video and its plan file
};

base::Result<Result> Run(const base::Context& ctx, const Request& req);

base::json::Ordered ToJSON(const Segment& s);
base::json::Ordered ToJSON(const Plan& p);
base::json::Ordered ToJSON(const Result& r);

// ---- Planning (pure) ----

// One silence from FFmpeg's detector, in seconds.
struct Silence {
  double Start = 0;
  double End = 0;
  friend bool operator==(const Silence&, const Silence&) = default;
};

// Reads silence_start/silence_end pairs out of the detector's log; a start still open at
// the end is closed at the duration.
std::vector<Silence> ParseSilence(std::string_view report, double durationSec);
// The stretches to keep, padded and merged; a recording silent throughout is kept whole.
std::vector<Segment> KeepSegments(int64_t durationMs, int64_t paddingMs, const std::vector<Silence>& silences);

struct Remapped {
  int64_t Start = 0;
  int64_t End = 0;
  bool Found = false;  // false: the cue lies wholly in removed silence
};
// Moves a cue from the input's timeline onto the cut one.
Remapped RemapCue(int64_t startMs, int64_t endMs, const std::vector<Segment>& segments);

// ---- Internals, exposed for tests ----

// One caption of the user's caption file; Text maps a locale code to its text.
struct transcriptCue {
  int64_t StartMs = 0;
  int64_t EndMs = 0;
  std::map<std::string, std::string> Text;
};

// The caption file (SRT, or a JSON array), read beneath the workspace root.
base::Result<std::vector<transcriptCue>> readCues(const workspace::Root& ws, const std::string& path);
// The caption text of a file: a JSON array when it starts with "[", else SRT.
base::Result<std::vector<transcriptCue>> parseCues(std::string_view data);
base::Result<std::vector<transcriptCue>> parseSRT(std::string_view text);
base::Result<int64_t> parseStamp(std::string_view text);

// Output size for an aspect: 16:9 (or empty), 9:16, 1:1.
base::Result<std::pair<int, int>> dimension(const std::string& aspect);
// FFmpeg's filter graph: trim and concatenate the segments, letterbox into the window,
// cut the rounded corners, lay it over the backdrop.
std::string filterScript(const std::vector<Segment>& segments, bool hasAudio, const compositor::Stage& stage);
// The whole FFmpeg argument list of the framing pass.
std::vector<std::string> polishArgs(const std::string& input, const std::string& backdrop, const std::string& mask,
                                    const std::string& filterFile, bool hasAudio, const std::string& output);

}  // namespace polish
