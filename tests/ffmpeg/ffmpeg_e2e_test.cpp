// With the real FFmpeg and ffprobe of this machine.
#include <dirent.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstring>
#include <fstream>
#include <regex>
#include <thread>

#include "base/process.h"
#include "base/strings.h"
#include "ffmpeg/ffmpeg.h"
#include "support/support.h"

namespace {

using namespace std::chrono_literals;

// The static is filled on the first call and kept for the rest of the run, so the search for
// FFmpeg happens once. A failed search leaves an empty Tools instead of stopping here, and SetUp
// turns the empty Path into a test failure.
const ffmpeg::Tools& Real() {
  static ffmpeg::Tools t = [] {
    auto r = ffmpeg::Find("");
    if (!r) return ffmpeg::Tools{};
    return *r;
  }();
  return t;
}

// Processes whose command line mentions marker; zombies (already dead) do not count.
std::vector<int> LiveProcessesMentioning(const std::string& marker) {
  std::vector<int> out;
  DIR* d = opendir("/proc");
  if (!d) return out;
  while (dirent* e = readdir(d)) {
    // atoi gives 0 for names that do not begin with a number, such as "self" or "meminfo", so the
    // check below lets only process directories through.
    int pid = std::atoi(e->d_name);
    if (pid <= 0) continue;
    std::ifstream cmd("/proc/" + std::string(e->d_name) + "/cmdline");
    // The arguments in cmdline are separated by NUL bytes, so the whole file goes into a string,
    // where find looks past them. The marker has to lie within one argument. A process that ended
    // since readdir reads as empty and is skipped.
    std::string all((std::istreambuf_iterator<char>(cmd)), {});
    if (all.find(marker) == std::string::npos) continue;
    std::ifstream stat("/proc/" + std::string(e->d_name) + "/stat");
    std::string st((std::istreambuf_iterator<char>(stat)), {});
    // The command name stands in parentheses and may itself contain spaces or ')', so the search
    // runs from the end. The state letter is two characters further on: in "123 (ffmpeg) Z 1" the
    // last ')' is at 11 and the 'Z' at 13.
    auto close = st.rfind(')');
    if (close != std::string::npos && close + 2 < st.size() && st[close + 2] == 'Z') continue;
    out.push_back(pid);
  }
  closedir(d);
  return out;
}

// A moving gradient, so the encoder has something to encode.
image::RGBA Frame(int w, int h, int i) {
  image::RGBA f(w, h);
  for (int y = 0; y < h; ++y)
    for (int x = 0; x < w; ++x) {
      uint8_t* p = f.at(x, y);
      // The cast wraps at 256, so the red ramp repeats every 64 columns: x = 70 in frame 0 gives
      // 280, stored as 24. Adding 8 per frame moves the ramp by two pixels.
      p[0] = static_cast<uint8_t>(x * 4 + i * 8);
      p[1] = static_cast<uint8_t>(y * 4);
      // Blue depends on the frame number alone, which gives neighbouring frames a different colour
      // everywhere. It repeats after 16 frames.
      p[2] = static_cast<uint8_t>(i * 16);
      p[3] = 255;
    }
  return f;
}

// Encodes n frames and returns the output path.
std::string EncodeClip(const frimtest::Scratch& s, const std::string& name, int w, int h, int fps, int n) {
  std::string out = s.path() + "/" + name;
  auto e = ffmpeg::StartRaw(base::Context::Background(), Real().Path,
                            {.Width = w, .Height = h, .Fps = fps, .OutputPath = out});
  // EXPECT rather than ASSERT, because ASSERT cannot be used in a function that returns a value.
  // The path is returned even after a failure, and the recorded failure still fails the calling
  // test.
  EXPECT_TRUE(e) << e.error().message();
  if (!e) return out;
  for (int i = 0; i < n; ++i) EXPECT_TRUE((*e)->WriteFrame(Frame(w, h, i)));
  // Close has to come before anyone reads the file: an MP4 normally gets its index only when the
  // encoder finishes. Its result is also where a failed encode shows up.
  auto c = (*e)->Close();
  EXPECT_TRUE(c) << c.error().message();
  return out;
}

class RealFFmpeg : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_FALSE(Real().Path.empty()) << "ffmpeg with libx264 is part of the bootstrap";
    ASSERT_FALSE(Real().FFprobe.empty());
  }
};

TEST_F(RealFFmpeg, FindsDebianBuildWithBothCapabilities) {
  EXPECT_TRUE(Real().Libx264);
  EXPECT_TRUE(Real().Libass);
  // The probe has to be the one derived from the path of the ffmpeg that was found, not just any
  // ffprobe on the machine.
  EXPECT_EQ(Real().FFprobe, ffmpeg::siblingProbe(Real().Path));
}

TEST_F(RealFFmpeg, RawFramesBecomeH264ThatProbeReports) {
  frimtest::Scratch s;
  struct Case {
    int w, h, fps, frames;
  };
  // The cases differ in shape, rate and length, so a fixed or swapped value cannot pass both. The
  // expected durations are 20 / 10 = 2 s and 15 / 30 = 0.5 s. The sizes are even because yuv420p
  // stores colour at half the width and height.
  const Case cases[] = {{64, 48, 10, 20}, {160, 90, 30, 15}};
  for (const auto& c : cases) {
    std::string out = EncodeClip(s, fmt::format("clip{}x{}.mp4", c.w, c.h), c.w, c.h, c.fps, c.frames);
    auto m = ffmpeg::ProbeFile(base::Context::WithTimeout(base::Context::Background(), ffmpeg::ProbeDeadline()),
                               Real().FFprobe, out);
    ASSERT_TRUE(m) << m.error().message();
    EXPECT_EQ(m->Codec, "h264");
    EXPECT_EQ(m->Width, c.w);
    EXPECT_EQ(m->Height, c.h);
    EXPECT_EQ(m->PixFmt, "yuv420p");
    // The rate must come back exactly, while the duration below gets a tolerance of 0.05 s.
    EXPECT_DOUBLE_EQ(m->FPS, c.fps);
    EXPECT_NEAR(m->Duration, static_cast<double>(c.frames) / c.fps, 0.05);
    EXPECT_FALSE(m->HasAudio);
  }
}

