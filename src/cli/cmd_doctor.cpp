#include <cstdio>

#include <fmt/format.h>

#include "cli/cli.h"
#include "doctor/doctor.h"
#include "workspace/workspace.h"

namespace cli {

int cmdDoctor(const std::vector<std::string>& args) {
  FlagSet fs;
  bool asJSON = false;
  std::string ws, chromePath, ffmpegPath;
  fs.Bool("json", &asJSON, false);
  fs.String("workspace", &ws, ".");
  fs.String("chrome-path", &chromePath, "");
  fs.String("ffmpeg-path", &ffmpegPath, "");
  auto parsed = parseFlags(fs, args, {"json"},
                           "usage: frim doctor [--json] [--workspace .] [--chrome-path PATH] [--ffmpeg-path PATH]");
  if (!parsed.ok) return parsed.status;

  auto root = workspace::ResolveRoot(ws);
  if (!root) return fail(root.error());

  doctor::Report r = doctor::Inspect(base::Context::Background(), *root, chromePath, ffmpegPath);
  if (asJSON) {
    PrintJSON(doctor::ToJSON(r));
    return 0;
  }
  std::fputs(fmt::format("chrome: {}\nffmpeg: {} libx264={} libass={}\n", r.Chrome.Found, r.FFmpeg.Found,
                         r.FFmpeg.Libx264, r.FFmpeg.Libass)
                 .c_str(),
             stdout);
  return r.Ready ? 0 : 1;
}

}  // namespace cli
