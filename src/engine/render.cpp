// Render orchestration: storyboard in, per-locale videos out.
#include <sys/stat.h>

#include <algorithm>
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
  if (st.BoxStyle == "pill") {
    subtitle::PillMetrics pm;
    std::shared_ptr<subtitle::LineMetrics> lm = subtitle::OpenLineMetrics(font.measure, fontSize);
    if (lm) {
      pm.Width = [lm](std::string_view text) { return lm->Width(text); };
      pm.LineHeight = lm->Height();
    }
    TRY(subtitle::WriteASSPill(f, cues, font.assName, fontSize, st.PrimaryColor, st.OutlineColor, st.BackColor,
                               alignment, marginV, width, height, pm));
  } else {
    TRY(subtitle::WriteASS(f, cues, font.assName, fontSize, st.PrimaryColor, st.OutlineColor, st.BackColor,
                           alignment, marginV, borderStyle, width, height));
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

base::Result<image::RGBA> readPicture(const workspace::Root& ws, const std::string& path, const std::string& what) {
  std::string bytes = TRY(named(ws.ReadUserFile(path, kMaxPictureBytes), what));
  return named(image::DecodeImage(bytes), what + " " + path);
}

}  // namespace

base::Result<Assets> loadAssets(const workspace::Root& ws, const storyboard::Storyboard& sb) {
  Assets a;
  const auto& bg = sb.Stage.Background;
  if (bg.Type == "image" && !base::IsBlank(bg.ImagePath)) a.backdrop = TRY(readPicture(ws, bg.ImagePath, "background image"));
  const auto& brand = sb.Stage.Brand;
  if (!base::IsBlank(brand.LogoPath)) a.logo = TRY(readPicture(ws, brand.LogoPath, "logo"));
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
                                 int width, int height) {
  if (wantMP4) result.Outputs.push_back(TRY(probeOutput(ctx, tools, ws, mp4Path, locale, "mp4")));
  if (wantGIF) {
    int gw = sb.Output.GIFWidth <= 0 ? 960 : static_cast<int>(std::min<int64_t>(sb.Output.GIFWidth, INT32_MAX));
    int64_t gfps = sb.Output.GIFFPS <= 0 ? 15 : sb.Output.GIFFPS;
    gfps = std::clamp<int64_t>(gfps, 8, 24);
    std::string name = TRY(storyboard::OutputName(sb.Output.FilenameTemplate, sb.Project.Slug, locale, "gif"));
    std::string gifPath = outDir + "/" + name;
    double seconds = static_cast<double>(result.DurationMs) / 1000.0;
    base::Context gctx = base::Context::WithTimeout(
        ctx, ffmpeg::GIFDeadline(seconds, width, height, static_cast<double>(sb.Output.FPS)));
    {
      base::UniqueFd video = TRY(ws.OpenFile(mp4Path));
      base::NewFile gif = TRY(ws.Create(gifPath));
      TRY(ffmpeg::GIF(gctx, tools.Path, base::FdPath(video.get()), base::FdPath(gif.fd()), static_cast<int>(gfps), gw,
                      true));
      TRY(gif.Commit());
    }
    result.Outputs.push_back(TRY(probeOutput(ctx, tools, ws, gifPath, locale, "gif")));
    if (!wantMP4) TRY(ws.Remove(mp4Path));
  }
  return {};
}

base::Result<Result> Render(const base::Context& ctx, const Request& req) {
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

  std::vector<visual> visuals;
  {
    auto page = pageOf(*browser);
    visuals = TRY(film(ctx, *page, sb, plan));
  }

  std::string outDir = TRY(workspace::ConfineNew(root, sb.Output.Dir));
  TRY(ws.MkdirAll(outDir));

  base::TempDir tmp = TRY(base::TempDir::Make("frim-render-"));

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
  in.visuals = &visuals;
  in.board = &sb;
  in.plan = &plan;
  in.width = width;
  in.height = height;
  in.fps = fps;
  in.frames = frames;
  in.cardFace = cardFace.get();
  in.keysFace = keysFace.get();
  extras.DurationSec = static_cast<double>(frames) / fps;

  // Encodes run under their own context, so that a failed GIF of the locale before stops them.
  base::Context encodes = base::Context::WithCancel(ctx);
  Finisher finisher(result, encodes);
  auto finish = [&](const std::string& loc, const std::string& mp4) {
    return finisher.start([&, loc, mp4](Result& r) {
      return appendOutputs(ctx, tools, ws, r, sb, loc, mp4, outDir, wantMP4, wantGIF, width, height);
    });
  };
  // The first failure in locale order: the finisher's, else this one.
  auto failed = [&](const base::Error& e) -> base::Result<Result> {
    TRY(finisher.wait());
    return base::Fail(e);
  };

  if (tools.Libass && n > 1) {
    in.locale = "";
    in.outputPath = tmp.path() + "/master.mp4";
    TRY(pipe(ctx, in));  // silent and caption-free: each locale adds its own
    in.extras = extras;
    for (size_t j = 0; j < n; ++j) {
      const std::string& loc = locales[j];
      report(req, Progress{"subtitles", 0, 0, static_cast<double>(j) / static_cast<double>(n), loc,
                           "Burning subtitles " + loc});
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
        base::Context tctx = base::Context::WithTimeout(
            encodes, ffmpeg::TranscodeDeadline(static_cast<double>(plan.TotalMs) / 1000.0, width, height, fps));
        TRY(ffmpeg::Transcode(tctx, tools.Path, in.outputPath, assPath, 18, base::FdPath(out.fd()), "veryfast",
                              audio ? base::FdPath(audio.get()) : "", extras));
        TRY(out.Commit());
        return mp4;
      };
      auto mp4 = burn();
      if (!mp4) return failed(mp4.error());
      if (auto r = finish(loc, *mp4); !r) return base::Fail(r.error());
    }
  } else {
    for (const auto& loc : locales) {
      auto encode = [&]() -> base::Result<std::string> {
        std::string assPath;
        if (tools.Libass) {
          assPath = tmp.path() + "/sub_" + assLocale(loc) + ".ass";
          TRY(writeASS(sb, plan, loc, width, height, assPath, capFont));
        }
        std::string mp4 = TRY(outputPath(root, sb, loc, "mp4"));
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
        base::NewFile out = TRY(ws.Create(mp4));
        in.locale = loc;
        in.outputPath = base::FdPath(out.fd());
        in.subtitlesPath = assPath;
        in.face = face.get();
        in.drawCaptions = !tools.Libass;
        in.extras = extras;
        auto r = pipe(encodes, in);
        in.face = nullptr;
        face.reset();
        if (!r) return base::Fail(r.error());
        TRY(out.Commit());
        return mp4;
      };
      auto mp4 = encode();
      if (!mp4) return failed(mp4.error());
      if (auto r = finish(loc, *mp4); !r) return base::Fail(r.error());
    }
  }
  TRY(finisher.wait());
  return result;
}

}  // namespace engine
