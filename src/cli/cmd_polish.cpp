/*
 * Turns the flags into one polish::Request, runs it, and prints the result as JSON on standard
 * output. The steps go from cheap to costly: flags, then the input argument, then the workspace
 * root, and each can end the command before polish::Run starts. Run reports through the printer,
 * which is finished before either the error or the JSON is written.
 */
#include <cstdio>

#include "cli/cli.h"
#include "cli/progress.h"
#include "polish/polish.h"
#include "workspace/workspace.h"

namespace cli {

namespace {
constexpr const char* kPolishUsage =
    "usage: frim polish <input.mp4> [--out out.mp4] [--silence-threshold -35] [--min-silence-ms 600] "
    "[--padding-ms 150] [--subtitles cues.srt] [--locales en] [--preset midnight-aurora] [--aspect 16:9] "
    "[--keep-silence]";
}  // namespace

int cmdPolish(const std::vector<std::string>& args) {
  FlagSet fs;
  std::string out, subtitles, locales, preset, aspect, ws, ffmpegPath;
  double threshold = 0;
  int minSilence = 0, padding = 0;
  bool keepSilence = false, quiet = false;
  fs.String("out", &out, "");
  fs.Float("silence-threshold", &threshold, -35);
  fs.Int("min-silence-ms", &minSilence, 600);
  fs.Int("padding-ms", &padding, 150);
  fs.Bool("keep-silence", &keepSilence, false);
  fs.String("subtitles", &subtitles, "");
  fs.String("locales", &locales, "en");
  fs.String("preset", &preset, "midnight-aurora");
  fs.String("aspect", &aspect, "16:9");
  fs.String("workspace", &ws, ".");
  fs.String("ffmpeg-path", &ffmpegPath, "");
  fs.Bool("quiet", &quiet, false);
  // keep-silence takes no value, so "--silence-threshold -35" keeps its negative number.
  if (auto o = parseFlags(fs, args, {"keep-silence", "quiet"}, kPolishUsage); !o.ok) return o.status;
  // A missing input is a usage error, so it gets status 2, the same as a bad flag in parseFlags.
  if (fs.Args().empty()) {
    std::fputs("polish needs an input file\n", stderr);
    return 2;
  }
  auto root = workspace::ResolveRoot(ws);
  if (!root) return fail(root.error());

  SignalWatch watch;
  polish::Request req;
  req.Workspace = *root;
  req.InputPath = fs.Args()[0];
  req.OutputPath = out;
  req.Threshold = threshold;
  req.MinSilence = minSilence;
  req.Padding = padding;
  req.KeepSilence = keepSilence;
  req.SubtitlesPath = subtitles;
  // splitList trims the pieces and drops empty ones, so "en, ja" arrives as two clean names.
  req.Locales = splitList(locales);
  req.Preset = preset;
  req.Aspect = aspect;
  req.FFmpegPath = ffmpegPath;
  // Polish has always been silent off a terminal; only a person watching gets a status line.
  ProgressPrinter printer(ChooseProgressStyle(quiet));
  if (printer.style() == ProgressStyle::Live) {
    // The callback holds a reference to printer, which is why printer is declared outside this
    // block: it has to outlive polish::Run.
    req.Progress = [&printer](const polish::Progress& p) {
      printer.Report({p.Phase, p.Frame, p.TotalFrames, p.Percent, p.Locale, p.Message});
    };
  }
  auto res = polish::Run(watch.context(), req);
  // Runs on success and on failure alike, so the progress display is closed before any other
  // output follows.
  printer.Finish(res.has_value());
  if (!res) return fail(res.error());
  PrintJSON(polish::ToJSON(*res));
  return 0;
}

}  // namespace cli
