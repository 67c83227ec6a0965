// Render orchestration: storyboard in, per-locale videos out.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <filesystem>
#include <fstream>
#include <functional>
#include <thread>
#include <utility>

#include "base/fs.h"
#include "base/strings.h"
#include "cdp/cdp.h"
#include "doctor/doctor.h"
#include "engine/internal.h"
#include "storyboard/template.h"
#include "storyboard/validate.h"
#include "subtitle/fonts.h"
#include "subtitle/subtitle.h"
#include "workspace/workspace.h"

namespace engine {

namespace {

std::string baseName(const std::string& p) {
  auto i = p.find_last_of('/');
  return i == std::string::npos ? p : p.substr(i + 1);
}

std::string assLocale(const std::string& locale) {
  return storyboard::IsSupportedLocale(locale) ? locale : "en";
}

bool contains(const std::vector<std::string>& v, const std::string& s) {
  return std::find(v.begin(), v.end(), s) != v.end();
}

void report(const Request& req, Progress p) {
  if (req.Progress) req.Progress(p);
}

// A locale's GIF and probes run while the next locale encodes: making a GIF keeps about one
// core busy and an encode both, so side by side they fill the machine instead of taking
// turns. Outputs still land in locale order, and an earlier locale's failure is reported
// before a later one's, as if the work had run one piece after the other.
class Finisher {
 public:
  Finisher(Result& result, const base::Context& encodes) : result_(result), encodes_(encodes) {}
  ~Finisher() {
    if (thread_.joinable()) thread_.join();
  }
  Finisher(const Finisher&) = delete;
  Finisher& operator=(const Finisher&) = delete;

  // Waits for the running task, appends its outputs and returns its error.
  base::Result<void> wait() {
    if (!thread_.joinable()) return {};
    thread_.join();
    for (auto& o : done_.Outputs) result_.Outputs.push_back(std::move(o));
    done_.Outputs.clear();
    return std::exchange(status_, base::Result<void>());
  }
  // Runs task after the previous one; a failure cancels the encodes, which are doomed then.
  base::Result<void> start(std::function<base::Result<void>(Result&)> task) {
    TRY(wait());
    thread_ = std::thread([this, task = std::move(task)] {
      status_ = task(done_);
      if (!status_) encodes_.Cancel();
    });
    return {};
  }

 private:
  Result& result_;
  base::Context encodes_;
  std::thread thread_;
  Result done_;
  base::Result<void> status_;
};

// Filming on a thread of its own, so that the first encode composes the frames of visuals
// already filmed while the page performs the next actions. When filming is done the browser
// goes (nothing needs it any more) and the output directory is made, as before an encode.
// Whatever way the render leaves, the thread is stopped and joined first.
class Filming {
 public:
  Filming(const base::Context& ctx, Footage& footage, const base::Context& encodes,
          std::function<base::Result<void>(const base::Context&)> work)
      : ctx_(base::Context::WithCancel(ctx)), footage_(footage), encodes_(encodes) {
    thread_ = std::thread([this, work = std::move(work)] {
      status_ = work(ctx_);
      footage_.end();
      // Nothing can be encoded without the rest of the footage; stop the encode now.
      if (!status_) encodes_.Cancel();
    });
  }
  ~Filming() {
    if (!thread_.joinable()) return;
    ctx_.Cancel();
    footage_.leave();
    thread_.join();
  }
  Filming(const Filming&) = delete;
  Filming& operator=(const Filming&) = delete;

  // Waits for filming to end and returns its result. A render that ran one after the other
  // would have met this error first, so callers report it before their own.
  base::Result<void> wait() {
    if (thread_.joinable()) {
      footage_.leave();  // no frame loop reads on: filming must not wait for one
      thread_.join();
    }
    return status_;
  }
  // After a failed encode: filming's own failure if it had one (it may be why the encode
  // stopped), else filming is stopped and the encode's error is the one to report.
  base::Result<void> stop() {
    if (thread_.joinable()) {
      ctx_.Cancel();
      footage_.leave();
      thread_.join();
    }
    if (!status_ && status_.error().IsCancellation()) status_ = {};
    return status_;
  }

