// Small stand-ins for FFmpeg builds that cannot be had on this machine: shell scripts that
// answer -encoders and -filters the way a real build lists them.
#pragma once

#include <sys/stat.h>

#include <string>

#include "support/support.h"

namespace fakes {

struct Build {
  bool libx264 = false;
  bool ass = false;
};

inline std::string Script(const Build& b) {
  std::string enc = " V....D libx264rgb           H.264 RGB variant\n A....D aac                  AAC\n";
  if (b.libx264) enc += " V....D libx264              libx264 H.264 / AVC / MPEG-4 AVC\n";
  std::string fil = " ... assfake           V->V       Fake filter\n ... subtitles         V->V       Render text subtitles\n";
  if (b.ass) fil += " ... ass               V->V       Render ASS subtitles onto input video using the libass library.\n";
  return "#!/bin/sh\n"
         "case \"$2\" in\n"
         "  -encoders) printf '%s' '" + enc + "';;\n"
         "  -filters) printf '%s' '" + fil + "';;\n"
         "esac\n";
}

// Writes an executable script at rel inside the scratch directory and returns its path.
inline std::string Executable(const frimtest::Scratch& s, const std::string& rel, const std::string& body) {
  std::string p = s.Write(rel, body);
  ::chmod(p.c_str(), 0755);
  return p;
}

inline std::string FakeFFmpeg(const frimtest::Scratch& s, const std::string& rel, const Build& b) {
  return Executable(s, rel, Script(b));
}

}  // namespace fakes
