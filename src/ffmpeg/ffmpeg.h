// FFmpeg and ffprobe: which executable to use and what it can do, and every command line
// frim runs through them. The argument lists are a contract with the outside program; each
// element is one argument (no shell), in the order the builders below produce them.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/process.h"
#include "image/image.h"

namespace ffmpeg {

// ---- discovery and running ----

// The FFmpeg chosen by Find and what it can do.
struct Tools {
  std::string Path;     // exactly as the candidate list spelled it
  std::string FFprobe;  // empty when none was found
  bool Libx264 = false; // encoder list has the token "libx264"
  bool Libass = false;  // filter list has the token "ass"
};

// How much of FFmpeg's error output is kept for messages; all of it still reaches stderr.
inline constexpr size_t kCaptureLimit = 8192;

// The first candidate with libx264 and the ass filter, else the first with libx264 only,
// else "ffmpeg not found". `explicitPath` is the user's --ffmpeg-path (may be empty).
base::Result<Tools> Find(const std::string& explicitPath);

// The first usable entry of a candidate list by the rule above (Find's second half).
base::Result<Tools> findIn(const std::vector<std::string>& candidateList);
// Trial order: explicit, FRIM_FFMPEG_PATH, "ffmpeg" on PATH, then the usual fixed paths.
// Entries are kept as spelled (untrimmed); duplicates stay.
std::vector<std::string> candidates(const std::string& explicitPath);
// The ffprobe beside an FFmpeg ("…ffmpeg" -> "…ffprobe"), else ffprobe on PATH, else "".
std::string siblingProbe(const std::string& ffmpegPath);

struct Caps {
  bool libx264 = false;
  bool ass = false;
};
// Asks the executable for its encoders and filters; a run that fails yields false.
Caps probeCaps(const std::string& ffmpegPath);
// True when any white-space separated field of any line equals token exactly.
bool hasToken(std::string_view text, std::string_view token);

// Runs FFmpeg to completion; stderr teed to ours and its first 8192 bytes kept for the error
// "ffmpeg: <process error>: <captured text>", whose cause stays the process error.
base::Result<void> run(const base::Context& ctx, const std::string& ffmpegPath, const std::vector<std::string>& args);

// FFmpeg's own progress report ("-progress"): frames written and the output's time so far.
struct RunProgress {
  int64_t Frame = 0;
  int64_t OutTimeUs = 0;
};
// Like run: `onProgress` is called each time FFmpeg completes a report (about twice a
// second), from the thread that reads the reports while the caller waits.
base::Result<void> runProgress(const base::Context& ctx, const std::string& ffmpegPath,
                               const std::vector<std::string>& args,
                               const std::function<void(const RunProgress&)>& onProgress);

// ---- time limits ----
// FFmpeg is watched, not timed: every run reports its progress on a pipe of our own and is
// killed only after the stall time without any ("ffmpeg stalled: no progress for 60s", with
// its error text), so a long video on a busy machine finishes however slowly it goes. The
// ceiling is a last resort against a run that somehow keeps reporting without end.

// How long a run may go without progress: 60 s unless set (tests shorten it).
base::Duration StallTimeout();
void SetStallTimeout(base::Duration d);  // 0 or less restores 60 s
// The longest any FFmpeg run may take.
base::Duration Ceiling();
// One ffprobe run.
base::Duration ProbeDeadline();

// ---- what an encode may add to the fixed command lines ----

// A fonts directory for the ass filter, and background music under the whole video. Left
// empty, the command lines are exactly the fixed ones.
struct EncodeExtras {
  std::string FontsDir;      // the ass filter's fontsdir
  std::string Music;         // looped when shorter, faded out over the last second
  double MusicVolume = 0.25;  // 0..1
  double DurationSec = 0;    // the video's length: where the music stops
  // Raw frames come as I420 (image::ToI420) instead of RGBA: written with WriteI420Shared.
  bool I420 = false;
};
// The ass filter for a subtitles file, with the fonts directory when there is one.
std::string assFilter(const std::string& subtitlesPath, const std::string& fontsDir);
// The audio part of an encode with music: the inputs after the video's (music is input
// `first`, or `first + 1` after a voice-over at `first`) and the filter graph ending in
// [aout]. A voice-over ducks the music under it (sidechaincompress) and is padded with
// silence, so the video is never cut short to the voice.
struct MusicArgs {
  std::vector<std::string> inputs;
  std::string graph;
};
MusicArgs musicArgs(int first, bool voice, const EncodeExtras& x);

// ---- the raw-frame encoder ----

// The first pass of a GIF, run inside an encode from the frames it already has: the frames the
// GIF will show (rate and width as in GIFFilter) go losslessly into framesPath and their
// palette into palettePath; GIFFromFrames then maps one onto the other. Nothing waits for the
// palette inside FFmpeg, so memory stays flat however long the video is, and the MP4 is never
// decoded again for its GIF.
struct GIFPass {
  int fps = 15;
  int width = 960;
  bool paletteDiff = true;
  std::string framesPath;   // NUT file, RGB H.264 at qp 0 (lossless)
  std::string palettePath;  // PNG, one 16x16 image
};

// A borrowed view of RGBA pixels; rows may be padded (stride > 4 * w).
struct FrameView {
  const uint8_t* data = nullptr;  // null means "no frame"
  int w = 0;
  int h = 0;
  size_t stride = 0;

