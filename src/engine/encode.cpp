// Composing and encoding: master or direct, the per-locale subtitle files, the finisher.
#include "engine/encode.h"

#include <algorithm>
#include <filesystem>
#include <sstream>

#include "base/fs.h"
#include "base/strings.h"
#include "engine/finish.h"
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

compositor::Options stageOptions(const Prepared& p) {
  const auto& sb = p.sb;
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
  applyLook(opt, sb, p.assets);
  opt.KeepBackdrop = p.plan.IntroMs > 0 || p.plan.OutroMs > 0;
  return opt;
}

base::Result<Composition> composition(const Prepared& p, const std::string& tmpDir) {
  const auto& sb = p.sb;
  Composition c{compositor::New(p.width, p.height, stageOptions(p)), {}, nullptr, nullptr};

  // The fonts directory the ass filter gets: only the caption font itself, the bytes already
  // read beneath the root copied into our private temporary directory. A descriptor would not
  // do here: libass lists a fonts directory and opens every file in it by name, links and
  // FIFOs too.
  const auto& family = p.assets.family;
  if (!tmpDir.empty() && family.found() && family.FromFontsDir && family.Bytes) {
    std::string dir = tmpDir + "/fonts";
    std::error_code mec;
    std::filesystem::create_directories(dir, mec);
    if (mec) return base::Fail(base::Errorf("mkdir {}: {}", dir, mec.message()));
    TRY(base::WriteFile(dir + "/" + baseName(family.Path), *family.Bytes));
    c.extras.FontsDir = dir;
  }
  if (p.assets.music) c.extras.Music = base::FdPath(p.assets.music.get());
  c.extras.MusicVolume = storyboard::BGMVolumeOrDefault(sb.Audio.BGM);
  c.extras.DurationSec = static_cast<double>(p.frames) / p.fps;

  // Title cards in the caption font at twice the caption size, smaller when a line would not fit.
  if (p.plan.IntroMs > 0 || p.plan.OutroMs > 0) {
    c.cardFace = TRY(openCardFace(sb, p.assets, p.ws, p.width, p.height));
  }
  // The keystroke label in the caption font at three quarters of the caption size.
  if (sb.Stage.Keystrokes) {
    const double size = static_cast<double>(std::clamp<int64_t>(sb.Subtitles.Style.FontSize, 12, 120));
    c.keysFace = subtitle::OpenMatch(p.capFont.measure, size * 0.75 * p.height / 1080.0);
  }
  return c;
}

base::Result<std::unique_ptr<compositor::FontFace>> captionFace(const Prepared& p, const std::string& loc) {
  const auto& sb = p.sb;
  std::string fontsDir;
  if (!base::IsBlank(sb.Subtitles.Style.FontsDir)) {
    fontsDir = TRY(workspace::Confine(p.ws.path(), sb.Subtitles.Style.FontsDir));
  }
  const double px = static_cast<double>(sb.Subtitles.Style.FontSize) * p.height / 1080.0;
  // The locale's own font, its fonts directory read beneath the root.
  auto own = TRY(subtitle::OpenFace(p.ws, loc, fontsDir, px));
  std::unique_ptr<compositor::FontFace> face;
  if (p.assets.family.found()) face = subtitle::OpenMatch(p.assets.family, px);
  if (face) {
    // The locale's own font supplies what the family lacks, as libass would find one.
    return subtitle::WithFallback(std::move(face), std::move(own));
  }
  return own;
}

PipeInputs pipeInputs(const Prepared& p, const Composition& c) {
  PipeInputs in;
  in.tools = &p.tools;
  in.stage = &c.stage;
  in.progress = &p.progress;
  in.ws = &p.ws;
  in.board = &p.sb;
  in.plan = &p.plan;
  in.width = p.width;
  in.height = p.height;
  in.fps = p.fps;
  in.frames = p.frames;
  in.cardFace = c.cardFace.get();
  in.keysFace = c.keysFace.get();
  return in;
}

bool masterMode(const Prepared& p) { return p.tools.Libass && p.locales.size() > 1; }

namespace {

// The finisher and the way failures are reported, shared by both modes.
struct Finishing {
  const Encodes& e;
  Result result;
  Finisher finisher;

  explicit Finishing(const Encodes& enc) : e(enc), finisher(result, enc.encodes) {
    result.DurationMs = static_cast<int>(enc.p.plan.TotalMs);
  }
  base::Result<void> finish(const std::string& loc, const std::string& mp4, std::optional<ffmpeg::GIFPass> pass) {
    GIFSource src{std::move(pass)};
    const Encodes& en = e;
    return finisher.start([&en, loc, mp4, src](Result& r) {
      return appendOutputs(en.ctx, en.p.tools, en.p.ws, r, en.p.sb, loc, mp4, en.outDir, en.p.wantMP4,
                           en.p.wantGIF, src);
    });
  }
  // The first failure in locale order: the finisher's, else this one.
  base::Result<Result> failed(const base::Error& err) {
    TRY(finisher.wait());
    return base::Fail(err);
  }
  base::Result<Result> done() {
    TRY(finisher.wait());
    return std::move(result);
  }
};

}  // namespace

