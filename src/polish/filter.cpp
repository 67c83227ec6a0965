// The framing pass: output size, the FFmpeg filter graph and argument list, and the mask
// that rounds the recording's corners.
#include "base/fs.h"
#include "compositor/compositor.h"
#include "polish/internal.h"
#include "polish/polish.h"

namespace polish {

// Turns the cut plan and a composed stage into what FFmpeg needs for the framing pass. The kept
// segments and the stage's Content rectangle become one filter graph, and the same stage yields
// the mask picture which that graph reads. The graph names its inputs by number, 0 for the
// recording, 1 for the backdrop and 2 for the mask, so filterScript and polishArgs must agree on
// that order and on the labels vout and aout.
base::Result<std::pair<int, int>> dimension(const std::string& aspect) {
  if (aspect.empty() || aspect == "16:9") return std::pair{1920, 1080};
  if (aspect == "9:16") return std::pair{1080, 1920};
  if (aspect == "1:1") return std::pair{1080, 1080};
  return base::Fail(fmt::format("unknown aspect {}", aspect));
}

std::string filterScript(const std::vector<Segment>& segments, bool hasAudio, const compositor::Stage& stage) {
  std::string f;
  // Three decimals of a second hold a millisecond exactly: {0, 2150} gives start=0.000:end=2.150.
  // Trimming keeps the old timestamps, so setpts and asetpts restart each piece at zero before
  // concat.
  for (size_t i = 0; i < segments.size(); ++i) {
    double s = static_cast<double>(segments[i].Start) / 1000.0;
    double e = static_cast<double>(segments[i].End) / 1000.0;
    f += fmt::format("[0:v]trim=start={:.3f}:end={:.3f},setpts=PTS-STARTPTS[v{}];", s, e, i);
    if (hasAudio) f += fmt::format("[0:a]atrim=start={:.3f}:end={:.3f},asetpts=PTS-STARTPTS[a{}];", s, e, i);
  }
  // concat takes its pads segment by segment, video before audio, so two segments with sound read
  // [v0][a0][v1][a1].
  for (size_t i = 0; i < segments.size(); ++i) {
    f += fmt::format("[v{}]", i);
    if (hasAudio) f += fmt::format("[a{}]", i);
  }
  if (hasAudio) {
    f += fmt::format("concat=n={}:v=1:a=1[cv][aout];", segments.size());
  } else {
    f += fmt::format("concat=n={}:v=1:a=0[cv];", segments.size());
  }
  int cw = stage.Content.w(), ch = stage.Content.h();
  f += fmt::format("[cv]scale={}:{}:force_original_aspect_ratio=decrease,pad={}:{}:(ow-iw)/2:(oh-ih)/2,format=rgba[scaled];",
                   cw, ch, cw, ch);
  // alphamerge needs both inputs of equal size, and the padded recording is exactly cw by ch.
  f += fmt::format("[2:v]scale={}:{},format=gray[mask];", cw, ch);
  f += "[scaled][mask]alphamerge[framed];";
  f += fmt::format("[1:v][framed]overlay={}:{}:format=auto[vout]", stage.Content.x0, stage.Content.y0);
  return f;
}

std::vector<std::string> polishArgs(const std::string& input, const std::string& backdrop, const std::string& mask,
                                    const std::string& filterFile, bool hasAudio, const std::string& output) {
  std::vector<std::string> a = {"-y",       "-hide_banner", "-loglevel", "error",    "-i",        input,
                                "-i",       backdrop,       "-i",        mask,       "-filter_complex_script",
                                filterFile, "-map",         "[vout]",    "-c:v",     "libx264",   "-preset",
                                "veryfast", "-crf",         "18",        "-pix_fmt", "yuv420p",   "-movflags",
                                "+faststart"};
  // filterScript defines [aout] only when its own hasAudio is set, so both calls need the same
  // value.
  if (hasAudio) a.insert(a.end(), {"-map", "[aout]", "-c:a", "aac", "-b:a", "192k"});
  // Named explicitly: the output is a descriptor path with no extension to guess from.
  a.insert(a.end(), {"-f", "mp4", output});
  return a;
}

image::Gray maskImage(const compositor::Stage& stage) {
  const compositor::Rect& c = stage.Content;
  image::Gray g;
  g.w = std::max(c.w(), 0);
  g.h = std::max(c.h(), 0);
  g.pix.assign(static_cast<size_t>(g.w) * g.h, 0);
  for (int y = 0; y < g.h; ++y) {
    // Content may reach past the stage; pixels out there stay 0.
    int fy = c.y0 + y;
    if (fy < 0 || fy >= stage.H) continue;
    for (int x = 0; x < g.w; ++x) {
      int fx = c.x0 + x;
      if (fx < 0 || fx >= stage.W) continue;
      // stage.Mask is indexed row by row, stage.W entries to a row, and the size test below keeps
      // a short mask from being read past its end.
      size_t i = static_cast<size_t>(fy) * stage.W + fx;
      if (i < stage.Mask.size() && stage.Mask[i] == 1) g.pix[static_cast<size_t>(y) * g.w + x] = 255;
    }
  }
  return g;
}

base::Result<void> writePNG(const std::string& path, const image::RGBA& img) {
  std::string png = TRY(image::EncodePNG(img));
  return base::WriteFile(path, png, 0666);
}

base::Result<void> writePNG(const std::string& path, const image::Gray& img) {
  std::string png = TRY(image::EncodePNG(img));
  return base::WriteFile(path, png, 0666);
}

}  // namespace polish
