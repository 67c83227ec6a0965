// Pictures users bring (logos, backdrops): the PNG or JPEG sniffing, the size check before
// decoding and both decoders, with the default bound and with a small one.
#include "fuzz.h"
#include "image/image.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view bytes = fuzz::Text(data, size);
  (void)image::DecodeImage(bytes);
  (void)image::DecodeImage(bytes, 4096);
  (void)image::DecodeJPEG(bytes, 4096);
  return 0;
}
