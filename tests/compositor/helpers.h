// Small helpers for the compositor tests.
#pragma once

#include <gtest/gtest.h>

#include <array>
#include <string>

#include "compositor/compositor.h"

namespace ctest {

using Px = std::array<int, 4>;

inline Px px(const image::RGBA& img, int x, int y) {
  const uint8_t* p = img.at(x, y);
  return {p[0], p[1], p[2], p[3]};
}

inline Px rgb(uint32_t v, int a = 255) { return {int(v >> 16 & 255), int(v >> 8 & 255), int(v & 255), a}; }

// One blend of colour c at alpha a over old, as the compositor defines it (opaque result).
inline Px over(Px old, Px c, int a) {
  double f = a / 255.0;
  return {int(old[0] * (1 - f) + c[0] * f), int(old[1] * (1 - f) + c[1] * f), int(old[2] * (1 - f) + c[2] * f), 255};
}

inline image::RGBA solid(int w, int h, Px c) {
  image::RGBA img(w, h);
  for (size_t i = 0; i < img.pix.size(); i += 4) {
    for (int k = 0; k < 4; k++) img.pix[i + k] = static_cast<uint8_t>(c[k]);
  }
  return img;
}

inline std::string str(Px p) {
  return "(" + std::to_string(p[0]) + "," + std::to_string(p[1]) + "," + std::to_string(p[2]) + "," +
         std::to_string(p[3]) + ")";
}

}  // namespace ctest