base::Result<Result> encodeMaster(const Encodes& e) {
  const Prepared& p = e.p;
  const auto& sb = p.sb;
  const size_t n = p.locales.size();
  Finishing fin(e);
  PipeInputs in = pipeInputs(p, e.c);
  in.locale = "";
  in.outputPath = e.tmpDir + "/master.mp4";
  // Silent and caption-free: each locale adds its own captions, voice and music.
  in.footage = &e.footage;
  in.releaseShots = e.onePass;
  auto encoded = pipe(e.encodes, in);
  TRY(encoded ? e.filming.wait() : e.filming.stop());
  TRY(encoded);
  for (size_t j = 0; j < n; ++j) {
    const std::string& loc = p.locales[j];
    p.report(Progress{"subtitles", 0, 0, static_cast<double>(j) / static_cast<double>(n), loc,
                      "Burning subtitles " + loc});
    auto pass = gifPass(sb, p.wantGIF, e.tmpDir, j);
    auto burn = [&]() -> base::Result<std::string> {
      std::string assPath = e.tmpDir + "/sub_" + assLocale(loc) + ".ass";
      TRY(writeASS(sb, p.plan, loc, p.width, p.height, assPath, p.capFont));
      std::string mp4 = TRY(outputPath(p.ws.path(), sb, loc, "mp4"));
      base::UniqueFd audio;
      if (auto it = sb.Audio.VoiceoverByLocale.find(loc); it != sb.Audio.VoiceoverByLocale.end()) {
        std::string v(base::TrimSpace(it->second));
        if (!v.empty()) audio = TRY(p.ws.OpenUserFile(v));
      }
      base::NewFile out = TRY(p.ws.Create(mp4));
      TRY(ffmpeg::Transcode(e.encodes, p.tools.Path,
                            {.InputPath = in.outputPath,
                             .SubtitlesPath = assPath,
                             .OutputPath = base::FdPath(out.fd()),
                             .Preset = "veryfast",
                             .Crf = 18,
                             .AudioPath = audio ? base::FdPath(audio.get()) : "",
                             .Extras = e.c.extras,
                             .GIF = pass ? &*pass : nullptr}));
      TRY(out.Commit());
      return mp4;
    };
    auto mp4 = burn();
    if (!mp4) return fin.failed(mp4.error());
    if (auto r = fin.finish(loc, *mp4, std::move(pass)); !r) return base::Fail(r.error());
  }
  return fin.done();
}

base::Result<Result> encodeDirect(const Encodes& e) {
  const Prepared& p = e.p;
  const auto& sb = p.sb;
  const size_t n = p.locales.size();
  Finishing fin(e);
  PipeInputs in = pipeInputs(p, e.c);
  for (size_t j = 0; j < n; ++j) {
    const std::string& loc = p.locales[j];
    // The first locale encodes while the page is being filmed. Its MP4 is committed only once
    // filming has succeeded too: a render that fails leaves the output directory as it was.
    std::optional<ffmpeg::GIFPass> pass;
    std::string mp4;
    std::optional<base::NewFile> out;
    auto encode = [&]() -> base::Result<void> {
      std::string assPath;
      if (p.tools.Libass) {
        assPath = e.tmpDir + "/sub_" + assLocale(loc) + ".ass";
        TRY(writeASS(sb, p.plan, loc, p.width, p.height, assPath, p.capFont));
      }
      mp4 = TRY(outputPath(p.ws.path(), sb, loc, "mp4"));
      std::unique_ptr<compositor::FontFace> face = TRY(captionFace(p, loc));
      // A voice-over makes the MP4 stop with the shorter of video and audio; its GIF is
      // made from the MP4 then, as it always was.
      auto vo = sb.Audio.VoiceoverByLocale.find(loc);
      if (vo == sb.Audio.VoiceoverByLocale.end() || vo->second.empty()) pass = gifPass(sb, p.wantGIF, e.tmpDir, j);
      if (j == 0) {
        // The first encode reads the footage as it is filmed and may wait for it.
        in.footage = &e.footage;
        in.releaseShots = e.onePass;
      } else {
        in.footage = nullptr;
        in.visuals = &e.footage.all();
        in.releaseShots = false;
      }
      out = TRY(p.ws.Create(mp4));
      in.locale = loc;
      in.outputPath = base::FdPath(out->fd());
      in.subtitlesPath = assPath;
      in.face = face.get();
      in.drawCaptions = !p.tools.Libass;
      in.extras = e.c.extras;
      in.gif = pass ? &*pass : nullptr;
      auto r = pipe(e.encodes, in);
      in.face = nullptr;
      in.gif = nullptr;
      face.reset();
      return r;
    };
    auto encoded = encode();
    // A render that ran one after the other would have met filming's failure first.
    if (j == 0) TRY(encoded ? e.filming.wait() : e.filming.stop());
    if (encoded) encoded = out->Commit();
    if (!encoded) return fin.failed(encoded.error());
    out.reset();
    if (auto r = fin.finish(loc, mp4, std::move(pass)); !r) return base::Fail(r.error());
  }
  return fin.done();
}

}  // namespace engine
