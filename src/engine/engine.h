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
  // Compose from the footage kept by an earlier filming of the same actions (a take) instead
  // of filming again; films, and keeps the take, when there is none.
  bool ReuseTake = false;
  // The storyboard file as the workspace names it, recorded in the take; may be empty.
  std::string BoardPath;
};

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
