/*
 * Renders one still of a storyboard at a given time, writes the PNG through the workspace root and
 * prints its details as JSON. The time is parsed before the storyboard is read, so a bad --at
 * costs nothing. The storyboard then supplies the default output folder and feeds engine::Preview,
 * and the file is written only once a still exists.
 */
#include <cmath>
#include <cstdio>

#include "cli/cli.h"
#include "cli/progress.h"
#include "engine/engine.h"
#include "storyboard/storyboard.h"
#include "workspace/root.h"
#include "workspace/workspace.h"

namespace cli {

namespace {

constexpr const char* kPreviewUsage =
    "usage: frim preview [frim.yaml] --at 2.5s [--locale ja] [--out frame.png] [--workspace .]";

// "2.5s", "2500ms" or a plain number of seconds, as milliseconds.
std::optional<int> parseAt(const std::string& s) {
  std::string num = s;
  double scale = 1000;
  // "ms" has to be tested before "s", since "2500ms" ends in both; the other order would leave
  // "2500m", which ParseFloat rejects. "2.5s" becomes 2.5 * 1000 = 2500, and "2500ms" stays 2500 *
  // 1.
  if (num.ends_with("ms")) {
    num.resize(num.size() - 2);
    scale = 1;
  } else if (num.ends_with("s")) {
    num.resize(num.size() - 1);
  }
  auto v = ParseFloat(num);
  // ParseFloat accepts "inf" and "nan", which have no millisecond value, so they are turned away
  // here.
  if (!v || !std::isfinite(*v)) return std::nullopt;
  double ms = std::round(*v * scale);
  // Far outside any video, but still a number the message can name.
  ms = std::clamp(ms, -1e9, 1e9);
  // After the clamp the value fits a 32-bit int, so the cast is defined. Negative times get
  // through: "-1" gives -1000.
  return static_cast<int>(ms);
}

}  // namespace

int cmdPreview(const std::vector<std::string>& args) {
  FlagSet fs;
  std::string at, locale, out, ws, chromePath;
  bool allowFile = false, allowFiles = false, headed = false;
  fs.String("at", &at, "");
  fs.String("locale", &locale, "");
  fs.String("out", &out, "");
  fs.String("workspace", &ws, ".");
  fs.String("chrome-path", &chromePath, "");
  fs.Bool("allow-file-url", &allowFile, false);
  fs.Bool("allow-file-urls", &allowFiles, false);
  fs.Bool("headed", &headed, false);
  auto parsed = parseFlags(fs, args, {"allow-file-url", "allow-file-urls", "headed"}, kPreviewUsage);
  if (!parsed.ok) return parsed.status;
  auto atMs = parseAt(at);
  // An empty --at also fails in parseAt; testing it separately lets a missing time and a malformed
  // one have different messages.
  if (at.empty() || !atMs) {
    std::fprintf(stderr, "%s\n", at.empty() ? "flag needs a time: -at" : ("invalid value \"" + at +
                                                                           "\" for flag -at: want a time such as 2.5s").c_str());
    std::fprintf(stderr, "%s\n", kPreviewUsage);
    return 2;
  }

  auto loc = boardPath(fs.Args(), ws);
  if (!loc) return fail(loc.error());
  auto board = readBoard(*loc);
  if (!board) return fail(board.error());
  // The default depends on the storyboard's own output folder, so it can be filled in only after
  // readBoard.
  if (out.empty()) out = board->Output.Dir + "/preview.png";

  SignalWatch signals;
  engine::Request req;
  req.Workspace = loc->root;
  // The request holds a pointer into the local board, which must stay alive until engine::Preview
  // returns.
  req.Board = &*board;
  req.Headed = headed;
  req.AllowFileURL = allowFile || allowFiles;
  req.ChromePath = chromePath;
  req.BoardPath = loc->path;
  ProgressPrinter printer(ChooseProgressStyle(false));
  req.Progress = [&printer](const engine::Progress& p) {
    printer.Report({p.Phase, p.Frame, p.TotalFrames, p.Percent, p.Locale, p.Message});
  };
  auto still = engine::Preview(signals.context(), req, *atMs, locale);
  printer.Finish(still.has_value());
  if (!still) {
    const std::string& m = still.error().message();
    // The engine's message starts with the time, so the prefix ties it to the flag the user typed.
    // The match is on the wording: changing that text in the engine silently drops the prefix.
    if (m.find("is outside the video") != std::string::npos) return fail(base::Error("--at " + m));
    return fail(still.error());
  }
  auto root = workspace::Root::Open(loc->root);
  if (!root) return fail(root.error());
  // The file is written to the path ConfineNew returns, not to the raw --out value, and the JSON
  // reports that same path.
  auto path = workspace::ConfineNew(root->path(), out);
  if (!path) return fail(path.error());
  if (auto w = root->WriteFile(*path, still->PNG); !w) return fail(w.error());
  base::json::Ordered j;
  j["path"] = *path;
  j["at_ms"] = still->AtMs;
  j["duration_ms"] = still->DurationMs;
  j["locale"] = still->Locale;
  j["width"] = still->Width;
  j["height"] = still->Height;
  j["filmed"] = still->Filmed;
  j["take"] = still->Take;
  PrintJSON(j);
  return 0;
}

}  // namespace cli
