// The render engine: one storyboard in, finished videos per subtitle locale out.
#pragma once

#include <cstdint>
#include <functional>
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

base::json::Ordered ToJSON(const Progress& p);
base::json::Ordered ToJSON(const Output& o);
base::json::Ordered ToJSON(const Result& r);

}  // namespace engine