TEST_F(RealFFmpeg, PaddedFramesEncodeLikeContiguousOnes) {
  frimtest::Scratch s;
  const int w = 32, h = 16;
  std::string out = s.path() + "/padded.mp4";
  auto e = ffmpeg::StartRaw(base::Context::Background(), Real().Path,
                            {.Width = w, .Height = h, .Fps = 5, .OutputPath = out});
  ASSERT_TRUE(e);
  image::RGBA src = Frame(w, h, 1);
  // A row is 32 * 4 = 128 bytes of pixels and 64 of padding, so the stride is 192 and the buffer
  // holds 16 * 192 = 3072 bytes. The copy below and the FrameView must use this same stride, or
  // rows would be read from the wrong place.
  std::vector<uint8_t> padded(static_cast<size_t>(h) * (w * 4 + 64));
  for (int y = 0; y < h; ++y) std::memcpy(padded.data() + y * (w * 4 + 64), src.at(0, y), w * 4);
  // The same picture five times at 5 frames per second makes the one second expected below.
  for (int i = 0; i < 5; ++i) ASSERT_TRUE((*e)->WriteFrame(ffmpeg::FrameView(padded.data(), w, h, w * 4 + 64)));
  ASSERT_TRUE((*e)->Close());
  auto m = ffmpeg::ProbeFile(base::Context::Background(), Real().FFprobe, out);
  ASSERT_TRUE(m);
  EXPECT_EQ(m->Width, w);
  EXPECT_NEAR(m->Duration, 1.0, 0.05);
}

// Frames handed over by reference, from two buffers refilled as soon as the contract allows,
// decode to exactly what copied frames decode to.
TEST_F(RealFFmpeg, SharedFramesEncodeLikeCopiedOnes) {
  frimtest::Scratch s;
  const int w = 1280, h = 720, n = 6;  // a frame is larger than the pipe: shared for real
  auto encode = [&](const std::string& name, bool shared) -> std::string {
    std::string out = s.path() + "/" + name;
    auto e = ffmpeg::StartRaw(base::Context::Background(), Real().Path,
                              {.Width = w, .Height = h, .Fps = 10, .Preset = "ultrafast", .OutputPath = out});
    EXPECT_TRUE(e);
    if (!e) return "";
    // Two buffers take turns: frames 0, 2 and 4 use the first, 1, 3 and 5 the second. Frame 2
    // overwrites frame 0 only after frame 1 has been written. Both buffers must stay alive until
    // Close, since the last shared frames may still be waiting to be read.
    image::RGBA bufs[2];
    for (int i = 0; i < n; ++i) {
      bufs[i % 2] = Frame(w, h, i);  // frame i - 2 is no longer in the pipe
      auto r = shared ? (*e)->WriteFrameShared(bufs[i % 2]) : (*e)->WriteFrame(bufs[i % 2]);
      EXPECT_TRUE(r) << r.error().message();
    }
    EXPECT_TRUE((*e)->Close());
    base::ProcessOptions o;
    o.path = Real().Path;
    // framemd5 decodes the file and prints a hash for every frame to standard output, so equal
    // text means equal decoded pictures whatever the encoded bytes look like.
    o.args = {"-hide_banner", "-loglevel", "error", "-i", out, "-f", "framemd5", "-"};
    o.out = base::Stream::Capture;
    auto p = base::Process::Start(base::Context::Background(), o);
    // The captured output is read only after Wait, when the process has ended and the text is
    // complete.
    EXPECT_TRUE(p && (*p)->Wait());
    return p ? (*p)->captured_out() : "";
  };
  std::string copied = encode("copied.mp4", false), shared = encode("shared.mp4", true);
  // A data line starts with the stream number and a timestamp, as in "0,          3, ", while
  // header lines start with '#'. The multiline flag lets ^ match at each line and not just at the
  // start of the text.
  std::regex frameLine("^0, +[0-9]+, ", std::regex::multiline);
  // Counting the frames first matters because two empty outputs would also compare equal below.
  EXPECT_EQ(std::distance(std::sregex_iterator(copied.begin(), copied.end(), frameLine), std::sregex_iterator()), n)
      << copied;
  EXPECT_EQ(shared, copied);
}

