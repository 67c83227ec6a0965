// frim validate: is this storyboard renderable, and how long will it be?
// frim init: write a starter storyboard into the workspace.
#include <cstdio>
#include <filesystem>

#include "cli/cli.h"
#include "storyboard/template.h"
#include "storyboard/validate.h"
#include "workspace/root.h"
#include "workspace/workspace.h"

namespace cli {

// Loads the storyboard and reports what storyboard::Validate finds, as JSON or as plain text. A
// storyboard that cannot be located or read ends in fail() before any report exists, even with
// --json.
int cmdValidate(const std::vector<std::string>& args) {
  FlagSet fs;
  bool json = false, allowFile = false, allowFiles = false;
  std::string ws;
  fs.Bool("json", &json, false);
  fs.Bool("allow-file-url", &allowFile, false);
  fs.Bool("allow-file-urls", &allowFiles, false);
  fs.String("workspace", &ws, ".");
  auto parsed = parseFlags(fs, args, {"json", "allow-file-url", "allow-file-urls"},
                           "usage: frim validate [frim.yaml] [--json] [--workspace .] [--allow-file-url]");
  if (!parsed.ok) return parsed.status;

  auto loc = boardPath(fs.Args(), ws);
  if (!loc) return fail(loc.error());
  auto board = readBoard(*loc);
  if (!board) return fail(board.error());

  storyboard::Report report = storyboard::Validate(*board, loc->root, allowFile || allowFiles);
  // With --json the report goes to standard output whether or not it is valid. In text form the
  // duration goes to standard output and the errors, one per line, to standard error.
  if (json) {
    PrintJSON(storyboard::ToJSON(report));
  } else if (report.Valid) {
    std::printf("valid %lldms\n", static_cast<long long>(report.EstimatedDurationMs));
  } else {
    for (const auto& e : report.Errors) std::fprintf(stderr, "%s\n", e.c_str());
  }
  // The status follows the report and not the output format, so scripts can test it with or
  // without --json.
  return report.Valid ? 0 : 1;
}

// Builds a starter storyboard from the flags and writes it as YAML inside the workspace.
// Everything that can fail without touching the disk's contents, the YAML conversion and the path
// check, comes before the folder and the file are made.
int cmdInit(const std::vector<std::string>& args) {
  FlagSet fs;
  std::string url, preset, out, name, aspect, locales, ws;
  fs.String("url", &url, "http://127.0.0.1:4173/");
  fs.String("preset", &preset, "midnight-aurora");
  fs.String("out", &out, "frim.yaml");
  fs.String("name", &name, "");
  fs.String("aspect", &aspect, "16:9");
  fs.String("locales", &locales, "en");
  fs.String("workspace", &ws, ".");
  auto parsed = parseFlags(fs, args, {},
                           "usage: frim init [--url URL] [--preset NAME] [--out frim.yaml] [--name NAME] "
                           "[--aspect 16:9] [--locales en] [--workspace .]");
  if (!parsed.ok) return parsed.status;

  auto root = workspace::Root::Open(ws);
  if (!root) return fail(root.error());
  storyboard::Storyboard sb = storyboard::Template(url, name, preset, aspect, splitList(locales));
  auto yaml = storyboard::ToYAML(sb);
  if (!yaml) return fail(yaml.error());
  // Checked against the opened root's own path, so the result and the root used for writing refer
  // to the same place.
  auto path = workspace::ConfineNew(root->path(), out);
  if (!path) return fail(path.error());

  // Made and written beneath the root: a directory swapped for a link meanwhile cannot send
  // the file elsewhere.
  if (auto r = root->MkdirAll(std::filesystem::path(*path).parent_path()); !r) return fail(r.error());
  // The mode is octal: the owner may write, everyone else may only read.
  if (auto r = root->WriteFile(*path, *yaml, 0644); !r) return fail(r.error());
  // Prints the confined path rather than the --out text, so the output names the file that was
  // written.
  std::printf("%s\n", path->c_str());
  return 0;
}

}  // namespace cli
