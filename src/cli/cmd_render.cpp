/*
 * Reads a storyboard, combines it with the command-line overrides in an engine::Request and hands
 * both to a render function, then prints the result as JSON. The work sits in runRender, which
 * takes that function as a parameter; cmdRender is the same path with engine::Render plugged in.
 */
#include <cstdio>

#include "cli/cli.h"
#include "cli/progress.h"
#include "cli/render.h"
#include "engine/engine.h"
#include "storyboard/storyboard.h"

namespace cli {

int runRender(const std::vector<std::string>& args, const RenderFunc& render) {
  const std::string usage =
      "usage: frim render [frim.yaml] [--locales en] [--formats mp4,gif] [--resolution 1080p] [--fps 30] [--headed] "
      "[--ci] [--reuse-take] [--workspace .]";
  FlagSet fs;
  std::string locales, formats, resolution, ws, chromePath, ffmpegPath;
  int fps = 0;
  bool headed = false, ci = false, allowFile = false, allowFiles = false, quiet = false, reuseTake = false;
  // Unset flags reach the request as empty strings, empty lists or an fps of 0; nothing here
  // replaces them with the defaults named in the usage text.
  fs.String("locales", &locales, "");
  fs.String("formats", &formats, "");
  fs.String("resolution", &resolution, "");
  fs.Int("fps", &fps, 0);
  fs.Bool("headed", &headed, false);
  fs.Bool("ci", &ci, false);
  fs.Bool("allow-file-url", &allowFile, false);
  fs.Bool("allow-file-urls", &allowFiles, false);
  fs.String("workspace", &ws, ".");
  fs.String("chrome-path", &chromePath, "");
  fs.String("ffmpeg-path", &ffmpegPath, "");
  fs.Bool("quiet", &quiet, false);
  fs.Bool("reuse-take", &reuseTake, false);
  // Each flag registered with fs.Bool above must be in this set too, because reorder cannot see
  // the FlagSet; parseFlags shows what a missing name does.
  auto [ok, status] =
      parseFlags(fs, args, {"headed", "allow-file-url", "allow-file-urls", "ci", "quiet", "reuse-take"}, usage);
  if (!ok) return status;

  auto loc = boardPath(fs.Args(), ws);
  if (!loc) return fail(loc.error());
  auto board = readBoard(*loc);
  if (!board) return fail(board.error());

  SignalWatch signals;
  engine::Request req;
  req.Workspace = loc->root;
  // Points at the local board, so board has to live until render returns.
  req.Board = &*board;
  req.Locales = splitList(locales);
  req.Formats = splitList(formats);
  req.Resolution = resolution;
  req.FPS = fps;
  req.Headed = headed;
  req.AllowFileURL = allowFile || allowFiles;
  req.CI = ci;
  req.ChromePath = chromePath;
  req.FFmpegPath = ffmpegPath;
  req.ReuseTake = reuseTake;
  req.BoardPath = loc->path;
  ProgressPrinter printer(ChooseProgressStyle(quiet));
  req.Progress = [&printer](const engine::Progress& p) {
    printer.Report({p.Phase, p.Frame, p.TotalFrames, p.Percent, p.Locale, p.Message});
  };
  auto result = render(signals.context(), req);
  // Closes the progress display before the error or the JSON is printed.
  printer.Finish(result.has_value());
  if (!result) return fail(result.error());
  PrintJSON(engine::ToJSON(*result));
  return 0;
}

int cmdRender(const std::vector<std::string>& args) { return runRender(args, engine::Render); }

}  // namespace cli
