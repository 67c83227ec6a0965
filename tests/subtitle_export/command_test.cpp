// `frim subtitles export`, run as users run it.
#include <gtest/gtest.h>

#include <filesystem>
#include <nlohmann/json.hpp>

#include "board.h"
#include "support/support.h"

namespace {

using frimtest::RunFrim;

// Both streams are compared with this text in full, trailing newline included, so a change to a
// flag, a default or the wording has to be made here as well.
const char* kUsage =
    "usage: frim subtitles export <frim.yaml> [--format ass|srt|vtt] [--locales en] [--out out/subs] [--workspace .]\n";

// Asking for help prints the usage on stdout with status 0. A missing or unknown subcommand prints
// the same text on stderr with status 2. In both cases the other stream must stay empty, so
// scripts can tell an answer from a complaint.
TEST(SubtitlesCommand, GroupWords) {
  frimtest::Scratch s;
  struct Case {
    std::vector<std::string> args;
    int status;
    bool onStdout;
  };
  const Case cases[] = {
      {{"subtitles"}, 2, false},          {{"subtitles", "import"}, 2, false},
      {{"subtitles", "help"}, 0, true},   {{"subtitles", "-h"}, 0, true},
      {{"subtitles", "--help"}, 0, true}, {{"subtitles", "export", "-h"}, 0, true},
      {{"subtitles", "export", "--help"}, 0, true},
  };
  for (const auto& c : cases) {
    auto r = RunFrim(c.args, s.path());
    EXPECT_EQ(r.status, c.status) << c.args.back();
    EXPECT_EQ(c.onStdout ? r.out : r.err, kUsage) << c.args.back();
    EXPECT_EQ(c.onStdout ? r.err : r.out, "") << c.args.back();
  }
}

TEST(SubtitlesCommand, ExportWithDefaults) {
  frimtest::Scratch s;
  s.Write("frim.yaml", exporttest::Board());
  auto r = RunFrim({"subtitles", "export", "--format", "srt"}, s.path());
  ASSERT_EQ(r.status, 0) << r.err;
  // The command reports absolute paths with links resolved, so the expected ones are built from
  // the canonical directory.
  std::string root = std::filesystem::canonical(s.path()).string();
  // ordered_json keeps the keys as they were printed, so comparing the dumps checks key order too;
  // plain json would sort them and hide a change.
  auto j = nlohmann::ordered_json::parse(r.out);
  EXPECT_EQ(j.dump(), nlohmann::ordered_json::parse(R"({"files":[
      {"locale":"ja","format":"srt","path":")" + root + R"(/out/subs/sub_ja.srt","cue_count":2},
      {"locale":"zh-CN","format":"srt","path":")" + root + R"(/out/subs/sub_zh-CN.srt","cue_count":2}]})")
                          .dump());
  // Parsing discards whitespace, so the raw prefix is what pins the two-space indentation.
  EXPECT_TRUE(r.out.starts_with("{\n  \"files\": [\n    {\n      \"locale\": \"ja\",")) << r.out;
  EXPECT_EQ(s.Read("out/subs/sub_ja.srt"), exporttest::kJaSRT);
}

TEST(SubtitlesCommand, EveryFormatAndFlagsAnywhere) {
  struct Case {
    std::vector<std::string> args;
    std::string file;
  };
  // The storyboard name stands before, between and after flags, and a value may follow "=" or a
  // space. The list " ja ," must shrink to the single locale ja: blanks are trimmed and the empty
  // item after the comma is dropped.
  const Case cases[] = {
      {{"subtitles", "export", "demo.yaml", "--locales", "zh-CN", "--format", "vtt", "--out", "subs"},
       "subs/sub_zh-CN.vtt"},
      {{"subtitles", "export", "--format=ass", "demo.yaml", "--locales", " ja ,", "--out", "subs"}, "subs/sub_ja.ass"},
      {{"subtitles", "export", "--locales", "ja", "demo.yaml", "--format", "srt", "--out", "subs"}, "subs/sub_ja.srt"},
  };
  for (const auto& c : cases) {
    // A fresh directory for each case, so a file left by an earlier one cannot satisfy the Exists
    // check.
    frimtest::Scratch s;
    s.Write("demo.yaml", exporttest::Board());
    auto r = RunFrim(c.args, s.path());
    ASSERT_EQ(r.status, 0) << c.file << ": " << r.err;
    auto j = nlohmann::json::parse(r.out);
    ASSERT_EQ(j["files"].size(), 1u) << r.out;
    EXPECT_TRUE(s.Exists(c.file)) << c.file;
    EXPECT_EQ(j["files"][0]["cue_count"], 2);
  }
  frimtest::Scratch s;
  // The storyboard exists only under w, so this passes only if demo.yaml is looked up from
  // --workspace and not from the current directory. The default out/subs lands under w too.
  s.Write("w/demo.yaml", exporttest::Board());
  auto r = RunFrim({"subtitles", "export", "demo.yaml", "--format", "vtt", "--workspace", "w"}, s.path());
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(s.Read("w/out/subs/sub_zh-CN.vtt"), exporttest::kZhVTT);
}

TEST(SubtitlesCommand, Errors) {
  struct Case {
    std::vector<std::string> args;
    int status;
    std::string err;
  };
  // Status 1 means the export itself was refused, status 2 that the flags could not be parsed.
  // Flag errors name the flag with one dash even when two were typed.
  const Case cases[] = {
      {{"subtitles", "export", "--format", "SRT"}, 1, "format must be ass, srt, or vtt\n"},
      {{"subtitles", "export", "--locales", "ja,xx"}, 1, "unknown locale xx\n"},
      {{"subtitles", "export", "missing.yaml"}, 1, "missing.yaml: no such file (frim init writes a starter)\n"},
      {{"subtitles", "export", "--out", "../x"}, 1, "path escapes workspace\n"},
      {{"subtitles", "export", "--bogus"}, 2, "flag provided but not defined: -bogus\n"},
      {{"subtitles", "export", "--format"}, 2, "flag needs an argument: -format\n"},
  };
  for (const auto& c : cases) {
    frimtest::Scratch s;
    s.Write("frim.yaml", exporttest::Board());
    auto r = RunFrim(c.args, s.path());
    EXPECT_EQ(r.status, c.status) << c.err;
    EXPECT_EQ(r.err, c.err);
    EXPECT_EQ(r.out, "");
  }
  frimtest::Scratch s;
  auto r = RunFrim({"subtitles", "export", "--workspace", s.path() + "/nope"}, s.path());
  EXPECT_EQ(r.status, 1);
  EXPECT_TRUE(r.err.starts_with("workspace: ")) << r.err;
}

}  // namespace