// Frames converted by us before FFmpeg sees them decode to what FFmpeg's own conversion of
// the same RGBA frames decodes to, give or take rounding: planes, order and range agree.
TEST_F(RealFFmpeg, I420FramesEncodeLikeRGBAOnes) {
  frimtest::Scratch s;
  const int w = 1280, h = 720, n = 4;  // larger than the pipe: shared for real
  auto decode = [&](const std::string& out) {
    base::ProcessOptions o;
    o.path = Real().Path;
    o.args = {"-hide_banner", "-loglevel", "error", "-i", out, "-f", "rawvideo", "-pix_fmt", "rgb24", "-"};
    o.out = base::Stream::Capture;
    // The decoded clip takes 1280 * 720 * 3 * 4 = 11,059,200 bytes, which fits well within these
    // 64 MiB.
    o.out_limit = size_t{64} << 20;
    auto p = base::Process::Start(base::Context::Background(), o);
    EXPECT_TRUE(p && (*p)->Wait());
    return p ? (*p)->captured_out() : std::string();
  };
  auto encode = [&](const std::string& name, bool i420) {
    std::string out = s.path() + "/" + name;
    auto e = ffmpeg::StartRaw(base::Context::Background(), Real().Path,
                              {.Width = w, .Height = h, .Fps = 10, .Preset = "ultrafast", .OutputPath = out,
                               .Extras = {.I420 = i420}});
    EXPECT_TRUE(e);
    if (!e) return std::string();
    image::RGBA frames[2];
    // The converted frames alternate between two buffers just as the RGBA ones do, because they
    // too are handed over by reference and must not be refilled while FFmpeg may still read them.
    std::vector<uint8_t> yuv[2];
    for (int i = 0; i < n; ++i) {
      frames[i % 2] = Frame(w, h, i);
      if (i420) {
        image::ToI420(frames[i % 2], yuv[i % 2]);
        // The wrong kind of frame is offered before the right one each time. The refusal must
        // leave the encoder usable and put nothing into the stream: the next write has to succeed,
        // and the size checks after both encodes would notice extra frames.
        EXPECT_FALSE((*e)->WriteFrameShared(frames[i % 2]));  // the encoder takes I420 only
        auto r = (*e)->WriteI420Shared(yuv[i % 2]);
        EXPECT_TRUE(r) << r.error().message();
      } else {
        // The reverse case: an encoder started for RGBA refuses I420 even when the buffer has the
        // right size. The temporary vector may vanish at once because the frame is not taken.
        EXPECT_FALSE((*e)->WriteI420Shared(std::vector<uint8_t>(image::I420Size(w, h))));
        EXPECT_TRUE((*e)->WriteFrameShared(frames[i % 2]));
      }
    }
    EXPECT_TRUE((*e)->Close());
    return decode(out);
  };
  std::string theirs = encode("rgba.mp4", false), ours = encode("i420.mp4", true);
  // Four whole rgb24 frames are expected from each file. Equal sizes also keep the indexing in the
  // loop below within both strings.
  ASSERT_EQ(theirs.size(), static_cast<size_t>(w) * h * 3 * n);
  ASSERT_EQ(ours.size(), theirs.size());
  double sum = 0;
  // The bytes go through uint8_t first because char may be signed: 200 would read as -56, and its
  // distance from 100 would come out as 156 instead of 100.
  for (size_t i = 0; i < ours.size(); ++i) sum += std::abs(int(uint8_t(ours[i])) - int(uint8_t(theirs[i])));
  // The limit is on the mean difference per colour byte, out of 255. Rounding stays below it,
  // while swapped colour planes or a wrong range would shift whole areas of the picture.
  EXPECT_LT(sum / static_cast<double>(ours.size()), 1.5);
}

TEST_F(RealFFmpeg, GIFFromTheVideo) {
  frimtest::Scratch s;
  std::string mp4 = EncodeClip(s, "in.mp4", 96, 64, 10, 20);
  // Both ways of building the palette have to give a GIF of the same format and size.
  for (bool diff : {true, false}) {
    std::string gif = s.path() + (diff ? "/diff.gif" : "/plain.gif");
    auto r = ffmpeg::GIF(base::Context::Background(), Real().Path, mp4, gif, 5, 48, diff);
    ASSERT_TRUE(r) << r.error().message();
    auto m = ffmpeg::ProbeFile(base::Context::Background(), Real().FFprobe, gif);
    ASSERT_TRUE(m) << m.error().message();
    EXPECT_EQ(m->Codec, "gif");
    EXPECT_EQ(m->Width, 48);
    // The call asks for a width of 48 only. The height follows from the 96x64 source: 64 * 48 / 96
    // = 32.
    EXPECT_EQ(m->Height, 32);  // aspect kept
    std::string bytes = s.Read(diff ? "diff.gif" : "plain.gif");
    EXPECT_TRUE(bytes.starts_with("GIF89a"));
    // NETSCAPE2.0 names the extension block that carries a GIF's loop count; without it players
    // usually show the animation once.
    EXPECT_NE(bytes.find("NETSCAPE2.0"), std::string::npos) << "loops forever";
  }
}

// The decoded pictures of a file, one line each (no container details).
std::string FrameMD5(const std::string& path) {
  base::ProcessOptions o;
  o.path = Real().Path;
  o.args = {"-hide_banner", "-loglevel", "error", "-i", path, "-f", "framemd5", "-"};
  o.out = base::Stream::Capture;
  auto p = base::Process::Start(base::Context::Background(), o);
  EXPECT_TRUE(p && (*p)->Wait()) << path;
  // An empty string stands for a decoder that did not start. Two such results would compare equal,
  // but the EXPECT above has already failed the test.
  if (!p) return "";
  std::string out;
  // Header lines begin with '#' and describe the container and the software, so they are dropped
  // and only the hash lines are compared.
  for (const auto& line : base::Split((*p)->captured_out(), "\n")) {
    if (!line.empty() && line[0] != '#') out += std::string(line) + "\n";
  }
  return out;
}

// The script's resolution equals the 96x64 clip, so font size and margins count in video pixels.
// The line shows from 0.5 to 1.5 s, so a 2.4 s clip has pictures both with and without the
// caption.
const char* kCaptionASS =
    "[Script Info]\nScriptType: v4.00+\nPlayResX: 96\nPlayResY: 64\n\n[V4+ Styles]\n"
    "Format: Name, Fontname, Fontsize, PrimaryColour, SecondaryColour, OutlineColour, BackColour, Bold, Italic, "
    "Underline, StrikeOut, ScaleX, ScaleY, Spacing, Angle, BorderStyle, Outline, Shadow, Alignment, MarginL, "
    "MarginR, MarginV, Encoding\n"
    "Style: Default,DejaVu Sans,16,&H00FFFFFF,&H00FFFFFF,&H00000000,&H33000000,0,0,0,0,100,100,0,0,3,2,0,2,4,4,4,1\n"
    "\n[Events]\nFormat: Layer, Start, End, Style, Name, MarginL, MarginR, MarginV, Effect, Text\n"
    "Dialogue: 0,0:00:00.50,0:00:01.50,Default,,0,0,0,,Hi there\n";

