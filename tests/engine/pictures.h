// Pictures the engine tests film and compose.
#pragma once

#include <cstdint>
#include <string>

#include "image/image.h"

namespace enginetest {

// A w×h PNG of one opaque colour.
inline std::string SolidPNG(int w, int h, uint8_t r, uint8_t g, uint8_t b) {
  image::RGBA img(w, h);
  for (size_t i = 0; i < img.pix.size(); i += 4) {
    img.pix[i] = r;
    img.pix[i + 1] = g;
    img.pix[i + 2] = b;
    img.pix[i + 3] = 255;
  }
  return *image::EncodePNG(img);
}

}  // namespace enginetest
