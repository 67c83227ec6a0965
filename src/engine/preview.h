// Previewing one frame: composed from a take exactly as the frame loop composes it, captions
// drawn by the compositor whatever FFmpeg could burn.
#pragma once

#include <span>
#include <string>

#include "base/error.h"
#include "engine/encode.h"
#include "engine/internal.h"
#include "engine/prepare.h"

namespace engine {

// The frame at t of the visuals (their screenshots present where the frame needs them).
base::Result<image::RGBA> composeStill(const Prepared& p, const Composition& c, std::span<const visual> visuals,
                                       const std::string& locale, int t, const compositor::FontFace* face);

// "7.2s": milliseconds as seconds, shortest form.
std::string seconds(int64_t ms);

}  // namespace engine