// An encode that also runs the GIF's first pass writes the very MP4 it writes without, and the
// frames and palette it stores make, in the second pass, the very GIF the one-pass filter makes
// from those frames: the two passes change where the work happens, not the pictures.
TEST_F(RealFFmpeg, GIFPassBesideAnEncodeChangesNoPicture) {
  frimtest::Scratch s;
  const int w = 96, h = 64, fps = 10, n = 24;
  std::string ass = s.Write("caps.ass", kCaptionASS);
  // One description serves both passes: the encode stores frames and palette at its two paths, and
  // GIFFromFrames reads them from there. The paths are set in the loop below, before the first
  // encode that uses them.
  ffmpeg::GIFPass pass;
  pass.fps = 5;
  pass.width = 48;
  std::string raw;
  for (int i = 0; i < n; ++i) {
    auto f = Frame(w, h, i);
    // The length is passed explicitly because pixel data contains zero bytes. A frame adds 96 * 64
    // * 4 = 24,576 bytes. The file has no header, so the reference command below must state the
    // pixel format, size and rate itself.
    raw.append(reinterpret_cast<const char*>(f.pix.data()), f.pix.size());
  }
  s.Write("src.rgba", raw);
  // An ASSERT in here ends only the lambda, and the test carries on after the call. The checks
  // that read the files then fail as well.
  auto encode = [&](const std::string& name, const ffmpeg::GIFPass* gif) {
    auto e = ffmpeg::StartRaw(
        base::Context::Background(), Real().Path,
        {.Width = w, .Height = h, .Fps = fps, .OutputPath = s.path() + "/" + name, .SubtitlesPath = ass, .GIF = gif});
    ASSERT_TRUE(e) << e.error().message();
    for (int i = 0; i < n; ++i) ASSERT_TRUE((*e)->WriteFrame(Frame(w, h, i)));
    auto c = (*e)->Close();
    ASSERT_TRUE(c) << c.error().message();
  };
  // The reference: the same frames with the captions burnt, in the MP4's pixel format, stored
  // losslessly and made into a GIF in one pass.
  ASSERT_TRUE(ffmpeg::run(base::Context::Background(), Real().Path,
                          {"-y", "-hide_banner", "-loglevel", "error", "-f", "rawvideo", "-pix_fmt", "rgba", "-s",
                           "96x64", "-r", "10", "-i", s.path() + "/src.rgba", "-vf",
                           "ass=filename=" + ffmpeg::EscapeFilterPath(ass) + ",format=yuv420p", "-c:v", "libx264",
                           "-preset", "ultrafast", "-qp", "0", "-f", "nut", s.path() + "/lossless.nut"}));
  // Both rounds write to the same file names, so each round must finish its comparisons before the
  // next one starts. The files of the second round remain for the burn after the loop.
  for (bool diff : {true, false}) {
    SCOPED_TRACE(diff ? "palette from differences" : "plain palette");
    pass.paletteDiff = diff;
    pass.framesPath = s.path() + "/frames.nut";
    pass.palettePath = s.path() + "/palette.png";
    encode("plain.mp4", nullptr);
    encode("with.mp4", &pass);
    // Running the GIF pass beside the encode must not change a single decoded frame of the MP4.
    EXPECT_EQ(FrameMD5(s.path() + "/with.mp4"), FrameMD5(s.path() + "/plain.mp4"));
    ASSERT_TRUE(ffmpeg::GIFFromFrames(base::Context::Background(), Real().Path, pass, s.path() + "/two.gif"));
    // The rate of 5 and the width of 48 repeat what pass holds. The two GIFs can match only while
    // these stay the same.
    ASSERT_TRUE(ffmpeg::GIF(base::Context::Background(), Real().Path, s.path() + "/lossless.nut",
                            s.path() + "/one.gif", 5, 48, diff));
    // This compares the whole files byte for byte, so palette, timing and headers have to agree as
    // well as the pictures.
    EXPECT_EQ(s.Read("two.gif"), s.Read("one.gif"));
    auto m = ffmpeg::ProbeFile(base::Context::Background(), Real().FFprobe, s.path() + "/two.gif");
    ASSERT_TRUE(m) << m.error().message();
    EXPECT_EQ(m->Codec, "gif");
    EXPECT_EQ(m->Width, 48);
    EXPECT_EQ(m->Height, 32);
    // 24 frames at 10 per second last 2.4 s, and dropping to 5 frames per second must not change
    // that.
    EXPECT_NEAR(m->Duration, 2.4, 0.05);
  }

  // A burn from the MP4 with the pass beside it: the same MP4 again, and the same GIF as one
  // pass over its frames.
  std::string mp4 = s.path() + "/plain.mp4";
  // The loop left this false. The two paths still point at the loop's files, which the burn below
  // overwrites with its own frames and palette.
  pass.paletteDiff = true;
  // This burn without a GIF pass is the reference for the next one. Input and captions are the
  // same, so any difference between the two comes from the pass.
  ASSERT_TRUE(ffmpeg::Transcode(base::Context::Background(), Real().Path,
                                {.InputPath = mp4, .SubtitlesPath = ass, .OutputPath = s.path() + "/burnt.mp4"}));
  ASSERT_TRUE(ffmpeg::Transcode(
      base::Context::Background(), Real().Path,
      {.InputPath = mp4, .SubtitlesPath = ass, .OutputPath = s.path() + "/burnt-gif.mp4", .GIF = &pass}));
  EXPECT_EQ(FrameMD5(s.path() + "/burnt-gif.mp4"), FrameMD5(s.path() + "/burnt.mp4"));
  ASSERT_TRUE(ffmpeg::GIFFromFrames(base::Context::Background(), Real().Path, pass, s.path() + "/two.gif"));
  auto m = ffmpeg::ProbeFile(base::Context::Background(), Real().FFprobe, s.path() + "/two.gif");
  ASSERT_TRUE(m) << m.error().message();
  EXPECT_EQ(m->Width, 48);
  EXPECT_NEAR(m->Duration, 2.4, 0.05);
}

