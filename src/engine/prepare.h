// The first stage of a render: the request's overrides applied, the board validated and
// planned, the tools found and the user's files read, before anything is launched.
#pragma once

#include <functional>
#include <string>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "engine/internal.h"
#include "ffmpeg/ffmpeg.h"
#include "storyboard/storyboard.h"
#include "workspace/root.h"

namespace engine {

using ProgressFn = std::function<void(const Progress&)>;

// What the later stages need, all of it settled before the browser starts.
struct Prepared {
  explicit Prepared(workspace::Root r) : ws(std::move(r)) {}
  Prepared(Prepared&&) noexcept = default;

  workspace::Root ws;  // every output is made, and every input read, beneath it
  storyboard::Storyboard sb;  // the request's copy, overrides and defaults applied
  std::string outDir;         // confined beneath ws, not made yet
  std::vector<std::string> locales;
  ffmpeg::Tools tools;  // only when prepared for encoding
  std::string chrome;   // only when prepared for filming
  int width = 0, height = 0;
  int fps = 30, frames = 1;
  PlanResult plan;
  Assets assets;
  CaptionFont capFont;
  bool wantMP4 = false, wantGIF = false;
  ProgressFn progress;  // the request's; may be empty

  void report(const Progress& p) const {
    if (progress) progress(p);
  }
};

// What a caller is about to do: encoding needs FFmpeg, filming a browser.
struct Needs {
  bool encode = true;
  bool browser = true;
};

// Prepare as every front door's render does it, limited to the tools the caller needs (a
// render from a take films nothing; a preview encodes nothing).
base::Result<PreparedRender> prepareRender(const Request& req, Needs needs);

// prepareRender, then the user's files (pictures, music, fonts) and the frame count.
base::Result<Prepared> prepare(const base::Context& ctx, const Request& req, Needs needs = {});

}  // namespace engine
