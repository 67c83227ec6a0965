#include "workspace/picture.h"

namespace workspace {

namespace {

template <class T>
base::Result<T> named(base::Result<T> r, const std::string& what) {
  if (r) return r;
  return base::Fail(base::Error::Wrap(what + ": " + r.error().message(), r.error()));
}

}  // namespace

base::Result<image::RGBA> ReadPicture(const Root& ws, const std::string& path, const std::string& what) {
  std::string bytes = TRY(named(ws.ReadUserFile(path, kMaxPictureBytes), what));
  return named(image::DecodeImage(bytes), what + " " + path);
}

}  // namespace workspace