TEST_F(RealFFmpeg, TranscodeBurnsSubtitlesFromAnAwkwardPath) {
  frimtest::Scratch s;
  std::string mp4 = EncodeClip(s, "in.mp4", 128, 72, 10, 10);
  // Every character the filter syntax cares about, in a real directory name.
  std::string ass = s.Write("it's, a [dir]; x=y: C:\\w/caps.ass",
                            "[Script Info]\nScriptType: v4.00+\nPlayResX: 128\nPlayResY: 72\n\n[V4+ Styles]\n"
                            "Format: Name, Fontname, Fontsize, PrimaryColour, SecondaryColour, OutlineColour, "
                            "BackColour, Bold, Italic, Underline, StrikeOut, ScaleX, ScaleY, Spacing, Angle, "
                            "BorderStyle, Outline, Shadow, Alignment, MarginL, MarginR, MarginV, Encoding\n"
                            "Style: Default,DejaVu Sans,20,&H00FFFFFF,&H00FFFFFF,&H00000000,&H00000000,0,0,0,0,100,"
                            "100,0,0,3,2,0,2,4,4,4,1\n\n[Events]\n"
                            "Format: Layer, Start, End, Style, Name, MarginL, MarginR, MarginV, Effect, Text\n"
                            "Dialogue: 0,0:00:00.00,0:00:01.00,Default,,0,0,0,,Hi\n");
  std::string plain = s.path() + "/plain.mp4", burnt = s.path() + "/burnt.mp4";
  // The same input is encoded once without captions, so the caption is the one thing that sets the
  // second encode apart.
  ASSERT_TRUE(ffmpeg::Transcode(base::Context::Background(), Real().Path, {.InputPath = mp4, .OutputPath = plain}));
  // The subtitle path is passed as it is on disk. Escaping it for the filter is Transcode's job,
  // unlike in a hand-written filter string, where the caller has to use EscapeFilterPath.
  auto r = ffmpeg::Transcode(base::Context::Background(), Real().Path,
                             {.InputPath = mp4, .SubtitlesPath = ass, .OutputPath = burnt});
  ASSERT_TRUE(r) << r.error().message();
  auto m = ffmpeg::ProbeFile(base::Context::Background(), Real().FFprobe, burnt);
  ASSERT_TRUE(m);
  EXPECT_EQ(m->Codec, "h264");
  EXPECT_EQ(m->Width, 128);
  // The caption changed the picture: the two encodes differ.
  EXPECT_NE(s.Read("plain.mp4"), s.Read("burnt.mp4"));
}

TEST_F(RealFFmpeg, RawEncodeWithAudioAndTranscodeKeepsIt) {
  frimtest::Scratch s;
  std::string wav = s.path() + "/tone.wav";
  ASSERT_TRUE(ffmpeg::run(base::Context::Background(), Real().Path,
                          {"-y", "-hide_banner", "-loglevel", "error", "-f", "lavfi", "-i", "sine=f=440:d=3", wav}));
  std::string out = s.path() + "/av.mp4";
  auto e = ffmpeg::StartRaw(base::Context::Background(), Real().Path,
                            {.Width = 64, .Height = 48, .Fps = 10, .OutputPath = out, .AudioPath = wav});
  ASSERT_TRUE(e);
  for (int i = 0; i < 10; ++i) ASSERT_TRUE((*e)->WriteFrame(Frame(64, 48, i)));
  ASSERT_TRUE((*e)->Close());
  auto m = ffmpeg::ProbeFile(base::Context::Background(), Real().FFprobe, out);
  ASSERT_TRUE(m);
  EXPECT_TRUE(m->HasAudio);
  EXPECT_LT(m->Duration, 1.5);  // -shortest: the one-second video bounds the three-second tone

  std::string copy = s.path() + "/copy.mp4";
  // No AudioPath is given here, so the sound in the copy can come only from the input file.
  ASSERT_TRUE(ffmpeg::Transcode(base::Context::Background(), Real().Path, {.InputPath = out, .OutputPath = copy}));
  m = ffmpeg::ProbeFile(base::Context::Background(), Real().FFprobe, copy);
  ASSERT_TRUE(m);
  EXPECT_TRUE(m->HasAudio);
}

// Mono 8 kHz samples of a file's audio.
std::vector<int16_t> Samples(const std::string& file) {
  // Mixing to one channel at 8000 Hz gives every file the same layout, so a moment in seconds
  // times 8000 is a sample index. Tone relies on this.
  auto r = frimtest::RunProgram(Real().Path, {"-hide_banner", "-loglevel", "error", "-i", file, "-vn", "-ac", "1", "-ar",
                                              "8000", "-f", "s16le", "-"});
  EXPECT_EQ(r.status, 0) << r.err;
  // A sample is two bytes, and an odd last byte would be dropped. The memcpy takes the s16le bytes
  // as they are, which suits a little-endian machine.
  std::vector<int16_t> out(r.out.size() / 2);
  std::memcpy(out.data(), r.out.data(), out.size() * 2);
  return out;
}

