// Preparing a render: everything that can fail before a browser or an encoder starts.
#include "engine/prepare.h"

#include <algorithm>

#include "base/strings.h"
#include "storyboard/template.h"
#include "storyboard/validate.h"
#include "subtitle/fonts.h"
#include "workspace/picture.h"

namespace engine {

namespace {

// The error with the setting's name in front, so a damaged file says which one it is.
template <class T>
base::Result<T> named(base::Result<T> r, const std::string& what) {
  if (r) return r;
  return base::Fail(base::Error::Wrap(what + ": " + r.error().message(), r.error()));
}

bool contains(const std::vector<std::string>& v, const std::string& s) {
  return std::find(v.begin(), v.end(), s) != v.end();
}

}  // namespace

base::Result<Assets> loadAssets(const workspace::Root& ws, const storyboard::Storyboard& sb) {
  Assets a;
  const auto& bg = sb.Stage.Background;
  if (bg.Type == "image" && !base::IsBlank(bg.ImagePath)) a.backdrop = TRY(workspace::ReadPicture(ws, bg.ImagePath, "background image"));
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

base::Result<Prepared> prepare(const base::Context& ctx, const Request& req, Needs needs) {
  PreparedRender r = TRY(prepareRender(req, needs));
  Prepared p(std::move(r.Root));
  p.progress = std::move(r.Progress);
  p.sb = std::move(r.Board);
  p.outDir = std::move(r.OutDir);
  p.locales = std::move(r.Locales);
  p.tools = std::move(r.Tools);
  p.chrome = std::move(r.Chrome);
  p.width = r.Width;
  p.height = r.Height;
  p.plan = std::move(r.Plan);
  const storyboard::Storyboard& sb = p.sb;

  // The user's pictures, music and fonts, read before the browser starts: a damaged logo
  // fails the render at once.
  p.assets = TRY(loadAssets(p.ws, sb));
  if (p.assets.familyMissing) {
    p.report(Progress{"fonts", 0, 0, 0, "",
                      "font family " + base::Quote(std::string(base::TrimSpace(sb.Subtitles.Style.FontFamily))) +
                          " not found; captions use each locale's default font"});
  }
  p.capFont = captionFont(p.assets);
  // Music FFmpeg cannot play fails here, named, not as a broken pipe once the frames flow.
  if (p.assets.music && needs.encode) {
    base::Context pctx = base::Context::WithTimeout(ctx, ffmpeg::ProbeDeadline());
    TRY(named(ffmpeg::ProbeAudio(pctx, p.tools.FFprobe, base::FdPath(p.assets.music.get())),
              "bgm " + sb.Audio.BGM.Path));
  }

  p.wantMP4 = contains(sb.Output.Formats, "mp4");
  p.wantGIF = contains(sb.Output.Formats, "gif");
  p.fps = static_cast<int>(sb.Output.FPS);
  p.frames = frameCount(p.fps, static_cast<int>(p.plan.TotalMs));
  return p;
}

}  // namespace engine
