#include "doctor/doctor.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdlib>
#include <optional>

#include "base/json.h"
#include "support/support.h"

namespace {

using frimtest::ScopedEnv;

std::string Exe(const frimtest::Scratch& s, const std::string& rel, const std::string& body) {
  std::string p = s.Write(rel, body);
  ::chmod(p.c_str(), 0755);
  return p;
}

TEST(CommandLine, FirstLineTrimmedOrEmpty) {
  frimtest::Scratch s;
  struct Case {
    std::string name, script, want;
  };
  const Case cases[] = {
      {"version line, blank, more text", "printf '  Chromium 120.0 \\n\\nmore text\\n'", "Chromium 120.0"},
      {"single line", "echo \"ffmpeg version $1\"", "ffmpeg version --version"},
      {"stderr is not read", "echo only-err >&2", ""},
      {"failure gives nothing", "echo 'Chromium 1'; exit 3", ""},
      {"CRLF line", "printf 'v1\\r\\nv2\\r\\n'", "v1"},
  };
  for (const auto& c : cases) {
    std::string p = Exe(s, "probe-" + std::to_string(&c - cases), "#!/bin/sh\n" + c.script + "\n");
    EXPECT_EQ(doctor::commandLine(base::Context::Background(), p, "--version"), c.want) << c.name;
  }
  EXPECT_EQ(doctor::commandLine(base::Context::Background(), s.path() + "/missing", "-version"), "");
  // A cancelled caller gives nothing either.
  auto done = base::Context::WithCancel(base::Context::Background());
  done.Cancel();
  EXPECT_EQ(doctor::commandLine(done, Exe(s, "ok", "#!/bin/sh\necho v\n"), "-version"), "");
}

TEST(CommandLine, HangingProbeGivesUpAfterItsLimit) {
  frimtest::Scratch s;
  // A wrapper whose child keeps the output pipe open: both must go for the probe to return.
  std::string p = Exe(s, "hang", "#!/bin/sh\necho 'Chromium 9'\nsleep 60 &\nwait\n");
  EXPECT_EQ(doctor::commandLine(base::Context::Background(), p, "--version"), "");
}

TEST(Report, JSONKeysInOrderEmptyOmitted) {
  doctor::Report r;
  r.Workspace = "/w";
  r.FFmpeg.Found = true;
  r.FFmpeg.Path = "/usr/bin/ffmpeg";
  r.FFmpeg.Libx264 = true;
  r.Fonts.Latin = true;
  r.Fonts.Ko = true;
  EXPECT_EQ(base::json::Dump(doctor::ToJSON(r), base::json::Mode::Reply),
            R"({"ready":false,"chrome":{"found":false},"ffmpeg":{"found":true,"path":"/usr/bin/ffmpeg",)"
            R"("libx264":true,"libass":false},"fonts":{"latin":true,"zh_cn":false,"zh_tw":false,"ja":false,)"
            R"("ko":true},"workspace":"/w"})");
  r.Chrome = {true, "/c", "Chromium 1"};
  r.FFmpeg = {true, "/f", "/p", "v5", true, true};
  EXPECT_EQ(base::json::Dump(doctor::ToJSON(r.Chrome), base::json::Mode::Reply),
            R"({"found":true,"path":"/c","version":"Chromium 1"})");
  EXPECT_EQ(base::json::Dump(doctor::ToJSON(r.FFmpeg), base::json::Mode::Reply),
            R"({"found":true,"path":"/f","ffprobe":"/p","version":"v5","libx264":true,"libass":true})");
}

TEST(Inspect, ReadinessFromWhatIsFound) {
  frimtest::Scratch s;
  std::string chrome = Exe(s, "chrome", "#!/bin/sh\necho 'Google Chrome 124.0 '\n");
  std::string silent = Exe(s, "silent-chrome", "#!/bin/sh\nexit 1\n");
  auto ff = [&](const std::string& name, bool x264, bool ass) {
    std::string enc = x264 ? " V....D libx264  H.264" : " V....D mpeg4  MPEG-4";
    std::string fil = ass ? " ... ass  V->V  Render ASS" : " ... scale  V->V  Scale";
    return Exe(s, name + "/ffmpeg",
               "#!/bin/sh\ncase \"$1$2\" in\n  -version) echo 'ffmpeg version 9.9';;\n"
               "  -hide_banner-encoders) echo '" + enc + "';;\n  -hide_banner-filters) echo '" + fil + "';;\nesac\n");
  };
  std::string both = ff("both", true, true), noass = ff("noass", true, false);
  s.Write("both/ffprobe", "");
  ScopedEnv env("FRIM_FFMPEG_PATH", std::nullopt);

  auto r = doctor::Inspect(base::Context::Background(), "/ws", chrome, both);
  EXPECT_TRUE(r.Ready);
  EXPECT_EQ(r.Workspace, "/ws");
  EXPECT_EQ(r.Chrome.Path, chrome);
  EXPECT_EQ(r.Chrome.Version, "Google Chrome 124.0");
  EXPECT_EQ(r.FFmpeg.Path, both);
  EXPECT_EQ(r.FFmpeg.FFprobe, s.path() + "/both/ffprobe");
  EXPECT_EQ(r.FFmpeg.Version, "ffmpeg version 9.9");
  EXPECT_TRUE(r.FFmpeg.Libx264 && r.FFmpeg.Libass);

  // A failed version probe leaves the version out; the browser is still found.
  r = doctor::Inspect(base::Context::Background(), "/ws", silent, both);
  EXPECT_TRUE(r.Chrome.Found);
  EXPECT_EQ(r.Chrome.Version, "");
  EXPECT_TRUE(r.Ready);

  // An FFmpeg without the ass filter is only a fallback: a later candidate with both wins
  // when there is one (this machine's own), and either way readiness does not need libass.
  r = doctor::Inspect(base::Context::Background(), "/ws", chrome, noass);
  EXPECT_TRUE(r.FFmpeg.Found);
  EXPECT_TRUE(r.FFmpeg.Libx264);
  EXPECT_EQ(r.FFmpeg.Path == noass, !r.FFmpeg.Libass);
  EXPECT_TRUE(r.Ready);

  r = doctor::Inspect(base::Context::Background(), "/ws", s.path() + "/nope", noass);
  EXPECT_FALSE(r.Chrome.Found);
  EXPECT_EQ(r.Chrome.Path, "");
  EXPECT_FALSE(r.Ready);
}

}  // namespace
