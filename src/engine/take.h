// Takes: the footage of a filming kept in the workspace, so that a render or a preview that
// changes only what is composed (captions, stage, locales, formats, rate, size) needs no
// browser. A take lives in out/.takes/<key>/: one manifest and the screenshots it names.
//
// The manifest is ours and versioned: a first line "frim-take <version> <sha256 of the rest>"
// and JSON after it. Screenshots are files named by their SHA-256, which the manifest also
// records with their size and pixel size. A take is outside input when read back (a cloned
// project may ship one): every count and size is bounded, no link is followed, and anything
// damaged or foreign is refused with a message that says which.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "engine/internal.h"
#include "storyboard/storyboard.h"
#include "workspace/root.h"

namespace engine {

inline constexpr int kTakeVersion = 1;
// The frim that films a take, recorded in it.
inline constexpr const char* kTakeFrimVersion = "0.1.0";
inline constexpr const char* kTakesDir = "out/.takes";
inline constexpr const char* kTakeManifest = "take.frim";
// Bounds on what a take may hold, far above what a board can film (500 actions).
inline constexpr size_t kMaxTakeManifest = size_t{8} << 20;
inline constexpr size_t kMaxTakeShots = 4096;
inline constexpr size_t kMaxTakeVisuals = 4096;
inline constexpr size_t kMaxShotBytes = size_t{64} << 20;
// Screenshots are at most the largest viewport at scale 2 (7680 x 4320).
inline constexpr int kMaxShotSide = 8192;
inline constexpr int64_t kMaxShotPixels = int64_t{40} << 20;

// The key of the footage a (defaulted) board films: a hash of the browser settings and every
// action, caption texts left out. 32 hex digits.
std::string takeKey(const storyboard::Storyboard& sb);

struct TakeShot {
  std::string sha256;  // also the file's name, with ".png"
  int64_t bytes = 0;
  int width = 0, height = 0;
};

// One filmed visual, without its times (those come from the plan of the render using it).
struct TakeVisual {
  int action = 0;  // index of the action in the board, counting across scenes
  int shot = 0;    // index into shots
  point from, to;
  double fromZoom = 1, toZoom = 1;
  point fromFocus, toFocus;
  std::optional<hl> highlight;
  bool ripple = false;
  point rippleAt;
  int64_t filmMs = 0;  // how long filming this action took
};

struct Take {
  int version = kTakeVersion;
  std::string key;
  int64_t createdMs = 0;  // Unix time
  std::string frim;       // frim's version
  std::string board;      // the storyboard file, as the workspace names it
  std::string project;    // the board's project name
  std::string chrome;     // the browser executable that filmed it
  int64_t filmMs = 0;     // the whole filming
  std::vector<TakeShot> shots;
  std::vector<TakeVisual> visuals;
};

// The manifest's bytes, and back. Parsing refuses another version, a damaged or truncated
// manifest and anything out of bounds, saying which.
std::string takeManifest(const Take& t);
base::Result<Take> parseTake(std::string_view manifest);

// The take directory of a key, beneath the workspace.
std::string takeDir(const std::string& key);

// Records a filming as it goes and writes it through the workspace's write primitive: each
// screenshot when first seen, the manifest last, once filming has succeeded. Writing is best
// effort for the render: a failure is kept (error()) and the render goes on.
class TakeWriter {
 public:
  TakeWriter(const workspace::Root& ws, Take meta);
  // Without a commit, what this writer added goes again: a failed filming leaves no trace.
  ~TakeWriter();
  TakeWriter(const TakeWriter&) = delete;
  TakeWriter& operator=(const TakeWriter&) = delete;
  // From filming's thread.
  void add(const visual& v);
  // Filming succeeded: the manifest is written and screenshots no longer named are removed.
  base::Result<void> commit();
  std::optional<base::Error> error() const;

 private:
  const workspace::Root& ws_;
  mutable std::mutex mu_;
  Take take_;
  std::optional<base::Error> err_;
  int64_t startMs_ = 0, lastMs_ = 0;
  bool dirMade_ = false;
  bool committed_ = false;
  std::vector<std::string> made_;      // screenshot files this writer created
  std::vector<std::string> dirsMade_;  // directories it created, outermost first
};

// The take for key: none when there is no manifest; an error when one is there and cannot be
// used (foreign, damaged, a link, not a file).
base::Result<std::optional<Take>> findTake(const workspace::Root& ws, const std::string& key);

// A screenshot of the take, read without following links and checked against the manifest.
base::Result<std::shared_ptr<const std::string>> readShot(const workspace::Root& ws, const Take& t, int shot);

// The visuals the take gives the plan, in step order, screenshots not read yet (their sizes
// are set). Fails when the plan has a step the take did not film.
base::Result<std::vector<visual>> takeVisuals(const Take& t, const storyboard::Storyboard& sb, const PlanResult& plan,
                                              std::vector<int>* shotOf = nullptr);

// Every take in the workspace, with what could be read of it; damaged ones carry the reason.
struct TakeEntry {
  std::string key;
  std::optional<Take> take;
  std::string problem;  // why the take cannot be used; empty when it can
  int64_t bytes = 0;    // manifest and screenshots
};
base::Result<std::vector<TakeEntry>> listTakes(const workspace::Root& ws);
base::Result<void> removeTake(const workspace::Root& ws, const std::string& key);

// Whether text is a key as takeKey makes them (and so a safe directory name).
bool isTakeKey(std::string_view key);

}  // namespace engine