 private:
  base::Context ctx_;
  Footage& footage_;
  base::Context encodes_;
  std::thread thread_;
  base::Result<void> status_;
};

// How far filming may run ahead of the frame loop, in visuals, when that loop drops the
// screenshots behind it: a few seconds of board, whatever its length.
constexpr size_t kFilmAhead = 24;

// ---- where outputs are written ----
// FFmpeg writes every output file into the render's temporary directory; once whole, it takes
// its place in the output directory. The first encode runs while the page is still being
// filmed, so a render that then fails leaves neither a partial file nor a truncated earlier one.

std::string stagedPath(const std::string& tmpDir, size_t locale, const std::string& ext) {
  return tmpDir + "/out-" + std::to_string(locale) + "." + ext;
}

// ---- GIF settings ----

struct GIFSettings {
  int width = 960;
  int fps = 15;
};
GIFSettings gifSettings(const storyboard::Storyboard& sb) {
  GIFSettings g;
  g.width = sb.Output.GIFWidth <= 0 ? 960 : static_cast<int>(std::min<int64_t>(sb.Output.GIFWidth, INT32_MAX));
  int64_t gfps = sb.Output.GIFFPS <= 0 ? 15 : sb.Output.GIFFPS;
  g.fps = static_cast<int>(std::clamp<int64_t>(gfps, 8, 24));
  return g;
}

// The GIF's first pass for locale j's encode, when the GIF can be made from that encode's
// frames: wanted, with settings in range (otherwise the GIF step reports them, after the MP4
// as always) and frames that are the MP4's (a raw encode with a voice-over stops at the
// shorter of video and audio; that GIF is still made from the MP4).
std::optional<ffmpeg::GIFPass> gifPass(const storyboard::Storyboard& sb, bool wantGIF, const std::string& tmpDir,
                                       size_t j) {
  if (!wantGIF) return std::nullopt;
  GIFSettings g = gifSettings(sb);
  if (!ffmpeg::GIFFilter(g.fps, g.width, true)) return std::nullopt;
  ffmpeg::GIFPass p;
  p.fps = g.fps;
  p.width = g.width;
  p.paletteDiff = true;
  p.framesPath = tmpDir + "/gif-" + std::to_string(j) + ".nut";
  p.palettePath = tmpDir + "/palette-" + std::to_string(j) + ".png";
  return p;
}

// How a locale's GIF is made: from the frames its encode stored (pass), else from its MP4.
struct GIFSource {
  std::optional<ffmpeg::GIFPass> pass;
  std::string staged;  // where FFmpeg writes the GIF
};

}  // namespace

// Copies staged beside target under a fresh name and renames it over target.
static base::Result<void> copyInto(const std::string& staged, const std::string& target) {
  int in = ::open(staged.c_str(), O_RDONLY | O_CLOEXEC);
  if (in < 0) return base::Fail(base::PathError("open", staged, errno));
  static std::atomic<unsigned> seq{0};
  std::string tmp = target + ".frim-" + std::to_string(::getpid()) + "-" + std::to_string(seq++);
  int out = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
  if (out < 0) {
    int e = errno;
    ::close(in);
    return base::Fail(base::PathError("open", tmp, e));
  }
  base::Result<void> r;
  char buf[1 << 16];
  for (;;) {
    ssize_t n = ::read(in, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      r = base::Fail(base::PathError("read", staged, errno));
      break;
    }
    if (n == 0) break;
    for (ssize_t off = 0; off < n;) {
      ssize_t w = ::write(out, buf + off, static_cast<size_t>(n - off));
      if (w < 0 && errno == EINTR) continue;
      if (w < 0) {
        r = base::Fail(base::PathError("write", tmp, errno));
        break;
      }
      off += w;
    }
    if (!r) break;
  }
  ::close(in);
  if (::close(out) != 0 && r) r = base::Fail(base::PathError("close", tmp, errno));
  if (r && ::rename(tmp.c_str(), target.c_str()) != 0) r = base::Fail(base::PathError("rename", tmp, errno));
  if (!r) ::unlink(tmp.c_str());
  return r;
}

// Moves a finished output from the temporary directory to its place, replacing what was there.
base::Result<void> placeOutput(const std::string& staged, const std::string& target) {
  if (::rename(staged.c_str(), target.c_str()) == 0) return {};
  if (errno != EXDEV) return base::Fail(base::PathError("rename", staged, errno));
  TRY(copyInto(staged, target));
  ::unlink(staged.c_str());
  return {};
}

base::Result<void> writeASS(const storyboard::Storyboard& sb, const PlanResult& plan, const std::string& locale,
                            int width, int height, const std::string& assPath) {
  std::vector<subtitle::Cue> cues;
  if (auto it = plan.Cues.find(locale); it != plan.Cues.end()) {
    for (const auto& c : it->second) cues.push_back({static_cast<int>(c.StartMs), static_cast<int>(c.EndMs), c.Text});
  }
  std::ofstream f(assPath, std::ios::binary | std::ios::trunc);
  if (!f) return base::Fail(base::PathError("open", assPath, errno));
  const auto& st = sb.Subtitles.Style;
  int fontSize = std::max<int>(16, static_cast<int>(static_cast<int64_t>(height) * st.FontSize / 1080));
  int alignment = st.Position == "top" ? 8 : 2;
  int marginV = static_cast<int>(static_cast<int64_t>(height) * st.MarginV / 1080);
  int borderStyle = st.BoxStyle == "outline" ? 1 : 3;
  auto r = subtitle::WriteASS(f, cues, "Arial", fontSize, st.PrimaryColor, st.OutlineColor, st.BackColor, alignment,
                              marginV, borderStyle, width, height);
  f.close();
  return r;
}

base::Result<std::string> outputPath(const std::string& root, const storyboard::Storyboard& sb,
                                     const std::string& locale, const std::string& ext) {
  std::string name = TRY(storyboard::OutputName(sb.Output.FilenameTemplate, sb.Project.Slug, locale, ext));
  return workspace::ConfineNew(root, sb.Output.Dir + "/" + name);
}

base::Result<Output> probeOutput(const base::Context& ctx, const ffmpeg::Tools& tools, const std::string& path,
                                 const std::string& locale, const std::string& format) {
  struct stat st;
  if (::stat(path.c_str(), &st) != 0) return base::Fail(base::PathError("stat", path, errno));
  base::Context pctx = base::Context::WithTimeout(ctx, ffmpeg::ProbeDeadline());
  auto info = TRY(ffmpeg::ProbeFile(pctx, tools.FFprobe, path));
  if (!(info.Duration > 0 && info.Width > 0 && info.Height > 0 && !info.Codec.empty())) {
    return base::Fail(baseName(path) + " is not a valid video");
  }
  Output o;
  o.Locale = locale;
  o.Format = format;
  o.Path = path;
  o.Bytes = static_cast<int64_t>(st.st_size);
  o.Width = info.Width;
  o.Height = info.Height;
  o.FPS = info.FPS;
  o.Codec = info.Codec;
  o.DurationSec = info.Duration;
  return o;
}

base::Result<void> appendOutputs(const base::Context& ctx, const ffmpeg::Tools& tools, Result& result,
                                 const storyboard::Storyboard& sb, const std::string& locale,
                                 const std::string& mp4Path, const std::string& outDir, bool wantMP4, bool wantGIF,
                                 const GIFSource& source) {
  if (wantMP4) result.Outputs.push_back(TRY(probeOutput(ctx, tools, mp4Path, locale, "mp4")));
  if (wantGIF) {
    GIFSettings g = gifSettings(sb);
    std::string name = TRY(storyboard::OutputName(sb.Output.FilenameTemplate, sb.Project.Slug, locale, "gif"));
    std::string gifPath = outDir + "/" + name;
    if (source.pass) {
      auto r = ffmpeg::GIFFromFrames(ctx, tools.Path, *source.pass, source.staged);
      ::unlink(source.pass->framesPath.c_str());  // temporary space goes back as soon as it can
      TRY(r);
    } else {
      TRY(ffmpeg::GIF(ctx, tools.Path, mp4Path, source.staged, g.fps, g.width, true));
    }
    TRY(placeOutput(source.staged, gifPath));
    result.Outputs.push_back(TRY(probeOutput(ctx, tools, gifPath, locale, "gif")));
    if (!wantMP4) std::filesystem::remove(mp4Path);
  }
  return {};
}

namespace {

base::Result<Result> render(const base::Context& ctx, const Request& req) {
  if (!req.Board) return base::Fail("missing storyboard");
  std::string root = TRY(workspace::ResolveRoot(req.Workspace));

  storyboard::Storyboard sb = *req.Board;
  if (!req.Resolution.empty()) sb.Output.Resolution = req.Resolution;
  if (req.FPS > 0) sb.Output.FPS = req.FPS;
  if (!req.Locales.empty()) {
    sb.Subtitles.Locales = req.Locales;
    sb.Subtitles.Enabled = true;
  }
  if (!req.Formats.empty()) sb.Output.Formats = req.Formats;
  storyboard::ApplyDefaults(sb);

  auto rep = storyboard::Validate(sb, root, req.AllowFileURL);
  if (!rep.Valid) return base::Fail(rep.Errors.front());

  std::vector<std::string> locales;
  if (sb.Subtitles.Enabled && !sb.Subtitles.Locales.empty()) {
    locales = sb.Subtitles.Locales;
  } else {
    locales = {sb.Project.DefaultLocale};
  }
  const size_t n = locales.size();

  ffmpeg::Tools tools = TRY(ffmpeg::Find(req.FFmpegPath));
  if (!tools.Libx264) return base::Fail("ffmpeg is missing libx264");
  std::string chrome = TRY(doctor::FindChrome(req.ChromePath));
  auto size = TRY(storyboard::Dimensions(sb.Output.Resolution, sb.Output.Aspect));
  const int width = size.Width, height = size.Height;

  PlanResult plan = storyboard::Plan(sb);
  if (plan.TotalMs <= 0 || plan.Steps.empty()) return base::Fail("storyboard has no timed steps");

  report(req, Progress{"launching", 0, 0, 0, "", "Launching Chrome"});
  // Declared before the temporary directory, so the directory goes first and the browser after.
  std::unique_ptr<cdp::Browser> browser =
      TRY(cdp::Launch(ctx, chrome, static_cast<int>(sb.Browser.Viewport.Width),
                      static_cast<int>(sb.Browser.Viewport.Height), static_cast<int>(sb.Browser.DeviceScaleFactor),
                      !req.Headed && storyboard::HeadlessOrDefault(sb.Browser), sb.Browser.ColorScheme,
                      req.AllowFileURL, req.Workspace));

  // The temporary directory is made before filming: the first encode starts with the first
  // visual filmed, while the page performs the next actions.
  base::TempDir tmp = TRY(base::TempDir::Make("frim-render-"));
  const bool master = tools.Libass && n > 1;
  // With a single composition (master mode, or one locale) its frame loop is the last to need
  // the screenshots: it drops each once behind it, and filming keeps a bounded lead, so the
  // screenshots held do not grow with the board.
  const bool onePass = master || n == 1;
  Footage footage(plan.Steps.size(), onePass ? kFilmAhead : SIZE_MAX);
  // Encodes run under their own context, so that a failed GIF of the locale before, or failed
  // filming, stops them.
  base::Context encodes = base::Context::WithCancel(ctx);
  std::string outDir;
  Filming filming(ctx, footage, encodes, [&](const base::Context& fctx) -> base::Result<void> {
    {
      auto page = pageOf(*browser);
      bool room = true;
      TRY(film(fctx, *page, sb, plan, [&](visual&& v) { room = footage.add(std::move(v)) && room; }));
      if (!room) return base::Fail("filming made more visuals than the plan has steps");
    }
    footage.end();
    browser->Close();
    outDir = TRY(workspace::ConfineNew(root, sb.Output.Dir));
    std::error_code ec;
    std::filesystem::create_directories(outDir, ec);
    if (ec) return base::Fail(base::Errorf("mkdir {}: {}", outDir, ec.message()));
    return {};
  });

  compositor::Options opt;
  opt.Preset = sb.Stage.Preset;
  opt.Colors = sb.Stage.Background.Colors;
  opt.Angle = static_cast<double>(sb.Stage.Background.Angle);
  opt.Padding = static_cast<int>(sb.Stage.Padding);
  opt.BorderRadius = static_cast<int>(sb.Stage.BorderRadius);
  opt.WindowChrome = sb.Stage.WindowChrome;
  opt.WindowTitle = sb.Stage.WindowTitle;
  opt.Grid = sb.Stage.Preset == "obsidian-grid";
  opt.Shadow = true;
  opt.ShadowOffsetY = static_cast<int>(sb.Stage.Shadow.OffsetY);
  compositor::Stage stage = compositor::New(width, height, opt);

  const bool wantMP4 = contains(sb.Output.Formats, "mp4");
  const bool wantGIF = contains(sb.Output.Formats, "gif");
  Result result;
  result.DurationMs = static_cast<int>(plan.TotalMs);
  const int fps = static_cast<int>(sb.Output.FPS);
  const int frames = frameCount(fps, static_cast<int>(plan.TotalMs));

  PipeInputs in;
  in.tools = &tools;
  in.stage = &stage;
  in.request = &req;
  in.board = &sb;
  in.plan = &plan;
  in.width = width;
  in.height = height;
  in.fps = fps;
  in.frames = frames;

  // The first encode reads the footage as it is filmed and may wait for it.
  auto firstPass = [&] {
    in.footage = &footage;
    in.releaseShots = onePass;
  };
  auto laterPass = [&] {
    in.footage = nullptr;
    in.visuals = &footage.all();
    in.releaseShots = false;
  };

  Finisher finisher(result, encodes);
  auto finish = [&](const std::string& loc, const std::string& mp4, size_t j,
                    std::optional<ffmpeg::GIFPass> pass) {
    GIFSource src{std::move(pass), stagedPath(tmp.path(), j, "gif")};
    return finisher.start([&, loc, mp4, src](Result& r) {
      return appendOutputs(ctx, tools, r, sb, loc, mp4, outDir, wantMP4, wantGIF, src);
    });
  };
  // The first failure in locale order: the finisher's, else this one.
  auto failed = [&](const base::Error& e) -> base::Result<Result> {
    TRY(finisher.wait());
    return base::Fail(e);
  };

  if (master) {
    in.locale = "";
    in.outputPath = tmp.path() + "/master.mp4";
    firstPass();
    auto encoded = pipe(encodes, in);
    TRY(encoded ? filming.wait() : filming.stop());
    TRY(encoded);
    for (size_t j = 0; j < n; ++j) {
      const std::string& loc = locales[j];
      report(req, Progress{"subtitles", 0, 0, static_cast<double>(j) / static_cast<double>(n), loc,
                           "Burning subtitles " + loc});
      auto pass = gifPass(sb, wantGIF, tmp.path(), j);
      auto burn = [&]() -> base::Result<std::string> {
        std::string assPath = tmp.path() + "/sub_" + assLocale(loc) + ".ass";
        TRY(writeASS(sb, plan, loc, width, height, assPath));
        std::string mp4 = TRY(outputPath(root, sb, loc, "mp4"));
        std::string audio;
        if (auto it = sb.Audio.VoiceoverByLocale.find(loc); it != sb.Audio.VoiceoverByLocale.end()) {
          std::string v(base::TrimSpace(it->second));
          if (!v.empty()) audio = TRY(workspace::Confine(req.Workspace, v));
        }
        std::string staged = stagedPath(tmp.path(), j, "mp4");
        TRY(ffmpeg::Transcode(encodes, tools.Path, in.outputPath, assPath, 18, staged, "veryfast", audio,
                              pass ? &*pass : nullptr));
        TRY(placeOutput(staged, mp4));
        return mp4;
      };
      auto mp4 = burn();
      if (!mp4) return failed(mp4.error());
      if (auto r = finish(loc, *mp4, j, std::move(pass)); !r) return base::Fail(r.error());
    }
  } else {
    for (size_t j = 0; j < n; ++j) {
      const std::string& loc = locales[j];
      // The first locale encodes while the page is being filmed, into the temporary directory;
      // its place in the output directory is known once filming has made that directory.
      std::optional<ffmpeg::GIFPass> pass;
      auto encode = [&]() -> base::Result<void> {
        std::string assPath;
        if (tools.Libass) {
          assPath = tmp.path() + "/sub_" + assLocale(loc) + ".ass";
          TRY(writeASS(sb, plan, loc, width, height, assPath));
        }
        TRY(storyboard::OutputName(sb.Output.FilenameTemplate, sb.Project.Slug, loc, "mp4"));
        std::string fontsDir;
        if (!base::IsBlank(sb.Subtitles.Style.FontsDir)) fontsDir = TRY(workspace::Confine(root, sb.Subtitles.Style.FontsDir));
        auto face = subtitle::OpenFace(loc, fontsDir,
                                       static_cast<double>(sb.Subtitles.Style.FontSize) * height / 1080.0);
        // A voice-over makes the MP4 stop with the shorter of video and audio; its GIF is
        // made from the MP4 then, as it always was.
        auto vo = sb.Audio.VoiceoverByLocale.find(loc);
        if (vo == sb.Audio.VoiceoverByLocale.end() || vo->second.empty()) pass = gifPass(sb, wantGIF, tmp.path(), j);
        if (j == 0) {
          firstPass();
        } else {
          laterPass();
        }
        in.locale = loc;
        in.outputPath = stagedPath(tmp.path(), j, "mp4");
        in.subtitlesPath = assPath;
        in.face = face.get();
        in.drawCaptions = !tools.Libass;
        in.gif = pass ? &*pass : nullptr;
        auto r = pipe(encodes, in);
        in.face = nullptr;
        in.gif = nullptr;
        face.reset();
        if (!r && j == 0) TRY(filming.stop());
        return r;
      };
      auto encoded = encode();
      if (j == 0) TRY(filming.wait());
      if (!encoded) return failed(encoded.error());
      auto placed = [&]() -> base::Result<std::string> {
        std::string mp4 = TRY(outputPath(root, sb, loc, "mp4"));
        TRY(placeOutput(stagedPath(tmp.path(), j, "mp4"), mp4));
        return mp4;
      }();
      if (!placed) return failed(placed.error());
      if (auto r = finish(loc, *placed, j, std::move(pass)); !r) return base::Fail(r.error());
    }
  }
  TRY(finisher.wait());
  return result;
}

}  // namespace

base::Result<Result> Render(const base::Context& ctx, const Request& req) {
  auto r = render(ctx, req);
  // Once the caller has cancelled, whatever broke on the way down (a launch that never saw
  // DevTools, a page call, a killed FFmpeg) is the cancellation, and reads as one.
  if (!r) {
    if (auto e = ctx.err()) return base::Fail(*e);
  }
  return r;
}

}  // namespace engine
