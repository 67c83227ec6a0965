// The program's version, set once in the top-level CMakeLists (project VERSION).
#pragma once

namespace base {

// "0.1.0": what `frim version`, the studio's health check and the tool server report.
const char* Version();

}  // namespace base
