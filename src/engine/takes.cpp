// The takes of a workspace: listing, the take a board would reuse, pruning.
#include <chrono>
#include <set>

#include "base/strings.h"
#include "engine/engine.h"
#include "engine/take.h"
#include "workspace/root.h"

namespace engine {

namespace {

TakeSummary summary(const std::string& key, const Take* t, const std::string& problem, int64_t bytes) {
  using namespace std::chrono;
  TakeSummary s;
  s.Key = key;
  s.Problem = problem;
  s.Bytes = bytes;
  if (t) {
    s.Board = t->board;
    s.Project = t->project;
    s.CreatedMs = t->createdMs;
    int64_t now = duration_cast<milliseconds>(system_clock::now().time_since_epoch()).count();
    s.AgeSec = std::max<int64_t>(0, (now - t->createdMs) / 1000);
    s.Shots = static_cast<int>(t->shots.size());
    s.FilmMs = t->filmMs;
  }
  return s;
}

// Storyboards anywhere in the workspace: YAML files that parse as one. Hidden directories and
// node_modules are not looked into; depth, count and size are bounded.
void collectKeys(const workspace::Root& ws, const std::string& dir, int depth, size_t& budget,
                 std::set<std::string>& keys) {
  auto entries = ws.List(dir);
  if (!entries) return;
  for (const auto& e : *entries) {
    if (budget == 0) return;
    --budget;
    if (e.name.starts_with(".") || e.name == "node_modules") continue;
    const std::string path = dir == "." ? e.name : dir + "/" + e.name;
    if (e.dir) {
      if (depth > 0) collectKeys(ws, path, depth - 1, budget, keys);
      continue;
    }
    if (!e.name.ends_with(".yaml") && !e.name.ends_with(".yml")) continue;
    auto fd = ws.OpenFile(path);
    if (!fd) continue;
    auto bytes = base::ReadAll(fd->get(), path, size_t{1} << 20);
    if (!bytes) continue;
    auto sb = storyboard::Parse(*bytes);
    if (!sb) continue;
    keys.insert(takeKey(*sb));
  }
}

}  // namespace

base::Result<std::vector<TakeSummary>> Takes(const std::string& workspace) {
  const workspace::Root ws = TRY(workspace::Root::Open(workspace));
  std::vector<TakeSummary> out;
  for (auto& e : TRY(listTakes(ws))) out.push_back(summary(e.key, e.take ? &*e.take : nullptr, e.problem, e.bytes));
  return out;
}

base::Result<std::optional<TakeSummary>> TakeFor(const Request& req) {
  if (!req.Board) return base::Fail("missing storyboard");
  const workspace::Root ws = TRY(workspace::Root::Open(req.Workspace));
  storyboard::Storyboard sb = *req.Board;
  storyboard::ApplyDefaults(sb);
  const std::string key = takeKey(sb);
  auto t = findTake(ws, key);
  if (!t) return std::optional<TakeSummary>(summary(key, nullptr, t.error().message(), 0));
  if (!*t) return std::optional<TakeSummary>();
  int64_t bytes = 0;
  for (const auto& s : (*t)->shots) bytes += s.bytes;
  return std::optional<TakeSummary>(summary(key, &**t, "", bytes));
}

base::Result<std::vector<std::string>> PruneTakes(const std::string& workspace) {
  const workspace::Root ws = TRY(workspace::Root::Open(workspace));
  std::set<std::string> keys;
  size_t budget = 20000;
  collectKeys(ws, ".", 6, budget, keys);
  // Removing goes by name beneath the takes directory: through a link in its place it would
  // reach whatever the link names.
  const std::string takes = kTakesDir;
  const auto slash = takes.rfind('/');
  if (auto entries = ws.List(takes.substr(0, slash))) {
    for (const auto& e : *entries) {
      if (e.name == takes.substr(slash + 1) && !e.dir) return base::Fail(takes + " is not a directory; nothing pruned");
    }
  }
  std::vector<std::string> removed;
  for (const auto& e : TRY(listTakes(ws))) {
    // Only what looks like a take of ours; anything else in the directory is left alone.
    if (!isTakeKey(e.key) || keys.contains(e.key)) continue;
    TRY(removeTake(ws, e.key));
    removed.push_back(e.key);
  }
  return removed;
}

}  // namespace engine