  FrameView() = default;
  FrameView(const uint8_t* d, int width, int height, size_t rowStride) : data(d), w(width), h(height), stride(rowStride) {}
  FrameView(const image::RGBA& img)  // NOLINT: implicit on purpose, frames are passed as images
      : data(img.pix.empty() ? nullptr : img.pix.data()), w(img.w), h(img.h), stride(img.stride()) {}
};

// Where writeRGBA sends bytes; an error is returned as is.
using Sink = std::function<base::Result<void>(const void* data, size_t n)>;

// A contiguous frame goes out in one write straight from its buffer (no copy); a padded one
// row by row, stopping at the first failed write.
base::Result<void> writeRGBA(const Sink& w, const FrameView& frame);

class Watch;

class Encoder {
 public:
  ~Encoder();  // kills an FFmpeg that was never closed
  Encoder(const Encoder&) = delete;
  Encoder& operator=(const Encoder&) = delete;

  // "frame size mismatch" when the frame is absent or not w x h; nothing is written then.
  base::Result<void> WriteFrame(const image::RGBA& frame);
  base::Result<void> WriteFrame(const FrameView& frame);
  // Like WriteFrame without the copy: FFmpeg reads the frame's own memory, so the caller keeps
  // the bytes unchanged until the next frame has been written or Close has returned. Frames
  // smaller than the pipe, where that would not be enough, are copied.
  base::Result<void> WriteFrameShared(const FrameView& frame);
  // The same for an encode started with EncodeExtras::I420: the frame is image::I420Size bytes.
  base::Result<void> WriteI420Shared(std::span<const uint8_t> frame);
  // Ends the input and waits for FFmpeg to finish the file. Call exactly once, also after a
  // failed WriteFrame. Failure: a failure to close the input, else "ffmpeg: <process error>:
  // <captured text>" (or the stall message).
  base::Result<void> Close();

  int width() const { return w_; }
  int height() const { return h_; }

