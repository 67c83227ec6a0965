/*
 * Reports on the browser, FFmpeg and caption fonts for one workspace. The flags and the root are
 * settled first, and a failure in either returns before Inspect runs. Inspect then fills one
 * report that both output forms print. Only the plain form turns readiness into the exit status;
 * the JSON form returns 0 once it has printed.
 */
#include <algorithm>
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
  // One line per caption face, naming the locales drawn with it.
  std::vector<std::pair<std::string, std::string>> faces;  // (face, locales)
  for (const auto& f : r.Faces) {
    // An empty path stands for the built-in font, so all locales without a font file share one
    // line.
    std::string face = f.Path.empty() ? "none (built-in bitmap font)" : fmt::format("{} ({})", f.Family, f.Path);
    // A linear search keeps the faces in the order they first appear. Two locales "a" and "b" with
    // the same face end up on one line as "a b".
    auto it = std::find_if(faces.begin(), faces.end(), [&](const auto& p) { return p.first == face; });
    if (it == faces.end()) {
      faces.emplace_back(face, f.Locale);
    } else {
      it->second += " " + f.Locale;
    }
  }
  for (const auto& [face, locales] : faces) std::fputs(fmt::format("caption font {}: {}\n", face, locales).c_str(), stdout);
  return r.Ready ? 0 : 1;
}

}  // namespace cli
