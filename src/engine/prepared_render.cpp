// Render preparation: everything decided from the request before a browser starts, the same
// for the command line, the studio and the tool server.
#include "cdp/cdp.h"
#include "engine/internal.h"
#include "engine/prepare.h"
#include "storyboard/validate.h"
#include "workspace/workspace.h"

namespace engine {

storyboard::Storyboard BoardFor(const Request& req) {
  storyboard::Storyboard sb = *req.Board;
  if (!req.Resolution.empty()) sb.Output.Resolution = req.Resolution;
  if (req.FPS != 0) sb.Output.FPS = req.FPS;  // a negative rate is refused, not ignored
  if (!req.Locales.empty()) {
    sb.Subtitles.Locales = req.Locales;
    sb.Subtitles.Enabled = true;
  }
  if (!req.Formats.empty()) sb.Output.Formats = req.Formats;
  storyboard::ApplyDefaults(sb);
  return sb;
}

base::Result<PreparedRender> Prepare(const Request& req) { return prepareRender(req, Needs{}); }

base::Result<PreparedRender> prepareRender(const Request& req, Needs needs) {
  if (!req.Board) return base::Fail("missing storyboard");
  // Every output is made, renamed and removed beneath this root, and every input read there.
  PreparedRender p{.Root = TRY(workspace::Root::Open(req.Workspace))};
  const std::string& root = p.Root.path();
  p.Workspace = req.Workspace;
  p.Headed = req.Headed;
  p.AllowFileURL = req.AllowFileURL;
  p.CI = req.CI;
  p.Progress = req.Progress;

  p.Board = BoardFor(req);
  const storyboard::Storyboard& sb = p.Board;
  // Outputs that would overwrite each other or land elsewhere fail now, not after filming.
  if (auto errs = storyboard::OutputErrors(sb, root); !errs.empty()) return base::Fail(errs.front());
  auto rep = storyboard::Validate(sb, root, req.AllowFileURL);
  if (!rep.Valid) return base::Fail(rep.Errors.front());

  if (sb.Subtitles.Enabled && !sb.Subtitles.Locales.empty()) {
    p.Locales = sb.Subtitles.Locales;
  } else {
    p.Locales = {sb.Project.DefaultLocale};
  }

  if (needs.encode) {
    p.Tools = TRY(ffmpeg::Find(req.FFmpegPath));
    if (!p.Tools.Libx264) return base::Fail("ffmpeg is missing libx264");
  }
  if (needs.browser) p.Chrome = TRY(cdp::FindChrome(req.ChromePath));
  auto size = TRY(storyboard::Dimensions(sb.Output.Resolution, sb.Output.Aspect));
  p.Width = size.Width;
  p.Height = size.Height;

  p.Plan = storyboard::Plan(sb);
  if (p.Plan.TotalMs <= 0 || p.Plan.Steps.empty()) return base::Fail("storyboard has no timed steps");

  p.OutDir = TRY(workspace::ConfineNew(root, sb.Output.Dir));
  for (const auto& loc : p.Locales) p.MP4s.push_back(TRY(outputPath(root, sb, loc, "mp4")));
  return p;
}

}  // namespace engine
