// `frim doctor` on this machine: Debian's chromium and ffmpeg, Debian's fonts.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "doctor/doctor.h"
#include "support/support.h"

namespace {

using frimtest::RunFrim;

TEST(DoctorCommand, SummaryOnThisMachine) {
  frimtest::Scratch s;
  auto r = RunFrim({"doctor"}, s.path(), "", {{"FRIM_CHROME_PATH", ""}, {"FRIM_FFMPEG_PATH", ""}});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, "chrome: true\nffmpeg: true libx264=true libass=true\n");
}

TEST(DoctorCommand, JSONReport) {
  frimtest::Scratch s;
  auto r = RunFrim({"doctor", "--json", "--workspace", s.path()});
  ASSERT_EQ(r.status, 0) << r.err;
  auto j = nlohmann::ordered_json::parse(r.out);
  std::vector<std::string> keys;
  for (auto& [k, v] : j.items()) keys.push_back(k);
  EXPECT_EQ(keys, (std::vector<std::string>{"ready", "chrome", "ffmpeg", "fonts", "workspace"}));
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
  auto found = doctor::FindChrome("");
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
       "chrome: false\nffmpeg: true libx264=true libass=true\n",
       ""},
      {"flags after positionals", {"doctor", "extra", "--chrome-path", s.path() + "/no-chrome"}, 1,
       "chrome: false\nffmpeg: true libx264=true libass=true\n", ""},
      {"missing ffmpeg path falls back to discovery",
       {"doctor", "--ffmpeg-path", s.path() + "/no-ffmpeg"},
       0,
       "chrome: true\nffmpeg: true libx264=true libass=true\n",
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

}  // namespace
