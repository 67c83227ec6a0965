/*
 * Finds an FFmpeg with the needed encoder and filters, builds command lines for it, runs them and
 * reads media facts back through ffprobe. Pure functions turn specs into argument lists or filter
 * graphs, and thin wrappers start the process and turn its outcome into a base::Result. Long
 * FFmpeg runs go through a Watch, which is prepared before the start, told when the process runs,
 * and finished after Wait() and before it is asked about a stall. Raw encoding is a session:
 * StartRaw gives an Encoder, frames go down its stdin pipe, and Close() delivers the verdict. A
 * GIF can come from one command, or from frames and a palette stored during an MP4 encode and
 * joined afterwards by GIFFromFrames.
 */
#include "ffmpeg/ffmpeg.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cmath>
#include <cstdlib>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "base/fs.h"
#include "base/strings.h"
#include "ffmpeg/internal.h"

namespace ffmpeg {

namespace {

// Follows symbolic links and accepts whatever exists and is not a directory. It does not test for
// execute permission; probeCaps finds out whether the file really runs as FFmpeg.
bool isFile(const std::string& p) {
  struct stat st;
  return ::stat(p.c_str(), &st) == 0 && !S_ISDIR(st.st_mode);
}

// "ffmpeg: <process error>: <captured text>", keeping the process error as the cause so a
// cancellation is still recognisable.
base::Error toolError(std::string_view tool, const base::Error& cause, std::string_view captured) {
  std::string msg = fmt::format("{}: {}", tool, cause.message());
  // Blank captured text adds nothing, so the message does not end in a dangling colon.
  if (auto text = base::TrimSpace(captured); !text.empty()) msg += fmt::format(": {}", text);
  return base::Error::Wrap(std::move(msg), cause);
}

// Go's ParseFloat in spirit: the whole text must be a number; anything else reads as 0.
double readNumber(std::string_view s) {
  if (s.empty()) return 0;
  // strtod needs a terminated string, which a string_view does not promise, hence the copy.
  std::string tmp(s);
  char* end = nullptr;
  double v = std::strtod(tmp.c_str(), &end);
  // The end pointer must reach the last character, so "12.5s" gives 0 and not 12.5. strtod also
  // accepts "inf" and "nan"; the finite check turns those into 0, so callers can calculate with
  // the result.
  if (end != tmp.c_str() + tmp.size() || !std::isfinite(v)) return 0;
  return v;
}

std::string presetOr(const std::string& preset) { return preset.empty() ? "veryfast" : preset; }
// Values below 1 count as unset: 0 and -5 both give 18, while 23 stays 23. Lossless crf 0
// therefore cannot be asked for through this path.
std::string crfOr(int crf) { return std::to_string(crf < 1 ? 18 : crf); }

// The pieces of the GIF filter: the frames it shows, how their palette is found and how it is
// applied. GIFFilter and the two-pass GIF share them, so both make the same kind of GIF.
base::Result<std::string> gifFrames(int fps, int width) {
  // Both bounds are inclusive. Every GIF filter built here passes through this check, so bad
  // values fail before a process is started.
  if (fps < 1 || fps > 60 || width < 16 || width > 4096) return base::Fail("gif parameters out of range");
  // A height of -1 makes FFmpeg derive it from the aspect ratio: fps 15 and width 480 give
  // "fps=15,scale=480:-1:flags=lanczos".
  return fmt::format("fps={},scale={}:-1:flags=lanczos", fps, width);
}
// With diff the palette is built from the pixels that change between frames, which favours moving
// parts over a still background. Pass the same flag to paletteUse, so that palette and dithering
// belong together.
const char* paletteGen(bool diff) { return diff ? "palettegen=stats_mode=diff" : "palettegen"; }
const char* paletteUse(bool diff) { return diff ? "paletteuse=dither=bayer:bayer_scale=3" : "paletteuse"; }

// The graph of an encode with a GIF pass: input (with the subtitles burnt when given) in
// the MP4's pixel format, split into the MP4's frames [v] and the GIF's, which are scaled and
// split again into the stored frames [gf] and the palette [gp].
base::Result<std::string> gifPassGraph(const std::string& input, const std::string& subtitlesPath,
                                       const std::string& fontsDir, const GIFPass& gif) {
  std::string frames = TRY(gifFrames(gif.fps, gif.width));
  // The trailing comma chains the subtitle filter to the format step. Burning comes before the
  // first split, so the MP4 and the GIF both show the subtitles.
  std::string burn = subtitlesPath.empty() ? "" : assFilter(subtitlesPath, fontsDir) + ",";
  // The labels left open are [v], [gf] and [p], and the callers map exactly these; [gp] only feeds
  // the palette generator. Each label can be consumed once, which is why every branch needs its
  // own split output.
  return fmt::format("{}{}format=yuv420p,split[v][g];[g]{},split[gf][gp];[gp]{}[p]", input, burn, frames,
                     paletteGen(gif.paletteDiff));
}

// The outputs of a GIF pass, after the MP4's.
void appendGIFPassOutputs(std::vector<std::string>& a, const GIFPass& gif) {
  // FFmpeg applies options to the next output file named, so this must follow the MP4's path. The
  // frames are stored losslessly in RGB (-qp 0), so the later GIF sees the same pixels the palette
  // was made from. The palette is a single image, hence one frame and -update 1.
  a.insert(a.end(), {"-map", "[gf]", "-c:v", "libx264rgb", "-preset", "ultrafast", "-qp", "0", "-f", "nut",
                     gif.framesPath, "-map", "[p]", "-frames:v", "1", "-update", "1", "-f", "image2",
                     gif.palettePath});
}

}  // namespace

// ---- discovery ----

std::vector<std::string> candidates(const std::string& explicitPath) {
  // Lists places to look in order of preference: the explicit path, the environment variable, the
  // search path, then fixed locations. Existence is not checked and duplicates may occur; findIn
  // skips missing files and stops at the first full match.
  std::vector<std::string> out;
  // Trimming only decides whether the path is blank; the text is passed on as given, so spaces
  // within a real path survive.
  if (!base::TrimSpace(explicitPath).empty()) out.push_back(explicitPath);
  if (const char* env = std::getenv("FRIM_FFMPEG_PATH"); env && !base::TrimSpace(env).empty()) out.push_back(env);
  if (auto found = base::LookPath("ffmpeg"); found && !base::TrimSpace(*found).empty()) out.push_back(*found);
  for (const char* p : {"/opt/homebrew/opt/ffmpeg-full/bin/ffmpeg", "/opt/homebrew/bin/ffmpeg",
                        "/usr/local/bin/ffmpeg", "/usr/bin/ffmpeg"}) {
    out.push_back(p);
  }
  return out;
}

// Prefers the ffprobe beside the chosen ffmpeg, so both tend to come from one installation:
// "/usr/bin/ffmpeg" becomes "/usr/bin/ffprobe". If that is no file, the search path is tried, and
// "" means none was found.
std::string siblingProbe(const std::string& ffmpegPath) {
  std::string p = ffmpegPath;
  if (p.size() > 5 && p.ends_with("ffmpeg")) p.resize(p.size() - 6);
  p += "ffprobe";
  if (isFile(p)) return p;
  if (auto found = base::LookPath("ffprobe")) return *found;
  return "";
}

// Compares whole whitespace-separated words, not substrings. Otherwise "libx264rgb" would pass for
// libx264, and the "bass" filter for "ass".
bool hasToken(std::string_view text, std::string_view token) {
  for (const auto& line : base::Split(text, "\n")) {
    for (const auto& f : base::Fields(line)) {
      if (f == token) return true;
    }
  }
  return false;
}

namespace {

// Standard output of one capability probe; failures of any kind give "". A generous limit
// keeps a wedged executable from stalling discovery for ever.
std::string probeOutput(const std::string& path, const std::vector<std::string>& args) {
  auto ctx = base::Context::WithTimeout(base::Context::Background(), std::chrono::seconds(30));
  base::ProcessOptions o;
  o.path = path;
  o.args = args;
  o.out = base::Stream::Capture;
  o.out_limit = 0;
  auto p = base::Process::Start(ctx, std::move(o));
  if (!p) return "";
  (void)(*p)->Wait();
  // The exit status is not looked at: text printed before a failure or timeout is still searched
  // for capabilities.
  return (*p)->captured_out();
}

}  // namespace

// Starts the executable twice, once for each list. A program that cannot start yields empty text
// and so has neither capability.
Caps probeCaps(const std::string& ffmpegPath) {
  Caps c;
  c.libx264 = hasToken(probeOutput(ffmpegPath, {"-hide_banner", "-encoders"}), "libx264");
  c.ass = hasToken(probeOutput(ffmpegPath, {"-hide_banner", "-filters"}), "ass");
  return c;
}

base::Result<Tools> Find(const std::string& explicitPath) { return findIn(candidates(explicitPath)); }

// The first candidate with both libx264 and ass wins, even when an earlier one had libx264 alone.
// With A lacking ass and B having both, B is returned; without B, A is. A candidate without
// libx264 is never returned.
base::Result<Tools> findIn(const std::vector<std::string>& candidateList) {
  std::optional<Tools> fallback;
  for (const auto& cand : candidateList) {
    if (cand.empty() || !isFile(cand)) continue;
    Tools t;
    t.Path = cand;
    // An empty FFprobe path does not rule the candidate out; probe() reports the lack when a file
    // is to be examined.
    t.FFprobe = siblingProbe(cand);
    Caps caps = probeCaps(cand);
    t.Libx264 = caps.libx264;
    t.Libass = caps.ass;
    if (t.Libx264 && t.Libass) return t;
    // Only the first partial match is kept, which preserves the order of preference among them.
    if (t.Libx264 && !fallback) fallback = t;
  }
  if (fallback) return *fallback;
  return base::Fail("ffmpeg not found");
}

base::Result<void> run(const base::Context& ctx, const std::string& ffmpegPath, const std::vector<std::string>& args) {
  return runWatched(ctx, ffmpegPath, args, {});
}

base::Result<void> runWatched(const base::Context& ctx, const std::string& ffmpegPath,
                              const std::vector<std::string>& args,
                              std::function<void(std::string_view, std::string_view)> onReport) {
  base::ProcessOptions o;
  o.path = ffmpegPath;
  o.args = args;
  // The descriptors are looked up in o.args, so the arguments must be in place first, and both
  // must be set before o is moved into Start.
  o.keep_fds = base::DescriptorsNamedIn(o.args);
  o.out = base::Stream::Null;
  o.err = base::Stream::TeeCapture;
  o.err_limit = kCaptureLimit;
  // Declared before the process handle, so it is destroyed after it.
  Watch watch(std::move(onReport));
  watch.prepare(o);
  auto p = base::Process::Start(base::Context::WithTimeout(ctx, Ceiling()), std::move(o));
  if (!p) return base::Fail(toolError("ffmpeg", p.error(), ""));
  watch.started(p->get());
  auto r = (*p)->Wait();
  watch.finish();
  if (!r) {
    // A stall is reported as such unless the run was cancelled. Cancellation takes precedence, so
    // callers can still recognise their own request to stop.
    if (watch.stalled() && !r.error().IsCancellation()) return base::Fail(watch.stallError((*p)->captured_err()));
    return base::Fail(toolError("ffmpeg", r.error(), (*p)->captured_err()));
  }
  return {};
}

base::Result<void> runProgress(const base::Context& ctx, const std::string& ffmpegPath,
                               const std::vector<std::string>& args,
                               const std::function<void(const RunProgress&)>& onProgress) {
  // key=value lines; "progress=continue" or "progress=end" closes each report.
  RunProgress now;
  // The lambda holds references to now and onProgress. That works because runWatched waits for the
  // process and finishes the watch before it returns.
  return runWatched(ctx, ffmpegPath, args, [&](std::string_view key, std::string_view value) {
    int64_t v = 0;
    // A value that does not start with a number, such as "N/A", leaves the previous one in place,
    // so each report carries the last known frame and time.
    bool num = std::from_chars(value.data(), value.data() + value.size(), v).ec == std::errc();
    if (key == "frame" && num) now.Frame = v;
    else if (key == "out_time_us" && num) now.OutTimeUs = v;
    else if (key == "progress" && onProgress) onProgress(now);
  });
}

base::Duration ProbeDeadline() { return std::chrono::seconds(15); }

// ---- raw encoder ----

std::string assFilter(const std::string& subtitlesPath, const std::string& fontsDir) {
  // Both paths are escaped separately, since the colon that joins the two options must stay
  // unescaped. Without a fonts directory the option is left out altogether.
  std::string f = "ass=filename=" + EscapeFilterPath(subtitlesPath);
  if (!fontsDir.empty()) f += ":fontsdir=" + EscapeFilterPath(fontsDir);
  return f;
}

// Builds the extra input and the audio graph for background music; the result is always labelled
// [aout]. first is the index of the first audio input, so the caller must add the voice input
// before these inputs and have no others in between.
MusicArgs musicArgs(int first, bool voice, const EncodeExtras& x) {
  MusicArgs m;
  // -stream_loop applies to the input that follows it, so it stands before -i. The music repeats
  // without end; the trim in the graph is what stops it.
  m.inputs = {"-stream_loop", "-1", "-i", x.Music};
  // With first = 1 and a voice, the voice is input 1 and the music input 2; without a voice the
  // music is input 1.
  const int music = voice ? first + 1 : first;
  // NaN, infinity, zero and negative lengths become one millisecond, which still prints as 0.001
  // in the trim.
  double d = std::isfinite(x.DurationSec) && x.DurationSec > 0 ? x.DurationSec : 0.001;
  // Volume is held between 0 and 1; a value that is not finite falls back to 0.25.
  double vol = std::isfinite(x.MusicVolume) ? std::clamp(x.MusicVolume, 0.0, 1.0) : 0.25;
  // The fade lasts a second, or the whole length if that is shorter. 10 seconds fade from 9.000
  // for 1.000; 0.4 seconds fade from 0.000 for 0.400, so the start cannot be negative.
  double fade = std::min(1.0, d);
  // Silence pads the music first: a file that holds no samples would otherwise end the video
  // with it (-shortest) or leave it without sound for most of its length.
  std::string bed = fmt::format("[{}:a]apad,atrim=end={:.3f},asetpts=PTS-STARTPTS,volume={:.3f},afade=t=out:st={:.3f}:d={:.3f}",
                                music, d, vol, d - fade, fade);
  // The bed has no output label yet, so it can end the graph here or feed the ducking stage below.
  if (!voice) {
    m.graph = bed + "[aout]";
    return m;
  }
  // The voice keys a compressor on the music, then both are mixed at their own levels.
  m.graph = fmt::format(
      "[{}:a]apad,atrim=end={:.3f},asplit=2[vkey][vmix];{}[bed];"
      "[bed][vkey]sidechaincompress=threshold=0.02:ratio=12:attack=10:release=400[ducked];"
      "[vmix][ducked]amix=inputs=2:duration=first:dropout_transition=0:normalize=0[aout]",
      first, d, bed);
  return m;
}

// Raw video has no header, so pixel format, size and rate must stand before "-i pipe:0". Inputs
// are numbered in the order added: pictures 0, then the voice if given, then the music. The -map
// options and musicArgs rely on that order.
std::vector<std::string> RawVideoArgs(int width, int height, int fps, const std::string& preset, int crf,
                                      const std::string& outputPath, const std::string& subtitlesPath,
                                      const std::string& audioPath, const EncodeExtras& x) {
  std::vector<std::string> a = {"-y", "-hide_banner", "-loglevel", "error", "-f", "rawvideo", "-pix_fmt",
                                x.I420 ? "yuv420p" : "rgba", "-s", fmt::format("{}x{}", width, height), "-r",
                                std::to_string(fps), "-i", "pipe:0"};
  if (!audioPath.empty()) a.insert(a.end(), {"-i", audioPath});
  MusicArgs music;
  if (!x.Music.empty()) {
    music = musicArgs(1, !audioPath.empty(), x);
    a.insert(a.end(), music.inputs.begin(), music.inputs.end());
    a.insert(a.end(), {"-filter_complex", music.graph});
  }
  // A plain -vf works beside -filter_complex here because the complex graph handles only sound,
  // and the video is mapped straight from input 0.
  if (!subtitlesPath.empty()) a.insert(a.end(), {"-vf", assFilter(subtitlesPath, x.FontsDir)});
  a.insert(a.end(), {"-c:v", "libx264", "-preset", presetOr(preset), "-crf", crfOr(crf), "-pix_fmt", "yuv420p",
                     "-movflags", "+faststart"});
  if (!x.Music.empty()) {
    // -shortest ends the file with the shorter of pictures and sound. Without any audio input no
    // mapping is needed, as the video is the sole stream.
    a.insert(a.end(), {"-map", "0:v", "-map", "[aout]", "-c:a", "aac", "-b:a", "192k", "-shortest"});
  } else if (!audioPath.empty()) {
    a.insert(a.end(), {"-map", "0:v", "-map", "1:a", "-c:a", "aac", "-b:a", "192k", "-shortest"});
  }
  a.insert(a.end(), {"-f", "mp4", outputPath});
  return a;
}

// Sends the pixels without row padding, which FFmpeg would read as picture data. At width 1920 a
// row is 7680 bytes: a stride of 7680 goes out in one write, a stride of 7744 row by row. A failed
// row ends the loop with part of the frame already sent.
base::Result<void> writeRGBA(const Sink& w, const FrameView& f) {
  size_t row = static_cast<size_t>(f.w) * 4;
  if (f.stride == row) return w(f.data, row * static_cast<size_t>(f.h));
  for (int y = 0; y < f.h; ++y) {
    TRY(w(f.data + static_cast<size_t>(y) * f.stride, row));
  }
  return {};
}

base::Result<std::vector<std::string>> rawVideoGIFArgs(int width, int height, int fps, const std::string& preset,
                                                       int crf, const std::string& outputPath,
                                                       const std::string& subtitlesPath, const std::string& audioPath,
                                                       const GIFPass& gif, const EncodeExtras& x) {
  // Subtitles are burnt inside the graph, because FFmpeg refuses -vf on a stream that comes out of
  // a complex filter graph.
  std::string graph = TRY(gifPassGraph("[0:v]", subtitlesPath, x.FontsDir, gif));
  std::vector<std::string> a = {"-y", "-hide_banner", "-loglevel", "error", "-f", "rawvideo", "-pix_fmt",
                                x.I420 ? "yuv420p" : "rgba", "-s", fmt::format("{}x{}", width, height), "-r",
                                std::to_string(fps), "-i", "pipe:0"};
  if (!audioPath.empty()) a.insert(a.end(), {"-i", audioPath});
  if (!x.Music.empty()) {
    // One graph: the pictures' and the music's chains side by side.
    MusicArgs music = musicArgs(1, !audioPath.empty(), x);
    a.insert(a.end(), music.inputs.begin(), music.inputs.end());
    graph += ";" + music.graph;
  }
  a.insert(a.end(), {"-filter_complex", graph, "-map", "[v]", "-c:v", "libx264", "-preset", presetOr(preset), "-crf",
                     crfOr(crf), "-pix_fmt", "yuv420p", "-movflags", "+faststart"});
  if (!x.Music.empty()) {
    a.insert(a.end(), {"-map", "[aout]", "-c:a", "aac", "-b:a", "192k", "-shortest"});
  } else if (!audioPath.empty()) {
    a.insert(a.end(), {"-map", "1:a", "-c:a", "aac", "-b:a", "192k", "-shortest"});
  }
  a.insert(a.end(), {"-f", "mp4", outputPath});
  // Comes last, so that the codec options above belong to the MP4 alone.
  appendGIFPassOutputs(a, gif);
  return a;
}

base::Result<std::unique_ptr<Encoder>> StartRaw(const base::Context& ctx, const std::string& ffmpegPath,
                                                const EncodeSpec& s) {
  // The MP4 is yuv420p, whose colour planes have half the width and height, so both sizes must be
  // even: 1280x720 passes, 1281x720 does not.
  if (s.Width % 2 != 0 || s.Height % 2 != 0 || s.Width < 1 || s.Height < 1 || s.Fps < 1) {
    return base::Fail("invalid rawvideo geometry");
  }
  base::ProcessOptions o;
  o.path = ffmpegPath;
  if (s.GIF) {
    o.args = TRY(rawVideoGIFArgs(s.Width, s.Height, s.Fps, s.Preset, s.Crf, s.OutputPath, s.SubtitlesPath, s.AudioPath,
                                 *s.GIF, s.Extras));
  } else {
    o.args = RawVideoArgs(s.Width, s.Height, s.Fps, s.Preset, s.Crf, s.OutputPath, s.SubtitlesPath, s.AudioPath,
                          s.Extras);
  }
  o.keep_fds = base::DescriptorsNamedIn(o.args);
  o.in = base::Stream::Pipe;
  o.out = base::Stream::Null;
  o.err = base::Stream::TeeCapture;
  o.err_limit = kCaptureLimit;
  auto watch = std::make_unique<Watch>();
  watch->prepare(o);
  auto p = TRY(base::Process::Start(base::Context::WithTimeout(ctx, Ceiling()), std::move(o)));
  watch->started(p.get());
  watch->waiting(true);  // until the first frame, FFmpeg waits for us
  std::unique_ptr<Encoder> e(new Encoder());
  e->cmd_ = std::move(p);
  e->watch_ = std::move(watch);
  e->w_ = s.Width;
  e->h_ = s.Height;
  e->i420_ = s.Extras.I420;
  // The pipe's capacity decides later whether a frame may be written as shared memory; 0 turns
  // sharing off.
  e->pipeBytes_ = e->cmd_->stdin_capacity();
  return e;
}

Encoder::Encoder() = default;
Encoder::~Encoder() = default;  // the process handle kills and reaps an FFmpeg left running

base::Result<void> Encoder::WriteFrame(const image::RGBA& frame) { return WriteFrame(FrameView(frame)); }

base::Result<void> Encoder::WriteFrame(const FrameView& frame) { return write(frame, false); }

// The caller must leave the pixels unchanged until the next frame has been written in full, since
// the pipe may still refer to this memory. WriteFrame makes no such demand.
base::Result<void> Encoder::WriteFrameShared(const FrameView& frame) { return write(frame, true); }

namespace {

// While a frame goes in, FFmpeg owes us progress; between frames it waits for us.
class Feeding {
 public:
  explicit Feeding(Watch* w) : w_(w) { w_->waiting(false); }
  // Runs on every way out of a write, failed ones included, so the watch goes back to its waiting
  // state without each return having to do it.
  ~Feeding() { w_->waiting(true); }
  Feeding(const Feeding&) = delete;
  Feeding& operator=(const Feeding&) = delete;

