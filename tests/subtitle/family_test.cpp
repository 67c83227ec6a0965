// Caption fonts by family name: the workspace's fonts directory first, then the system's.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>

#include "base/fs.h"
#include "subtitle/fonts.h"
#include "support/support.h"
#include "workspace/root.h"

namespace {

namespace fs = std::filesystem;

const std::string kDejaVu = "/usr/share/fonts/truetype/dejavu/DejaVuSans.ttf";
const std::string kDejaVuMono = "/usr/share/fonts/truetype/dejavu/DejaVuSansMono.ttf";
const std::string kDejaVuSerif = "/usr/share/fonts/truetype/dejavu/DejaVuSerif.ttf";

TEST(FindFamily, SystemFontsByAnySpelling) {
  for (std::string name : {"DejaVu Sans", "dejavu sans", "DejaVuSans", "  DEJAVU SANS"}) {
    auto m = subtitle::FindFamily(std::string(name).erase(0, name.find_first_not_of(' ')));
    ASSERT_TRUE(m.found()) << name;
    EXPECT_EQ(m.Path, kDejaVu) << name;  // the regular face, not a bold or condensed one
    EXPECT_EQ(m.Family, "DejaVu Sans") << name;
    EXPECT_FALSE(m.FromFontsDir);
  }
  for (const std::string& name : std::vector<std::string>{"No Such Family 7", "", "   ", std::string("\xff\xfe", 2)}) {
    EXPECT_FALSE(subtitle::FindFamily(name).found()) << name;
  }
  // A CJK collection: the face of the family asked for, by its index.
  auto jp = subtitle::FindFamily("Noto Sans CJK JP");
  ASSERT_TRUE(jp.found());
  EXPECT_EQ(jp.Family, "Noto Sans CJK JP");
  auto face = subtitle::OpenMatch(jp, 40);
  ASSERT_NE(face, nullptr);
  EXPECT_GT(face->Advance("日本"), 0);
}

TEST(FindFamily, FontsDirectoryFirstAndOnlyInsideTheWorkspace) {
  frimtest::Scratch ws;
  fs::create_directories(ws.path() + "/fonts");
  // The workspace's copy of a family wins over the system's.
  fs::copy_file(kDejaVuMono, ws.path() + "/fonts/b-mono.ttf");
  // A link out of the workspace and a FIFO are passed over, without hanging.
  fs::create_symlink(kDejaVuSerif, ws.path() + "/fonts/a-serif.ttf");
  ASSERT_EQ(::mkfifo((ws.path() + "/fonts/0-pipe.ttf").c_str(), 0644), 0);
  ws.Write("fonts/c-junk.ttf", "not a font at all");

  auto root = workspace::Root::Open(ws.path());
  ASSERT_TRUE(root) << root.error().message();
  auto mono = subtitle::FindFamily("DejaVu Sans Mono", *root, "fonts");
  ASSERT_TRUE(mono.found());
  EXPECT_TRUE(mono.FromFontsDir);
  EXPECT_EQ(mono.Path, ws.path() + "/fonts/b-mono.ttf");
  ASSERT_NE(mono.Bytes, nullptr);
  EXPECT_EQ(*mono.Bytes, *base::ReadFile(kDejaVuMono));
  EXPECT_NE(subtitle::OpenMatch(mono, 30), nullptr);

  auto serif = subtitle::FindFamily("DejaVu Serif", *root, "fonts");
  ASSERT_TRUE(serif.found());
  EXPECT_FALSE(serif.FromFontsDir);  // found on the system, not through the link
  EXPECT_EQ(serif.Path, kDejaVuSerif);

  // A fonts directory outside the workspace is not searched at all.
  auto outside = subtitle::FindFamily("DejaVu Sans Mono", *root, "/usr/share/fonts/truetype/dejavu");
  ASSERT_TRUE(outside.found());
  EXPECT_FALSE(outside.FromFontsDir);
}

TEST(LineMetrics, SizedAsLibassSizesFonts) {
  auto m = subtitle::FindFamily("DejaVu Sans");
  ASSERT_TRUE(m.found());
  auto lm = subtitle::OpenLineMetrics(m, 40);
  ASSERT_NE(lm, nullptr);
  // The whole line, ascender to descender, is about the font size.
  EXPECT_NEAR(lm->Height(), 40, 3);
  const double one = lm->Width("Hello"), two = lm->Width("HelloHello");
  EXPECT_GT(one, 40);
  EXPECT_NEAR(two, 2 * one, 2);
  // Characters the font lacks are measured in the font fontconfig offers for them (Noto CJK
  // here), sized by libass's rule for that font: narrower than a full em of the size.
  auto cjk = subtitle::FindFamily("Noto Sans CJK JP");
  ASSERT_TRUE(cjk.found());
  auto own = subtitle::OpenLineMetrics(cjk, 40);
  ASSERT_NE(own, nullptr);
  EXPECT_NEAR(lm->Width("日本"), own->Width("日本"), 0.5);
  EXPECT_LT(lm->Width("日本"), 80);
  EXPECT_GT(lm->Width("日本"), 40);
  EXPECT_EQ(subtitle::OpenLineMetrics(subtitle::FontMatch{}, 40), nullptr);
}

// A family without CJK glyphs draws them from the locale's own font instead of empty boxes.
TEST(WithFallback, MissingCharactersComeFromTheFallback) {
  auto mono = subtitle::FindFamily("DejaVu Sans Mono");
  ASSERT_TRUE(mono.found());
  auto alone = subtitle::OpenMatch(mono, 40);
  auto cjk = subtitle::OpenFace("ja", "", 40);
  ASSERT_NE(alone, nullptr);
  ASSERT_NE(cjk, nullptr);
  const int64_t want = cjk->Advance("日本");
  auto both = subtitle::WithFallback(subtitle::OpenMatch(mono, 40), subtitle::OpenFace("ja", "", 40));
  ASSERT_NE(both, nullptr);
  EXPECT_EQ(both->Advance("日本"), want);
  EXPECT_EQ(both->Advance("ab"), alone->Advance("ab"));  // its own characters stay its own
  EXPECT_EQ(both->Height(), alone->Height());
  // The glyphs are drawn, not boxes: the fallback's pixels.
  image::RGBA a(200, 60), b(200, 60);
  both->Draw(a, "日", 10, 45, {255, 255, 255, 255});
  cjk->Draw(b, "日", 10, 45, {255, 255, 255, 255});
  EXPECT_EQ(a.pix, b.pix);
  // Without a fallback the face is returned as it was.
  auto same = subtitle::WithFallback(subtitle::OpenMatch(mono, 40), nullptr);
  ASSERT_NE(same, nullptr);
  EXPECT_EQ(same->Advance("日本"), alone->Advance("日本"));
}

}  // namespace
