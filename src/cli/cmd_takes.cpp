/*
 * Lists the takes of a workspace as JSON, or prunes them and prints what was removed. Both forms
 * share the flag parsing and the root lookup.
 */
#include <cstdio>

#include "cli/cli.h"
#include "engine/engine.h"
#include "workspace/workspace.h"

namespace cli {

namespace {

constexpr const char* kTakesUsage = "usage: frim takes [prune] [--workspace .]";

}  // namespace

int cmdTakes(const std::vector<std::string>& args) {
  // The word counts only in first place: "takes --workspace x prune" leaves it as a positional
  // argument, which the check below answers with the usage text and status 2.
  bool prune = !args.empty() && args[0] == "prune";
  std::vector<std::string> rest(args.begin() + (prune ? 1 : 0), args.end());
  FlagSet fs;
  std::string ws;
  fs.String("workspace", &ws, ".");
  auto parsed = parseFlags(fs, rest, {}, kTakesUsage);
  if (!parsed.ok) return parsed.status;
  if (!fs.Args().empty()) {
    std::fprintf(stderr, "%s\n", kTakesUsage);
    return 2;
  }
  auto root = workspace::ResolveRoot(ws);
  if (!root) return fail(root.error());
  if (prune) {
    auto removed = engine::PruneTakes(*root);
    if (!removed) return fail(removed.error());
    base::json::Ordered j;
    j["removed"] = *removed;
    PrintJSON(j);
    return 0;
  }
  auto takes = engine::Takes(*root);
  if (!takes) return fail(takes.error());
  base::json::Ordered j;
  // Created as an array up front, so a workspace without takes prints an empty list instead of
  // null.
  j["takes"] = base::json::Ordered::array();
  for (const auto& t : *takes) j["takes"].push_back(engine::ToJSON(t));
  PrintJSON(j);
  return 0;
}

}  // namespace cli