 private:
  friend base::Result<std::unique_ptr<Encoder>> StartRaw(const base::Context&, const std::string&,
                                                         const struct EncodeSpec&);
  Encoder();
  base::Result<void> write(const FrameView& frame, bool shared);
  std::unique_ptr<base::Process> cmd_;
  std::unique_ptr<Watch> watch_;  // after cmd_: stops watching before the process handle goes
  size_t pipeBytes_ = 0;  // capacity of FFmpeg's input pipe
  int w_ = 0;
  int h_ = 0;
  bool i420_ = false;
  bool closed_ = false;
};

// An encode of raw frames (RGBA, or I420 with Extras.I420) into an MP4, named field by field:
// StartRaw(ctx, ffmpeg, {.Width = 1920, .Height = 1080, .Fps = 30, .OutputPath = out}).
struct EncodeSpec {
  int Width = 0;
  int Height = 0;
  int Fps = 0;
  std::string Preset;  // x264 preset; empty: FFmpeg's default
  int Crf = 0;         // 0: FFmpeg's default
  std::string OutputPath;
  std::string SubtitlesPath;  // an ASS file burnt in; empty: none
  std::string AudioPath;      // empty: silent
  EncodeExtras Extras;
  const GIFPass* GIF = nullptr;  // the GIF's first pass, run alongside; none: no GIF
};

// Starts FFmpeg reading raw frames from a pipe and returns at once. Odd or non-positive
// sizes and fps below 1 fail with "invalid rawvideo geometry" before anything starts. With a
// GIF pass (its fps and width checked as GIFFilter does), the MP4 is the same as without one.
base::Result<std::unique_ptr<Encoder>> StartRaw(const base::Context& ctx, const std::string& ffmpegPath,
                                                const EncodeSpec& spec);

std::vector<std::string> RawVideoArgs(int width, int height, int fps, const std::string& preset, int crf,
                                      const std::string& outputPath, const std::string& subtitlesPath,
                                      const std::string& audioPath, const EncodeExtras& extras = {});
// RawVideoArgs with a GIF pass beside the MP4: one filter graph feeds the MP4 exactly what -vf
// would and splits the GIF's frames off after the conversion to yuv420p the MP4 needs anyway.
// "gif parameters out of range" as GIFFilter.
base::Result<std::vector<std::string>> rawVideoGIFArgs(int width, int height, int fps, const std::string& preset,
                                                       int crf, const std::string& outputPath,
                                                       const std::string& subtitlesPath, const std::string& audioPath,
                                                       const GIFPass& gif, const EncodeExtras& extras = {});

// ---- transcode, GIF, silence, probe ----
// Inputs and outputs in the workspace reach FFmpeg as descriptor paths (/proc/self/fd/N, see
// base::FdPath), which every run here keeps open in the child; outputs therefore name their
// format with -f, as such a path has no extension to go by.

std::vector<std::string> transcodeArgs(const std::string& inputPath, const std::string& subtitlesPath,
                                       const std::string& outputPath, const std::string& preset, int crf,
                                       const std::string& audioPath, const EncodeExtras& extras = {});
// transcodeArgs with a GIF pass beside the MP4 (see rawVideoGIFArgs).
base::Result<std::vector<std::string>> transcodeGIFArgs(const std::string& inputPath, const std::string& subtitlesPath,
                                                        const std::string& outputPath, const std::string& preset,
                                                        int crf, const std::string& audioPath, const GIFPass& gif,
                                                        const EncodeExtras& extras = {});
// A re-encode of a video into an MP4, named field by field.
struct TranscodeSpec {
  std::string InputPath;
  std::string SubtitlesPath;  // an ASS file burnt in; empty: none
  std::string OutputPath;
  std::string Preset;     // x264 preset; empty: FFmpeg's default
  int Crf = 0;            // 0: FFmpeg's default
  std::string AudioPath;  // audio taken from here; empty: the input's
  EncodeExtras Extras;
  const GIFPass* GIF = nullptr;  // the GIF's first pass, run alongside; none: no GIF
};
// Re-encodes the input (burning the subtitles when given, taking audio from AudioPath when
// given), running the GIF's first pass alongside when there is one.
base::Result<void> Transcode(const base::Context& ctx, const std::string& ffmpegPath, const TranscodeSpec& spec);

// The palette filter chain; "gif parameters out of range" outside fps 1..60, width 16..4096.
base::Result<std::string> GIFFilter(int fps, int width, bool paletteDiff);
std::vector<std::string> gifArgs(const std::string& inputPath, const std::string& outputPath, const std::string& filter);
base::Result<void> GIF(const base::Context& ctx, const std::string& ffmpegPath, const std::string& inputPath,
                       const std::string& outputPath, int fps, int width, bool paletteDiff);
// The GIF's second pass: the frames a GIFPass stored, mapped onto its palette the way GIFFilter
// maps them (dither and all), into the looping GIF at outputPath.
std::vector<std::string> gifFromFramesArgs(const std::string& framesPath, const std::string& palettePath,
                                           const std::string& outputPath, bool paletteDiff);
base::Result<void> GIFFromFrames(const base::Context& ctx, const std::string& ffmpegPath, const GIFPass& pass,
                                 const std::string& outputPath);

// A path made safe as a filter option value inside a filter graph: NUL/LF/CR dropped,
// , ; = [ ] backslashed once, and ' : \ escaped for both of FFmpeg's unescaping passes.
std::string EscapeFilterPath(std::string_view path);

// What silencedetect printed, and how the run went: both are always filled.
struct SilenceReport {
  std::string text;
  base::Result<void> err;
};
std::vector<std::string> silenceArgs(const std::string& inputPath, double noiseDb, double minSeconds);
// "silence parameters out of range" (Kind::InvalidArgument in err, text empty) unless -90 <= noiseDb <= 0 and
// 0 < minSeconds <= 60.
SilenceReport Silence(const base::Context& ctx, const std::string& ffmpegPath, const std::string& inputPath,
                      double noiseDb, double minSeconds);

// What ffprobe says about a file's first video stream.
struct MediaInfo {
  std::string Codec;
  int Width = 0;
  int Height = 0;
  std::string PixFmt;
  double Duration = 0;  // seconds; the video stream's own when usable, else the container's
  double FPS = 0;
  bool HasAudio = false;
};
std::vector<std::string> probeArgs(const std::string& filePath);
// Reads ffprobe's JSON report (exposed for tests); "no video stream" when there is none.
base::Result<MediaInfo> parseProbe(std::string_view json);
base::Result<MediaInfo> ProbeFile(const base::Context& ctx, const std::string& ffprobePath, const std::string& filePath);
// For music: fails "no audio stream" when FFmpeg finds none (a picture, a text file), or
// with ffprobe's own message when it cannot read the file at all.
base::Result<void> parseAudioProbe(std::string_view json);
base::Result<void> ProbeAudio(const base::Context& ctx, const std::string& ffprobePath, const std::string& filePath);

}  // namespace ffmpeg