 private:
  Watch* w_;
};

}  // namespace

base::Result<void> Encoder::WriteI420Shared(std::span<const uint8_t> frame) {
  // The stream has no frame boundaries, so a frame of the wrong size would shift all that follow.
  // The size must match exactly, and an encoder started for RGBA refuses I420 frames.
  if (!i420_ || frame.size() != image::I420Size(w_, h_)) return base::Fail("frame size mismatch");
  if (closed_) return base::Fail("write |1: file already closed");
  base::Process* p = cmd_.get();
  Feeding feeding(watch_.get());
  // Sharing needs a frame larger than the pipe. 1280x720 in I420 is 1,382,400 bytes, so it is
  // shared through a 65,536-byte pipe; a 64x64 frame of 6,144 bytes takes the plain write.
  if (pipeBytes_ > 0 && frame.size() > pipeBytes_) return p->WriteShared(frame.data(), frame.size());
  return p->Write(frame.data(), frame.size());
}

// Both RGBA entry points end here. The checks come before Feeding, so a refused frame neither
// sends bytes nor changes the watch's state.
base::Result<void> Encoder::write(const FrameView& frame, bool shared) {
  if (i420_ || frame.data == nullptr || frame.w != w_ || frame.h != h_ || frame.stride < static_cast<size_t>(w_) * 4) {
    return base::Fail("frame size mismatch");
  }
  if (closed_) return base::Fail("write |1: file already closed");
  base::Process* p = cmd_.get();
  Feeding feeding(watch_.get());
  // Once the next frame is wholly in the pipe, a pipe smaller than a frame cannot still hold
  // any byte of this one: it has been read.
  if (shared && pipeBytes_ > 0 && static_cast<size_t>(w_) * 4 * static_cast<size_t>(h_) > pipeBytes_) {
    return writeRGBA([p](const void* d, size_t n) { return p->WriteShared(d, n); }, frame);
  }
  return writeRGBA([p](const void* d, size_t n) { return p->Write(d, n); }, frame);
}

base::Result<void> Encoder::Close() {
  if (closed_) return base::Fail("encoder already closed");
  // Set before anything can fail, so later writes and a second Close() are refused whatever the
  // outcome.
  closed_ = true;
  // From here no more frames are due, so FFmpeg is expected to make progress until it exits.
  watch_->waiting(false);
  // End of input is what tells FFmpeg to finish the file, so the pipe must close before Wait(),
  // which would otherwise block. A closing error is held back until the process has been waited
  // for.
  auto closed = cmd_->CloseStdin();
  auto r = cmd_->Wait();
  watch_->finish();
  // FFmpeg may not have had every frame: its result is no proof of a whole file.
  if (!closed) return base::Fail(base::Wrapf(closed.error(), "ffmpeg: "));
  if (!r) {
    if (watch_->stalled() && !r.error().IsCancellation()) return base::Fail(watch_->stallError(cmd_->captured_err()));
    return base::Fail(toolError("ffmpeg", r.error(), cmd_->captured_err()));
  }
  return {};
}

// ---- transcode, GIF ----

std::vector<std::string> transcodeArgs(const std::string& inputPath, const std::string& subtitlesPath,
                                       const std::string& outputPath, const std::string& preset, int crf,
                                       const std::string& audioPath, const EncodeExtras& x) {
  std::vector<std::string> a = {"-y", "-hide_banner", "-loglevel", "error", "-i", inputPath};
  if (!audioPath.empty()) a.insert(a.end(), {"-i", audioPath});
  MusicArgs music;
  if (!x.Music.empty()) {
    music = musicArgs(1, !audioPath.empty(), x);
    a.insert(a.end(), music.inputs.begin(), music.inputs.end());
    a.insert(a.end(), {"-filter_complex", music.graph});
  }
  if (!subtitlesPath.empty()) a.insert(a.end(), {"-vf", assFilter(subtitlesPath, x.FontsDir)});
  a.insert(a.end(), {"-c:v", "libx264", "-preset", presetOr(preset), "-crf", crfOr(crf), "-pix_fmt", "yuv420p",
                     "-movflags", "+faststart"});
  if (!x.Music.empty()) {
    // Mixed audio is new audio: encoded, not copied.
    a.insert(a.end(), {"-map", "0:v:0", "-map", "[aout]", "-c:a", "aac", "-b:a", "192k"});
  } else {
    // Without music the sound is copied, not encoded again. A given audio file replaces the
    // input's own track; otherwise "0:a?" takes that track if there is one, and the question mark
    // lets a silent input through. With music and no audio file, the input's own sound is not
    // used.
    a.insert(a.end(), {"-map", "0:v:0", "-map", audioPath.empty() ? "0:a?" : "1:a:0", "-c:a", "copy"});
  }
  a.insert(a.end(), {"-f", "mp4", outputPath});
  return a;
}

base::Result<std::vector<std::string>> transcodeGIFArgs(const std::string& inputPath, const std::string& subtitlesPath,
                                                        const std::string& outputPath, const std::string& preset,
                                                        int crf, const std::string& audioPath, const GIFPass& gif,
                                                        const EncodeExtras& x) {
  // Fails on GIF parameters out of range, so Transcode returns that error without starting FFmpeg.
  std::string graph = TRY(gifPassGraph("[0:v:0]", subtitlesPath, x.FontsDir, gif));
  std::vector<std::string> a = {"-y", "-hide_banner", "-loglevel", "error", "-i", inputPath};
  if (!audioPath.empty()) a.insert(a.end(), {"-i", audioPath});
  if (!x.Music.empty()) {
    MusicArgs music = musicArgs(1, !audioPath.empty(), x);
    a.insert(a.end(), music.inputs.begin(), music.inputs.end());
    graph += ";" + music.graph;
  }
  a.insert(a.end(), {"-filter_complex", graph, "-map", "[v]", "-c:v", "libx264", "-preset", presetOr(preset), "-crf",
                     crfOr(crf), "-pix_fmt", "yuv420p", "-movflags", "+faststart"});
  if (!x.Music.empty()) {
    // Mixed audio is new audio: encoded, not copied.
    a.insert(a.end(), {"-map", "[aout]", "-c:a", "aac", "-b:a", "192k"});
  } else {
    a.insert(a.end(), {"-map", audioPath.empty() ? "0:a?" : "1:a:0", "-c:a", "copy"});
  }
  a.insert(a.end(), {"-f", "mp4", outputPath});
  appendGIFPassOutputs(a, gif);
  return a;
}

base::Result<void> Transcode(const base::Context& ctx, const std::string& ffmpegPath, const TranscodeSpec& s) {
  if (s.GIF) {
    return run(ctx, ffmpegPath,
               TRY(transcodeGIFArgs(s.InputPath, s.SubtitlesPath, s.OutputPath, s.Preset, s.Crf, s.AudioPath, *s.GIF,
                                    s.Extras)));
  }
  return run(ctx, ffmpegPath,
             transcodeArgs(s.InputPath, s.SubtitlesPath, s.OutputPath, s.Preset, s.Crf, s.AudioPath, s.Extras));
}

// Makes a GIF in one pass. The palette is complete only after the last frame, so FFmpeg must hold
// the [s1] frames until then; storing frames and palette in files, as a GIF pass does, avoids
// that.
base::Result<std::string> GIFFilter(int fps, int width, bool paletteDiff) {
  std::string frames = TRY(gifFrames(fps, width));
  return fmt::format("{},split[s0][s1];[s0]{}[p];[s1][p]{}", frames, paletteGen(paletteDiff),
                     paletteUse(paletteDiff));
}

std::vector<std::string> gifArgs(const std::string& inputPath, const std::string& outputPath,
                                 const std::string& filter) {
  // -loop 0 makes the GIF repeat for ever.
  return {"-y", "-hide_banner", "-loglevel", "error", "-i", inputPath, "-vf", filter, "-loop", "0",
          "-f", "gif", outputPath};
}

base::Result<void> GIF(const base::Context& ctx, const std::string& ffmpegPath, const std::string& inputPath,
                       const std::string& outputPath, int fps, int width, bool paletteDiff) {
  auto filter = TRY(GIFFilter(fps, width, paletteDiff));
  return run(ctx, ffmpegPath, gifArgs(inputPath, outputPath, filter));
}

std::vector<std::string> gifFromFramesArgs(const std::string& framesPath, const std::string& palettePath,
                                           const std::string& outputPath, bool paletteDiff) {
  // Bayer dithering depends on nothing but a pixel's place and colour, so mapping only the
  // rectangle that changed since the last frame gives the very same picture, sooner.
  std::string use = paletteUse(paletteDiff);
  if (paletteDiff) use += ":diff_mode=rectangle";
  // Input order matters: paletteuse takes the frames first and the palette second.
  return {"-y", "-hide_banner", "-loglevel", "error", "-i", framesPath, "-i", palettePath, "-filter_complex",
          fmt::format("[0:v][1:v]{}", use), "-loop", "0", "-f", "gif", outputPath};
}

// Second half of a GIF pass. The encode given the same GIFPass must have finished first, as it
// writes both files read here; its paletteDiff also has to match.
base::Result<void> GIFFromFrames(const base::Context& ctx, const std::string& ffmpegPath, const GIFPass& pass,
                                 const std::string& outputPath) {
  return run(ctx, ffmpegPath, gifFromFramesArgs(pass.framesPath, pass.palettePath, outputPath, pass.paletteDiff));
}

// FFmpeg unescapes a filter argument twice: once when it splits the filter graph (where
// \ ' [ ] , ; are special) and once when it splits the filter's options (where \ ' : are).
// Characters special only to the graph need one backslash; those special to the options
// must survive the first pass, so they get an escaped backslash in front. A single level
// loses apostrophes and backslashes and splits at colons (every Windows drive letter).
std::string EscapeFilterPath(std::string_view path) {
  std::string out;
  out.reserve(path.size() + 8);
  for (char c : path) {
    switch (c) {
      // Dropped, not escaped: a zero byte would cut the argument short.
      case '\0': case '\n': case '\r':
        break;
      case '\'':
        // Yields \\\' in the text. The graph pass reduces it to \' and the options pass to a bare
        // apostrophe.
        out += "\\\\\\'";
        break;
      case '\\':
        // Four backslashes become two after the graph pass and one after the options pass.
        out += "\\\\\\\\";
        break;
      case ':':
        // Yields \\: which the graph pass turns into \: and the options pass into a plain colon.
        // So C:\a is written as C\\:\\\\a in the filter.
        out += "\\\\:";
        break;
      case ',': case ';': case '=': case '[': case ']':
        out += '\\';
        out += c;
        break;
      default:
        out += c;
    }
  }
  return out;
}

// ---- silence ----

std::vector<std::string> silenceArgs(const std::string& inputPath, double noiseDb, double minSeconds) {
  // No -loglevel error here, unlike the encodes, because silencedetect reports at the normal log
  // level. The null output decodes everything and writes no file. For -30 and 0.5 the filter reads
  // "silencedetect=noise=-30.000dB:d=0.500".
  return {"-hide_banner", "-i", inputPath, "-af", fmt::format("silencedetect=noise={:.3f}dB:d={:.3f}", noiseDb, minSeconds),
          "-f", "null", "-"};
}

SilenceReport Silence(const base::Context& ctx, const std::string& ffmpegPath, const std::string& inputPath,
                      double noiseDb, double minSeconds) {
  // Written so that NaN fails every comparison and is refused too.
  if (!(noiseDb >= -90 && noiseDb <= 0) || !(minSeconds > 0 && minSeconds <= 60)) {
    return {"", base::Fail(base::Error("silence parameters out of range", base::Kind::InvalidArgument))};
  }
  base::ProcessOptions o;
  o.path = ffmpegPath;
  o.args = silenceArgs(inputPath, noiseDb, minSeconds);
  o.keep_fds = base::DescriptorsNamedIn(o.args);
  o.out = base::Stream::Null;
  o.err = base::Stream::Capture;
  o.err_limit = 0;  // the detector's findings are log lines; all of them are needed
  Watch watch;
  watch.prepare(o);
  auto p = base::Process::Start(base::Context::WithTimeout(ctx, Ceiling()), std::move(o));
  if (!p) return {"", base::Fail(p.error())};
  watch.started(p->get());
  auto r = (*p)->Wait();
  watch.finish();
  // The stall error carries no log text, since the log is returned beside it.
  if (!r && watch.stalled() && !r.error().IsCancellation()) r = base::Fail(watch.stallError(""));
  // The log is returned even when the run failed, so the caller must check the result before
  // relying on it as complete.
  return {(*p)->captured_err(), std::move(r)};
}

// ---- probe ----

std::vector<std::string> probeArgs(const std::string& filePath) {
  return {"-v", "error", "-print_format", "json", "-show_format", "-show_streams", filePath};
}

namespace {

// A missing or null field reads as empty, but one of the wrong type throws. parseStreams catches
// that and fails the whole probe.
std::string textField(const nlohmann::json& obj, const char* key) {
  auto it = obj.find(key);
  if (it == obj.end() || it->is_null()) return "";
  if (!it->is_string()) throw nlohmann::json::type_error::create(302, fmt::format("{} is not a string", key), nullptr);
  return it->get<std::string>();
}

int intField(const nlohmann::json& obj, const char* key) {
  auto it = obj.find(key);
  if (it == obj.end() || it->is_null()) return 0;
  if (!it->is_number()) throw nlohmann::json::type_error::create(302, fmt::format("{} is not a number", key), nullptr);
  return it->get<int>();
}

}  // namespace

namespace {

// Collects what is there without insisting on any stream; parseProbe and parseAudioProbe decide
// what is required. The container's duration is read first, so a video stream's own can replace
// it.
base::Result<MediaInfo> parseStreams(std::string_view text) {
  MediaInfo m;
  try {
    auto doc = nlohmann::json::parse(text);
    if (!doc.is_object()) return base::Fail("ffprobe output is not a JSON object");
    if (auto f = doc.find("format"); f != doc.end() && f->is_object()) {
      std::string d = textField(*f, "duration");
      if (!d.empty()) m.Duration = readNumber(d);
    }
    if (auto s = doc.find("streams"); s != doc.end() && s->is_array()) {
      for (const auto& st : *s) {
        if (!st.is_object()) continue;
        std::string type = textField(st, "codec_type");
        if (type == "audio") m.HasAudio = true;
        // A filled Codec marks the video stream as found, so later video streams are ignored.
        // Audio is noted before this line and is seen wherever it stands in the list.
        if (type != "video" || !m.Codec.empty()) continue;
        m.Codec = textField(st, "codec_name");
        m.Width = intField(st, "width");
        m.Height = intField(st, "height");
        m.PixFmt = textField(st, "pix_fmt");
        // A missing or unreadable length reads as 0 and leaves the container's duration in place.
        if (double d = readNumber(textField(st, "duration")); d > 0) m.Duration = d;
        auto parts = base::Split(textField(st, "r_frame_rate"), "/");
        if (parts.size() == 2) {
          // Rates come as fractions: "30000/1001" gives about 29.97. For "0/0" the division is
          // skipped and FPS stays as it was.
          double num = readNumber(parts[0]), den = readNumber(parts[1]);
          if (den != 0) m.FPS = num / den;
        }
      }
    }
  } catch (const nlohmann::json::exception& e) {
    return base::Fail(e.what());
  }
  return m;
}

base::Result<std::string> probe(const base::Context& ctx, const std::string& ffprobePath, const std::string& filePath) {
  if (ffprobePath.empty()) return base::Fail("ffprobe not found");
  base::ProcessOptions o;
  o.path = ffprobePath;
  o.args = probeArgs(filePath);
  o.keep_fds = base::DescriptorsNamedIn(o.args);
  o.out = base::Stream::Capture;
  o.out_limit = 0;
  // Errors are captured apart from standard output, so messages cannot mix with the JSON.
  o.err = base::Stream::Capture;
  o.err_limit = 0;
  // No time limit is added here; the only one is what the caller's ctx brings.
  auto p = base::Process::Start(ctx, std::move(o));
  if (!p) return base::Fail(toolError("ffprobe", p.error(), ""));
  if (auto r = (*p)->Wait(); !r) return base::Fail(toolError("ffprobe", r.error(), (*p)->captured_err()));
  return std::string((*p)->captured_out());
}

}  // namespace

// Needs a video stream with a codec name; a file with sound alone is refused.
base::Result<MediaInfo> parseProbe(std::string_view text) {
  MediaInfo m = TRY(parseStreams(text));
  if (m.Codec.empty()) return base::Fail("no video stream");
  return m;
}

// The counterpart for sound files: a video stream is neither needed nor a hindrance, and the other
// facts are discarded.
base::Result<void> parseAudioProbe(std::string_view text) {
  MediaInfo m = TRY(parseStreams(text));
  if (!m.HasAudio) return base::Fail("no audio stream");
  return {};
}

base::Result<MediaInfo> ProbeFile(const base::Context& ctx, const std::string& ffprobePath, const std::string& filePath) {
  return parseProbe(TRY(probe(ctx, ffprobePath, filePath)));
}

base::Result<void> ProbeAudio(const base::Context& ctx, const std::string& ffprobePath, const std::string& filePath) {
  return parseAudioProbe(TRY(probe(ctx, ffprobePath, filePath)));
}

}  // namespace ffmpeg
