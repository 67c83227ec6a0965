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
#include "image/image.h"
#include "workspace/root.h"

namespace polish {

// The stage every polish frames its recording on: fixed window, title and shadow.
compositor::Options stageOptions(const std::string& preset);

// An 8-bit grey image of the stage's content rectangle: 255 where the window may show
// the recording, 0 in the rounded corners.
image::Gray maskImage(const compositor::Stage& stage);
base::Result<void> writePNG(const std::string& path, const image::RGBA& img);
base::Result<void> writePNG(const std::string& path, const image::Gray& img);

struct Segment;

// Writes sub_<locale>.ass beside the output for every locale (cues moved onto the cut
// timeline) and, when FFmpeg has the ass filter, burns each into a video: the output itself
// for one locale, <stem>-<locale>.mp4 beside it for several; a target that is the input
// recording (input: its fstat) is refused. Every file is read and written beneath ws.
base::Result<void> burnSubtitles(const base::Context& ctx, const workspace::Root& ws, const std::string& ffmpegPath,
                                 const std::string& output, const std::string& captions, bool canBurn,
                                 std::vector<std::string> locales, const std::vector<Segment>& segments,
                                 const struct stat& input,
                                 const std::function<void(size_t index, const std::string& locale)>& onLocale = {});

}  // namespace polish
