// Preview: one frame of a board, from its take or from a filming made for it.
#include "engine/preview.h"

#include <algorithm>
#include <memory>

#include "base/strings.h"
#include "cdp/cdp.h"
#include "engine/filming.h"
#include "engine/take.h"

namespace engine {

// Makes one PNG of a board at a chosen millisecond. Preview prepares the board, checks the time
// and locale, then takes its visuals from a stored take or, when there is none and filming is
// allowed, films the whole board. composeStill asks frameAt what shows at that moment and draws a
// title card, one visual or a crossfade of two. It decodes screenshots already in memory, so those
// of a stored take must be loaded before it is called.
std::string seconds(int64_t ms) { return storyboard::FormatDecimal(static_cast<double>(ms) / 1000.0) + "s"; }

base::Result<image::RGBA> composeStill(const Prepared& p, const Composition& c, std::span<const visual> visuals,
                                       const std::string& locale, int t, const compositor::FontFace* face) {
  const auto& sb = p.sb;
  const int vw = static_cast<int>(sb.Browser.Viewport.Width);
  const int vh = static_cast<int>(sb.Browser.Viewport.Height);
  FrameSpec spec = frameAt(visuals, p.plan, sb, locale, t, vw, vh, true, face);
  if (!spec.frame.Keys.empty()) spec.frame.KeysFace = spec.from.KeysFace = c.keysFace.get();
  image::RGBA out;
  // A card needs no screenshot, so it returns before any decoding. Its alpha is scaled from 255:
  // 51 gives an opacity of 0.2.
  if (spec.card.kind != CardKind::None) {
    compositor::ComposeCard(c.stage, compositor::Card{cardText(sb, spec.card.kind), c.cardFace.get(),
                                                      spec.card.alpha / 255.0},
                            out);
    return out;
  }
  auto decode = [&](int i) -> base::Result<image::RGBA> {
    const Shot& shot = visuals[static_cast<size_t>(i)].img;
    if (!shot.png) return base::Fail("decode screenshot: screenshot missing");
    auto d = image::DecodePNG(*shot.png);
    if (!d) return base::Fail(base::Wrapf(d.error(), "decode screenshot: "));
    return std::move(*d);
  };
  image::RGBA img = TRY(decode(spec.visual));
  // The spec only borrows the pixels, so img must outlive the compositing below. An empty image is
  // passed as null.
  spec.frame.Image = img.empty() ? nullptr : &img;
  if (spec.fromVisual >= 0) {
    image::RGBA before = TRY(decode(spec.fromVisual));
    spec.from.Image = before.empty() ? nullptr : &before;
    image::RGBA fromFrame;
    compositor::ComposeInto(c.stage, spec.from, fromFrame);
    compositor::ComposeInto(c.stage, spec.frame, out);
    // out serves as both the incoming frame and the destination, so it must be fully composed
    // before the mix.
    compositor::Crossfade(fromFrame, out, spec.mix, out);
    return out;
  }
  compositor::ComposeInto(c.stage, spec.frame, out);
  return out;
}

base::Result<Still> Preview(const base::Context& ctx, const Request& req, int atMs, const std::string& locale,
                            bool film) {
  Prepared p = TRY(prepare(ctx, req, Needs{.encode = false, .browser = false}));
  const int64_t total = p.plan.TotalMs;
  // The end is exclusive: with a total of 7200, 7199 is accepted and 7200 fails as "7.2s". This
  // runs before a browser is launched.
  if (atMs < 0 || atMs >= total) {
    return base::Fail(seconds(atMs) + " is outside the video, which lasts " + seconds(total));
  }
  Still st;
  st.AtMs = atMs;
  st.DurationMs = static_cast<int>(total);
  st.Locale = locale.empty() ? p.locales.front() : locale;
  if (std::find(p.locales.begin(), p.locales.end(), st.Locale) == p.locales.end()) {
    std::string list;
    for (const auto& l : p.locales) list += (list.empty() ? "" : ", ") + l;
    return base::Fail("locale " + base::Quote(st.Locale) + " is not one the board renders (" + list + ")");
  }
  st.Width = p.width;
  st.Height = p.height;
  st.Take = takeKey(p.sb);

  std::optional<Take> take = TRY(findTake(p.ws, st.Take));
  std::vector<visual> visuals;
  // Filming for a preview: the whole board first, kept as a take for the next one.
  std::unique_ptr<cdp::Browser> browser;
  std::optional<Footage> footage;
  if (!take && !film) return base::Fail(kNoFootage);
  if (!take) {
    st.Filmed = true;
    p.chrome = TRY(findBrowser(req));
    browser = TRY(launchBrowser(ctx, p, req));
    footage.emplace(p.plan.Steps.size());
    footage->leave();  // no frame loop: filming never waits
    TakeWriter writer(p.ws, takeMeta(p, req, st.Take));
    TRY(filmInto(*browser, p, *footage, [&](const visual& v) { writer.add(v); })(ctx));
    browser.reset();
    // A take that cannot be kept is only reported; the preview carries on with the footage in
    // memory.
    if (auto c = writer.commit(); !c) {
      p.report(Progress{"footage", 0, 0, 1, "", "Footage not kept: " + c.error().message()});
    }
    visuals = footage->all();
  }

  Composition c = TRY(composition(p, ""));
  auto face = TRY(captionFace(p, st.Locale));
  if (take) {
    // Only the screenshots this frame shows are read.
    std::vector<int> shotOf;
    visuals = TRY(takeVisuals(*take, p.sb, p.plan, &shotOf));
    const int vw = static_cast<int>(p.sb.Browser.Viewport.Width);
    const int vh = static_cast<int>(p.sb.Browser.Viewport.Height);
    // This first pass only finds which visuals the frame uses; composeStill works out the full
    // spec again. A negative index means there is nothing to load. For visuals 3 and 2, the shots
    // read are shotOf[3] and shotOf[2], since visual and shot numbers may differ.
    FrameSpec spec = frameAt(visuals, p.plan, p.sb, st.Locale, atMs, vw, vh, false, nullptr);
    for (int i : {spec.visual, spec.fromVisual}) {
      if (i >= 0) visuals[static_cast<size_t>(i)].img.png = TRY(readShot(p.ws, *take, shotOf[static_cast<size_t>(i)]));
    }
  }
  image::RGBA frame = TRY(composeStill(p, c, visuals, st.Locale, atMs, face.get()));
  st.PNG = TRY(image::EncodePNG(frame));
  return st;
}

}  // namespace engine
