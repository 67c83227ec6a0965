// The render engine: one storyboard in, finished videos per subtitle locale out.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/json.h"

namespace storyboard {
struct Storyboard;
}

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

struct Request {
  std::string Workspace;
  const storyboard::Storyboard* Board = nullptr;  // required; never modified
  std::vector<std::string> Locales;
  std::vector<std::string> Formats;
  std::string Resolution;
  int FPS = 0;
  bool Headed = false;
  bool AllowFileURL = false;
  bool CI = false;
  std::string ChromePath;
  std::string FFmpegPath;
  std::function<void(const Progress&)> Progress;
};

base::Result<Result> Render(const base::Context& ctx, const Request& req);

base::json::Ordered ToJSON(const Progress& p);
base::json::Ordered ToJSON(const Output& o);
base::json::Ordered ToJSON(const Result& r);

}  // namespace engine
