// Filming: perform every action on the live page, screenshot after each, and record a visual
// for every action that owns a timed step.
#include <algorithm>
#include <functional>
#include <string_view>
#include <unordered_map>

#include "cdp/cdp.h"
#include "engine/internal.h"
#include "image/image.h"

namespace engine {

namespace {

// Performs the storyboard's actions in order through a Page and turns each action with a step in
// the plan into a visual: the screenshot taken afterwards, plus where pointer, zoom and focus
// start and end. BrowserPage forwards the Page calls to a browser session it only refers to, so
// that session must outlive it. The film overload that returns a vector wraps the one that hands
// each visual to a callback. The first call that fails ends filming with its error, though visuals
// already handed over stay with the receiver.
class BrowserPage : public Page {
 public:
  explicit BrowserPage(cdp::Browser& b) : b_(b) {}
  base::Result<void> Navigate(const base::Context& ctx, const std::string& url, const std::string& waitUntil,
                              base::Duration timeout) override {
    return b_.Navigate(ctx, url, waitUntil, timeout);
  }
  base::Result<std::pair<point, point>> Query(const base::Context& ctx, const std::string& selector) override {
    auto box = TRY(b_.Query(ctx, selector));
    return std::pair<point, point>{{box.X, box.Y}, {box.Width, box.Height}};
  }
  base::Result<void> Mouse(const base::Context& ctx, const std::string& type, double x, double y) override {
    return b_.Mouse(ctx, type, x, y);
  }
  base::Result<void> Click(const base::Context& ctx, double x, double y) override { return b_.Click(ctx, x, y); }
  base::Result<void> Type(const base::Context& ctx, const std::string& selector, const std::string& text,
                          base::Duration delay, bool clear) override {
    return b_.Type(ctx, selector, text, delay, clear);
  }
  base::Result<void> Scroll(const base::Context& ctx, int dy) override { return b_.Scroll(ctx, dy); }
  base::Result<std::string> CapturePNG(const base::Context& ctx) override { return b_.CapturePNG(ctx); }

