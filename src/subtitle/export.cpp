#include "subtitle/export.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <sstream>

#include "base/fs.h"
#include "storyboard/plan.h"
#include "storyboard/storyboard.h"
#include "subtitle/subtitle.h"
#include "workspace/workspace.h"

namespace subtitle {

namespace {

// Creates dir and its missing parents with mode 0755.
base::Result<void> mkdirAll(const std::string& dir) {
  struct stat st;
  if (::stat(dir.c_str(), &st) == 0) {
    if (S_ISDIR(st.st_mode)) return {};
    return base::Fail(base::PathError("mkdir", dir, ENOTDIR));
  }
  auto slash = dir.find_last_of('/');
  if (slash != std::string::npos && slash > 0) TRY(mkdirAll(dir.substr(0, slash)));
  if (::mkdir(dir.c_str(), 0755) != 0 && errno != EEXIST) return base::Fail(base::PathError("mkdir", dir, errno));
  return {};
}

int clampMs(int64_t ms) { return static_cast<int>(std::clamp<int64_t>(ms, INT_MIN, INT_MAX)); }

base::Result<void> writeFile(const std::string& path, const std::string& data) {
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
  if (fd < 0) return base::Fail(base::PathError("open", path, errno));
  const char* p = data.data();
  size_t left = data.size();
  while (left > 0) {
    ssize_t n = ::write(fd, p, left);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      int e = errno;
      ::close(fd);
      return base::Fail(base::PathError("write", path, e));
    }
    p += n;
    left -= static_cast<size_t>(n);
  }
  ::close(fd);  // a close failure is not reported
  return {};
}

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
  base::json::Ordered arr = base::json::Ordered::array();
  for (const auto& f : files) arr.push_back(ToJSON(f));
  return arr;
}

base::Result<std::vector<exportFile>> ExportSubtitles(const std::string& ws, const std::string& storyboardPath,
                                                      const std::string& outDir, const std::string& format,
                                                      const std::vector<std::string>& locales) {
  std::string fmt = format.empty() ? "ass" : format;
  if (fmt != "ass" && fmt != "srt" && fmt != "vtt") return base::Fail("format must be ass, srt, or vtt");

  std::string path = TRY(workspace::Confine(ws, storyboardPath));
  std::string data = TRY(base::ReadFile(path));
  storyboard::Storyboard sb = TRY(storyboard::Parse(data));

  std::vector<std::string> wanted = locales.empty() ? sb.Subtitles.Locales : locales;

  std::string dir = TRY(workspace::ConfineNew(ws, outDir.empty() ? "out/subs" : outDir));
  TRY(mkdirAll(dir));

  storyboard::Timeline plan = storyboard::Plan(sb);

  std::vector<exportFile> out;
  for (const auto& locale : wanted) {
    if (std::find(storyboard::SupportedLocales.begin(), storyboard::SupportedLocales.end(), locale) ==
        storyboard::SupportedLocales.end()) {
      return base::Fail("unknown locale " + locale);
    }
    std::vector<Cue> cues;
    if (auto it = plan.Cues.find(locale); it != plan.Cues.end()) {
      for (const auto& c : it->second) cues.push_back({clampMs(c.StartMs), clampMs(c.EndMs), c.Text});
    }
    // Checked like every path we create: a link planted at the name cannot send the write
    // outside the workspace.
    std::string file = TRY(workspace::ConfineNew(ws, dir + "/sub_" + locale + "." + fmt));

    std::ostringstream buf;
    base::Result<void> w;
    if (fmt == "srt") {
      w = WriteSRT(buf, cues);
    } else if (fmt == "vtt") {
      w = WriteVTT(buf, cues);
    } else {
      w = WriteASS(buf, cues, "Arial", 42, "#FFFFFF", "#0F172A", "#0F172ACC", 2, 44, 3, 1920, 1080);
    }
    TRY(w);
    TRY(writeFile(file, buf.str()));
    out.push_back({locale, fmt, file, static_cast<int>(cues.size())});
  }
  return out;
}

}  // namespace subtitle
