/*
 * Handles the subtitles command, whose one action is export. cmdSubtitles checks the action word
 * and passes the remaining arguments to cmdSubtitlesExport, which locates the storyboard, lets
 * subtitle::ExportSubtitles write the files and prints their list as JSON.
 */
#include <cstdio>

#include "cli/cli.h"
#include "subtitle/export.h"

namespace cli {

namespace {

constexpr const char* kUsage =
    "usage: frim subtitles export <frim.yaml> [--format ass|srt|vtt] [--locales en] [--out out/subs] [--workspace .]";

int cmdSubtitlesExport(const std::vector<std::string>& args) {
  FlagSet fs;
  std::string format, locales, out, ws;
  fs.String("format", &format, "ass");
  fs.String("locales", &locales, "");
  fs.String("out", &out, "out/subs");
  fs.String("workspace", &ws, ".");
  // The set is empty because every flag registered here takes a value.
  auto parsed = parseFlags(fs, args, {}, kUsage);
  if (!parsed.ok) return parsed.status;

  auto loc = boardPath(fs.Args(), ws);
  if (!loc) return fail(loc.error());
  auto files = subtitle::ExportSubtitles(loc->root, loc->path, out, format, splitList(locales));
  if (!files) return fail(files.error());
  base::json::Ordered j;
  j["files"] = subtitle::ToJSON(*files);
  PrintJSON(j);
  return 0;
}

}  // namespace

int cmdSubtitles(const std::vector<std::string>& args) {
  std::string word = args.empty() ? "" : args[0];
  if (word == "-h" || word == "--help" || word == "help") {
    std::printf("%s\n", kUsage);
    return 0;
  }
  // No arguments at all leave word empty and end here as well, with status 2.
  if (word != "export") {
    std::fprintf(stderr, "%s\n", kUsage);
    return 2;
  }
  // word equals "export" here, so args has at least one element and begin() + 1 is valid.
  return cmdSubtitlesExport(std::vector<std::string>(args.begin() + 1, args.end()));
}

}  // namespace cli
