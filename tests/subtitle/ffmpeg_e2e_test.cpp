// FFmpeg is the real consumer of what the writers produce: libass through the ass filter for
// burnt captions, and its subtitle demuxers for exported files.
#include <gtest/gtest.h>

#include <array>
#include <cmath>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "subtitle/fonts.h"

#include "subtitle/subtitle.h"
#include "support/support.h"

namespace {

const std::string kFFmpeg = "/usr/bin/ffmpeg";

const std::vector<subtitle::Cue> kCues = {
    {0, 1200, "First caption"},
    {1500, 2600, "Second {braces} and \\ back\nover two lines"},
    {2600, 2000, "ends before it starts"},
    {3000, 4000, "日本語のキャプション"},
    {4000, 5000, "before\n\nafter an empty line"},
};

std::string write(const frimtest::Scratch& s, const std::string& name, const std::function<void(std::ostream&)>& fn) {
  std::ofstream f(s.path() + "/" + name, std::ios::binary);
  fn(f);
  return s.path() + "/" + name;
}

// Converts a subtitle file to SRT on standard output through FFmpeg's demuxer for it.
frimtest::RunResult toSRT(const frimtest::Scratch& s, const std::string& name) {
  return frimtest::RunProgram(kFFmpeg, {"-hide_banner", "-loglevel", "error", "-i", name, "-f", "srt", "-"}, s.path());
}

TEST(FFmpegReads, EveryFormat) {
  frimtest::Scratch s;
  write(s, "subs.ass", [](std::ostream& o) {
    ASSERT_TRUE(subtitle::WriteASS(o, kCues,
                                   {.FontName = "Arial", .FontSize = 42, .PrimaryColor = "#FFFFFF",
                                    .OutlineColor = "#0F172A", .BackColor = "#0F172ACC", .Alignment = 2,
                                    .MarginV = 44, .BorderStyle = 3, .PlayResX = 1920, .PlayResY = 1080}));
  });
  write(s, "subs.srt", [](std::ostream& o) { ASSERT_TRUE(subtitle::WriteSRT(o, kCues)); });
  write(s, "subs.vtt", [](std::ostream& o) { ASSERT_TRUE(subtitle::WriteVTT(o, kCues)); });
  for (std::string name : {"subs.ass", "subs.srt", "subs.vtt"}) {
    auto r = toSRT(s, name);
    ASSERT_EQ(r.status, 0) << name << ": " << r.err;
    EXPECT_EQ(r.err, "") << name;
    // The converter wraps ASS text in a font-size tag; the timings and words must come through.
    EXPECT_NE(r.out.find("1\n00:00:00,000 --> 00:00:01,200\n"), std::string::npos) << name << r.out;
    EXPECT_NE(r.out.find("First caption"), std::string::npos) << name << r.out;
    EXPECT_NE(r.out.find("2\n00:00:01,500 --> 00:00:02,600\n"), std::string::npos) << name << r.out;
    // Escaped braces are text, not an override block that would swallow the word.
    EXPECT_NE(r.out.find("braces"), std::string::npos) << name << r.out;
    // A line break inside a cue survives (FFmpeg's SRT output writes it as CR LF).
    EXPECT_NE(r.out.find("back\r\nover two lines"), std::string::npos) << name << r.out;
    EXPECT_NE(r.out.find("00:00:03,000 --> 00:00:04,000"), std::string::npos) << name << r.out;
    EXPECT_NE(r.out.find("日本語のキャプション"), std::string::npos) << name << r.out;
    // The caption with an empty line stays one cue, and no stray cue follows it.
    EXPECT_NE(r.out.find("00:00:04,000 --> 00:00:05,000"), std::string::npos) << name << r.out;
    EXPECT_NE(r.out.find("after an empty line"), std::string::npos) << name << r.out;
    EXPECT_EQ(r.out.find("\n6\n"), std::string::npos) << name << r.out;
    size_t arrows = 0;
    for (size_t at = r.out.find(" --> "); at != std::string::npos; at = r.out.find(" --> ", at + 1)) arrows++;
    EXPECT_EQ(arrows, kCues.size()) << name << r.out;
  }
  // The cue that ends before it starts is clamped in ASS and kept as written elsewhere.
  EXPECT_NE(toSRT(s, "subs.ass").out.find("00:00:02,600 --> 00:00:02,600"), std::string::npos);
}

TEST(FFmpegBurns, TheASSFile) {
  frimtest::Scratch s;
  // An opaque box style (border style 3) in pure red, so burnt pixels are easy to find.
  write(s, "burn.ass", [](std::ostream& o) {
    ASSERT_TRUE(subtitle::WriteASS(o, {{0, 2000, "Burnt caption"}},
                                   {.FontName = "DejaVu Sans", .FontSize = 40, .PrimaryColor = "#FFFFFF",
                                    .OutlineColor = "#FF0000", .BackColor = "#FF0000", .Alignment = 2,
                                    .MarginV = 20, .BorderStyle = 3, .PlayResX = 320, .PlayResY = 240}));
  });
  auto frame = [&](const std::string& filter) {
    return frimtest::RunProgram(
        kFFmpeg,
        {"-hide_banner", "-loglevel", "error", "-f", "lavfi", "-i", "color=c=black:s=320x240:d=1:r=10", "-vf", filter,
         "-frames:v", "1", "-f", "rawvideo", "-pix_fmt", "rgb24", "-"},
        s.path());
  };
  auto plain = frame("null");
  auto burnt = frame("ass=burn.ass");
  ASSERT_EQ(burnt.status, 0) << burnt.err;
  ASSERT_EQ(plain.status, 0) << plain.err;
  ASSERT_EQ(burnt.out.size(), 320u * 240 * 3);
  int red = 0, white = 0, top = 0;
  for (size_t i = 0; i < burnt.out.size(); i += 3) {
    uint8_t r = burnt.out[i], g = burnt.out[i + 1], b = burnt.out[i + 2];
    if (r > 200 && g < 60 && b < 60) {
      red++;
      if (i / 3 / 320 < 120) top++;
    }
    if (r > 200 && g > 200 && b > 200) white++;
  }
  EXPECT_GT(red, 500);    // the box behind the text
  EXPECT_GT(white, 100);  // the text
  EXPECT_EQ(top, 0);      // alignment 2 puts it at the bottom
  EXPECT_NE(plain.out, burnt.out);
}

// What libass draws for a caption is what the user typed: one backslash for one, and \N, \n,
// \h and override blocks shown as text. Frames are compared with ones burnt from hand-written
// dialogue whose drawing is known.
TEST(FFmpegBurns, BackslashesAndCommandsAsTyped) {
  frimtest::Scratch s;
  int n = 0;
  // Burns one frame; `dialogue` is the Dialogue text exactly as it goes into the file.
  auto burn = [&](const std::string& dialogue) {
    std::ostringstream o;
    EXPECT_TRUE(subtitle::WriteASS(o, {{0, 2000, "@@"}},
                                   {.FontName = "DejaVu Sans", .FontSize = 28, .PrimaryColor = "#FFFFFF",
                                    .OutlineColor = "#FF0000", .BackColor = "#FF0000", .Alignment = 2,
                                    .MarginV = 20, .BorderStyle = 3, .PlayResX = 320, .PlayResY = 240}));
    std::string text = o.str();
    text.replace(text.rfind("@@"), 2, dialogue);
    std::string name = "c" + std::to_string(n++) + ".ass";
    write(s, name, [&](std::ostream& f) { f << text; });
    auto r = frimtest::RunProgram(
        kFFmpeg,
        {"-hide_banner", "-loglevel", "error", "-f", "lavfi", "-i", "color=c=black:s=320x240:d=1:r=10", "-vf",
         "ass=" + name, "-frames:v", "1", "-f", "rawvideo", "-pix_fmt", "rgb24", "-"},
        s.path());
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out.size(), 320u * 240 * 3);
    return r.out;
  };
  auto typed = [&](const std::string& caption) { return burn(subtitle::EscapeASSText(caption)); };
  // Rows holding the red box: a second line makes it taller.
  auto boxRows = [](const std::string& px) {
    int rows = 0;
    for (size_t y = 0; y < 240; y++) {
      for (size_t x = 0; x < 320; x++) {
        size_t i = (y * 320 + x) * 3;
        if (static_cast<uint8_t>(px[i]) > 200 && static_cast<uint8_t>(px[i + 1]) < 60) {
          rows++;
          break;
        }
      }
    }
    return rows;
  };

