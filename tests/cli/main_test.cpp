// The command line at the process boundary: statuses and which stream gets what.
#include <gtest/gtest.h>

#include "support/support.h"

namespace {

using frimtest::RunFrim;

// Compared byte for byte with what the binary prints, so a change to the usage text has to be made
// here as well.
const std::string kUsage =
    "frim — local product-demo director\n"
    "\n"
    "  frim doctor [--json]\n"
    "  frim init [--url URL] [--preset NAME] [--out frim.yaml]\n"
    "  frim validate [frim.yaml] [--json]\n"
    "  frim render [frim.yaml] [--locales en] [--formats mp4,gif] [--resolution 1080p] [--fps 30] [--reuse-take]\n"
    "  frim preview [frim.yaml] --at 2.5s [--locale ja] [--out frame.png]\n"
    "  frim takes [prune]\n"
    "  frim polish <input.mp4> [--out out.mp4] [--subtitles cues.srt]\n"
    "  frim subtitles export <frim.yaml> [--format ass|srt|vtt] [--locales en]\n"
    "  frim ui|studio [--port 4340] [--open]\n"
    "  frim mcp [--workspace .]\n"
    "  frim version\n";

// The same usage text goes to stderr with status 2 when no command is given, and to stdout with
// status 0 when help is asked for. Command words are case-sensitive, and an unknown one is echoed
// in quotes with the tab escaped but the accented letter kept.
TEST(Main, Words) {
  struct Case {
    std::vector<std::string> args;
    int status;
    std::string out, err;
  } cases[] = {
      {{}, 2, "", kUsage},
      {{"help"}, 0, kUsage, ""},
      {{"-h"}, 0, kUsage, ""},
      {{"--help"}, 0, kUsage, ""},
      {{"-v"}, 0, "frim 0.1.0\n", ""},
      {{"version"}, 0, "frim 0.1.0\n", ""},
      {{"-version"}, 0, "frim 0.1.0\n", ""},
      {{"--version"}, 0, "frim 0.1.0\n", ""},
      {{"Render"}, 2, "", "unknown command \"Render\"\n" + kUsage},
      {{"rénder\t"}, 2, "", "unknown command \"rénder\\t\"\n" + kUsage},
  };
  // Both streams are compared in full, so output that strays onto the wrong one fails the case.
  for (const auto& c : cases) {
    auto r = RunFrim(c.args);
    EXPECT_EQ(r.status, c.status) << testing::PrintToString(c.args);
    EXPECT_EQ(r.out, c.out) << testing::PrintToString(c.args);
    EXPECT_EQ(r.err, c.err) << testing::PrintToString(c.args);
  }
}

}  // namespace
