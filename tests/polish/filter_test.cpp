/*
 * Checks the parts of the polish that prepare an FFmpeg run, without starting FFmpeg. An aspect
 * name gives the output size, the size gives a stage, and the stage's content area sets the
 * numbers in the filter script and the shape of the mask. Script and argument list depend on each
 * other: the script refers to inputs by number and to output labels, which the arguments must
 * supply in the same order and under the same names. Both are therefore compared exactly, so an
 * intended change to either means updating the expected text here.
 */
#include <gtest/gtest.h>

#include <algorithm>

#include "compositor/compositor.h"
#include "polish/internal.h"
#include "polish/polish.h"

namespace {

using V = std::vector<std::string>;

// Accepts only an aspect that polish::dimension knows, as value() is called without a check.
compositor::Stage polishStage(const std::string& aspect) {
  auto [w, h] = polish::dimension(aspect).value();
  return compositor::New(w, h, polish::stageOptions("midnight-aurora"));
}

TEST(Dimension, Aspects) {
  struct Case {
    std::string aspect;
    int w, h;
  } cases[] = {{"", 1920, 1080}, {"16:9", 1920, 1080}, {"9:16", 1080, 1920}, {"1:1", 1080, 1080}};
  for (const auto& c : cases) {
    auto got = polish::dimension(c.aspect);
    ASSERT_TRUE(got.has_value()) << c.aspect;
    EXPECT_EQ(got->first, c.w) << c.aspect;
    EXPECT_EQ(got->second, c.h) << c.aspect;
  }
  // " 16:9" shows that the name is matched exactly, with no trimming of spaces, and "1920x1080"
  // that a size is not taken for an aspect.
  for (std::string bad : {"4:3", "16:10", " 16:9", "1920x1080"}) {
    auto got = polish::dimension(bad);
    ASSERT_FALSE(got.has_value()) << bad;
    EXPECT_EQ(got.error().message(), "unknown aspect " + bad);
  }
}

TEST(FilterScript, ExactText) {
  const auto stage = polishStage("16:9");
  // The part after the concatenation is the same for every list of segments. 1784x906 at 68,106 is
  // the content area of the 16:9 stage. The recording is fitted into it and padded, so its
  // proportions are kept, and the mask becomes its alpha channel before it is laid over the
  // backdrop.
  const std::string tail =
      "[cv]scale=1784:906:force_original_aspect_ratio=decrease,pad=1784:906:(ow-iw)/2:(oh-ih)/2,format=rgba[scaled];"
      "[2:v]scale=1784:906,format=gray[mask];"
      "[scaled][mask]alphamerge[framed];"
      "[1:v][framed]overlay=68:106:format=auto[vout]";
  // Milliseconds appear as seconds with three decimals, so 4001 must become 4.001. Each piece has
  // its timestamps reset to zero, as concat expects, and without audio both the atrim chains and
  // the [aout] label have to disappear.
  struct Case {
    std::string name;
    std::vector<polish::Segment> segs;
    bool audio;
    std::string want;
  } cases[] = {
      {"one segment with audio",
       {{0, 1650}},
       true,
       "[0:v]trim=start=0.000:end=1.650,setpts=PTS-STARTPTS[v0];"
       "[0:a]atrim=start=0.000:end=1.650,asetpts=PTS-STARTPTS[a0];"
       "[v0][a0]concat=n=1:v=1:a=1[cv][aout];" +
           tail},
      {"two segments with audio",
       {{0, 1650}, {3100, 9150}},
       true,
       "[0:v]trim=start=0.000:end=1.650,setpts=PTS-STARTPTS[v0];"
       "[0:a]atrim=start=0.000:end=1.650,asetpts=PTS-STARTPTS[a0];"
       "[0:v]trim=start=3.100:end=9.150,setpts=PTS-STARTPTS[v1];"
       "[0:a]atrim=start=3.100:end=9.150,asetpts=PTS-STARTPTS[a1];"
       "[v0][a0][v1][a1]concat=n=2:v=1:a=1[cv][aout];" +
           tail},
      {"no audio",
       {{0, 4001}},
       false,
       "[0:v]trim=start=0.000:end=4.001,setpts=PTS-STARTPTS[v0];"
       "[v0]concat=n=1:v=1:a=0[cv];" +
           tail},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(polish::filterScript(c.segs, c.audio, stage), c.want) << c.name;
  }

  // Here the numbers are taken from the stage itself, which shows that the script follows the
  // content area and has no fixed landscape values.
  const auto portrait = polishStage("9:16");
  std::string p = polish::filterScript({{0, 1000}}, false, portrait);
  auto want = fmt::format("[1:v][framed]overlay={}:{}:format=auto[vout]", portrait.Content.x0, portrait.Content.y0);
  EXPECT_TRUE(p.ends_with(want)) << p;
  EXPECT_NE(p.find(fmt::format("scale={}:{},format=gray", portrait.Content.w(), portrait.Content.h())),
            std::string::npos);
}

TEST(PolishArgs, AudioOptionsOnlyWithAudio) {
  // The order of the -i options matters: it makes the recording input 0, the backdrop 1 and the
  // mask 2, the numbers used in the filter script.
  const V common = {"-y", "-hide_banner", "-loglevel", "error", "-i", "/w/in.mp4", "-i", "/t/backdrop.png",
                    "-i", "/t/mask.png", "-filter_complex_script", "/t/polish.filter", "-map", "[vout]",
                    "-c:v", "libx264", "-preset", "veryfast", "-crf", "18", "-pix_fmt", "yuv420p",
                    "-movflags", "+faststart"};
  V withAudio = common;
  withAudio.insert(withAudio.end(), {"-map", "[aout]", "-c:a", "aac", "-b:a", "192k", "-f", "mp4", "/w/out.mp4"});
  V without = common;
  without.insert(without.end(), {"-f", "mp4", "/w/out.mp4"});
  EXPECT_EQ(polish::polishArgs("/w/in.mp4", "/t/backdrop.png", "/t/mask.png", "/t/polish.filter", true, "/w/out.mp4"),
            withAudio);
  EXPECT_EQ(polish::polishArgs("/w/in.mp4", "/t/backdrop.png", "/t/mask.png", "/t/polish.filter", false, "/w/out.mp4"),
            without);
}

TEST(MaskImage, CutsTheRoundedCorners) {
  for (std::string aspect : {"16:9", "9:16", "1:1"}) {
    const auto st = polishStage(aspect);
    const auto m = polish::maskImage(st);
    ASSERT_EQ(m.w, st.Content.w()) << aspect;
    ASSERT_EQ(m.h, st.Content.h()) << aspect;
    ASSERT_EQ(m.pix.size(), static_cast<size_t>(m.w) * m.h);
    // The mask has one byte per pixel, stored row by row.
    auto at = [&](int x, int y) { return m.pix[static_cast<size_t>(y) * m.w + x]; };
    EXPECT_EQ(at(m.w / 2, m.h / 2), 255) << aspect;
    // The bottom corners of the content area lie in the window's rounded corners.
    EXPECT_EQ(at(0, m.h - 1), 0) << aspect;
    EXPECT_EQ(at(m.w - 1, m.h - 1), 0) << aspect;
    // Every pixel agrees with the stage's own mask.
    for (int y = 0; y < m.h; y += 7) {
      for (int x = 0; x < m.w; x += 7) {
        // The stage's mask covers the whole picture while this one starts at the content area,
        // hence the offset by x0 and y0. Any value other than zero counts as inside and becomes
        // 255. Steps of 7 in both directions keep the comparison quick.
        uint8_t want = st.Mask[static_cast<size_t>(st.Content.y0 + y) * st.W + st.Content.x0 + x] ? 255 : 0;
        ASSERT_EQ(at(x, y), want) << aspect << " at " << x << "," << y;
      }
    }
  }
}

}  // namespace
