/*
 * Inspects what a render needs on this machine and turns the findings into JSON. Inspect drives
 * the work: it locates the browser and FFmpeg, runs each for its version, probes a font per script
 * and, when the workspace opens, resolves a caption face per locale from the storyboard's font
 * settings. A step that fails leaves its fields at their defaults and the next one still runs.
 */
#include "doctor/doctor.h"

#include <chrono>

#include "base/process.h"
#include "base/strings.h"
#include "cdp/cdp.h"
#include "ffmpeg/ffmpeg.h"
#include "storyboard/storyboard.h"
#include "subtitle/fonts.h"
#include "workspace/root.h"

namespace doctor {

std::string commandLine(const base::Context& ctx, const std::string& exe, const std::string& arg) {
  auto c = base::Context::WithTimeout(ctx, std::chrono::seconds(4));
  base::ProcessOptions o;
  o.path = exe;
  o.args = {arg};
  o.out = base::Stream::Capture;
  o.out_limit = 64 * 1024;  // a version line; a runaway program cannot fill memory
  // Its own group, so a wrapper script's children die with it and release the pipe.
  o.new_process_group = true;
  auto p = base::Process::Start(c, std::move(o));
  if (!p) return "";
  // A failed wait discards whatever was captured, so a partial line is not reported as a version.
  if (!(*p)->Wait()) return "";
  std::string_view s = base::TrimSpace((*p)->captured_out());
  // The first trim drops leading blank lines, the second the spaces before the newline: "\nabc 1.2
  // \nmore" gives "abc 1.2". The return copies the view while p is still alive.
  if (auto nl = s.find('\n'); nl != std::string_view::npos) s = base::TrimSpace(s.substr(0, nl));
  return std::string(s);
}

// Searches by locale alone, so the storyboard's font settings do not alter these flags; they show
// in the faces instead.
FontInfo probeFonts() {
  auto has = [](const char* locale) { return !subtitle::findFont(locale).empty(); };
  FontInfo f;
  f.Latin = has("en");
  f.ZhCN = has("zh-CN");
  f.ZhTW = has("zh-TW");
  f.Ja = has("ja");
  f.Ko = has("ko");
  return f;
}

std::vector<FaceInfo> probeFaces(const workspace::Root& ws, const std::string& fontFamily, const std::string& fontsDir) {
  std::vector<FaceInfo> out;
  subtitle::FontMatch family;
  if (!base::IsBlank(fontFamily)) family = subtitle::FindFamily(std::string(base::TrimSpace(fontFamily)), ws, fontsDir);
  // The fonts directory's own font serves every locale, as it does in a render.
  const std::string inDir = base::IsBlank(fontsDir) ? "" : subtitle::fontInDir(ws, fontsDir);
  for (std::string_view l : storyboard::SupportedLocales) {
    FaceInfo f;
    f.Locale = std::string(l);
    if (family.found()) {
      f.Family = family.Family;
      f.Path = family.Path;
    } else {
      // Reached only without a family match. A font from the directory gives "ja" and "ko" the
      // same path; otherwise each locale is searched separately.
      f.Path = inDir.empty() ? subtitle::findFont(f.Locale) : inDir;
      if (!f.Path.empty()) f.Family = subtitle::FamilyOfFile(f.Path);
    }
    out.push_back(std::move(f));
  }
  return out;
}

namespace {

// The workspace's storyboard, when it has one that reads: its caption font settings matter.
std::pair<std::string, std::string> storyboardFonts(const workspace::Root& ws) {
  // The limit is 4 * 1048576 = 4194304 bytes. A failed read or parse returns two empty strings,
  // which probeFaces takes as no font settings.
  auto bytes = ws.ReadUserFile("frim.yaml", size_t{4} << 20);
  if (!bytes) return {};
  auto sb = storyboard::Parse(*bytes);
  if (!sb) return {};
  return {sb->Subtitles.Style.FontFamily, sb->Subtitles.Style.FontsDir};
}

}  // namespace

Report Inspect(const base::Context& ctx, const std::string& workspace, const std::string& chromePath,
               const std::string& ffmpegPath) {
  Report r;
  r.Workspace = workspace;
  if (auto c = cdp::FindChrome(chromePath)) {
    r.Chrome.Found = true;
    r.Chrome.Path = *c;
    r.Chrome.Version = commandLine(ctx, *c, "--version");
  }
  if (auto t = ffmpeg::Find(ffmpegPath)) {
    r.FFmpeg.Found = true;
    r.FFmpeg.Path = t->Path;
    r.FFmpeg.FFprobe = t->FFprobe;
    r.FFmpeg.Libx264 = t->Libx264;
    r.FFmpeg.Libass = t->Libass;
    r.FFmpeg.Version = commandLine(ctx, t->Path, "-version");
  }
  r.Fonts = probeFonts();
  // If the root does not open, Faces stays empty and ToJSON omits the key.
  if (auto ws = ::workspace::Root::Open(workspace)) {
    auto [family, dir] = storyboardFonts(*ws);
    r.Faces = probeFaces(*ws, family, dir);
  }
  // Libass is not required, since encodeDirect has the captions drawn into the frames without it.
  // Missing fonts or an empty version do not block readiness either.
  r.Ready = r.Chrome.Found && r.FFmpeg.Found && r.FFmpeg.Libx264;
  return r;
}

base::json::Ordered ToJSON(const ChromeInfo& c) {
  base::json::Ordered j;
  j["found"] = c.Found;
  if (!c.Path.empty()) j["path"] = c.Path;
  if (!c.Version.empty()) j["version"] = c.Version;
  return j;
}

base::json::Ordered ToJSON(const FFmpegInfo& f) {
  base::json::Ordered j;
  j["found"] = f.Found;
  if (!f.Path.empty()) j["path"] = f.Path;
  if (!f.FFprobe.empty()) j["ffprobe"] = f.FFprobe;
  if (!f.Version.empty()) j["version"] = f.Version;
  j["libx264"] = f.Libx264;
  j["libass"] = f.Libass;
  return j;
}

base::json::Ordered ToJSON(const FontInfo& f) {
  base::json::Ordered j;
  j["latin"] = f.Latin;
  j["zh_cn"] = f.ZhCN;
  j["zh_tw"] = f.ZhTW;
  j["ja"] = f.Ja;
  j["ko"] = f.Ko;
  return j;
}

base::json::Ordered ToJSON(const Report& r) {
  base::json::Ordered j;
  j["ready"] = r.Ready;
  j["chrome"] = ToJSON(r.Chrome);
  j["ffmpeg"] = ToJSON(r.FFmpeg);
  j["fonts"] = ToJSON(r.Fonts);
  j["workspace"] = r.Workspace;
  if (!r.Faces.empty()) {
    base::json::Ordered faces = base::json::Ordered::object();
    for (const auto& f : r.Faces) {
      base::json::Ordered one;
      one["family"] = f.Family;
      one["path"] = f.Path;
      // Keyed by locale; one without a font still appears, with empty family and path.
      faces[f.Locale] = std::move(one);
    }
    j["faces"] = std::move(faces);
  }
  return j;
}

}  // namespace doctor