 private:
  cdp::Browser& b_;
};

// The box is a top-left corner and a size, as Query returns it: corner (100, 40) with size (200,
// 60) gives (200, 70).
point center(const std::pair<point, point>& box) {
  return {box.first.X + box.second.X * 0.5, box.first.Y + box.second.Y * 0.5};
}

}  // namespace

std::unique_ptr<Page> pageOf(cdp::Browser& b) { return std::make_unique<BrowserPage>(b); }

base::Duration storyboardMs(int64_t ms) {
  using namespace std::chrono;
  // Beyond two days a wait is as good as endless; further on, nanoseconds overflow (a huge
  // time-out would turn into an instant one).
  constexpr int64_t kMostMs = 48LL * 3600 * 1000;
  return milliseconds(std::clamp<int64_t>(ms, 0, kMostMs));
}

base::Duration actionDeadline(const storyboard::Action& a) {
  using namespace std::chrono;
  base::Duration d = a.TimeoutMs > 0 ? storyboardMs(a.TimeoutMs) : milliseconds(15000);
  // A click asking for 60000 ms gets 20 s; a goto asking for the same keeps its 60 s.
  if (a.Type != "goto") d = std::min<base::Duration>(d, milliseconds(20000));
  return d;
}

base::Result<std::vector<visual>> film(const base::Context& ctx, Page& page, const storyboard::Storyboard& sb,
                                       const PlanResult& plan) {
  std::vector<visual> out;
  // On an error the visuals gathered so far are dropped with the vector.
  TRY(film(ctx, page, sb, plan, [&](visual&& v) { out.push_back(std::move(v)); }));
  return out;
}

base::Result<void> film(const base::Context& ctx, Page& page, const storyboard::Storyboard& sb,
                        const PlanResult& plan, const std::function<void(visual&&)>& add) {
  // Keyed by action index. The values point into plan.Steps, so the plan must stay unchanged while
  // filming runs; for a repeated index the first step wins.
  std::unordered_map<int64_t, const storyboard::Step*> steps;
  for (const auto& s : plan.Steps) steps.emplace(s.Index, &s);

  const double vw = static_cast<double>(sb.Browser.Viewport.Width);
  const double vh = static_cast<double>(sb.Browser.Viewport.Height);
  // Pointer, zoom and focus carry over from one action to the next, so each visual starts where
  // the action before it ended.
  point pointer{80, 80};
  double zoom = 1;
  point focus{vw * 0.5, vh * 0.5};

  size_t added = 0;
  // A page that did not change between actions (a wait, a caption, our own highlight or zoom)
  // screenshots to the same bytes: those visuals share one copy, which the frame loop then
  // decodes and scales once for all of them. Only the visuals hold the copies: a frame loop
  // that is done with a screenshot may drop it while filming goes on.
  std::unordered_multimap<size_t, std::weak_ptr<const std::string>> seen;
  auto share = [&](std::string png) {
    // The hash only narrows the search; the bytes are compared below, so two screenshots with
    // equal hashes are never mixed up.
    size_t h = std::hash<std::string_view>{}(png);
    auto [lo, hi] = seen.equal_range(h);
    for (auto it = lo; it != hi;) {
      // Locking keeps the copy alive during the comparison even if the frame loop lets go of it
      // meanwhile. Expired entries met on the way are erased.
      auto p = it->second.lock();
      if (!p) {
        it = seen.erase(it);
        continue;
      }
      if (*p == png) return p;
      ++it;
    }
    auto p = std::make_shared<const std::string>(std::move(png));
    seen.emplace(h, p);
    return p;
  };
  // Counts actions across all scenes without restarting, because the plan's step indexes are
  // looked up with it.
  int64_t j = 0;
  for (const auto& scene : sb.Scenes) {
    for (const auto& a : scene.Actions) {
      // One deadline covers the whole action, its queries and the screenshot included.
      base::Context actx = base::Context::WithTimeout(ctx, actionDeadline(a));
      point newPointer = pointer;
      double newZoom = zoom;
      point newFocus = focus;
      std::optional<hl> highlight;
      bool ripple = false;
      point rippleAt{0, 0};

      const std::string& type = a.Type;
      if (type == "goto") {
        TRY(page.Navigate(actx, a.URL, a.WaitUntil.empty() ? "load" : a.WaitUntil, storyboardMs(a.TimeoutMs)));
      } else if (type == "move" || type == "hover") {
        auto box = TRY(page.Query(actx, a.Selector));
        newPointer = center(box);
        TRY(page.Mouse(actx, "mouseMoved", newPointer.X, newPointer.Y));
      } else if (type == "click") {
        auto box = TRY(page.Query(actx, a.Selector));
        point c = center(box);
        TRY(page.Click(actx, c.X, c.Y));
        newPointer = c;
        if (storyboard::RippleOrDefault(a)) {
          ripple = true;
          rippleAt = c;
        }
      } else if (type == "type") {
        TRY(page.Type(actx, a.Selector, storyboard::TextString(a), storyboardMs(a.DelayMs),
                      storyboard::ClearOrDefault(a)));
      } else if (type == "scroll") {
        TRY(page.Scroll(actx, static_cast<int>(a.DeltaY)));
      } else if (type == "highlight") {
        auto box = TRY(page.Query(actx, a.Selector));
        hl h;
        h.x = box.first.X;
        h.y = box.first.Y;
        h.w = box.second.X;
        h.h = box.second.Y;
        h.style = a.Style.empty() ? "ring" : a.Style;
        h.color = a.Color.empty() ? "#38bdf8" : a.Color;
        // A padding of 0 reads as not set and becomes 10.
        h.pad = a.Padding == 0 ? 10 : static_cast<double>(a.Padding);
        highlight = h;
      } else if (type == "zoom") {
        std::string target = a.Target.empty() ? "cursor" : a.Target;
        newZoom = a.Scale == 0 ? 1.5 : a.Scale;
        // A scale of 0 has become 1.5 by now; 5 is cut to 3 and 0.5 is raised to 1, so a zoom
        // never shrinks the page.
        newZoom = std::clamp(newZoom, 1.0, 3.0);
        if (target == "point") {
          newFocus = {a.X, a.Y};
        } else if (target == "reset") {
          newZoom = 1;
          newFocus = {vw * 0.5, vh * 0.5};
        } else if (target == "selector") {
          newFocus = center(TRY(page.Query(actx, a.Selector)));
        } else {
          // Reached for "cursor" and for any target not named above. The pointer is where earlier
          // actions left it, since a zoom does not move it.
          newFocus = pointer;
        }
      }

      // Taken for actions without a step too, so a failed capture ends filming there as well.
      // Action types not handled above do nothing to the page and come straight here.
      std::string png = TRY(page.CapturePNG(actx));
      auto it = steps.find(j);
      if (it != steps.end()) {
        visual v;
        // The size has to be read before share takes the bytes by move.
        auto size = image::PNGSize(png);
        if (!size) return base::Fail(base::Wrapf(size.error(), "decode screenshot: "));
        v.img.w = size->first;
        v.img.h = size->second;
        v.img.png = share(std::move(png));
        v.start = static_cast<int>(it->second->StartMs);
        v.end = static_cast<int>(it->second->EndMs);
        // A first move to (200, 70) records from (80, 80) to (200, 70); the next visual then
        // starts at (200, 70).
        v.from = pointer;
        v.to = newPointer;
        v.fromZoom = zoom;
        v.toZoom = newZoom;
        v.fromFocus = focus;
        v.toFocus = newFocus;
        v.easing = a.Easing;
        v.highlight = highlight;
        v.ripple = ripple;
        v.rippleAt = rippleAt;
        v.action = static_cast<int>(j);
        add(std::move(v));
        ++added;
      }
      // Runs only after the visual has taken both old and new values, and also for actions without
      // a step, so that a later visual does not start from a stale place.
      pointer = newPointer;
      zoom = newZoom;
      focus = newFocus;
      ++j;
    }
  }
  // Covers a board without actions as well as a plan whose indexes match none of them.
  if (added == 0) return base::Fail("no frames to render");
  return {};
}

}  // namespace engine
