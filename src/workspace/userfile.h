// The user's own files that a storyboard names (a logo, a backdrop image, music, a fonts
// directory): every open of them goes through here, so the workspace boundary and the checks
// against hostile files (a FIFO that never ends, a device, a file of many gigabytes) live in
// one place.
#pragma once

#include <cstddef>
#include <string>

#include "base/error.h"

namespace workspace {

// The bytes of a regular file inside the workspace; at most maxBytes of them, a larger file
// fails with "<path>: file is larger than N MB".
base::Result<std::string> ReadUserFile(const std::string& root, const std::string& path, size_t maxBytes);

// The confined path of a regular file inside the workspace, for a program that opens it
// itself (FFmpeg reads music this way). A FIFO or device fails with "<path>: not a regular file".
base::Result<std::string> UserFilePath(const std::string& root, const std::string& path);

// The confined path of a directory inside the workspace.
base::Result<std::string> UserDirPath(const std::string& root, const std::string& path);

}  // namespace workspace
