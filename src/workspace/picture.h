// A picture the user names in a storyboard (a backdrop, a logo), read beneath the workspace
// root and decoded: the render and the polish read them the same way.
#pragma once

#include <string>

#include "base/error.h"
#include "image/image.h"
#include "workspace/root.h"

namespace workspace {

// Pictures larger than this are refused before they are read.
inline constexpr size_t kMaxPictureBytes = size_t{64} << 20;

// PNG or JPEG at path inside the workspace. Errors carry the setting's name in front, so a
// damaged file says which one it is: "logo: ..." when it cannot be read, "logo <path>: ..."
// when it cannot be decoded.
base::Result<image::RGBA> ReadPicture(const Root& ws, const std::string& path, const std::string& what);

}  // namespace workspace
