// Render orchestration: storyboard in, per-locale videos out.
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <filesystem>
#include <functional>
#include <sstream>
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
#include "workspace/picture.h"
#include "workspace/root.h"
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
    if (thread_.joinable()) thread_.join();
    for (auto& o : done_.Outputs) result_.Outputs.push_back(std::move(o));
    done_.Outputs.clear();
    return std::exchange(status_, base::Result<void>());
  }
  // Runs task after the previous one; a failure cancels the encodes, which are doomed then.
  base::Result<void> start(std::function<base::Result<void>(Result&)> task) {
    TRY(wait());
    try {
      thread_ = std::thread([this, task] { run(task); });
    } catch (const std::system_error&) {
      // No thread to be had (a memory limit, say): do the work here, only later.
      run(task);
      return wait();
    }
    return {};
  }

 private:
  void run(const std::function<base::Result<void>(Result&)>& task) {
    // Nothing may leave the thread: an escaping exception would end the whole program.
    try {
      status_ = task(done_);
    } catch (const std::exception& e) {
      status_ = base::Fail(base::Errorf("finishing outputs: {}", e.what()));
    } catch (...) {
      status_ = base::Fail("finishing outputs: unknown failure");
    }
    if (!status_) encodes_.Cancel();
  }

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
    try {
      thread_ = std::thread([this, work] { run(work); });
    } catch (const std::system_error&) {
      // No thread to be had (a memory limit, say): film first, then encode, as renders once
      // did. Filming must not wait for a frame loop that starts only afterwards.
      footage_.leave();
      run(work);
    }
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
  void run(const std::function<base::Result<void>(const base::Context&)>& work) {
    // Nothing may leave the thread: an escaping exception would end the whole program.
    try {
      status_ = work(ctx_);
    } catch (const std::exception& e) {
      status_ = base::Fail(base::Errorf("filming: {}", e.what()));
    } catch (...) {
      status_ = base::Fail("filming: unknown failure");
    }
    footage_.end();
    // Nothing can be encoded without the rest of the footage; stop the encode now.
    if (!status_) encodes_.Cancel();
  }

  base::Context ctx_;
  Footage& footage_;
  base::Context encodes_;
  std::thread thread_;
  base::Result<void> status_;
};

// How far filming may run ahead of the frame loop, in visuals, when that loop drops the
// screenshots behind it: a few seconds of board, whatever its length.
constexpr size_t kFilmAhead = 24;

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
};

}  // namespace

base::Result<void> writeASS(const storyboard::Storyboard& sb, const PlanResult& plan, const std::string& locale,
                            int width, int height, const std::string& assPath, const CaptionFont& font) {
  std::vector<subtitle::Cue> cues;
  if (auto it = plan.Cues.find(locale); it != plan.Cues.end()) {
    for (const auto& c : it->second) cues.push_back({static_cast<int>(c.StartMs), static_cast<int>(c.EndMs), c.Text});
  }
  std::ostringstream f;
  const auto& st = sb.Subtitles.Style;
  int fontSize = std::max<int>(16, static_cast<int>(static_cast<int64_t>(height) * st.FontSize / 1080));
  int alignment = st.Position == "top" ? 8 : 2;
  int marginV = static_cast<int>(static_cast<int64_t>(height) * st.MarginV / 1080);
  int borderStyle = st.BoxStyle == "outline" ? 1 : 3;
  const subtitle::AssStyle style{.FontName = font.assName,
                                 .FontSize = fontSize,
                                 .PrimaryColor = st.PrimaryColor,
                                 .OutlineColor = st.OutlineColor,
                                 .BackColor = st.BackColor,
                                 .Alignment = alignment,
                                 .MarginV = marginV,
                                 .BorderStyle = borderStyle,
                                 .PlayResX = width,
                                 .PlayResY = height};
  if (st.BoxStyle == "pill") {
    subtitle::PillMetrics pm;
    std::shared_ptr<subtitle::LineMetrics> lm = subtitle::OpenLineMetrics(font.measure, fontSize);
    if (lm) {
      pm.Width = [lm](std::string_view text) { return lm->Width(text); };
      pm.LineHeight = lm->Height();
    }
    TRY(subtitle::WriteASSPill(f, cues, style, pm));
  } else {
    TRY(subtitle::WriteASS(f, cues, style));
  }
  return base::WriteFile(assPath, f.str(), 0666);
}

