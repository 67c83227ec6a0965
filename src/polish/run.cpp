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
#include "image/image.h"
#include "workspace/picture.h"
#include "workspace/root.h"
#include "workspace/workspace.h"

namespace polish {

// Carries a polish from request to finished files. The recording is opened once, probed and
// searched for silence, and the resulting segments feed the filter graph, the plan file and the
// caption timing, so all three agree on the cuts. A storyboard, when given, is read beforehand
// into a Look that adjusts both the stage options and the captions. The framed video must be
// committed before burnSubtitles runs, since that opens it again by name. Run wraps the whole and
// returns a cancellation in place of the error it led to.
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

base::Result<Look> loadLook(const workspace::Root& ws, const std::string& storyboardPath) {
  Look look;
  std::string data = TRY(ws.ReadUserFile(storyboardPath, size_t{4} << 20));
  look.board = std::make_shared<storyboard::Storyboard>(TRY(storyboard::Parse(data)));
  const auto& sb = *look.board;
  // A picture that is not asked for stays empty, and applyLook turns an empty one into a null
  // pointer.
  if (sb.Stage.Background.Type == "image" && !base::IsBlank(sb.Stage.Background.ImagePath))
    look.backdrop = TRY(workspace::ReadPicture(ws, sb.Stage.Background.ImagePath, "background image"));
  if (!base::IsBlank(sb.Stage.Brand.LogoPath))
    look.logo = TRY(workspace::ReadPicture(ws, sb.Stage.Brand.LogoPath, "logo"));
  const auto& style = sb.Subtitles.Style;
  // A family that is not found is no error here: captionLookOf falls back to the default font
  // name, and run reports it when captions were requested.
  if (!base::IsBlank(style.FontFamily))
    look.family = subtitle::FindFamily(std::string(base::TrimSpace(style.FontFamily)), ws, style.FontsDir);
  return look;
}

// opt receives pointers to look's own pictures, not copies, so look must outlive opt and the
// compositor::New call that uses it.
void applyLook(compositor::Options& opt, const Look& look) {
  if (!look.board) return;
  const auto& st = look.board->Stage;
  // The backdrop's own settings, when the storyboard has any; the polish angle otherwise.
  if (!st.Background.Type.empty() || !st.Background.Colors.empty()) {
    opt.Background = st.Background.Type;
    opt.Colors = st.Background.Colors;
    opt.Angle = static_cast<double>(st.Background.Angle);
  }
  opt.BackgroundImage = look.backdrop.empty() ? nullptr : &look.backdrop;
  opt.Shadow = storyboard::ShadowEnabledOrDefault(st.Shadow);
  // Clamped while still 64 bits wide, because narrowing first could wrap a huge number into a
  // plausible one. A blur of 5000 becomes 200.
  opt.ShadowBlur = static_cast<int>(std::clamp<int64_t>(st.Shadow.Blur, 0, 200));
  // std::clamp would pass NaN through, since every comparison with it is false, so a non-finite
  // opacity becomes 0 before clamping.
  opt.ShadowOpacity = std::isfinite(st.Shadow.Opacity) ? std::clamp(st.Shadow.Opacity, 0.0, 1.0) : 0.0;
  opt.ShadowOffsetY = static_cast<int>(std::clamp<int64_t>(st.Shadow.OffsetY, -1000, 1000));
  opt.Logo = look.logo.empty() ? nullptr : &look.logo;
  opt.LogoPosition = storyboard::LogoPositionOrDefault(st.Brand);
}

base::Result<CaptionLook> captionLookOf(const Look& look, const std::string& tmpDir) {
  CaptionLook c;
  if (!look.board) return c;
  // An empty box style means "pill" once there is a storyboard; without one the early return above
  // leaves CaptionLook's opaque "box".
  c.boxStyle = look.board->Subtitles.Style.BoxStyle.empty() ? "pill" : look.board->Subtitles.Style.BoxStyle;
  if (look.family.found()) {
    c.fontName = look.family.Family;
    c.measure = look.family;
    if (look.family.FromFontsDir && look.family.Bytes) {
      // Only the caption font goes to libass, never the user's whole directory.
      c.fontsDir = tmpDir + "/fonts";
      std::error_code ec;
      std::filesystem::create_directories(c.fontsDir, ec);
      if (ec) return base::Fail(base::PathError("mkdir", c.fontsDir, ec.value()));
      std::string name = look.family.Path.substr(look.family.Path.find_last_of('/') + 1);
      TRY(base::WriteFile(c.fontsDir + "/" + name, *look.family.Bytes, 0644));
    }
  } else {
    // Pill captions are sized from measure, so it needs a font even when none was named or found;
    // fontName still holds its default here.
    c.measure = subtitle::MatchSystemFont(c.fontName);
  }
  return c;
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
  // Device and inode together identify a file. A path that Stat cannot resolve, such as an output
  // not made yet, counts as not the input.
  auto st = ws.Stat(path);
  return st && st->st_dev == input.st_dev && st->st_ino == input.st_ino;
}

base::Error replacesInput(const std::string& path) {
  return base::Error(fmt::format("{} is the input recording; choose another output", path));
}

std::string dirOf(const std::string& path) {
  auto slash = path.find_last_of('/');
  // A bare name gives "." and a name directly under "/" gives "/", so an empty directory never
  // turns a joined path into an absolute one.
  if (slash == std::string::npos) return ".";
  if (slash == 0) return "/";
  return path.substr(0, slash);
}

}  // namespace

