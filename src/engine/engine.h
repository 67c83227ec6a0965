// The render engine: one storyboard in, finished videos per subtitle locale out.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/json.h"
#include "ffmpeg/ffmpeg.h"
#include "storyboard/plan.h"
#include "storyboard/storyboard.h"
#include "workspace/root.h"

namespace engine {

struct Progress {
  std::string Phase;  // "launching", "compositing" or "subtitles"
  int Frame = 0;
  int TotalFrames = 0;
  double Percent = 0;
  std::string Locale;
  std::string Message;
};

struct Output {
  std::string Locale;
  std::string Format;  // "mp4" or "gif"
  std::string Path;
  int64_t Bytes = 0;
  int Width = 0;
  int Height = 0;
  double FPS = 0;
  std::string Codec;
  double DurationSec = 0;
};

struct Result {
  std::vector<Output> Outputs;
  int DurationMs = 0;
};

// A render as a front door asks for it: the storyboard as stored and the user's overrides.
struct Request {
  std::string Workspace;
  const storyboard::Storyboard* Board = nullptr;  // required; never modified
  std::vector<std::string> Locales;
  std::vector<std::string> Formats;
  std::string Resolution;
  int64_t FPS = 0;  // as asked, so that validation refuses a rate no render has instead of a cut one
  bool Headed = false;
  bool AllowFileURL = false;
  bool CI = false;
  std::string ChromePath;
  std::string FFmpegPath;
  std::function<void(const Progress&)> Progress;
  // Compose from the footage kept by an earlier filming of the same actions (a take) instead
  // of filming again; films, and keeps the take, when there is none.
  bool ReuseTake = false;
  // The storyboard file as the workspace names it, recorded in the take; may be empty.
  std::string BoardPath;
};

// The storyboard a request renders: a copy of its Board with the overrides (Resolution, FPS,
// Locales switching subtitles on, Formats) and then the defaults applied. Nothing is checked;
// a door that answers before a render starts validates this, as Prepare does.
storyboard::Storyboard BoardFor(const Request& req);

// A render decided before anything is started, the same whichever door asked: made only by
// Prepare, consumed by the render.
struct PreparedRender {
  workspace::Root Root;  // the workspace, resolved and held open; every file is made beneath it

  // As the request gave them.
  std::string Workspace;  // unresolved: the browser's URL policy gets it unchanged
  bool Headed = false;
  bool AllowFileURL = false;
  bool CI = false;
  std::function<void(const Progress&)> Progress;

  storyboard::Storyboard Board;      // BoardFor(request), validated
  std::vector<std::string> Locales;  // rendered in this order: the subtitle locales, else the default one
  ffmpeg::Tools Tools;
  std::string Chrome;  // the browser executable
  int Width = 0;       // output frames, from the resolution and aspect
  int Height = 0;
  storyboard::Timeline Plan;
  std::string OutDir;             // where the outputs go (made when the render writes)
  std::vector<std::string> MP4s;  // per locale, in Locales' order
};

// Overrides and defaults, validation (a clashing output name first, then the first validation
// error, unchanged), FFmpeg and browser discovery, frame size, plan and output paths, failing
// with the first problem as Render would. No browser is started and nothing is written.
base::Result<PreparedRender> Prepare(const Request& req);

// Prepare, then the render itself.
base::Result<Result> Render(const base::Context& ctx, const Request& req);

// One composed frame of the request's board as a PNG, from its take (filmed first when there
// is none). AtMs outside the video is refused, naming the board's duration.
struct Still {
  std::string PNG;
  int AtMs = 0;
  int DurationMs = 0;
  std::string Locale;
  int Width = 0, Height = 0;
  bool Filmed = false;  // no take was there: the board was filmed for it
  std::string Take;     // the take's key
};
// Without film, a board that has no take yet fails with kNoFootage instead of being filmed.
base::Result<Still> Preview(const base::Context& ctx, const Request& req, int atMs, const std::string& locale,
                            bool film = true);
inline constexpr const char* kNoFootage = "no footage yet: render once to film it";

// What is known of a kept take.
struct TakeSummary {
  std::string Key;
  std::string Board;    // the storyboard file that filmed it
  std::string Project;
  int64_t CreatedMs = 0;  // Unix time
  int64_t AgeSec = 0;
  int64_t Bytes = 0;
  int Shots = 0;
  int64_t FilmMs = 0;
  std::string Problem;  // why it cannot be used; empty when it can
};
// Every take in the workspace.
base::Result<std::vector<TakeSummary>> Takes(const std::string& workspace);
// The take the request's board would reuse, if one is there (Problem set when it is damaged).
base::Result<std::optional<TakeSummary>> TakeFor(const Request& req);
// Removes the takes that no storyboard in the workspace films; returns their keys.
base::Result<std::vector<std::string>> PruneTakes(const std::string& workspace);

base::json::Ordered ToJSON(const Progress& p);
base::json::Ordered ToJSON(const Output& o);
base::json::Ordered ToJSON(const Result& r);
base::json::Ordered ToJSON(const TakeSummary& t);

}  // namespace engine
