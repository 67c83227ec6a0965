/*
 * Follows a locale on its way to a usable font: a list of candidate paths is built, one file is
 * picked (a fonts directory goes before the list), its bytes are parsed, and a face is opened at a
 * pixel size to measure and draw text. The tests take these stages in that order, so the earliest
 * one to fail points at the stage that broke. They read the fonts installed on the machine and
 * expect exact paths. Advances and heights are in 64ths of a pixel, which is why checks multiply
 * by 64 or shift by 6.
 */
#include "subtitle/fonts.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>

#include "base/fs.h"
#include "compositor/compositor.h"
#include "support/support.h"

namespace {

namespace fs = std::filesystem;

const std::string kDejaVu = "/usr/share/fonts/truetype/dejavu/DejaVuSans.ttf";
const std::string kNotoCJK = "/usr/share/fonts/opentype/noto/NotoSansCJK-Regular.ttc";

TEST(FontCandidates, KeepTheListedOrderThenAddLinux) {
  const struct {
    std::string locale;
    std::vector<std::string> first;  // the listed candidates, in order, at the front
  } cases[] = {
      {"ja", {"/System/Library/Fonts/Supplemental/Arial Unicode.ttf", R"(C:\Windows\Fonts\YuGothM.ttc)"}},
      {"ko", {"/System/Library/Fonts/Supplemental/Arial Unicode.ttf", R"(C:\Windows\Fonts\malgun.ttf)"}},
      {"zh-CN", {"/System/Library/Fonts/Supplemental/Arial Unicode.ttf", R"(C:\Windows\Fonts\msyh.ttc)", kNotoCJK}},
      {"zh-TW", {"/System/Library/Fonts/Supplemental/Arial Unicode.ttf", R"(C:\Windows\Fonts\msjh.ttc)"}},
      {"en",
       {"/System/Library/Fonts/Supplemental/Arial.ttf", kDejaVu,
        "/usr/share/fonts/truetype/liberation/LiberationSans-Regular.ttf", R"(C:\Windows\Fonts\arial.ttf)"}},
      {"JA", {"/System/Library/Fonts/Supplemental/Arial.ttf"}},  // locales match case-sensitively
  };
  for (const auto& c : cases) {
    auto got = subtitle::fontCandidates(c.locale);
    // std::equal below reads as many entries of `got` as `c.first` has, so a shorter list must
    // stop the test here.
    ASSERT_GE(got.size(), c.first.size()) << c.locale;
    EXPECT_TRUE(std::equal(c.first.begin(), c.first.end(), got.begin())) << c.locale;
    std::vector<std::string> sorted = got;
    std::sort(sorted.begin(), sorted.end());
    EXPECT_EQ(std::adjacent_find(sorted.begin(), sorted.end()), sorted.end()) << c.locale << " lists a path twice";
  }
  // For these locales the Noto collection may stand anywhere in the list; only zh-CN has its
  // place, the third, pinned above.
  for (std::string cjk : {"ja", "ko", "zh-TW", "zh-CN"}) {
    auto got = subtitle::fontCandidates(cjk);
    EXPECT_NE(std::find(got.begin(), got.end(), kNotoCJK), got.end()) << cjk;
  }
}

// The machine has Debian's fonts-noto-cjk and fonts-dejavu-core (scripts/bootstrap).
TEST(FindFont, EveryLocaleFindsAnInstalledFont) {
  // For "en" the macOS Arial path is listed before DejaVu, so getting DejaVu here shows that
  // candidates missing from the disk are skipped. "fr" has no listed expectation above and ends at
  // the same font.
  const struct {
    std::string locale, want;
  } cases[] = {{"ja", kNotoCJK}, {"ko", kNotoCJK}, {"zh-TW", kNotoCJK}, {"zh-CN", kNotoCJK},
               {"en", kDejaVu},  {"fr", kDejaVu},  {"", kDejaVu}};
  for (const auto& c : cases) EXPECT_EQ(subtitle::findFont(c.locale), c.want) << c.locale;
}

// The files hold a single "x", so the choice rests on names and file type, not on content. In
// "only", b.OTF wins: a.TTC sorts first but collections are not taken from a fonts directory, and
// the extension is matched in any case, or c.ttf would be picked. In "skip", a.ttf is a directory
// and is passed over for z.ttf. A trailing slash on the directory must not end up doubled in the
// result.
TEST(FindFont, FontsDirectory) {
  frimtest::Scratch s;
  s.Write("only/a.TTC", "x");
  s.Write("only/b.OTF", "x");
  s.Write("only/c.ttf", "x");
  s.Write("skip/a.ttf/inner.txt", "a directory named like a font");
  s.Write("skip/z.ttf", "x");
  s.Write("none/readme.txt", "x");
  s.Write("none/font.ttc", "x");
  const struct {
    std::string dir, locale, want;
  } cases[] = {
      {s.path() + "/only", "ja", s.path() + "/only/b.OTF"},
      {s.path() + "/only/", "en", s.path() + "/only/b.OTF"},
      {s.path() + "/skip", "en", s.path() + "/skip/z.ttf"},
      // nothing usable, or not a directory at all: the locale's candidates
      {s.path() + "/none", "ja", kNotoCJK},
      {s.path() + "/missing", "en", kDejaVu},
      {s.path() + "/none/readme.txt", "en", kDejaVu},
  };
  for (const auto& c : cases) EXPECT_EQ(subtitle::findFont(c.locale, c.dir), c.want) << c.dir;
}

TEST(ParseFont, Table) {
  auto dejavu = base::ReadFile(kDejaVu);
  auto noto = base::ReadFile(kNotoCJK);
  ASSERT_TRUE(dejavu && noto);
  // Big-endian bytes of a 32-bit value, the order font files use: be(16) is 00 00 00 10.
  auto be = [](uint32_t v) { return std::string{char(v >> 24), char(v >> 16), char(v >> 8), char(v)}; };
  // The hand-made collections are a tag, a version, a face count and one offset per face. "ttc
  // header only" promises one face but ends at byte 12, before its offset. An offset of 1000 lies
  // beyond a 16-byte file, while 16 is in range and lands on the first 'z', so there the face
  // itself has to be rejected.
  const struct {
    std::string name, bytes;
    bool ok;
  } cases[] = {
      {"ttf", *dejavu, true},
      {"ttc first face", *noto, true},
      {"short", "ttcf", false},
      {"garbage", std::string(100, 'x'), false},
      {"ttc of no fonts", "ttcf" + be(0x10000) + be(0) + be(16), false},
      {"ttc header only", "ttcf" + be(0x10000) + be(1), false},
      {"ttc offset past end", "ttcf" + be(0x10000) + be(1) + be(1000), false},
      {"ttc pointing at garbage", "ttcf" + be(0x10000) + be(1) + be(16) + std::string(64, 'z'), false},
  };
  for (const auto& c : cases) {
    auto f = subtitle::parseFont(c.bytes);
    EXPECT_EQ(bool(f), c.ok) << c.name;
    if (f) {
      EXPECT_GT((*f)->numGlyphs(), 100) << c.name;
    }
  }
  // A collection holds several families; the name proves that the face taken is the first one.
  auto f = subtitle::parseFont(*noto);
  ASSERT_TRUE(f);
  EXPECT_EQ((*f)->familyName(), "Noto Sans CJK JP");
}

TEST(OpenFace, SizesAndFallbacks) {
  auto f8 = subtitle::OpenFace("en", "", 8);
  auto f4 = subtitle::OpenFace("en", "", 4);
  auto f48 = subtitle::OpenFace("en", "", 48);
  ASSERT_TRUE(f8 && f4 && f48);
  EXPECT_EQ(f4->Height(), f8->Height());  // never below 8 pixels
  EXPECT_EQ(f4->Advance("Hello"), f8->Advance("Hello"));
  // Six times the size need only give more than 2.5 times the height, which leaves room for the
  // rounding of hinted metrics at 8 pixels.
  EXPECT_GT(f48->Height(), 5 * f8->Height() / 2);
  EXPECT_GT(f48->Ascent(), 0);
  EXPECT_LT(f48->Ascent(), f48->Height());
  // Hinted metrics are whole pixels.
  EXPECT_EQ(f48->Advance("Hello") % 64, 0);
  EXPECT_GT(f48->Advance("Hello world"), f48->Advance("Hello"));
  EXPECT_EQ(f48->Advance(""), 0);

  frimtest::Scratch s;
  s.Write("fonts/broken.ttf", "not a font");
  // The broken file is chosen by its name and then fails to parse. That ends in null rather than a
  // quiet switch to a system font; only a directory that offers no font, like the missing one
  // below, falls back to the locale's candidates.
  EXPECT_EQ(subtitle::OpenFace("en", s.path() + "/fonts", 32), nullptr);
  EXPECT_NE(subtitle::OpenFace("en", s.path() + "/missing", 32), nullptr);
}

TEST(OpenFace, CJKLocalesGetRealGlyphs) {
  // A hollow box (.notdef) would give every character the same advance; real glyphs of a CJK
  // font are full-width, twice a Latin digit.
  const struct {
    std::string locale, text;
  } cases[] = {{"ja", "こんにちは"}, {"ko", "안녕하세요"}, {"zh-TW", "繁體中文"}, {"zh-CN", "简体中文"}};
  for (const auto& c : cases) {
    auto face = subtitle::OpenFace(c.locale, "", 40);
    ASSERT_NE(face, nullptr) << c.locale;
    auto fontBytes = base::ReadFile(subtitle::findFont(c.locale));
    ASSERT_TRUE(fontBytes);
    // Each of these characters takes three bytes in UTF-8, so this is the first one alone. At size
    // 40 a full-width glyph should advance by about 40 pixels; 36 leaves some slack.
    int64_t one = face->Advance(c.text.substr(0, 3));
    EXPECT_GE(one, 36 * 64) << c.locale;
    image::RGBA img(400, 80);
    // Start from opaque black, so that a bright red channel can only come from the white text.
    for (size_t i = 3; i < img.pix.size(); i += 4) img.pix[i] = 255;
    face->Draw(img, c.text, 10, 55, compositor::Color{255, 255, 255, 255});
    int lit = 0;
    for (size_t i = 0; i < img.pix.size(); i += 4) lit += img.pix[i] > 128;
    EXPECT_GT(lit, 200) << c.locale;
  }
}

TEST(FaceDraw, PaintsNearTheBaselineAndClips) {
  auto face = subtitle::OpenFace("en", "", 32);
  ASSERT_NE(face, nullptr);
  image::RGBA img(200, 60);
  for (size_t i = 3; i < img.pix.size(); i += 4) img.pix[i] = 255;
  // Adding 63 before the shift rounds up to whole pixels, so the bounds below never cut off a
  // partly covered one.
  int width = static_cast<int>((face->Advance("Hxg") + 63) >> 6);
  int asc = static_cast<int>((face->Ascent() + 63) >> 6);
  face->Draw(img, "Hxg", 20, 40, compositor::Color{255, 0, 0, 255});
  // The start values lie outside the image on purpose: if nothing is drawn, maxY stays -1 and minY
  // stays 1000, and the checks on the H and the g fail.
  int minX = 1000, maxX = -1, minY = 1000, maxY = -1;
  for (int y = 0; y < img.h; y++) {
    for (int x = 0; x < img.w; x++) {
      if (img.at(x, y)[0] == 0) continue;
      EXPECT_EQ(img.at(x, y)[1], 0);
      EXPECT_EQ(img.at(x, y)[3], 255);
      minX = std::min(minX, x), maxX = std::max(maxX, x), minY = std::min(minY, y), maxY = std::max(maxY, y);
    }
  }
  EXPECT_GE(minX, 20);
  EXPECT_LE(maxX, 20 + width);
  EXPECT_GE(minY, 40 - asc);
  EXPECT_LT(minY, 40 - 15);  // the H stands on the baseline
  EXPECT_GT(maxY, 40);       // the g descends below it
  // Drawing far off the image is clipped, not a crash.
  face->Draw(img, "Hxg", -1000, -1000, compositor::Color{0, 255, 0, 255});
  // This one straddles the corner: it starts 10 pixels before the right edge with its baseline 10
  // rows below the last, so part of each loop has to be cut.
  face->Draw(img, "Hxg", 190, 70, compositor::Color{0, 255, 0, 255});
  // This x fits a 32-bit int, but the same position in 64ths of a pixel does not, so the clipping
  // has to hold for it as well.
  face->Draw(img, "Hxg", 2000000000, 5, compositor::Color{0, 255, 0, 255});
}

}  // namespace