// Each locale takes one turn: pick the texts, shift the times with RemapCue, write the .ass file,
// then encode. The first error ends the loop, and what earlier locales wrote stays in place.
base::Result<void> burnSubtitles(const base::Context& ctx, const workspace::Root& ws, const std::string& ffmpegPath,
                                 const std::string& output, const std::string& captions, bool canBurn,
                                 std::vector<std::string> locales, const std::vector<Segment>& segments,
                                 const struct stat& input, const CaptionLook& look,
                                 const std::function<void(size_t index, const std::string& locale)>& onLocale) {
  auto cues = TRY(readCues(ws, captions));
  if (locales.empty()) locales = {"en"};
  const std::string dir = dirOf(output);
  const std::string stem = stemOf(output);

  for (size_t j = 0; j < locales.size(); ++j) {
    const std::string& locale = locales[j];
    // The locale becomes part of the file names below, so only codes from the supported list get
    // that far.
    if (!supportedLocale(locale)) return base::Fail(fmt::format("unknown locale {}", locale));
    if (onLocale) onLocale(j, locale);

    std::vector<subtitle::Cue> out;
    for (const auto& c : cues) {
      std::string text;
      if (auto it = c.Text.find(locale); it != c.Text.end()) text = it->second;
      // A cue without text in this locale uses its English text; with neither it is left out.
      if (text.empty()) {
        if (auto it = c.Text.find("en"); it != c.Text.end()) text = it->second;
      }
      if (text.empty()) continue;
      Remapped r = RemapCue(c.StartMs, c.EndMs, segments);
      if (!r.Found) continue;
      out.push_back({clampInt(r.Start), clampInt(r.End), std::move(text)});
    }

    std::ostringstream ass;
    if (look.boxStyle == "pill") {
      subtitle::PillMetrics pm;
      std::shared_ptr<subtitle::LineMetrics> lm = subtitle::OpenLineMetrics(look.measure, 42);
      // Without metrics pm keeps its defaults. The lambda holds its own share of lm, so the
      // metrics live as long as pm.Width does.
      if (lm) {
        pm.Width = [lm](std::string_view t) { return lm->Width(t); };
        pm.LineHeight = lm->Height();
      }
      TRY(subtitle::WriteASSPill(ass, out, {.FontName = look.fontName}, pm));
    } else {
      // In ASS, border style 1 draws an outline and 3 an opaque box, so any style other than
      // "pill" or "outline" ends up as the box.
      TRY(subtitle::WriteASS(ass, out, {.FontName = look.fontName, .BorderStyle = look.boxStyle == "outline" ? 1 : 3}));
    }
    const std::string assPath = dir + "/sub_" + locale + ".ass";
    TRY(ws.WriteFile(assPath, ass.str(), 0666));

    // The .ass file is already written, so an FFmpeg without the filter still leaves the captions
    // beside the video.
    if (!canBurn) continue;
    // One locale replaces output itself. Several leave it without captions and add files beside
    // it, such as out/polished-en.mp4 for out/polished.mp4.
    const std::string target = locales.size() == 1 ? output : dir + "/" + stem + "-" + locale + ".mp4";
    // A per-locale name such as demo-en.mp4 may be the recording itself; never replace it.
    if (isInput(ws, target, input)) return base::Fail(replacesInput(target));
    // FFmpeg reads the video and the subtitles through descriptors opened beneath the root and
    // writes a file made beside the target (removed again on failure), which then replaces it.
    base::UniqueFd video = TRY(ws.OpenFile(output));
    base::UniqueFd subs = TRY(ws.OpenFile(assPath));
    base::NewFile part = TRY(ws.Create(target, 0666));
    ffmpeg::EncodeExtras extras;
    extras.FontsDir = look.fontsDir;
    TRY(ffmpeg::Transcode(ctx, ffmpegPath,
                          {.InputPath = base::FdPath(video.get()),
                           .SubtitlesPath = base::FdPath(subs.get()),
                           .OutputPath = base::FdPath(part.fd()),
                           .Preset = "veryfast",
                           .Crf = 18,
                           .Extras = extras}));
    // Reached only after a successful encode. With a single locale, target and output are the same
    // path, so the video being read must not be replaced any earlier.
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
  // The identity comes from the open descriptor, so later isInput checks compare against the file
  // that is really read.
  if (::fstat(inputFd.get(), &inputStat) != 0) return base::Fail(base::PathError("stat", input, errno));

  Request req = in;
  if (req.OutputPath.empty()) req.OutputPath = "out/polished.mp4";
  if (req.Threshold == 0) req.Threshold = -35;
  if (req.MinSilence == 0) req.MinSilence = 600;
  // Zero selects the default, while a negative padding passes through and is raised to 0 in
  // KeepSegments.
  if (req.Padding == 0) req.Padding = 150;
  if (req.Preset.empty()) req.Preset = "midnight-aurora";
  if (req.Aspect.empty()) req.Aspect = "16:9";
  if (req.Locales.empty()) req.Locales = {"en"};

  // The project's look, read before anything runs: a damaged logo fails at once.
  Look look;
  if (!base::IsBlank(req.StoryboardPath)) look = TRY(loadLook(ws, req.StoryboardPath));
  // req.Preset has its default by now, so in is asked whether the caller chose one. The caller's
  // preset wins, then the storyboard's, then the built-in one.
  if (in.Preset.empty() && look.board) req.Preset = look.board->Stage.Preset.empty() ? "midnight-aurora" : look.board->Stage.Preset;

  const ffmpeg::Tools tools = TRY(ffmpeg::Find(req.FFmpegPath));

  ffmpeg::MediaInfo info;
  {
    // The deadline covers the probe alone; silence detection and the encodes further down run
    // under ctx.
    base::Context pctx = base::Context::WithTimeout(ctx, ffmpeg::ProbeDeadline());
    info = TRY(ffmpeg::ProbeFile(pctx, tools.FFprobe, inputArg));
  }
  // NaN and infinity are no more a duration than zero is.
  if (!(info.Duration > 0) || !std::isfinite(info.Duration) || info.Duration > 9.0e12) {
    return base::Fail("input has no duration");
  }
  // The limit of 9.0e12 seconds checked above keeps this product within 9.0e15, well inside
  // int64_t. Fractions of a millisecond are dropped: 10.0009 s gives 10000.
  const int64_t d = static_cast<int64_t>(info.Duration * 1000.0);

  auto report = [&req](Progress p) {
    if (req.Progress) req.Progress(p);
  };
  if (look.board && !base::IsBlank(req.SubtitlesPath) && !base::IsBlank(look.board->Subtitles.Style.FontFamily) &&
      !look.family.found()) {
    report({"fonts", 0, 0, 0, "",
            "font family " + base::Quote(std::string(base::TrimSpace(look.board->Subtitles.Style.FontFamily))) +
                " not found; captions use the default font"});
  }

  // Without an audio track, or with KeepSilence set, this single full-length segment stays the
  // plan.
  std::vector<Segment> segments = {{0, d}};
  if (info.HasAudio && !req.KeepSilence) {
    report({"silence", 0, 0, 0, "", "Detecting silence"});
    auto rep =
        ffmpeg::Silence(ctx, tools.Path, inputArg, req.Threshold, static_cast<double>(req.MinSilence) / 1000.0);
    // The detector refusing its parameters only means nothing gets cut; a detector run that
    // failed is the polish failing.
    if (!rep.err && !rep.err.error().Is(base::Kind::InvalidArgument)) {
      return std::unexpected(rep.err.error());
    }
    segments = KeepSegments(d, req.Padding, ParseSilence(rep.text, info.Duration));
  }

  Plan plan;
  plan.OriginalDurationMs = d;
  // For 10000 ms with {0, 2150} and {4850, 10000} kept, this sums 2150 + 5150 = 7300 and leaves
  // 2700 removed. Padding counts as kept time, so a detected silence of 3000 ms shows up as less.
  for (const auto& s : segments) plan.TrimmedDurationMs += s.End - s.Start;
  plan.RemovedSilenceMs = std::max<int64_t>(d - plan.TrimmedDurationMs, 0);
  plan.Segments = segments;

  auto [width, height] = TRY(dimension(req.Aspect));
  compositor::Options opt = stageOptions(req.Preset);
  applyLook(opt, look);
  const compositor::Stage stage = compositor::New(width, height, opt);

  // The pictures, the filter script and a caption font from the user's fonts directory live under
  // tmp. burnSubtitles still needs that font, so tmp must last beyond the framing pass.
  base::TempDir tmp = TRY(base::TempDir::Make("frim-polish-"));
  CaptionLook captionLook = TRY(captionLookOf(look, tmp.path()));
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
    // The video takes output's name only at Commit, so a failed encode returns before replacing an
    // earlier result.
    base::NewFile video = TRY(ws.Create(output, 0666));
    const std::vector<std::string> args =
        polishArgs(inputArg, backdrop, mask, filterFile, info.HasAudio, base::FdPath(video.fd()));
    if (req.Progress) {
      // The output keeps the input's frame rate, so the trimmed length gives the frame count.
      const double trimmedSec = static_cast<double>(plan.TrimmedDurationMs) / 1000.0;
      // An unknown frame rate gives a total of 0, and the reports then carry no frame numbers. 7.3
      // s at 30 frames per second gives 219.
      const int total = info.FPS > 0 ? clampInt(std::llround(trimmedSec * info.FPS)) : 0;
      auto framing = [&](int64_t frame, double percent) {
        int f = clampInt(frame);
        report({"framing", total > 0 ? std::min(f, total) : 0, total, std::clamp(percent, 0.0, 1.0), "",
                total > 0 ? fmt::format("Frame {}/{}", f, total) : "Framing"});
      };
      framing(0, 0);
      TRY(ffmpeg::runProgress(ctx, tools.Path, args, [&](const ffmpeg::RunProgress& p) {
        // OutTimeUs counts microseconds of output, so it is measured against the trimmed length,
        // not the input's: 3650000 out of 7.3 s is 0.5.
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
    // These must be the segments the graph was cut with; another list would shift the captions
    // against the picture.
    TRY(burnSubtitles(ctx, ws, tools.Path, output, captions, tools.Libass, req.Locales, segments, inputStat,
                      captionLook, [&](size_t j, const std::string& locale) {
                        // Percent is the share of locales finished before this one: with two
                        // locales, 0 and then 0.5.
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
    // The context is asked only after a failure, so a cancellation that arrives once the work has
    // succeeded still returns the result.
    if (auto e = ctx.err()) return base::Fail(*e);
  }
  return r;
}

}  // namespace polish