  // A backslash before a letter that is no command is drawn as it is by libass.
  const std::string oneBackslash = burn("a\\b");
  EXPECT_EQ(typed("a\\b"), oneBackslash) << "one backslash typed, one drawn; the joiner takes no room";
  EXPECT_NE(typed("a\\\\b"), oneBackslash) << "two typed, two drawn";

  const int oneLine = boxRows(oneBackslash);
  const int twoLines = boxRows(burn("a\\Nb"));
  ASSERT_GT(twoLines, oneLine);
  EXPECT_EQ(boxRows(typed("a\\Nb")), oneLine) << "\\N typed is text, not a line break";
  EXPECT_EQ(boxRows(typed("a\\nb")), oneLine);
  EXPECT_EQ(boxRows(typed("a\nb")), twoLines) << "a real line break still breaks";
  EXPECT_NE(typed("a\\hb"), burn("a\\hb")) << "\\h typed is text, not a hard space";
  EXPECT_NE(typed("{\\i1}ab"), burn("{\\i1}ab")) << "an override block typed is text";
  EXPECT_NE(typed("{\\i1}ab"), burn("ab"));
}

// A pill as libass draws it: its corner shows what is under it, its middle is the box; the
// text sits inside it, and the font named is the one measured (and given by its directory).
TEST(FFmpegBurns, PillUnderEachLine) {
  frimtest::Scratch s;
  const std::string mono = "/usr/share/fonts/truetype/dejavu/DejaVuSansMono.ttf";
  std::filesystem::create_directories(s.path() + "/fonts");
  std::filesystem::copy_file(mono, s.path() + "/fonts/m.ttf");
  subtitle::FontMatch m;
  m.Path = mono;
  m.Family = "DejaVu Sans Mono";
  auto lm = subtitle::OpenLineMetrics(m, 40);
  ASSERT_NE(lm, nullptr);
  const std::string text = "Pill caption";
  subtitle::PillMetrics pm;
  pm.Width = [&](std::string_view t) { return lm->Width(t); };
  pm.LineHeight = lm->Height();
  write(s, "pill.ass", [&](std::ostream& o) {
    ASSERT_TRUE(subtitle::WriteASSPill(o, {{0, 2000, text}},
                                       {.FontName = "DejaVu Sans Mono", .FontSize = 40,
                                        .PrimaryColor = "#FFFFFF", .OutlineColor = "#000000",
                                        .BackColor = "#FF0000", .Alignment = 2, .MarginV = 30, .PlayResX = 640,
                                        .PlayResY = 360},
                                       pm));
  });
  auto run = frimtest::RunProgram(
      kFFmpeg,
      {"-hide_banner", "-loglevel", "error", "-f", "lavfi", "-i", "color=c=black:s=640x360:d=1:r=10", "-vf",
       "ass=pill.ass:fontsdir=fonts", "-frames:v", "1", "-f", "rawvideo", "-pix_fmt", "rgb24", "-"},
      s.path());
  ASSERT_EQ(run.status, 0) << run.err;
  ASSERT_EQ(run.out.size(), 640u * 360 * 3);
  auto at = [&](long x, long y) {
    const auto* p = reinterpret_cast<const uint8_t*>(run.out.data()) + (y * 640 + x) * 3;
    return std::array<int, 3>{p[0], p[1], p[2]};
  };
  auto red = [&](long x, long y) { auto c = at(x, y); return c[0] > 200 && c[1] < 60 && c[2] < 60; };
  auto black = [&](long x, long y) { auto c = at(x, y); return c[0] < 30 && c[1] < 30 && c[2] < 30; };
  // The geometry the writer used.
  const double lineH = lm->Height();
  const long padV = std::lround(lineH * 0.2), boxH = std::lround(lineH) + 2 * padV, r = boxH / 2;
  const long half = std::lround(lm->Width(text) / 2) + r;
  const long x0 = 320 - half, x1 = 320 + half, y0 = 360 - 30 - std::lround(lineH) - padV, y1 = y0 + boxH;
  EXPECT_TRUE(black(x0 + 2, y0 + 2)) << "corner";
  EXPECT_TRUE(black(x1 - 3, y1 - 3)) << "corner";
  EXPECT_TRUE(red(x0 + 4, y0 + r)) << "left end, middle";
  EXPECT_TRUE(red(x1 - 5, y0 + r)) << "right end, middle";
  EXPECT_TRUE(red(320, y0 + 3)) << "top edge, middle";
  EXPECT_TRUE(black(x0 - 4, y0 + r)) << "left of the pill";
  EXPECT_TRUE(black(320, y0 - 4)) << "above the pill";
  // White text inside the pill and nowhere outside it.
  int inside = 0, outside = 0;
  for (long y = 0; y < 360; y++)
    for (long x = 0; x < 640; x++) {
      auto c = at(x, y);
      if (c[0] > 200 && c[1] > 200 && c[2] > 200) (x >= x0 && x < x1 && y >= y0 && y < y1 ? inside : outside)++;
    }
  EXPECT_GT(inside, 100);
  EXPECT_EQ(outside, 0);
}

}  // namespace
