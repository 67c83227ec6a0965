// Pipeline helpers shared by the polish's own sources and its tests.
#pragma once

#include <sys/types.h>

#include <string>
#include <string_view>

#include "base/error.h"
#include "image/image.h"

namespace compositor {
struct Stage;
}

namespace polish {

// An 8-bit grey image of the stage's content rectangle: 255 where the window may show
// the recording, 0 in the rounded corners.
image::Gray maskImage(const compositor::Stage& stage);
// Creates or truncates path with the given permission (before the umask).
base::Result<void> writeFileMode(const std::string& path, std::string_view data, mode_t mode);
base::Result<void> writePNG(const std::string& path, const image::RGBA& img);
base::Result<void> writePNG(const std::string& path, const image::Gray& img);

}  // namespace polish