namespace {

// The error with the setting's name in front, so a damaged file says which one it is.
template <class T>
base::Result<T> named(base::Result<T> r, const std::string& what) {
  if (r) return r;
  return base::Fail(base::Error::Wrap(what + ": " + r.error().message(), r.error()));
}

}  // namespace

base::Result<Assets> loadAssets(const workspace::Root& ws, const storyboard::Storyboard& sb) {
  Assets a;
  const auto& bg = sb.Stage.Background;
  if (bg.Type == "image" && !base::IsBlank(bg.ImagePath))
    a.backdrop = TRY(workspace::ReadPicture(ws, bg.ImagePath, "background image"));
  const auto& brand = sb.Stage.Brand;
  if (!base::IsBlank(brand.LogoPath)) a.logo = TRY(workspace::ReadPicture(ws, brand.LogoPath, "logo"));
  // FFmpeg reads the music through this descriptor, in every locale's encode.
  if (!base::IsBlank(sb.Audio.BGM.Path)) a.music = TRY(named(ws.OpenUserFile(sb.Audio.BGM.Path), "bgm"));
  const auto& style = sb.Subtitles.Style;
  if (!base::IsBlank(style.FontFamily)) {
    a.family = subtitle::FindFamily(std::string(base::TrimSpace(style.FontFamily)), ws, style.FontsDir);
    a.familyMissing = !a.family.found();
  }
  return a;
}

CaptionFont captionFont(const Assets& a) {
  CaptionFont f;
  if (a.family.found()) {
    f.assName = a.family.Family;
    f.measure = a.family;
  } else {
    f.measure = subtitle::MatchSystemFont(f.assName);
  }
  return f;
}

base::Result<std::string> outputPath(const std::string& root, const storyboard::Storyboard& sb,
                                     const std::string& locale, const std::string& ext) {
  std::string name = TRY(storyboard::OutputName(sb.Output.FilenameTemplate, sb.Project.Slug, locale, ext));
  return workspace::ConfineNew(root, sb.Output.Dir + "/" + name);
}

base::Result<base::UniqueFd> openInput(const std::string& workspace, const std::string& path) {
  const workspace::Root ws = TRY(workspace::Root::Open(workspace));
  return ws.OpenUserFile(path);
}

