/*
 * Turns a storyboard's captions into one subtitle file per locale and reports what was written.
 * The board is read and parsed, then planned once, and the loop takes each locale's cues from that
 * shared timeline. Each locale is rendered to memory, written through the workspace root and added
 * to the result. Any failing step ends the call with its error, so no list is returned for files
 * already written.
 */
#include "subtitle/export.h"

#include <algorithm>
#include <climits>
#include <sstream>

#include "storyboard/plan.h"
#include "storyboard/storyboard.h"
#include "subtitle/subtitle.h"
#include "workspace/root.h"
#include "workspace/workspace.h"

namespace subtitle {

namespace {

// Plan times are 64-bit but Cue takes int. With a 32-bit int, 3000000000 becomes 2147483647
// instead of wrapping to a negative time.
int clampMs(int64_t ms) { return static_cast<int>(std::clamp<int64_t>(ms, INT_MIN, INT_MAX)); }

}  // namespace

base::json::Ordered ToJSON(const exportFile& f) {
  base::json::Ordered j;
  j["locale"] = f.Locale;
  j["format"] = f.Format;
  j["path"] = f.Path;
  j["cue_count"] = f.CueCount;
  return j;
}

base::json::Ordered ToJSON(const std::vector<exportFile>& files) {
  // Created as an array explicitly so that an empty list gives [] and not null.
  base::json::Ordered arr = base::json::Ordered::array();
  for (const auto& f : files) arr.push_back(ToJSON(f));
  return arr;
}

base::Result<std::vector<exportFile>> ExportSubtitles(const std::string& ws, const std::string& storyboardPath,
                                                      const std::string& outDir, const std::string& format,
                                                      const std::vector<std::string>& locales) {
  std::string fmt = format.empty() ? "ass" : format;
  // Tested before any file access, and case-sensitive: "SRT" is refused.
  if (fmt != "ass" && fmt != "srt" && fmt != "vtt") return base::Fail("format must be ass, srt, or vtt");

  // Confine first for its messages; the file is then opened beneath the root.
  std::string path = TRY(storyboard::ConfineBoard(ws, storyboardPath));
  const workspace::Root root = TRY(workspace::Root::Open(ws));
  std::string data = TRY(root.ReadFile(path));
  storyboard::Storyboard sb = TRY(storyboard::Parse(data));

  std::vector<std::string> wanted = locales.empty() ? sb.Subtitles.Locales : locales;

  std::string dir = TRY(workspace::ConfineNew(ws, outDir.empty() ? "out/subs" : outDir));
  TRY(root.MkdirAll(dir));

  storyboard::Timeline plan = storyboard::Plan(sb);

  std::vector<exportFile> out;
  for (const auto& locale : wanted) {
    // This runs before the locale becomes part of a file name, so only supported names reach the
    // path.
    if (std::find(storyboard::SupportedLocales.begin(), storyboard::SupportedLocales.end(), locale) ==
        storyboard::SupportedLocales.end()) {
      return base::Fail("unknown locale " + locale);
    }
    std::vector<Cue> cues;
    // A locale without cues in the plan is not an error: its file is still written, with a count
    // of 0.
    if (auto it = plan.Cues.find(locale); it != plan.Cues.end()) {
      for (const auto& c : it->second) cues.push_back({clampMs(c.StartMs), clampMs(c.EndMs), c.Text});
    }
    // Checked like every path we create, for the message; the write itself happens beneath
    // the root and replaces whatever is planted at the name instead of following it.
    std::string file = TRY(workspace::ConfineNew(ws, dir + "/sub_" + locale + "." + fmt));

    // Rendering to memory first means a failing writer leaves no partial file for this locale.
    std::ostringstream buf;
    base::Result<void> w;
    if (fmt == "srt") {
      w = WriteSRT(buf, cues);
    } else if (fmt == "vtt") {
      w = WriteVTT(buf, cues);
    } else {
      w = WriteASS(buf, cues, AssStyle{});
    }
    TRY(w);
    TRY(root.WriteFile(file, buf.str(), 0666));
    out.push_back({locale, fmt, file, static_cast<int>(cues.size())});
  }
  return out;
}

}  // namespace subtitle
