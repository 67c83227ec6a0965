/*
 * Pins down the text the caption writers produce, mostly byte for byte, because players and libass
 * parse it strictly. Cues go through a writer into a string stream and the result is compared with
 * a literal; the ASS tests share one expected header. The helpers that clean font names, escape
 * text, convert colors and format times also have tables of their own, so a failure there explains
 * a failure in the full files. The last parts cover streams that refuse bytes and the pill
 * variant, whose shapes are computed from text metrics.
 */
#include <gtest/gtest.h>

#include <sstream>
#include <streambuf>

#include "subtitle/subtitle.h"

namespace {

using subtitle::Cue;

// ASS colors are written alpha, blue, green, red, with alpha counting transparency. So #0F172A
// becomes &H002A170F, and the CC of #0F172ACC becomes 255 - 204 = 51, which is 33 in hex. The
// secondary color repeats the primary one.
const std::string kHeader1080 =
    "[Script Info]\n"
    "ScriptType: v4.00+\n"
    "PlayResX: 1920\n"
    "PlayResY: 1080\n"
    "WrapStyle: 0\n"
    "ScaledBorderAndShadow: yes\n"
    "\n"
    "[V4+ Styles]\n"
    "Format: Name, Fontname, Fontsize, PrimaryColour, SecondaryColour, OutlineColour, BackColour, Bold, Italic, "
    "Underline, StrikeOut, ScaleX, ScaleY, Spacing, Angle, BorderStyle, Outline, Shadow, Alignment, MarginL, MarginR, "
    "MarginV, Encoding\n"
    "Style: Default,Arial,42,&H00FFFFFF,&H00FFFFFF,&H002A170F,&H332A170F,0,0,0,0,100,100,0,0,3,2,0,2,40,40,44,1\n"
    "\n"
    "[Events]\n"
    "Format: Layer, Start, End, Style, Name, MarginL, MarginR, MarginV, Effect, Text\n";

// Writes the cues with the style that kHeader1080 spells out, so a test can expect that header
// followed by its own Dialogue lines.
std::string ass(const std::vector<Cue>& cues) {
  std::ostringstream o;
  auto r = subtitle::WriteASS(o, cues,
                              {.FontName = "Arial", .FontSize = 42, .PrimaryColor = "#FFFFFF",
                               .OutlineColor = "#0F172A", .BackColor = "#0F172ACC", .Alignment = 2,
                               .MarginV = 44, .BorderStyle = 3, .PlayResX = 1920, .PlayResY = 1080});
  EXPECT_TRUE(r);
  return o.str();
}

TEST(WriteASS, NoCuesIsTheThirteenHeaderLines) {
  std::string s = ass({});
  EXPECT_EQ(s, kHeader1080);
  // The header ends in a newline and has no blank line after the last Format, so the first
  // Dialogue line can follow directly.
  EXPECT_EQ(std::count(s.begin(), s.end(), '\n'), 13);
}

// The default style is the caption look the subtitle export and the polish write.
TEST(WriteASS, DefaultStyleIsTheCaptionLook) {
  // Ties the defaults of AssStyle to the same header: changing a default changes the look of each
  // caller that passes no style of its own, and fails here.
  std::ostringstream o;
  ASSERT_TRUE(subtitle::WriteASS(o, {}, subtitle::AssStyle{}));
  EXPECT_EQ(o.str(), kHeader1080);
}

TEST(WriteASS, CuesByteExact) {
  // 3723456 ms is 1 h, 2 min and 3.456 s, and ASS keeps only hundredths, cut rather than rounded:
  // 3.45. The negative start becomes zero. In the last text the tab is dropped, and the typed
  // backslash is followed by a word joiner (U+2060) so that libass doesn't read it together with
  // the next letter.
  std::string s = ass({{0, 1500, "Hello"}, {3723456, 3723000, "two\nlines {x}"}, {-5, 999, "a\tb\\c"}});
  EXPECT_EQ(s, kHeader1080 +
                   "Dialogue: 0,0:00:00.00,0:00:01.50,Default,,0,0,0,,Hello\n"
                   // an end before the start is raised to the start
                   "Dialogue: 0,1:02:03.45,1:02:03.45,Default,,0,0,0,,two\\Nlines \\{x\\}\n"
                   "Dialogue: 0,0:00:00.00,0:00:00.99,Default,,0,0,0,,ab\\\u2060c\n");
}

TEST(WriteASS, DefaultsAndStyleFields) {
  std::ostringstream o;
  // Values that cannot be used fall back one by one: size 0 to 42, "red" to white, the five-digit
  // outline to the default color, alignment 0 to 2, border style 0 to 3, and a play size of 0 or
  // below to 1920 by 1080. Usable ones stay, such as the margin of 12 and the alpha 80, written as
  // 255 - 128 = 7F. The comma has to leave the font name because it separates the fields of the
  // Style line.
  ASSERT_TRUE(subtitle::WriteASS(o, {},
                                 {.FontName = "Noto, Sans",
                                  .FontSize = 0,
                                  .PrimaryColor = "red",
                                  .OutlineColor = "#12345",
                                  .BackColor = "#0f172a80",
                                  .Alignment = 0,
                                  .MarginV = 12,
                                  .BorderStyle = 0,
                                  .PlayResX = 0,
                                  .PlayResY = -4}));
  std::string s = o.str();
  EXPECT_NE(s.find("PlayResX: 1920\nPlayResY: 1080\n"), std::string::npos);
  EXPECT_NE(s.find("Style: Default,Noto Sans,42,&H00FFFFFF,&H00FFFFFF,&H002A170F,&H7F2A170F,0,0,0,0,100,100,0,0,3,2,0,"
                   "2,40,40,12,1\n"),
            std::string::npos)
      << s;

  std::ostringstream top;
  // The other direction: valid values that differ from the defaults must reach the Style line
  // unchanged, here size 30, alignment 8, margin 60 and border style 1. A name made only of commas
  // has nothing left after cleaning and becomes Arial.
  ASSERT_TRUE(subtitle::WriteASS(top, {},
                                 {.FontName = ",,,",
                                  .FontSize = 30,
                                  .PrimaryColor = "#000000",
                                  .OutlineColor = "",
                                  .BackColor = "",
                                  .Alignment = 8,
                                  .MarginV = 60,
                                  .BorderStyle = 1,
                                  .PlayResX = 1280,
                                  .PlayResY = 720}));
  EXPECT_NE(top.str().find("PlayResX: 1280\nPlayResY: 720\n"), std::string::npos);
  EXPECT_NE(top.str().find("Style: Default,Arial,30,&H00000000,&H00000000,&H002A170F,&H802A170F,0,0,0,0,100,100,0,0,1,"
                           "2,0,8,40,40,60,1\n"),
            std::string::npos)
      << top.str();
}

TEST(SanitizeFontName, Table) {
  // The name with control characters needs an explicit length, since a plain literal would end at
  // its first NUL. The tenth byte is the literal's own terminator, and it is removed too.
  // Characters are deleted, not replaced by spaces, which gives "Roboto".
  const struct {
    std::string in, want;
  } cases[] = {
      {"Noto, Sans", "Noto Sans"},
      {",,,", "Arial"},
      {"", "Arial"},
      {std::string("Ro\0bo\nto\r", 10), "Roboto"},
      {"Helvetica Neue", "Helvetica Neue"},
  };
  for (const auto& c : cases) EXPECT_EQ(subtitle::sanitizeFontName(c.in), c.want) << c.in;
}

TEST(EscapeASSText, Table) {
  // Braces get a plain backslash, while a typed backslash gets a joiner after it, so the two can
  // be told apart: a typed \{ becomes backslash, joiner, then \{. Only a real newline turns into
  // \N. Carriage returns, tabs and other control characters vanish, as do invalid bytes and a
  // U+FFFD that was already in the text.
  const struct {
    std::string in, want;
  } cases[] = {
      {"a\tb\n{x}", "ab\\N\\{x\\}"},
      {"back\\slash", "back\\\u2060slash"},
      {"\\N \\n \\h", "\\\u2060N \\\u2060n \\\u2060h"},
      {"\\{\\i1}", "\\\u2060\\{\\\u2060i1\\}"},
      {"two \\\\", "two \\\u2060\\\u2060"},
      {"crlf\r\nend", "crlf\\Nend"},
      {"bad\xff byte", "bad byte"},
      {"\xEF\xBF\xBD literal replacement", " literal replacement"},
      {"\x01\x1f ctrl", " ctrl"},
      {"日本語 ok", "日本語 ok"},
  };
  for (const auto& c : cases) EXPECT_EQ(subtitle::EscapeASSText(c.in), c.want) << c.in;
}

TEST(AssColor, Table) {
  // "FB" is a marker that no color could produce, so seeing it means the fallback came back
  // untouched. Six or eight hex digits are accepted, in either case, with spaces around them and
  // at most one leading #. The result carries no &H; the Style line adds that.
  const struct {
    std::string in, want;
  } cases[] = {
      {"#FFFFFF", "00FFFFFF"},
      {"#0F172A", "002A170F"},
      {"#0F172ACC", "332A170F"},
      {"#0f172a80", "7F2A170F"},
      {"  #abcdef  ", "00EFCDAB"},
      {"abcdef", "00EFCDAB"},
      {"red", "FB"},
      {"#12345", "FB"},
      {"#GGGGGG", "FB"},
      {"##abcdef", "FB"},
      {"", "FB"},
      {"#1234567", "FB"},
  };
  for (const auto& c : cases) EXPECT_EQ(subtitle::assColor(c.in, "FB"), c.want) << c.in;
}

TEST(TimeFormats, Table) {
  // The hour has one digit in ASS and two in the others, and grows as needed: 360000000 ms is 100
  // hours. 999 ms stays at .99 in ASS; rounding up would have to carry into the seconds. SRT and
  // VTT keep the milliseconds and differ only in the comma or dot.
  const struct {
    int64_t ms;
    std::string ass, srt, vtt;
  } cases[] = {
      {-5, "0:00:00.00", "00:00:00,000", "00:00:00.000"},
      {0, "0:00:00.00", "00:00:00,000", "00:00:00.000"},
      {999, "0:00:00.99", "00:00:00,999", "00:00:00.999"},
      {61001, "0:01:01.00", "00:01:01,001", "00:01:01.001"},
      {3723456, "1:02:03.45", "01:02:03,456", "01:02:03.456"},
      {360000000, "100:00:00.00", "100:00:00,000", "100:00:00.000"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(subtitle::formatASS(c.ms), c.ass) << c.ms;
    EXPECT_EQ(subtitle::formatSRT(c.ms), c.srt) << c.ms;
    EXPECT_EQ(subtitle::formatVTT(c.ms), c.vtt) << c.ms;
  }
}

TEST(WriteSRT, ByteExact) {
  std::ostringstream o;
  // Carriage returns are deleted, not treated as line breaks, so CR LF leaves one newline and the
  // lone CR joins "two" and "three". The tab is dropped as well, unlike in VTT.
  ASSERT_TRUE(subtitle::WriteSRT(o, {{0, 1500, "one\r\ntwo\rthree"}, {2000, 1000, "tab\there"}}));
  EXPECT_EQ(o.str(),
            "1\n00:00:00,000 --> 00:00:01,500\none\ntwothree\n\n"
            // the end stays as given, even before the start
            "2\n00:00:02,000 --> 00:00:01,000\ntabhere\n\n");
  std::ostringstream empty;
  ASSERT_TRUE(subtitle::WriteSRT(empty, {}));
  EXPECT_EQ(empty.str(), "");
}

// An empty line would end the cue early in both formats; the rest of the caption must stay in it.
TEST(WriteSRTAndVTT, EmptyLinesInsideACaption) {
  // Newlines at the start and repeated ones in the middle collapse. The CR LF pair shows that
  // carriage returns must go before empty lines are looked for, as a line holding just a CR would
  // otherwise count as text.
  std::vector<Cue> cues = {{0, 1000, "\nfirst\n\n\nsecond\r\n\r\nthird"}, {1000, 2000, ""}};
  std::ostringstream srt, vtt;
  ASSERT_TRUE(subtitle::WriteSRT(srt, cues));
  ASSERT_TRUE(subtitle::WriteVTT(vtt, cues));
  EXPECT_EQ(srt.str(),
            "1\n00:00:00,000 --> 00:00:01,000\nfirst\nsecond\nthird\n\n"
            "2\n00:00:01,000 --> 00:00:02,000\n\n\n");
  EXPECT_EQ(vtt.str(),
            "WEBVTT\n\n1\n00:00:00.000 --> 00:00:01.000\nfirst\nsecond\nthird\n\n"
            "2\n00:00:01.000 --> 00:00:02.000\n\n\n");
}

TEST(WriteVTT, ByteExact) {
  std::ostringstream o;
  // VTT keeps the tab that SRT and ASS drop. The hours are written even when they are zero.
  ASSERT_TRUE(subtitle::WriteVTT(o, {{0, 1500, "one\r\ntwo"}, {61001, 3723456, "tab\there"}}));
  EXPECT_EQ(o.str(),
            "WEBVTT\n\n"
            "1\n00:00:00.000 --> 00:00:01.500\none\ntwo\n\n"
            "2\n00:01:01.001 --> 01:02:03.456\ntab\there\n\n");
  // Without cues the signature and its blank line still have to be there, since a VTT file must
  // start with WEBVTT; an SRT file has no header and stays empty.
  std::ostringstream empty;
  ASSERT_TRUE(subtitle::WriteVTT(empty, {}));
  EXPECT_EQ(empty.str(), "WEBVTT\n\n");
}

// A sink that accepts `room` bytes and then refuses.
class FullBuf : public std::streambuf {
 public:
  explicit FullBuf(size_t room) : room_(room) {}

 protected:
  // No put area is ever set up, so single characters written to the stream arrive here one at a
  // time, and eof tells the stream that the write failed.
  int_type overflow(int_type c) override {
    if (room_ == 0) return traits_type::eof();
    room_--;
    return c;
  }
  // Takes what still fits and returns that count; the stream sees fewer bytes than it asked for
  // and goes into a failed state.
  std::streamsize xsputn(const char*, std::streamsize n) override {
    std::streamsize k = std::min<std::streamsize>(n, static_cast<std::streamsize>(room_));
    room_ -= static_cast<size_t>(k);
    return k;
  }

 private:
  // Bytes still accepted. It only goes down, so once it reaches zero the sink keeps refusing.
  size_t room_;
};

TEST(Writers, ReportWriteErrors) {
  std::vector<Cue> cues = {{0, 1000, "hello"}, {1000, 2000, "world"}};
  // 0 fails on the first byte, and 30 inside the ASS header or the first cue's timing line. 600
  // gets past the ASS header of about 550 bytes and runs out in the first Dialogue line, so errors
  // after the header count too.
  for (size_t room : {size_t{0}, size_t{30}, size_t{600}}) {
    // Each writer has its own sink, so none uses up the room of another.
    FullBuf b1(room), b2(room), b3(room);
    std::ostream o1(&b1), o2(&b2), o3(&b3);
    EXPECT_FALSE(subtitle::WriteASS(o1, cues,
                                    {.FontName = "", .FontSize = 0, .PrimaryColor = "", .OutlineColor = "",
                                     .BackColor = "", .Alignment = 0, .MarginV = 0, .BorderStyle = 0,
                                     .PlayResX = 0, .PlayResY = 0}))
        << room;
    // The two cues take 78 bytes as SRT and 86 as VTT, so with room for 600 both would be written
    // whole and rightly report success.
    if (room < 40) {
      EXPECT_FALSE(subtitle::WriteSRT(o2, cues)) << room;
      EXPECT_FALSE(subtitle::WriteVTT(o3, cues)) << room;
    }
  }
}

}  // namespace

namespace {

TEST(WriteASSPill, ShapesUnderTheTextSizedByTheMetrics) {
  std::ostringstream o;
  subtitle::PillMetrics pm;
  // Ten units per byte keeps the geometry easy to check by hand: "abcd" is 40 wide. The line
  // height of 40 gives padding of a fifth, 8, and a box of 40 + 2 * 8 = 56, whose half is the
  // radius 28. The first line's pill then starts at 956 - 8 = 948, and its straight top edge runs
  // from 960 - 20 to 960 + 20.
  pm.Width = [](std::string_view t) { return 10.0 * static_cast<double>(t.size()); };
  pm.LineHeight = 40;
  ASSERT_TRUE(subtitle::WriteASSPill(o, {{1000, 2500, "abcd\nxy"}, {3000, 4000, "z"}},
                                     {.FontName = "DejaVu Sans", .FontSize = 40, .PrimaryColor = "#FFFFFF",
                                      .OutlineColor = "#0F172A", .BackColor = "#0F172ACC", .Alignment = 2,
                                      .MarginV = 44, .PlayResX = 1920, .PlayResY = 1080},
                                     pm));
  const std::string s = o.str();
  // The style draws no box or outline of its own.
  EXPECT_NE(s.find("Style: Default,DejaVu Sans,40,&H00FFFFFF,&H00FFFFFF,&H002A170F,&H332A170F,0,0,0,0,100,100,0,0,1,0,0,2,"
                   "40,40,44,1\n"),
            std::string::npos)
      << s;
  // Line 2 of the first cue ("xy", 20 wide) sits on the bottom margin: 1080 - 44 - 40 = 996 is
  // its top, 8 pixels of padding above and below, radius 28, so it spans x 960 - 10 - 28 ..
  // 960 + 10 + 28 and y 988 .. 1044.
  EXPECT_NE(s.find("Dialogue: 0,0:00:01.00,0:00:02.50,Default,,0,0,0,,{\\an7\\pos(0,0)\\bord0\\shad0\\1c&H2A170F&"
                   "\\1a&H33&\\p1}m 950 988 l 970 988 "),
            std::string::npos)
      << s;
  // Line 1 ("abcd", 40 wide), one line higher.
  EXPECT_NE(s.find("p1}m 940 948 l 980 948 "), std::string::npos) << s;
  // The text, on the layer above, anchored where the pills were measured, unwrapped.
  EXPECT_NE(s.find("Dialogue: 1,0:00:01.00,0:00:02.50,Default,,0,0,0,,{\\an2\\pos(960,1036)\\q2}abcd\\Nxy\n"),
            std::string::npos)
      << s;
  // One shape per line of text: 2 + 1, and one text line per cue.
  size_t shapes = 0, texts = 0;
  // The layer number tells the two kinds apart: 0 for shapes, 1 for text. Stepping one past each
  // hit keeps find from returning the same line forever.
  for (size_t i = 0; (i = s.find("Dialogue: 0,", i)) != std::string::npos; i++) shapes++;
  for (size_t i = 0; (i = s.find("Dialogue: 1,", i)) != std::string::npos; i++) texts++;
  EXPECT_EQ(shapes, 3u);
  EXPECT_EQ(texts, 2u);
}

TEST(WriteASSPill, TopAlignmentAndEscapes) {
  std::ostringstream o;
  // With alignment 8 the text hangs from the top, so its y is the margin itself, 30, not the
  // height minus the margin, and x is half of 640. The braces typed by the user are escaped, while
  // the writer's own override block in front of them must stay unescaped to work.
  ASSERT_TRUE(subtitle::WriteASSPill(o, {{0, 100, "{a}"}},
                                     {.FontName = "X", .FontSize = 20, .PrimaryColor = "", .OutlineColor = "",
                                      .BackColor = "", .Alignment = 8, .MarginV = 30, .PlayResX = 640,
                                      .PlayResY = 360},
                                     {}));
  const std::string s = o.str();
  EXPECT_NE(s.find("{\\an8\\pos(320,30)\\q2}\\{a\\}\n"), std::string::npos) << s;
  // Without metrics the width is estimated and the line is the font size.
  EXPECT_NE(s.find("p1}m "), std::string::npos) << s;
}

}  // namespace