// The strength of one frequency between two instants (Goertzel), for telling the music apart
// from the voice.
double Tone(const std::vector<int16_t>& s, double hz, double from, double to) {
  // The instants become sample indices: 0.3 to 1.2 s is 2400 up to 9600, or 7200 samples. The end
  // is cut to the length of the sound, and a window lying wholly past it reads as 0.
  const size_t a = static_cast<size_t>(from * 8000), b = std::min(s.size(), static_cast<size_t>(to * 8000));
  if (b <= a) return 0;
  // This is the one coefficient the frequency needs. For 1000 Hz the step is an eighth of a turn
  // per sample, which gives 2 * cos(pi / 4), about 1.414.
  const double k = 2 * std::cos(2 * M_PI * hz / 8000);
  double s1 = 0, s2 = 0;
  for (size_t i = a; i < b; i++) {
    double s0 = s[i] / 32768.0 + k * s1 - s2;
    s2 = s1;
    s1 = s0;
  }
  // Dividing by the number of samples makes windows of different length comparable: a steady sine
  // of amplitude A reads about A / 2. The max keeps a rounding error just below zero from reaching
  // sqrt.
  return std::sqrt(std::max(0.0, s1 * s1 + s2 * s2 - k * s1 * s2)) / static_cast<double>(b - a);
}

TEST_F(RealFFmpeg, MusicLoopsFadesAndDucksUnderTheVoice) {
  frimtest::Scratch s;
  const auto ctx = base::Context::Background();
  const std::string music = s.path() + "/music.wav", voice = s.path() + "/voice.wav";
  // 1.5 s of music (a 440 Hz tone) under a 4 s video: it must loop. The voice, a 1000 Hz tone,
  // speaks for the first 1.5 s only: the video must not stop with it.
  ASSERT_TRUE(ffmpeg::run(ctx, Real().Path, {"-y", "-hide_banner", "-loglevel", "error", "-f", "lavfi", "-i",
                                             "sine=f=440:d=1.5:sample_rate=44100", music}));
  ASSERT_TRUE(ffmpeg::run(ctx, Real().Path, {"-y", "-hide_banner", "-loglevel", "error", "-f", "lavfi", "-i",
                                             "sine=f=1000:d=1.5:sample_rate=44100", "-af", "volume=4", voice}));
  ffmpeg::EncodeExtras x;
  x.Music = music;
  x.MusicVolume = 0.5;
  // This has to match the video, and the encodes below write 40 frames at 10 per second. It is set
  // by hand, so changing the frame count means changing it too.
  x.DurationSec = 4;
  auto encode = [&](const std::string& name, const std::string& voicePath, const ffmpeg::GIFPass* gif = nullptr) {
    std::string out = s.path() + "/" + name;
    auto e = ffmpeg::StartRaw(
        ctx, Real().Path,
        {.Width = 64, .Height = 48, .Fps = 10, .OutputPath = out, .AudioPath = voicePath, .Extras = x, .GIF = gif});
    EXPECT_TRUE(e) << e.error().message();
    if (!e) return out;
    for (int i = 0; i < 40; ++i) EXPECT_TRUE((*e)->WriteFrame(Frame(64, 48, i)));
    auto c = (*e)->Close();
    EXPECT_TRUE(c) << c.error().message();
    return out;
  };
  // The first file has music only and gives the levels against which the mix with the voice is
  // judged.
  const std::string alone = encode("alone.mp4", ""), mixed = encode("mixed.mp4", voice);
  for (const auto& f : {alone, mixed}) {
    auto m = ffmpeg::ProbeFile(ctx, Real().FFprobe, f);
    ASSERT_TRUE(m) << m.error().message();
    EXPECT_TRUE(m->HasAudio) << f;
    EXPECT_NEAR(m->Duration, 4.0, 0.2) << f;
  }
  auto a = Samples(alone), v = Samples(mixed);
  // At least three seconds of sound must exist, so that the windows reaching to 2.9 s are full.
  ASSERT_GT(a.size(), 8000u * 3);
  ASSERT_GT(v.size(), 8000u * 3);
  // The music plays, looped past its own end, and fades out over the last second.
  const double early = Tone(a, 440, 0.3, 1.2), looped = Tone(a, 440, 2.0, 2.9), end = Tone(a, 440, 3.7, 3.95);
  EXPECT_GT(early, 0.015);  // a sine of amplitude 1/8 at half volume reads about 0.03
  // The window from 2.0 to 2.9 s lies in the second round of the 1.5 s music and before the fade,
  // which begins at 3 s. Music that did not loop would leave it silent.
  EXPECT_GT(looped, 0.5 * early);
  EXPECT_LT(end, 0.5 * looped) << early << " " << looped << " " << end;
  // Under the voice the music is at least 6 dB quieter; once the voice is done it comes back.
  EXPECT_GT(Tone(v, 1000, 0.3, 1.2), 0.05);
  // Half the amplitude is 20 * log10(0.5), about -6 dB. The comparison uses the same window of the
  // file without a voice.
  EXPECT_LT(Tone(v, 440, 0.3, 1.2), 0.5 * early) << Tone(v, 440, 0.3, 1.2) << " vs " << early;
  // The voice ends at 1.5 s and the window opens at 2.2 s, which leaves the music 0.7 s to rise
  // again.
  EXPECT_GT(Tone(v, 440, 2.2, 2.9), 0.7 * looped);

  // The same mix when a locale's video is made from a silent master.
  std::string master = EncodeClip(s, "master.mp4", 64, 48, 10, 40), burnt = s.path() + "/burnt.mp4";
  // The master has no sound, so both the voice and the music are added here. The levels measured
  // above still apply because the same extras and voice go in.
  ASSERT_TRUE(
      ffmpeg::Transcode(ctx, Real().Path, {.InputPath = master, .OutputPath = burnt, .AudioPath = voice, .Extras = x}));
  auto t = Samples(burnt);
  EXPECT_LT(Tone(t, 440, 0.3, 1.2), 0.5 * early);
  EXPECT_GT(Tone(t, 440, 2.2, 2.9), 0.7 * looped);

  // With the GIF's first pass beside the encode and beside the burn: the same mix under the
  // same pictures, and the GIF's frames and palette besides.
  ffmpeg::GIFPass pass;
  pass.fps = 5;
  pass.width = 32;
  pass.framesPath = s.path() + "/frames.nut";
  pass.palettePath = s.path() + "/palette.png";
  const std::string passed = encode("passed.mp4", voice, &pass);
  // FFmpeg's framemd5 output covers the audio stream too when a file has one, so this compares the
  // sound along with the pictures.
  EXPECT_EQ(FrameMD5(passed), FrameMD5(mixed));
  auto p = Samples(passed);
  EXPECT_GT(Tone(p, 1000, 0.3, 1.2), 0.05);
  EXPECT_LT(Tone(p, 440, 0.3, 1.2), 0.5 * early);
  EXPECT_GT(Tone(p, 440, 2.2, 2.9), 0.7 * looped);
  // The order matters. The "raw" round turns the frames stored by the encode above into a GIF
  // before the burn overwrites them, and it also writes burnt-plain.mp4, which the "burn" round
  // compares against.
  for (const std::string& from : {std::string("raw"), std::string("burn")}) {
    SCOPED_TRACE(from);
    if (from == "burn") {
      ASSERT_TRUE(ffmpeg::Transcode(
          ctx, Real().Path, {.InputPath = master, .OutputPath = burnt, .AudioPath = voice, .Extras = x, .GIF = &pass}));
      EXPECT_EQ(FrameMD5(burnt), FrameMD5(s.path() + "/burnt-plain.mp4"));
      EXPECT_GT(Tone(Samples(burnt), 440, 2.2, 2.9), 0.7 * looped);
    } else {
      ASSERT_TRUE(ffmpeg::Transcode(
          ctx, Real().Path,
          {.InputPath = master, .OutputPath = s.path() + "/burnt-plain.mp4", .AudioPath = voice, .Extras = x}));
    }
    std::string gif = s.path() + "/" + from + ".gif";
    ASSERT_TRUE(ffmpeg::GIFFromFrames(ctx, Real().Path, pass, gif));
    auto m = ffmpeg::ProbeFile(ctx, Real().FFprobe, gif);
    ASSERT_TRUE(m) << m.error().message();
    EXPECT_EQ(m->Codec, "gif");
    EXPECT_EQ(m->Width, 32);
    // 40 frames at 10 per second last 4 s. The tolerance is a little more than one GIF frame,
    // which lasts 0.2 s at this rate.
    EXPECT_NEAR(m->Duration, 4.0, 0.25);
  }
}

