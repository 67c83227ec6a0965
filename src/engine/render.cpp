// Render orchestration: storyboard in, per-locale videos out, as a sequence of stages —
// prepare, film (beside the first encode) or replay a take, compose and encode per locale,
// finish.
#include <utility>

#include "base/fs.h"
#include "cdp/cdp.h"
#include "engine/encode.h"
#include "engine/filming.h"
#include "engine/finish.h"
#include "engine/prepare.h"
#include "engine/take.h"
#include "workspace/workspace.h"

namespace engine {

namespace {

base::Result<Result> render(const base::Context& ctx, const Request& req) {
  // Without a take to reuse the browser is found where it always was, among the checks.
  Prepared p = TRY(prepare(ctx, req, Needs{.encode = true, .browser = !req.ReuseTake}));
  const std::string key = takeKey(p.sb);
  std::optional<Take> take;
  if (req.ReuseTake) take = TRY(findTake(p.ws, key));
  if (req.ReuseTake && !take) p.chrome = TRY(findBrowser(req));

  // Declared before the temporary directory, so the directory goes first and the browser after.
  std::unique_ptr<cdp::Browser> browser;
  std::optional<TakeWriter> writer;
  if (take) {
    p.report(Progress{"footage", 0, 0, 0, "", "Using the footage filmed " + takeAge(*take) + " ago"});
  } else {
    browser = TRY(launchBrowser(ctx, p, req));
    writer.emplace(p.ws, takeMeta(p, req, key));
  }

  // The output directory and the temporary one are made before filming: the first encode
  // starts with the first visual filmed, while the page performs the next actions.
  const std::string& outDir = p.outDir;
  TRY(p.ws.MkdirAll(outDir));

  base::TempDir tmp = TRY(base::TempDir::Make("frim-render-"));
  // Made before filming now, so a render killed while filming would leave it: held like a
  // browser profile, for the next launch to sweep.
  const auto tmpHeld = TRY(cdp::HoldTempDir(tmp.path()));
  const bool master = masterMode(p);
  // With a single composition (master mode, or one locale) its frame loop is the last to need
  // the screenshots: it drops each once behind it, and filming keeps a bounded lead, so the
  // screenshots held do not grow with the board.
  const bool onePass = master || p.locales.size() == 1;
  Footage footage(p.plan.Steps.size(), onePass ? kFilmAhead : SIZE_MAX);
  // Encodes run under their own context, so that a failed GIF of the locale before, or failed
  // filming, stops them.
  base::Context encodes = base::Context::WithCancel(ctx);
  FilmWork work;
  if (take) {
    work = TRY(replayTake(p, *take, footage));
  } else {
    TakeWriter* w = &*writer;
    work = [inner = filmInto(*browser, p, footage, [w](const visual& v) { w->add(v); }), w](
               const base::Context& fctx) -> base::Result<void> {
      TRY(inner(fctx));
      (void)w->commit();  // its failure is reported once the render is done
      return {};
    };
  }
  Filming filming(ctx, footage, encodes, std::move(work));

  Composition c = TRY(composition(p, tmp.path()));
  Encodes e{p, c, footage, filming, onePass, ctx, encodes, tmp.path(), outDir};
  Result result = TRY(master ? encodeMaster(e) : encodeDirect(e));
  if (writer) {
    if (auto err = writer->error()) p.report(Progress{"footage", 0, 0, 1, "", "Footage not kept: " + err->message()});
  }
  return result;
}

}  // namespace

base::Result<Result> Render(const base::Context& ctx, const Request& req) {
  auto r = render(ctx, req);
  // Once the caller has cancelled, whatever broke on the way down (a launch that never saw
  // DevTools, a page call, a killed FFmpeg) is the cancellation, and reads as one.
  if (!r) {
    if (auto e = ctx.err()) return base::Fail(*e);
  }
  return r;
}

}  // namespace engine
