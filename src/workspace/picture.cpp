/*
 * Reads a picture through the root's confined, size-limited read and decodes it, prefixing either
 * failure with the setting it came from.
 */
#include "workspace/picture.h"

namespace workspace {

base::Result<image::RGBA> ReadPicture(const Root& ws, const std::string& path, const std::string& what) {
  auto bytes = ws.ReadUserFile(path, kMaxPictureBytes);
  if (!bytes) return base::Fail(base::Wrapf(bytes.error(), "{}: ", what));
  auto img = image::DecodeImage(*bytes);
  if (!img) return base::Fail(base::Wrapf(img.error(), "{} {}: ", what, path));
  return img;
}

}  // namespace workspace
