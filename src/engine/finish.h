// The last stage of a render, per locale: the GIF made, every file probed and listed in the
// result. It runs beside the next locale's encode.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <thread>

#include "base/context.h"
#include "base/error.h"
#include "engine/internal.h"
#include "ffmpeg/ffmpeg.h"
#include "storyboard/storyboard.h"
#include "workspace/root.h"

namespace engine {

struct GIFSettings {
  int width = 960;
  int fps = 15;
};
GIFSettings gifSettings(const storyboard::Storyboard& sb);

// The GIF's first pass for locale j's encode, when the GIF can be made from that encode's
// frames: wanted, with settings in range (otherwise the GIF step reports them, after the MP4
// as always) and frames that are the MP4's (a raw encode with a voice-over stops at the
// shorter of video and audio; that GIF is still made from the MP4).
std::optional<ffmpeg::GIFPass> gifPass(const storyboard::Storyboard& sb, bool wantGIF, const std::string& tmpDir,
                                       size_t j);

// How a locale's GIF is made: from the frames its encode stored (pass), else from its MP4.
struct GIFSource {
  std::optional<ffmpeg::GIFPass> pass;
};

// The locale's output file for ext, confined to the workspace.
base::Result<std::string> outputPath(const std::string& root, const storyboard::Storyboard& sb,
                                     const std::string& locale, const std::string& ext);

base::Result<Output> probeOutput(const base::Context& ctx, const ffmpeg::Tools& tools, const workspace::Root& ws,
                                 const std::string& path, const std::string& locale, const std::string& format);

// The locale's MP4 probed (or removed when not wanted) and its GIF made and probed, appended
// to result in that order.
base::Result<void> appendOutputs(const base::Context& ctx, const ffmpeg::Tools& tools, const workspace::Root& ws,
                                 Result& result, const storyboard::Storyboard& sb, const std::string& locale,
                                 const std::string& mp4Path, const std::string& outDir, bool wantMP4, bool wantGIF,
                                 const GIFSource& source);

// A locale's GIF and probes run while the next locale encodes: making a GIF keeps about one
// core busy and an encode both, so side by side they fill the machine instead of taking
// turns. Outputs still land in locale order, and an earlier locale's failure is reported
// before a later one's, as if the work had run one piece after the other.
class Finisher {
 public:
  Finisher(Result& result, const base::Context& encodes) : result_(result), encodes_(encodes) {}
  ~Finisher() {
    if (thread_.joinable()) thread_.join();
  }
  Finisher(const Finisher&) = delete;
  Finisher& operator=(const Finisher&) = delete;

  // Waits for the running task, appends its outputs and returns its error.
  base::Result<void> wait();
  // Runs task after the previous one; a failure cancels the encodes, which are doomed then.
  base::Result<void> start(std::function<base::Result<void>(Result&)> task);

 private:
  void run(const std::function<base::Result<void>(Result&)>& task);

  Result& result_;
  base::Context encodes_;
  std::jthread thread_;
  Result done_;
  base::Result<void> status_;
};

}  // namespace engine