TEST_F(RealFFmpeg, SilencesFoundInAToneWithGaps) {
  frimtest::Scratch s;
  std::string wav = s.path() + "/gaps.wav";
  // Tone, then silence at 1-2 s and 3-3.8 s.
  ASSERT_TRUE(ffmpeg::run(base::Context::Background(), Real().Path,
                          {"-y", "-hide_banner", "-loglevel", "error", "-f", "lavfi", "-i",
                           "aevalsrc=if(between(t\\,1\\,2)+between(t\\,3\\,3.8)\\,0\\,0.5*sin(2*PI*440*t)):d=5", wav}));
  // The tone has amplitude 0.5, about -6 dB, far above the -35 dB threshold. The gaps last 1 s and
  // 0.8 s, so both exceed the minimum of 0.5 s.
  auto rep = ffmpeg::Silence(base::Context::Background(), Real().Path, wav, -35, 0.5);
  // Despite its name, err is a result that tests true on success. Its message is read only when
  // the assertion fails.
  ASSERT_TRUE(rep.err) << rep.err.error().message() << "\n" << rep.text;
  std::regex start(R"(silence_start: ([0-9.]+))"), end(R"(silence_end: ([0-9.]+))");
  std::vector<double> starts, ends;
  for (std::sregex_iterator it(rep.text.begin(), rep.text.end(), start), e; it != e; ++it)
    starts.push_back(std::stod((*it)[1]));
  for (std::sregex_iterator it(rep.text.begin(), rep.text.end(), end), e; it != e; ++it)
    ends.push_back(std::stod((*it)[1]));
  ASSERT_EQ(starts.size(), 2u) << rep.text;
  ASSERT_EQ(ends.size(), 2u) << rep.text;
  EXPECT_NEAR(starts[0], 1.0, 0.05);
  EXPECT_NEAR(ends[0], 2.0, 0.05);
  EXPECT_NEAR(starts[1], 3.0, 0.05);
  EXPECT_NEAR(ends[1], 3.8, 0.05);

  // A gap shorter than the minimum is not reported.
  rep = ffmpeg::Silence(base::Context::Background(), Real().Path, wav, -35, 0.9);
  ASSERT_TRUE(rep.err);
  // With a minimum of 0.9 s the 1 s gap remains and the 0.8 s one goes. The count builds new
  // iterators because rep.text has been replaced.
  EXPECT_EQ(std::distance(std::sregex_iterator(rep.text.begin(), rep.text.end(), start), std::sregex_iterator()), 1);
}

