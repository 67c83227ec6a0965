// The compose/encode stage of a render: the stage painted once, then either one caption-free
// master encode with a subtitle burn per locale, or one encode per locale (direct).
#pragma once

#include <memory>
#include <string>

#include "base/context.h"
#include "base/error.h"
#include "compositor/compositor.h"
#include "engine/filming.h"
#include "engine/internal.h"
#include "engine/prepare.h"
#include "ffmpeg/ffmpeg.h"

namespace engine {

// What composing frames needs beyond the footage: the painted stage and the faces.
struct Composition {
  compositor::Stage stage;
  ffmpeg::EncodeExtras extras;  // fonts for the ass filter, music
  std::unique_ptr<compositor::FontFace> cardFace;  // title cards; none draws the bitmap font
  std::unique_ptr<compositor::FontFace> keysFace;  // the keystroke label; none: the bitmap font
};

// The stage options the board asks for.
compositor::Options stageOptions(const Prepared& p);

// Paints the stage and opens the faces. tmpDir, when not empty, receives a copy of the caption
// font for the ass filter.
base::Result<Composition> composition(const Prepared& p, const std::string& tmpDir);

// The caption face of a locale: the board's font family when found, the locale's own font
// supplying what it lacks.
base::Result<std::unique_ptr<compositor::FontFace>> captionFace(const Prepared& p, const std::string& locale);

// Frame-loop inputs common to every encode of the render.
PipeInputs pipeInputs(const Prepared& p, const Composition& c);

// One render's encodes: where they write, what they read, whom they wait for.
struct Encodes {
  const Prepared& p;
  const Composition& c;
  Footage& footage;
  Filming& filming;       // the first encode reports filming's failure before its own
  bool onePass = false;   // a single composition: its frame loop may drop screenshots
  const base::Context& ctx;      // the render's
  const base::Context& encodes;  // the encodes', cancelled by a failed GIF or filming
  std::string tmpDir;
  std::string outDir;
};

// Whether the render composes once and burns subtitles per locale.
bool masterMode(const Prepared& p);

base::Result<Result> encodeMaster(const Encodes& e);
base::Result<Result> encodeDirect(const Encodes& e);

}  // namespace engine
