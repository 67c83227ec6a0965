/*
 * Calls subtitle::ExportSubtitles directly on throwaway workspaces and checks both the records it
 * returns and the bytes it leaves on disk. A Workspace writes the storyboard as frim.yaml and
 * supplies the resolved root from which the expected paths are built. The expected SRT and VTT
 * texts sit beside the board they derive from, so a change to its timing or captions has to be
 * carried into them and into the ASS lines here. Failures come back as values and are compared by
 * message, along with what was or wasn't written before the failure. The last test covers the JSON
 * form of the records alone.
 */
#include "subtitle/export.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>

#include "base/json.h"
#include "board.h"
#include "support/support.h"

namespace {

namespace fs = std::filesystem;

// canonical throws when the path doesn't exist, so call this only after the directory has been
// made.
std::string Real(const std::string& p) { return fs::canonical(p).string(); }

// The directory lives as long as this object: Scratch removes it on destruction, so files must be
// read back within the same scope.
struct Workspace {
  frimtest::Scratch s;
  std::string root;
  explicit Workspace(const std::string& board = exporttest::Board()) {
    s.Write("frim.yaml", board);
    root = Real(s.path());
  }
};

TEST(ExportSubtitles, DefaultsWriteASSPerStoryboardLocale) {
  Workspace w;
  // Empty arguments select the defaults: out/subs for the directory, ass for the format, and the
  // storyboard's own locales in their listed order.
  auto files = subtitle::ExportSubtitles(w.root, "frim.yaml", "", "", {});
  ASSERT_TRUE(files) << files.error().message();
  ASSERT_EQ(files->size(), 2u);
  const std::pair<const char*, const char*> want[] = {{"ja", "/out/subs/sub_ja.ass"},
                                                      {"zh-CN", "/out/subs/sub_zh-CN.ass"}};
  for (size_t i = 0; i < 2; ++i) {
    EXPECT_EQ((*files)[i].Locale, want[i].first);
    EXPECT_EQ((*files)[i].Format, "ass");
    EXPECT_EQ((*files)[i].Path, w.root + want[i].second);
    EXPECT_EQ((*files)[i].CueCount, 2);
  }
  std::string ass = w.s.Read("out/subs/sub_ja.ass");
  // The fixed export style, whatever the storyboard's own style says (font_size 99).
  EXPECT_NE(ass.find("PlayResX: 1920\nPlayResY: 1080\n"), std::string::npos);
  // The size here is 42 although the board asks for 99, which shows that the board's style is not
  // carried over.
  EXPECT_NE(ass.find("Style: Default,Arial,42,&H00FFFFFF,&H00FFFFFF,&H002A170F,&H332A170F,0,0,0,0,100,100,0,0,3,2,0,"
                     "2,40,40,44,1\n"),
            std::string::npos)
      << ass;
  // ASS times have two decimals, so 400 ms is written as 0.40. Caption 1 would run to 400 + 1800 =
  // 2200 ms but ends at 850, 50 ms before the next cue at 900.
  EXPECT_NE(ass.find("Dialogue: 0,0:00:00.40,0:00:00.85,Default,,0,0,0,,こんにちは\n"), std::string::npos) << ass;
  // Braces open override blocks in ASS, so those in the caption must be escaped to show as text.
  // The CRLF inside the caption becomes a single \N line break.
  EXPECT_NE(ass.find("Dialogue: 0,0:00:00.90,0:00:01.90,Default,,0,0,0,,Second \\{line\\}\\Nnext\n"),
            std::string::npos)
      << ass;
  struct stat st;
  ASSERT_EQ(::stat((w.root + "/out/subs").c_str(), &st), 0);
  // Group and other write bits are masked out, so modes 0755 and 0775 both pass. The owner's full
  // access and everyone's read and search bits are still required.
  EXPECT_EQ(st.st_mode & 0777 & ~0022u, 0755u & ~0022u);
}

TEST(ExportSubtitles, FormatsWriteExactFiles) {
  Workspace w;
  auto srt = subtitle::ExportSubtitles(w.root, "frim.yaml", "subs", "srt", {"ja"});
  ASSERT_TRUE(srt) << srt.error().message();
  EXPECT_EQ(w.s.Read("subs/sub_ja.srt"), exporttest::kJaSRT);
  // An absolute storyboard path is accepted as long as it lies inside the workspace. The board has
  // no zh-CN text, so the expected file holds the English captions.
  auto vtt = subtitle::ExportSubtitles(w.root, w.root + "/frim.yaml", "subs", "vtt", {"zh-CN"});
  ASSERT_TRUE(vtt) << vtt.error().message();
  EXPECT_EQ(w.s.Read("subs/sub_zh-CN.vtt"), exporttest::kZhVTT);
  ASSERT_EQ(vtt->size(), 1u);
  EXPECT_EQ((*vtt)[0].Path, w.root + "/subs/sub_zh-CN.vtt");

  // Exporting again replaces the file rather than appending.
  ASSERT_TRUE(subtitle::ExportSubtitles(w.root, "frim.yaml", "subs", "srt", {"ja"}));
  EXPECT_EQ(w.s.Read("subs/sub_ja.srt"), exporttest::kJaSRT);
}

TEST(ExportSubtitles, LocalesWithoutCues) {
  struct Case {
    std::string name, board;
    std::vector<std::string> locales;
    std::vector<std::string> wantFiles;
  };
  // Having no cues is not an error: a requested locale still gets its file, zero bytes long, with
  // a count of 0. With nothing requested and nothing listed, the result is an empty list and the
  // call still succeeds.
  const Case cases[] = {
      {"subtitles disabled: every requested locale gets an empty file", exporttest::Board(false), {"ja", "en"},
       {"sub_ja.srt", "sub_en.srt"}},
      {"supported locale outside the storyboard's list", exporttest::Board(), {"fr"}, {"sub_fr.srt"}},
      {"nothing requested, nothing listed", exporttest::Board(false, "[]"), {}, {}},
  };
  for (const auto& c : cases) {
    Workspace w(c.board);
    auto files = subtitle::ExportSubtitles(w.root, "frim.yaml", "", "srt", c.locales);
    ASSERT_TRUE(files) << c.name << ": " << files.error().message();
    ASSERT_EQ(files->size(), c.wantFiles.size()) << c.name;
    for (size_t i = 0; i < c.wantFiles.size(); ++i) {
      EXPECT_EQ((*files)[i].CueCount, 0) << c.name;
      EXPECT_TRUE(w.s.Exists("out/subs/" + c.wantFiles[i])) << c.name;
      EXPECT_EQ(w.s.Read("out/subs/" + c.wantFiles[i]), "") << c.name;
    }
  }
}

TEST(ExportSubtitles, Errors) {
  // This storyboard really exists, so its refusal comes from where it lies and not from a missing
  // file.
  frimtest::Scratch outside;
  struct Case {
    std::string name;
    std::string storyboard, outDir, format;
    std::vector<std::string> locales;
    std::string want;         // exact message, or prefix when wantPrefix
    bool wantPrefix = false;
    // Locales are checked after the output directory is made, so an unknown one leaves out/subs
    // behind, while a bad format, storyboard or output path leaves nothing.
    bool outDirCreated = false;
  };
  const Case cases[] = {
      {"capital format", "frim.yaml", "", "SRT", {}, "format must be ass, srt, or vtt"},
      {"unknown format", "frim.yaml", "", "txt", {}, "format must be ass, srt, or vtt"},
      {"missing storyboard", "nope.yaml", "", "", {}, "nope.yaml: no such file (frim init writes a starter)"},
      {"storyboard outside", outside.Write("frim.yaml", exporttest::Board()), "", "", {}, "path escapes workspace"},
      {"output outside", "frim.yaml", "../elsewhere", "", {}, "path escapes workspace"},
      {"unknown locale after a good one", "frim.yaml", "", "srt", {"ja", "xx"}, "unknown locale xx", false, true},
      {"locale that would be a path", "frim.yaml", "", "srt", {"../../x"}, "unknown locale ../../x", false, true},
  };
  for (const auto& c : cases) {
    Workspace w;
    auto files = subtitle::ExportSubtitles(w.root, c.storyboard, c.outDir, c.format, c.locales);
    ASSERT_FALSE(files) << c.name;
    EXPECT_EQ(files.error().message(), c.want) << c.name;
    EXPECT_EQ(w.s.Exists("out/subs"), c.outDirCreated) << c.name;
    // From the workspace root, "../elsewhere" would be a sibling directory, so that is where a
    // stray write would show.
    EXPECT_FALSE(fs::exists(fs::path(w.root).parent_path() / "elsewhere")) << c.name;
  }
  // The earlier locale's file stays.
  Workspace w;
  // Locales are handled one at a time in the order given: ja is completely written before xx is
  // rejected, and nothing is rolled back.
  ASSERT_FALSE(subtitle::ExportSubtitles(w.root, "frim.yaml", "", "srt", {"ja", "xx"}));
  EXPECT_EQ(w.s.Read("out/subs/sub_ja.srt"), exporttest::kJaSRT);
}

TEST(ExportSubtitles, BadStoryboardAndFileSystemErrors) {
  {
    // The list is never closed, so YAML parsing fails. Only the prefix is compared, because the
    // rest is the parser's own wording.
    Workspace w("version: [1\n");
    auto files = subtitle::ExportSubtitles(w.root, "frim.yaml", "", "", {});
    ASSERT_FALSE(files);
    EXPECT_TRUE(files.error().message().starts_with("parse frim.yaml: ")) << files.error().message();
  }
  {
    // A directory where the file should go.
    Workspace w;
    // Write creates missing parents, so this turns sub_ja.ass itself into a directory.
    w.s.Write("out/subs/sub_ja.ass/keep", "");
    auto files = subtitle::ExportSubtitles(w.root, "frim.yaml", "", "", {"ja"});
    ASSERT_FALSE(files);
    EXPECT_EQ(files.error().message(), "open " + w.root + "/out/subs/sub_ja.ass: is a directory");
  }
  {
    // A file where the output directory should go.
    Workspace w;
    // Here out is a directory but subs is a plain file, so the output directory cannot be created.
    w.s.Write("out/subs", "");
    auto files = subtitle::ExportSubtitles(w.root, "frim.yaml", "", "", {"ja"});
    ASSERT_FALSE(files);
    EXPECT_NE(files.error().message().find("not a directory"), std::string::npos) << files.error().message();
  }
  {
    // A link planted at the file name cannot redirect the write out of the workspace.
    Workspace w;
    frimtest::Scratch outside;
    std::string victim = outside.Write("victim.txt", "keep me");
    // symlink does not create parent directories, so out/subs has to exist before the link is
    // placed in it.
    w.s.Write("out/subs/.keep", "");
    ASSERT_EQ(::symlink(victim.c_str(), (w.root + "/out/subs/sub_ja.srt").c_str()), 0);
    auto files = subtitle::ExportSubtitles(w.root, "frim.yaml", "", "srt", {"ja"});
    ASSERT_FALSE(files);
    EXPECT_EQ(files.error().message(), "path escapes workspace");
    // The error alone would not prove that the target was left alone; it could have been truncated
    // before the refusal.
    EXPECT_EQ(outside.Read("victim.txt"), "keep me");
  }
}

TEST(ExportSubtitles, RecordJSON) {
  subtitle::exportFile f{"zh-CN", "vtt", "/w/out/subs/sub_zh-CN.vtt", 3};
  EXPECT_EQ(base::json::Dump(subtitle::ToJSON(f), base::json::Mode::Reply),
            R"({"locale":"zh-CN","format":"vtt","path":"/w/out/subs/sub_zh-CN.vtt","cue_count":3})");
  // An empty list must print as [] and not null, so readers can loop over it without a special
  // case.
  EXPECT_EQ(base::json::Dump(subtitle::ToJSON(std::vector<subtitle::exportFile>{}), base::json::Mode::Reply), "[]");
}

}  // namespace
