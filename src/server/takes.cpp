// The studio's footage endpoints: the take a render could reuse, and preview stills from it.
#include <algorithm>
#include <climits>

#include "engine/engine.h"
#include "server/internal.h"
#include "storyboard/storyboard.h"

namespace server {

using base::json::Ordered;
using base::json::Sorted;

// Serves recorded footage in two forms: a JSON description of the take a render could reuse, and a
// PNG still at a requested time. Both handlers fill an engine::Request with the workspace and a
// storyboard, call the engine, and return early with an error reply, so success headers are set
// only once a result exists. The take handler uses the project's board, while the preview prefers
// one sent in the body.
void Studio::handleTake(httpd::ResponseWriter& w, httpd::Request&) {
  auto p = readProject();
  if (!p) {
    writeError(w, 404, p.error().message());
    return;
  }
  engine::Request req;
  req.Workspace = Workspace;
  req.Board = &p->board;
  auto t = engine::TakeFor(req);
  if (!t) {
    writeError(w, 500, t.error().message());
    return;
  }
  Ordered out;
  // With no take the reply is {"take": null}, still with status 200.
  out["take"] = *t ? engine::ToJSON(**t) : Ordered();
  writeJSON(w, 200, out);
}

void Studio::handlePreview(httpd::ResponseWriter& w, httpd::Request& r) {
  Body body(r.body, kProjectLimit);
  const int64_t at = body.Int("at_ms");
  const std::string locale = body.String("locale");
  std::optional<storyboard::Storyboard> board;
  if (const Sorted& raw = body.Raw("storyboard"); body.err().empty() && !raw.is_null()) {
    auto sb = storyboard::FromJSON(raw);
    if (!sb) {
      writeError(w, 400, sb.error().message());
      return;
    }
    board = std::move(*sb);
  }
  // Errors from reading at_ms, locale and storyboard are all answered here.
  if (!body.err().empty()) {
    writeError(w, 400, body.err());
    return;
  }
  if (!board) {
    auto p = readProject();
    if (!p) {
      writeError(w, 404, p.error().message());
      return;
    }
    board = std::move(p->board);
  }
  engine::Request req;
  req.Workspace = Workspace;
  // Board points into the local optional, which must stay alive until Preview returns.
  req.Board = &*board;
  req.AllowFileURL = AllowFileURL;
  req.ChromePath = ChromePath;
  // A still is composed from kept footage only: filming belongs to a render, not to a click on
  // the timeline.
  auto still = engine::Preview(r.ctx, req, static_cast<int>(std::clamp<int64_t>(at, INT_MIN, INT_MAX)), locale,
                               false);
  if (!still) {
    const std::string& m = still.error().message();
    // The status depends on the exact message text, so wrapping kNoFootage would turn 404 into
    // 400.
    writeError(w, m == engine::kNoFootage ? 404 : 400, m);
    return;
  }
  w.header().Set("Content-Type", "image/png");
  w.header().Set("X-Content-Type-Options", "nosniff");
  w.header().Set("Cross-Origin-Resource-Policy", "same-origin");
  w.header().Set("Cache-Control", "no-store");
  w.header().Set("X-Frim-Duration-Ms", std::to_string(still->DurationMs));
  w.WriteHeader(200);
  w.Write(still->PNG);
}

}  // namespace server