base::Result<Output> probeOutput(const base::Context& ctx, const ffmpeg::Tools& tools, const workspace::Root& ws,
                                 const std::string& path, const std::string& locale, const std::string& format) {
  // Size and probe come from one descriptor opened beneath the root: the file just made.
  base::UniqueFd fd = TRY(ws.OpenFile(path));
  struct stat st;
  if (::fstat(fd.get(), &st) != 0) return base::Fail(base::PathError("stat", path, errno));
  base::Context pctx = base::Context::WithTimeout(ctx, ffmpeg::ProbeDeadline());
  auto info = TRY(ffmpeg::ProbeFile(pctx, tools.FFprobe, base::FdPath(fd.get())));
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

base::Result<void> appendOutputs(const base::Context& ctx, const ffmpeg::Tools& tools, const workspace::Root& ws,
                                 Result& result, const storyboard::Storyboard& sb, const std::string& locale,
                                 const std::string& mp4Path, const std::string& outDir, bool wantMP4, bool wantGIF,
                                 const GIFSource& source) {
  if (wantMP4) result.Outputs.push_back(TRY(probeOutput(ctx, tools, ws, mp4Path, locale, "mp4")));
  if (wantGIF) {
    GIFSettings g = gifSettings(sb);
    std::string name = TRY(storyboard::OutputName(sb.Output.FilenameTemplate, sb.Project.Slug, locale, "gif"));
    std::string gifPath = outDir + "/" + name;
    {
      base::NewFile gif = TRY(ws.Create(gifPath));
      if (source.pass) {
        auto r = ffmpeg::GIFFromFrames(ctx, tools.Path, *source.pass, base::FdPath(gif.fd()));
        ::unlink(source.pass->framesPath.c_str());  // temporary space goes back as soon as it can
        TRY(r);
      } else {
        base::UniqueFd video = TRY(ws.OpenFile(mp4Path));
        TRY(ffmpeg::GIF(ctx, tools.Path, base::FdPath(video.get()), base::FdPath(gif.fd()), g.fps, g.width, true));
      }
      TRY(gif.Commit());
    }
    result.Outputs.push_back(TRY(probeOutput(ctx, tools, ws, gifPath, locale, "gif")));
    if (!wantMP4) TRY(ws.Remove(mp4Path));
  }
  return {};
}

namespace {

base::Result<Result> render(const base::Context& ctx, const Request& req) {
  if (!req.Board) return base::Fail("missing storyboard");
  // Every output is made, renamed and removed beneath this root, and every input read there.
  const workspace::Root ws = TRY(workspace::Root::Open(req.Workspace));
  const std::string root = ws.path();

  storyboard::Storyboard sb = *req.Board;
  if (!req.Resolution.empty()) sb.Output.Resolution = req.Resolution;
  if (req.FPS != 0) sb.Output.FPS = req.FPS;  // a negative rate is refused, not ignored
  if (!req.Locales.empty()) {
    sb.Subtitles.Locales = req.Locales;
    sb.Subtitles.Enabled = true;
  }
  if (!req.Formats.empty()) sb.Output.Formats = req.Formats;
  storyboard::ApplyDefaults(sb);
  // Outputs that would overwrite each other or land elsewhere fail now, not after filming.
  if (auto errs = storyboard::OutputErrors(sb, root); !errs.empty()) return base::Fail(errs.front());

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

  // The user's pictures, music and fonts, read before the browser starts: a damaged logo
  // fails the render at once.
  Assets assets = TRY(loadAssets(ws, sb));
  if (assets.familyMissing) {
    report(req, Progress{"fonts", 0, 0, 0, "",
                         "font family " + base::Quote(std::string(base::TrimSpace(sb.Subtitles.Style.FontFamily))) +
                             " not found; captions use each locale's default font"});
  }
  const CaptionFont capFont = captionFont(assets);
  // Music FFmpeg cannot play fails here, named, not as a broken pipe once the frames flow.
  if (assets.music) {
    base::Context pctx = base::Context::WithTimeout(ctx, ffmpeg::ProbeDeadline());
    TRY(named(ffmpeg::ProbeAudio(pctx, tools.FFprobe, base::FdPath(assets.music.get())), "bgm " + sb.Audio.BGM.Path));
  }

  report(req, Progress{"launching", 0, 0, 0, "", "Launching Chrome"});
  // Declared before the temporary directory, so the directory goes first and the browser after.
  std::unique_ptr<cdp::Browser> browser =
      TRY(cdp::Launch(ctx, chrome, static_cast<int>(sb.Browser.Viewport.Width),
                      static_cast<int>(sb.Browser.Viewport.Height), static_cast<int>(sb.Browser.DeviceScaleFactor),
                      !req.Headed && storyboard::HeadlessOrDefault(sb.Browser), sb.Browser.ColorScheme,
                      req.AllowFileURL, req.Workspace));

  if (!sb.Browser.Device.empty()) {
    TRY(browser->EmulateDevice(base::Context::WithTimeout(ctx, std::chrono::seconds(15)), sb.Browser.Device,
                               static_cast<int>(sb.Browser.Viewport.Width),
                               static_cast<int>(sb.Browser.Viewport.Height),
                               static_cast<int>(sb.Browser.DeviceScaleFactor)));
  }

  // The output directory and the temporary one are made before filming: the first encode
  // starts with the first visual filmed, while the page performs the next actions.
  std::string outDir = TRY(workspace::ConfineNew(root, sb.Output.Dir));
  TRY(ws.MkdirAll(outDir));

  base::TempDir tmp = TRY(base::TempDir::Make("frim-render-"));
  // Made before filming now, so a render killed while filming would leave it: held like a
  // browser profile, for the next launch to sweep.
  const auto tmpHeld = TRY(cdp::HoldTempDir(tmp.path()));
  const bool master = tools.Libass && n > 1;
  // With a single composition (master mode, or one locale) its frame loop is the last to need
  // the screenshots: it drops each once behind it, and filming keeps a bounded lead, so the
  // screenshots held do not grow with the board.
  const bool onePass = master || n == 1;
  Footage footage(plan.Steps.size(), onePass ? kFilmAhead : SIZE_MAX);
  // Encodes run under their own context, so that a failed GIF of the locale before, or failed
  // filming, stops them.
  base::Context encodes = base::Context::WithCancel(ctx);
  Filming filming(ctx, footage, encodes, [&](const base::Context& fctx) -> base::Result<void> {
    {
      auto page = pageOf(*browser);
      bool room = true;
      TRY(film(fctx, *page, sb, plan, [&](visual&& v) { room = footage.add(std::move(v)) && room; }));
      if (!room) return base::Fail("filming made more visuals than the plan has steps");
    }
    footage.end();
    browser->Close();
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
  opt.PageWidth = static_cast<int>(sb.Browser.Viewport.Width);
  opt.PageHeight = static_cast<int>(sb.Browser.Viewport.Height);
  opt.Grid = sb.Stage.Preset == "obsidian-grid";
  opt.Shadow = storyboard::ShadowEnabledOrDefault(sb.Stage.Shadow);
  opt.ShadowOffsetY = static_cast<int>(sb.Stage.Shadow.OffsetY);
  applyLook(opt, sb, assets);
  opt.KeepBackdrop = plan.IntroMs > 0 || plan.OutroMs > 0;
  compositor::Stage stage = compositor::New(width, height, opt);

  // The fonts directory the ass filter gets: only the caption font itself, the bytes already
  // read beneath the root copied into our private temporary directory. A descriptor would not
  // do here: libass lists a fonts directory and opens every file in it by name, links and
  // FIFOs too.
  ffmpeg::EncodeExtras extras;
  if (assets.family.found() && assets.family.FromFontsDir && assets.family.Bytes) {
    std::string dir = tmp.path() + "/fonts";
    std::error_code mec;
    std::filesystem::create_directories(dir, mec);
    if (mec) return base::Fail(base::Errorf("mkdir {}: {}", dir, mec.message()));
    TRY(base::WriteFile(dir + "/" + baseName(assets.family.Path), *assets.family.Bytes));
    extras.FontsDir = dir;
  }
  if (assets.music) extras.Music = base::FdPath(assets.music.get());
  extras.MusicVolume = storyboard::BGMVolumeOrDefault(sb.Audio.BGM);

  // Title cards in the caption font at twice the caption size, smaller when a line would not fit.
  std::unique_ptr<compositor::FontFace> cardFace;
  if (plan.IntroMs > 0 || plan.OutroMs > 0) {
    cardFace = TRY(openCardFace(sb, assets, ws, width, height));
  }

  // The keystroke label in the caption font at three quarters of the caption size.
  std::unique_ptr<compositor::FontFace> keysFace;
  if (sb.Stage.Keystrokes) {
    const double size = static_cast<double>(std::clamp<int64_t>(sb.Subtitles.Style.FontSize, 12, 120));
    keysFace = subtitle::OpenMatch(capFont.measure, size * 0.75 * height / 1080.0);
  }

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
  in.cardFace = cardFace.get();
  in.keysFace = keysFace.get();
  extras.DurationSec = static_cast<double>(frames) / fps;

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
  auto finish = [&](const std::string& loc, const std::string& mp4, std::optional<ffmpeg::GIFPass> pass) {
    GIFSource src{std::move(pass)};
    return finisher.start([&, loc, mp4, src](Result& r) {
      return appendOutputs(ctx, tools, ws, r, sb, loc, mp4, outDir, wantMP4, wantGIF, src);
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
    // Silent and caption-free: each locale adds its own captions, voice and music.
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
        TRY(writeASS(sb, plan, loc, width, height, assPath, capFont));
        std::string mp4 = TRY(outputPath(root, sb, loc, "mp4"));
        base::UniqueFd audio;
        if (auto it = sb.Audio.VoiceoverByLocale.find(loc); it != sb.Audio.VoiceoverByLocale.end()) {
          std::string v(base::TrimSpace(it->second));
          if (!v.empty()) audio = TRY(ws.OpenUserFile(v));
        }
        base::NewFile out = TRY(ws.Create(mp4));
        TRY(ffmpeg::Transcode(encodes, tools.Path,
                              {.InputPath = in.outputPath,
                               .SubtitlesPath = assPath,
                               .OutputPath = base::FdPath(out.fd()),
                               .Preset = "veryfast",
                               .Crf = 18,
                               .AudioPath = audio ? base::FdPath(audio.get()) : "",
                               .Extras = extras,
                               .GIF = pass ? &*pass : nullptr}));
        TRY(out.Commit());
        return mp4;
      };
      auto mp4 = burn();
      if (!mp4) return failed(mp4.error());
      if (auto r = finish(loc, *mp4, std::move(pass)); !r) return base::Fail(r.error());
    }
  } else {
    for (size_t j = 0; j < n; ++j) {
      const std::string& loc = locales[j];
      // The first locale encodes while the page is being filmed. Its MP4 is committed only once
      // filming has succeeded too: a render that fails leaves the output directory as it was.
      std::optional<ffmpeg::GIFPass> pass;
      std::string mp4;
      std::optional<base::NewFile> out;
      auto encode = [&]() -> base::Result<void> {
        std::string assPath;
        if (tools.Libass) {
          assPath = tmp.path() + "/sub_" + assLocale(loc) + ".ass";
          TRY(writeASS(sb, plan, loc, width, height, assPath, capFont));
        }
        mp4 = TRY(outputPath(root, sb, loc, "mp4"));
        std::string fontsDir;
        if (!base::IsBlank(sb.Subtitles.Style.FontsDir)) fontsDir = TRY(workspace::Confine(root, sb.Subtitles.Style.FontsDir));
        const double px = static_cast<double>(sb.Subtitles.Style.FontSize) * height / 1080.0;
        // The locale's own font, its fonts directory read beneath the root.
        auto own = TRY(subtitle::OpenFace(ws, loc, fontsDir, px));
        std::unique_ptr<compositor::FontFace> face;
        if (assets.family.found()) face = subtitle::OpenMatch(assets.family, px);
        if (face) {
          // The locale's own font supplies what the family lacks, as libass would find one.
          face = subtitle::WithFallback(std::move(face), std::move(own));
        } else {
          face = std::move(own);
        }
        // A voice-over makes the MP4 stop with the shorter of video and audio; its GIF is
        // made from the MP4 then, as it always was.
        auto vo = sb.Audio.VoiceoverByLocale.find(loc);
        if (vo == sb.Audio.VoiceoverByLocale.end() || vo->second.empty()) pass = gifPass(sb, wantGIF, tmp.path(), j);
        if (j == 0) {
          firstPass();
        } else {
          laterPass();
        }
        out = TRY(ws.Create(mp4));
        in.locale = loc;
        in.outputPath = base::FdPath(out->fd());
        in.subtitlesPath = assPath;
        in.face = face.get();
        in.drawCaptions = !tools.Libass;
        in.extras = extras;
        in.gif = pass ? &*pass : nullptr;
        auto r = pipe(encodes, in);
        in.face = nullptr;
        in.gif = nullptr;
        face.reset();
        return r;
      };
      auto encoded = encode();
      // A render that ran one after the other would have met filming's failure first.
      if (j == 0) TRY(encoded ? filming.wait() : filming.stop());
      if (encoded) encoded = out->Commit();
      if (!encoded) return failed(encoded.error());
      out.reset();
      if (auto r = finish(loc, mp4, std::move(pass)); !r) return base::Fail(r.error());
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
