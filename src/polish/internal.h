// Pipeline helpers shared by the polish's own sources and its tests.
#pragma once

#include <sys/stat.h>
#include <sys/types.h>

#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "compositor/compositor.h"
#include <memory>

#include "image/image.h"
#include "workspace/root.h"
#include "storyboard/storyboard.h"
#include "subtitle/fonts.h"

namespace polish {

// The stage every polish frames its recording on: fixed window, title and shadow.
compositor::Options stageOptions(const std::string& preset);

// A storyboard's look for framing a recording, with its pictures and caption font read.
struct Look {
  std::shared_ptr<const storyboard::Storyboard> board;  // none: the fixed polish look
  image::RGBA backdrop, logo;
  subtitle::FontMatch family;
};
// Every file is read beneath ws (Root::ReadUserFile).
base::Result<Look> loadLook(const workspace::Root& ws, const std::string& storyboardPath);
// The storyboard's backdrop, shadow and logo over the polish options; nothing without one.
void applyLook(compositor::Options& opt, const Look& look);
struct CaptionLook;
// The caption font and box of the look; the font comes to libass alone, from tmpDir.
base::Result<CaptionLook> captionLookOf(const Look& look, const std::string& tmpDir);

// An 8-bit grey image of the stage's content rectangle: 255 where the window may show
// the recording, 0 in the rounded corners.
image::Gray maskImage(const compositor::Stage& stage);
base::Result<void> writePNG(const std::string& path, const image::RGBA& img);
base::Result<void> writePNG(const std::string& path, const image::Gray& img);

struct Segment;

// How burnt captions look: the fixed polish style unless a storyboard says otherwise.
struct CaptionLook {
  std::string fontName = "Arial";
  std::string boxStyle = "box";  // "pill", "outline" or the opaque box
  std::string fontsDir;          // for the ass filter; empty for none
  subtitle::FontMatch measure;   // the font libass draws with, to size pills
};

// Writes sub_<locale>.ass beside the output for every locale (cues moved onto the cut
// timeline) and, when FFmpeg has the ass filter, burns each into a video: the output itself
// for one locale, <stem>-<locale>.mp4 beside it for several; a target that is the input
// recording (input: its fstat) is refused. Every file is read and written beneath ws.
base::Result<void> burnSubtitles(const base::Context& ctx, const workspace::Root& ws, const std::string& ffmpegPath,
                                 const std::string& output, const std::string& captions, bool canBurn,
                                 std::vector<std::string> locales, const std::vector<Segment>& segments,
                                 const struct stat& input, const CaptionLook& look = {},
                                 const std::function<void(size_t index, const std::string& locale)>& onLocale = {});

}  // namespace polish
