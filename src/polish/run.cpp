// The polish pipeline: probe, plan the cuts, frame the kept video on a stage in one FFmpeg
// pass, write the plan beside it, then burn subtitles per locale.
#include <algorithm>
#include <cerrno>
#include <climits>
#include <cmath>
#include <cstdio>
#include <filesystem>
#include <sstream>
#include <system_error>

#include "base/fs.h"
#include "base/json.h"
#include "base/strings.h"
#include "compositor/compositor.h"
#include "ffmpeg/ffmpeg.h"
#include "polish/internal.h"
#include "polish/polish.h"
#include "storyboard/storyboard.h"
#include "subtitle/subtitle.h"
#include "workspace/workspace.h"

namespace polish {

compositor::Options stageOptions(const std::string& preset) {
  compositor::Options o;
  o.Preset = preset;
  o.Angle = 135;
  o.Padding = 64;
  o.BorderRadius = 16;
  o.WindowChrome = "macos-dark";
  o.WindowTitle = "Recording";
  o.Shadow = true;
  return o;
}

namespace {

bool supportedLocale(const std::string& code) {
  for (const auto& l : storyboard::SupportedLocales) {
    if (code == l) return true;
  }
  return false;
}

int clampInt(int64_t v) { return static_cast<int>(std::clamp<int64_t>(v, INT_MIN, INT_MAX)); }

base::Result<void> makeDirs(const std::string& dir) {
  std::error_code ec;
  std::filesystem::create_directories(dir, ec);
  if (ec) return base::Fail(base::PathError("mkdir", dir, ec.value()));
  return {};
}

// The file name without its extension: "out/polished.mp4" -> "polished".
std::string stemOf(const std::string& path) {
  std::string name = path.substr(path.find_last_of('/') + 1);
  if (auto dot = name.find_last_of('.'); dot != std::string::npos) name.resize(dot);
  return name;
}

// True when both name one existing file, whatever the spelling or links.
bool sameFile(const std::string& a, const std::string& b) {
  std::error_code ec;
  return std::filesystem::equivalent(a, b, ec) && !ec;
}

base::Error replacesInput(const std::string& path) {
  return base::Error(fmt::format("{} is the input recording; choose another output", path));
}

std::string dirOf(const std::string& path) {
  auto slash = path.find_last_of('/');
  if (slash == std::string::npos) return ".";
  if (slash == 0) return "/";
  return path.substr(0, slash);
}

}  // namespace

base::Result<void> burnSubtitles(const base::Context& ctx, const std::string& ffmpegPath, const std::string& output,
                                 const std::string& captions, bool canBurn, std::vector<std::string> locales,
                                 const std::vector<Segment>& segments, const std::string& input) {
  auto cues = TRY(readCues(captions));
  if (locales.empty()) locales = {"en"};
  const std::string dir = dirOf(output);
  const std::string stem = stemOf(output);

  for (const std::string& locale : locales) {
    if (!supportedLocale(locale)) return base::Fail(fmt::format("unknown locale {}", locale));

    std::vector<subtitle::Cue> out;
    for (const auto& c : cues) {
      std::string text;
      if (auto it = c.Text.find(locale); it != c.Text.end()) text = it->second;
      if (text.empty()) {
        if (auto it = c.Text.find("en"); it != c.Text.end()) text = it->second;
      }
      if (text.empty()) continue;
      Remapped r = RemapCue(c.StartMs, c.EndMs, segments);
      if (!r.Found) continue;
      out.push_back({clampInt(r.Start), clampInt(r.End), std::move(text)});
    }

    std::ostringstream ass;
    TRY(subtitle::WriteASS(ass, out, "Arial", 42, "#FFFFFF", "#0F172A", "#0F172ACC", 2, 44, 3, 1920, 1080));
    const std::string assPath = dir + "/sub_" + locale + ".ass";
    TRY(writeFileMode(assPath, ass.str(), 0666));

    if (!canBurn) continue;
    const std::string target = locales.size() == 1 ? output : dir + "/" + stem + "-" + locale + ".mp4";
    // A per-locale name such as demo-en.mp4 may be the recording itself; never replace it.
    if (sameFile(target, input)) return base::Fail(replacesInput(target));
    const std::string part = target + ".part.mp4";
    if (auto r = ffmpeg::Transcode(ctx, ffmpegPath, output, assPath, 18, part, "veryfast", ""); !r) {
      std::remove(part.c_str());  // a half-written file is of no use to anyone
      return r;
    }
    if (std::rename(part.c_str(), target.c_str()) != 0) {
      int e = errno;
      std::remove(part.c_str());
      return base::Fail(base::PathError("rename", part, e));
    }
  }
  return {};
}

namespace {

base::Result<Result> run(const base::Context& ctx, const Request& in) {
  const std::string root = TRY(workspace::ResolveRoot(in.Workspace));
  const std::string input = TRY(workspace::Confine(root, in.InputPath));

  Request req = in;
  if (req.OutputPath.empty()) req.OutputPath = "out/polished.mp4";
  if (req.Threshold == 0) req.Threshold = -35;
  if (req.MinSilence == 0) req.MinSilence = 600;
  if (req.Padding == 0) req.Padding = 150;
  if (req.Preset.empty()) req.Preset = "midnight-aurora";
  if (req.Aspect.empty()) req.Aspect = "16:9";
  if (req.Locales.empty()) req.Locales = {"en"};

  const ffmpeg::Tools tools = TRY(ffmpeg::Find(req.FFmpegPath));

  ffmpeg::MediaInfo info;
  {
    base::Context pctx = base::Context::WithTimeout(ctx, ffmpeg::ProbeDeadline());
    info = TRY(ffmpeg::ProbeFile(pctx, tools.FFprobe, input));
  }
  // NaN and infinity are no more a duration than zero is.
  if (!(info.Duration > 0) || !std::isfinite(info.Duration) || info.Duration > 9.0e12) {
    return base::Fail("input has no duration");
  }
  const int64_t d = static_cast<int64_t>(info.Duration * 1000.0);

  std::vector<Segment> segments = {{0, d}};
  if (info.HasAudio && !req.KeepSilence) {
    auto rep = ffmpeg::Silence(ctx, tools.Path, input, req.Threshold, static_cast<double>(req.MinSilence) / 1000.0);
    // The detector refusing its parameters only means nothing gets cut.
    if (!rep.err && rep.err.error().message().find("silence") == std::string::npos) {
      return std::unexpected(rep.err.error());
    }
    segments = KeepSegments(d, req.Padding, ParseSilence(rep.text, info.Duration));
  }

  Plan plan;
  plan.OriginalDurationMs = d;
  for (const auto& s : segments) plan.TrimmedDurationMs += s.End - s.Start;
  plan.RemovedSilenceMs = std::max<int64_t>(d - plan.TrimmedDurationMs, 0);
  plan.Segments = segments;

  auto [width, height] = TRY(dimension(req.Aspect));
  const compositor::Stage stage = compositor::New(width, height, stageOptions(req.Preset));

  base::TempDir tmp = TRY(base::TempDir::Make("frim-polish-"));
  const std::string backdrop = tmp.path() + "/backdrop.png";
  const std::string mask = tmp.path() + "/mask.png";
  TRY(writePNG(backdrop, stage.Base));
  TRY(writePNG(mask, maskImage(stage)));

  const std::string planJSON = base::json::Dump(ToJSON(plan), base::json::Mode::Cli);

  const std::string output = TRY(workspace::ConfineNew(root, req.OutputPath));
  const std::string outDir = dirOf(output);
  TRY(makeDirs(outDir));

  const std::string filterFile = tmp.path() + "/polish.filter";
  TRY(writeFileMode(filterFile, filterScript(segments, info.HasAudio, stage), 0644));

  // FFmpeg refuses an output spelled like its input, but not a link to it, which it would
  // truncate while reading.
  if (sameFile(output, input)) return base::Fail(replacesInput(output));
  // FFmpeg writes beside the output and the file takes its place once whole: a cancelled or
  // failed run leaves no half-written video (and an earlier result stays as it was).
  {
    const std::string part = output + ".part.mp4";
    if (auto r = ffmpeg::run(ctx, tools.Path, polishArgs(input, backdrop, mask, filterFile, info.HasAudio, part)); !r) {
      std::remove(part.c_str());
      return std::unexpected(r.error());
    }
    if (std::rename(part.c_str(), output.c_str()) != 0) {
      int e = errno;
      std::remove(part.c_str());
      return base::Fail(base::PathError("rename", part, e));
    }
  }

  // The plan is a convenience beside the video; the video is what was asked for.
  const std::string planPath = outDir + "/polish-plan.json";
  (void)writeFileMode(planPath, planJSON, 0644);

  if (!base::IsBlank(req.SubtitlesPath)) {
    const std::string captions = TRY(workspace::Confine(root, req.SubtitlesPath));
    TRY(burnSubtitles(ctx, tools.Path, output, captions, tools.Libass, req.Locales, segments, input));
  }

  Result res;
  res.Plan = std::move(plan);
  res.Outputs = {output, planPath};
  return res;
}

}  // namespace

base::Result<Result> Run(const base::Context& ctx, const Request& in) {
  auto r = run(ctx, in);
  // Once the caller has cancelled, whatever broke on the way down (a killed FFmpeg's exit,
  // a pipe) is the cancellation.
  if (!r) {
    if (auto e = ctx.err()) return base::Fail(*e);
  }
  return r;
}

}  // namespace polish