TEST_F(RealFFmpeg, CancelledRunIsGoneAndSaysSo) {
  frimtest::Scratch s;
  struct Case {
    std::string name;
    bool deadline;
    std::string want;
  };
  const Case cases[] = {{"cancel", false, "ffmpeg: context canceled"},
                        {"deadline", true, "ffmpeg: context deadline exceeded"}};
  for (const auto& c : cases) {
    // The output path appears among FFmpeg's arguments and is different in each case, so the
    // search through /proc finds just this run.
    std::string marker = s.path() + "/endless-" + c.name + ".mp4";
    base::Context ctx = c.deadline ? base::Context::WithTimeout(base::Context::Background(), 1500ms)
                                   : base::Context::WithCancel(base::Context::Background());
    // Declared outside the if so that it lives through the run and is joined at the end of each
    // round. In the deadline case it stays empty and the context expires by itself.
    std::jthread canceller;
    if (!c.deadline) {
      // The thread holds its own copies of the context and the marker. Cancelling through the copy
      // has to stop the run that was given the original.
      canceller = std::jthread([ctx, marker] {
        // Wait until FFmpeg is really running, then pull the plug.
        for (int i = 0; i < 500 && LiveProcessesMentioning(marker).empty(); ++i) std::this_thread::sleep_for(10ms);
        std::this_thread::sleep_for(300ms);
        ctx.Cancel();
      });
    }
    // Real-time input: this would run for an hour.
    auto r = ffmpeg::run(ctx, Real().Path,
                         {"-y", "-hide_banner", "-loglevel", "error", "-re", "-f", "lavfi", "-i",
                          "testsrc=size=64x48:rate=10:duration=3600", "-c:v", "libx264", marker});
    ASSERT_FALSE(r) << c.name;
    // The whole message is compared: the reason for stopping must be reported instead of the exit
    // status of the killed process.
    EXPECT_EQ(r.error().message(), c.want) << c.name;
    EXPECT_TRUE(r.error().IsCancellation()) << c.name;
    // There is no waiting before this check, so run must not return until its process has ended.
    EXPECT_TRUE(LiveProcessesMentioning(marker).empty()) << c.name;
  }
}

TEST_F(RealFFmpeg, CancelledEncoderIsGone) {
  frimtest::Scratch s;
  std::string out = s.path() + "/cancelled-encode.mp4";
  auto ctx = base::Context::WithCancel(base::Context::Background());
  auto e = ffmpeg::StartRaw(ctx, Real().Path, {.Width = 64, .Height = 48, .Fps = 10, .OutputPath = out});
  ASSERT_TRUE(e);
  ASSERT_TRUE((*e)->WriteFrame(Frame(64, 48, 0)));
  ctx.Cancel();
  // A default result counts as success, which is what lets the loop below start.
  base::Result<void> w;
  // A single write is not enough: a frame is only 64 * 48 * 4 = 12,288 bytes, so some may still
  // fit in the pipe after the cancellation. The loop stops at the first failure, and its limit
  // keeps it from running forever.
  for (int i = 0; i < 1000 && w; ++i) w = (*e)->WriteFrame(Frame(64, 48, i));
  EXPECT_FALSE(w) << "writes into a killed FFmpeg fail";
  auto c = (*e)->Close();
  ASSERT_FALSE(c);
  EXPECT_TRUE(c.error().message().starts_with("ffmpeg: context canceled")) << c.error().message();
  EXPECT_TRUE(LiveProcessesMentioning(out).empty());
}

TEST_F(RealFFmpeg, FailuresCarryFFmpegsOwnWords) {
  frimtest::Scratch s;
  auto r = ffmpeg::Transcode(base::Context::Background(), Real().Path,
                             {.InputPath = s.path() + "/missing.mp4", .OutputPath = s.path() + "/o.mp4"});
  ASSERT_FALSE(r);
  // The message has two parts to check: a prefix with the exit status, then the text FFmpeg itself
  // printed.
  EXPECT_TRUE(r.error().message().starts_with("ffmpeg: exit status 1: ")) << r.error().message();
  EXPECT_NE(r.error().message().find("No such file or directory"), std::string::npos) << r.error().message();

  auto m = ffmpeg::ProbeFile(base::Context::Background(), Real().FFprobe, s.path() + "/missing.mp4");
  ASSERT_FALSE(m);
  EXPECT_TRUE(m.error().message().starts_with("ffprobe: exit status 1: ")) << m.error().message();

  std::string wav = s.path() + "/a.wav";
  ASSERT_TRUE(ffmpeg::run(base::Context::Background(), Real().Path,
                          {"-y", "-hide_banner", "-loglevel", "error", "-f", "lavfi", "-i", "sine=d=0.5", wav}));
  m = ffmpeg::ProbeFile(base::Context::Background(), Real().FFprobe, wav);
  ASSERT_FALSE(m);
  // This message has no "ffprobe:" prefix: the probe can read the sound file, and the refusal is
  // about the missing picture.
  EXPECT_EQ(m.error().message(), "no video stream");

  // An output FFmpeg cannot create: the encoder's pipe breaks, Close explains.
  auto e = ffmpeg::StartRaw(base::Context::Background(), Real().Path,
                            {.Width = 64, .Height = 48, .Fps = 10, .OutputPath = s.path() + "/no/such/dir/o.mp4"});
  // Starting succeeds even though the output directory does not exist. FFmpeg finds that out only
  // once it is running, so the error arrives later.
  ASSERT_TRUE(e);
  base::Result<void> w;
  for (int i = 0; i < 1000 && w; ++i) w = (*e)->WriteFrame(Frame(64, 48, i));
  // The writes only show that the pipe is gone, so it is the result of Close that is checked for
  // the exit status.
  auto c = (*e)->Close();
  ASSERT_FALSE(c);
  EXPECT_TRUE(c.error().message().starts_with("ffmpeg: exit status")) << c.error().message();
}

}  // namespace
