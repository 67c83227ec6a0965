// The subtitle export service: a storyboard's captions as standalone ASS, SRT or WebVTT files,
// one per locale, timed exactly as a render would time them. The command line, the studio and
// the tool server all call this one function.
#pragma once

#include <string>
#include <vector>

#include "base/error.h"
#include "base/json.h"

namespace subtitle {

// One written file (JSON keys: locale, format, path, cue_count).
struct exportFile {
  std::string Locale;
  std::string Format;  // "ass", "srt" or "vtt"
  std::string Path;    // absolute
  int CueCount = 0;
};

base::json::Ordered ToJSON(const exportFile& f);
base::json::Ordered ToJSON(const std::vector<exportFile>& files);

// Writes "sub_<locale>.<format>" into outDir (default "out/subs") inside the workspace for each
// locale (default: the storyboard's subtitle locales). format defaults to "ass". Files of
// earlier locales stay when a later one fails.
base::Result<std::vector<exportFile>> ExportSubtitles(const std::string& workspace, const std::string& storyboardPath,
                                                      const std::string& outDir, const std::string& format,
                                                      const std::vector<std::string>& locales);

}  // namespace subtitle
