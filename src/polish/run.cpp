// The polish pipeline: probe, plan the cuts, frame the kept video on a stage in one FFmpeg
// pass, write the plan beside it, then burn subtitles per locale.
#include <sys/stat.h>

#include <algorithm>
#include <climits>
#include <cmath>
#include <sstream>

#include "base/fs.h"
#include "base/json.h"
#include "base/strings.h"
#include "compositor/compositor.h"
#include "ffmpeg/ffmpeg.h"
#include "polish/internal.h"
#include "polish/polish.h"
#include "storyboard/storyboard.h"
#include "subtitle/subtitle.h"
#include "workspace/root.h"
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

// The file name without its extension: "out/polished.mp4" -> "polished".
std::string stemOf(const std::string& path) {
  std::string name = path.substr(path.find_last_of('/') + 1);
  if (auto dot = name.find_last_of('.'); dot != std::string::npos) name.resize(dot);
  return name;
}

// True when path names the recording itself, whatever the spelling or links.
bool isInput(const workspace::Root& ws, const std::string& path, const struct stat& input) {
  auto st = ws.Stat(path);
  return st && st->st_dev == input.st_dev && st->st_ino == input.st_ino;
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

base::Result<void> burnSubtitles(const base::Context& ctx, const workspace::Root& ws, const std::string& ffmpegPath,
                                 const std::string& output, const std::string& captions, bool canBurn,
                                 std::vector<std::string> locales, const std::vector<Segment>& segments,
                                 const struct stat& input,
                                 const std::function<void(size_t index, const std::string& locale)>& onLocale) {
  auto cues = TRY(readCues(ws, captions));
  if (locales.empty()) locales = {"en"};
  const std::string dir = dirOf(output);
  const std::string stem = stemOf(output);

  for (size_t j = 0; j < locales.size(); ++j) {
    const std::string& locale = locales[j];
    if (!supportedLocale(locale)) return base::Fail(fmt::format("unknown locale {}", locale));
    if (onLocale) onLocale(j, locale);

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
    TRY(ws.WriteFile(assPath, ass.str(), 0666));

    if (!canBurn) continue;
    const std::string target = locales.size() == 1 ? output : dir + "/" + stem + "-" + locale + ".mp4";
    // A per-locale name such as demo-en.mp4 may be the recording itself; never replace it.
    if (isInput(ws, target, input)) return base::Fail(replacesInput(target));
    // FFmpeg reads the video and the subtitles through descriptors opened beneath the root and
    // writes a file made beside the target (removed again on failure), which then replaces it.
    base::UniqueFd video = TRY(ws.OpenFile(output));
    base::UniqueFd subs = TRY(ws.OpenFile(assPath));
    base::NewFile part = TRY(ws.Create(target, 0666));
    TRY(ffmpeg::Transcode(ctx, ffmpegPath, base::FdPath(video.get()), base::FdPath(subs.get()), 18,
                          base::FdPath(part.fd()), "veryfast", ""));
    TRY(part.Commit());
  }
  return {};
}

namespace {

base::Result<Result> run(const base::Context& ctx, const Request& in) {
  const workspace::Root ws = TRY(workspace::Root::Open(in.Workspace));
  const std::string root = ws.path();
  const std::string input = TRY(workspace::Confine(root, in.InputPath));
  // Every FFmpeg and ffprobe run reads the recording through this descriptor: the name can
  // change meanwhile, the file read cannot.
  const base::UniqueFd inputFd = TRY(ws.OpenFile(input));
  const std::string inputArg = base::FdPath(inputFd.get());
  struct stat inputStat;
  if (::fstat(inputFd.get(), &inputStat) != 0) return base::Fail(base::PathError("stat", input, errno));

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
    info = TRY(ffmpeg::ProbeFile(pctx, tools.FFprobe, inputArg));
  }
  // NaN and infinity are no more a duration than zero is.
  if (!(info.Duration > 0) || !std::isfinite(info.Duration) || info.Duration > 9.0e12) {
    return base::Fail("input has no duration");
  }
  const int64_t d = static_cast<int64_t>(info.Duration * 1000.0);

  auto report = [&req](Progress p) {
    if (req.Progress) req.Progress(p);
  };

  std::vector<Segment> segments = {{0, d}};
  if (info.HasAudio && !req.KeepSilence) {
    report({"silence", 0, 0, 0, "", "Detecting silence"});
    auto rep =
        ffmpeg::Silence(ctx, tools.Path, inputArg, req.Threshold, static_cast<double>(req.MinSilence) / 1000.0);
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
  TRY(ws.MkdirAll(outDir));

  const std::string filterFile = tmp.path() + "/polish.filter";
  TRY(base::WriteFile(filterFile, filterScript(segments, info.HasAudio, stage), 0644));

  // Replacing the recording with its own polish would lose the original.
  if (isInput(ws, output, inputStat)) return base::Fail(replacesInput(output));
  {
    base::NewFile video = TRY(ws.Create(output, 0666));
    const std::vector<std::string> args =
        polishArgs(inputArg, backdrop, mask, filterFile, info.HasAudio, base::FdPath(video.fd()));
    if (req.Progress) {
      // The output keeps the input's frame rate, so the trimmed length gives the frame count.
      const double trimmedSec = static_cast<double>(plan.TrimmedDurationMs) / 1000.0;
      const int total = info.FPS > 0 ? clampInt(std::llround(trimmedSec * info.FPS)) : 0;
      auto framing = [&](int64_t frame, double percent) {
        int f = clampInt(frame);
        report({"framing", total > 0 ? std::min(f, total) : 0, total, std::clamp(percent, 0.0, 1.0), "",
                total > 0 ? fmt::format("Frame {}/{}", f, total) : "Framing"});
      };
      framing(0, 0);
      TRY(ffmpeg::runProgress(ctx, tools.Path, args, [&](const ffmpeg::RunProgress& p) {
        double percent = trimmedSec > 0 ? static_cast<double>(p.OutTimeUs) / 1e6 / trimmedSec : 0;
        framing(p.Frame, percent);
      }));
      framing(total, 1);
    } else {
      TRY(ffmpeg::run(ctx, tools.Path, args));
    }
    TRY(video.Commit());
  }

  // The plan is a convenience beside the video; the video is what was asked for.
  const std::string planPath = outDir + "/polish-plan.json";
  (void)ws.WriteFile(planPath, planJSON, 0644);

  if (!base::IsBlank(req.SubtitlesPath)) {
    const std::string captions = TRY(workspace::Confine(root, req.SubtitlesPath));
    TRY(burnSubtitles(ctx, ws, tools.Path, output, captions, tools.Libass, req.Locales, segments, inputStat,
                      [&](size_t j, const std::string& locale) {
                        report({"subtitles", 0, 0, static_cast<double>(j) / static_cast<double>(req.Locales.size()),
                                locale, "Burning subtitles " + locale});
                      }));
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
