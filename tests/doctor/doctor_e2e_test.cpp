// `frim doctor` on this machine: Debian's chromium and ffmpeg, Debian's fonts.
#include <gtest/gtest.h>

#include <filesystem>

#include <nlohmann/json.hpp>

#include "cdp/cdp.h"
#include "doctor/doctor.h"
#include "support/support.h"

namespace {

// The caption faces on this machine: Debian's DejaVu for Latin and Cyrillic scripts, the first
// face of Noto CJK for the rest.
const std::string kFaces =
    "caption font DejaVu Sans (/usr/share/fonts/truetype/dejavu/DejaVuSans.ttf): en fr de es pt it ru mn vi id tr\n"
    "caption font Noto Sans CJK JP (/usr/share/fonts/opentype/noto/NotoSansCJK-Regular.ttc): zh-CN zh-TW ja ko\n";


using frimtest::RunFrim;

TEST(DoctorCommand, SummaryOnThisMachine) {
  frimtest::Scratch s;
  auto r = RunFrim({"doctor"}, s.path(), "", {{"FRIM_CHROME_PATH", ""}, {"FRIM_FFMPEG_PATH", ""}});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, "chrome: true\nffmpeg: true libx264=true libass=true\n" + kFaces);
}

TEST(DoctorCommand, JSONReport) {
  frimtest::Scratch s;
  auto r = RunFrim({"doctor", "--json", "--workspace", s.path()});
  ASSERT_EQ(r.status, 0) << r.err;
  auto j = nlohmann::ordered_json::parse(r.out);
  std::vector<std::string> keys;
  for (auto& [k, v] : j.items()) keys.push_back(k);
  EXPECT_EQ(keys, (std::vector<std::string>{"ready", "chrome", "ffmpeg", "fonts", "workspace", "faces"}));
  // Every supported locale, with the face it will be drawn with.
  EXPECT_EQ(j["faces"].size(), 15u);
  EXPECT_EQ(j["faces"]["en"]["family"], "DejaVu Sans");
  EXPECT_EQ(j["faces"]["ja"]["path"], "/usr/share/fonts/opentype/noto/NotoSansCJK-Regular.ttc");
  EXPECT_TRUE(j["ready"]);
  EXPECT_TRUE(j["chrome"]["found"]);
  EXPECT_TRUE(j["chrome"]["version"].get<std::string>().starts_with("Chromium")) << j["chrome"];
  keys.clear();
  for (auto& [k, v] : j["ffmpeg"].items()) keys.push_back(k);
  EXPECT_EQ(keys, (std::vector<std::string>{"found", "path", "ffprobe", "version", "libx264", "libass"}));
  keys.clear();
  for (auto& [k, v] : j["fonts"].items()) {
    keys.push_back(k);
    EXPECT_TRUE(v.get<bool>()) << k << ": Debian's DejaVu and Noto CJK fonts cover every script";
  }
  EXPECT_EQ(keys, (std::vector<std::string>{"latin", "zh_cn", "zh_tw", "ja", "ko"}));
  char real[PATH_MAX];
  ASSERT_NE(::realpath(s.path().c_str(), real), nullptr);
  EXPECT_EQ(j["workspace"], real);
  EXPECT_TRUE(r.out.ends_with("}\n"));
  EXPECT_NE(r.out.find("\n  \"chrome\""), std::string::npos) << "two-space indent";
}

TEST(DoctorCommand, FindsDebianChromiumWithoutHelp) {
  auto found = cdp::FindChrome("");
  ASSERT_TRUE(found) << found.error().message();
  EXPECT_EQ(*found, "/usr/bin/chromium");
}

TEST(DoctorCommand, FailuresAndFlags) {
  frimtest::Scratch s;
  struct Case {
    std::string name;
    std::vector<std::string> args;
    int status;
    std::string out;       // exact, when not empty
    std::string errStart;  // prefix of stderr, when not empty
  };
  const Case cases[] = {
      {"missing browser path does not fall back",
       {"doctor", "--chrome-path", s.path() + "/no-chrome"},
       1,
       "chrome: false\nffmpeg: true libx264=true libass=true\n" + kFaces,
       ""},
      {"flags after positionals", {"doctor", "extra", "--chrome-path", s.path() + "/no-chrome"}, 1,
       "chrome: false\nffmpeg: true libx264=true libass=true\n" + kFaces, ""},
      {"missing ffmpeg path falls back to discovery",
       {"doctor", "--ffmpeg-path", s.path() + "/no-ffmpeg"},
       0,
       "chrome: true\nffmpeg: true libx264=true libass=true\n" + kFaces,
       ""},
      {"missing workspace", {"doctor", "--workspace", s.path() + "/nope"}, 1, "", "workspace: "},
      {"unknown flag", {"doctor", "--bogus"}, 2, "", "flag provided but not defined: -bogus"},
      {"help", {"doctor", "-h"}, 0,
       "usage: frim doctor [--json] [--workspace .] [--chrome-path PATH] [--ffmpeg-path PATH]\n", ""},
  };
  for (const auto& c : cases) {
    auto r = RunFrim(c.args, s.path());
    EXPECT_EQ(r.status, c.status) << c.name << "\n" << r.err;
    if (!c.out.empty()) { EXPECT_EQ(r.out, c.out) << c.name; }
    if (!c.errStart.empty()) { EXPECT_TRUE(r.err.starts_with(c.errStart)) << c.name << ": " << r.err; }
  }
  // Not ready, but --json still succeeds.
  auto r = RunFrim({"doctor", "--json", "--chrome-path", s.path() + "/no-chrome"}, s.path());
  EXPECT_EQ(r.status, 0);
  auto j = nlohmann::ordered_json::parse(r.out);
  EXPECT_FALSE(j["ready"]);
  EXPECT_EQ(j["chrome"].dump(), R"({"found":false})");
}

// A storyboard's font_family decides every locale's face; the fonts directory is searched first.
TEST(DoctorCommand, FacesFollowTheStoryboardsFontFamily) {
  frimtest::Scratch s;
  std::filesystem::create_directories(s.path() + "/fonts");
  std::filesystem::copy_file("/usr/share/fonts/truetype/dejavu/DejaVuSansMono.ttf", s.path() + "/fonts/mono.ttf");
  s.Write("frim.yaml", "version: 1\nsubtitles:\n    style:\n        font_family: DejaVu Sans Mono\n        fonts_dir: fonts\n");
  auto r = RunFrim({"doctor", "--json", "--workspace", s.path()});
  ASSERT_EQ(r.status, 0) << r.err;
  auto j = nlohmann::ordered_json::parse(r.out);
  char real[PATH_MAX];
  ASSERT_NE(::realpath(s.path().c_str(), real), nullptr);
  for (const char* l : {"en", "ja", "ru"}) {
    EXPECT_EQ(j["faces"][l]["family"], "DejaVu Sans Mono") << l;
    EXPECT_EQ(j["faces"][l]["path"], std::string(real) + "/fonts/mono.ttf") << l;
  }
  // A family nowhere to be found: each locale's own face, as the render falls back.
  s.Write("frim.yaml", "version: 1\nsubtitles:\n    style:\n        font_family: Nope Sans\n");
  r = RunFrim({"doctor", "--workspace", s.path()}, s.path());
  EXPECT_NE(r.out.find(kFaces), std::string::npos) << r.out;
}

}  // namespace
