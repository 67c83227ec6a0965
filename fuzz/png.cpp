// The PNG decoder: both paths (the fast one for plain 8-bit RGB(A), libspng for the rest),
// with and without checksums, and the size probe.
#include "fuzz.h"
#include "image/image.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view png = fuzz::Text(data, size);
  (void)image::PNGSize(png);
  (void)image::DecodePNG(png);
  image::RGBA out;
  (void)image::DecodePNGInto(png, out, false);
  (void)image::DecodePNGInto(png, out, true);
  return 0;
}
