/*
 * Lays a storyboard's actions end to end on one millisecond clock. ActionDuration gives an
 * action's screen time; Plan walks the scenes in order, emits a step and advances the clock when
 * that time is positive, and opens caption cues at the current clock with text from captionText. A
 * second pass then trims cue ends, because that needs the following cue's start. DurationMs only
 * sums the same times.
 */
#include "storyboard/plan.h"

#include <cstdint>

#include "base/utf8.h"

namespace storyboard {

namespace {

// Storyboards may carry any 64-bit number; sums and products saturate instead of wrapping,
// so an absurd duration stays absurd (and validation refuses it) rather than turning small.
int64_t addSat(int64_t a, int64_t b) {
  int64_t r;
  // Addition overflows only when both operands share a sign, so the sign of b alone picks the
  // bound.
  if (__builtin_add_overflow(a, b, &r)) return b > 0 ? INT64_MAX : INT64_MIN;
  return r;
}
int64_t mulSat(int64_t a, int64_t b) {
  int64_t r;
  if (__builtin_mul_overflow(a, b, &r)) return (a > 0) == (b > 0) ? INT64_MAX : INT64_MIN;
  return r;
}

}  // namespace

int64_t ActionDuration(const Action& a) {
  auto positiveOr = [&](int64_t def) { return a.DurationMs > 0 ? a.DurationMs : def; };
  const std::string& t = a.Type;
  if (t == "goto") return positiveOr(400);
  if (t == "move") return positiveOr(500);
  if (t == "click") return positiveOr(350);
  if (t == "hover") return positiveOr(450);
  if (t == "scroll") return positiveOr(650);
  if (t == "highlight") return positiveOr(800);
  if (t == "zoom") return positiveOr(550);
  if (t == "wait") return a.Ms > 0 ? a.Ms : a.DurationMs;
  if (t == "type") {
    if (a.DurationMs > 0) return a.DurationMs;
    const int64_t delay = a.DelayMs > 0 ? a.DelayMs : 40;
    int64_t chars = static_cast<int64_t>(base::utf8::RuneCount(TextString(a)));
    if (chars < 1) chars = 1;
    // Five characters at the default 40 ms give 5 * 40 + 200 = 400 ms; empty text counts as one
    // character and gives 240.
    return addSat(mulSat(delay, chars), 200);
  }
  if (t == "caption") return BlockingOrDefault(a) ? a.DurationMs : 0;
  return 0;
}

int64_t DurationMs(const Storyboard& sb) {
  int64_t total = 0;
  for (const auto& scene : sb.Scenes) {
    for (const auto& a : scene.Actions) total = addSat(total, ActionDuration(a));
  }
  return total;
}

std::string captionText(const std::string& locale, const std::string& defaultLocale, const Action& a) {
  auto m = TextMap(a);
  if (!m) return "";
  for (const std::string* key : {&locale, &defaultLocale}) {
    auto it = m->find(*key);
    // An empty entry counts as missing, so the search moves on to the next locale.
    if (it != m->end() && !it->second.empty()) return it->second;
  }
  auto it = m->find("en");
  if (it != m->end() && !it->second.empty()) return it->second;
  return "";
}

Timeline Plan(const Storyboard& sb) {
  Timeline tl;
  int64_t clock = 0;
  int64_t index = 0;
  for (const auto& scene : sb.Scenes) {
    for (const auto& a : scene.Actions) {
      const int64_t d = ActionDuration(a);
      if (a.Type == "caption" && sb.Subtitles.Enabled) {
        for (const auto& locale : sb.Subtitles.Locales) {
          std::string text = captionText(locale, sb.Project.DefaultLocale, a);
          // Non-blocking captions take no timeline time but still show for their duration.
          if (!text.empty()) tl.Cues[locale].push_back(Cue{clock, addSat(clock, a.DurationMs), std::move(text)});
        }
      }
      // Actions of zero or negative length get no step and leave the clock alone, so it never runs
      // backwards.
      if (d > 0) {
        tl.Steps.push_back(Step{a, index, clock, addSat(clock, d)});
        clock = addSat(clock, d);
      }
      index++;
    }
  }
  tl.TotalMs = clock;
  // Cues of one locale never overlap and keep 50 ms apart; none is cut below zero length.
  for (auto& [locale, cues] : tl.Cues) {
    for (size_t i = 1; i < cues.size(); i++) {
      Cue& prev = cues[i - 1];
      const int64_t limit = addSat(cues[i].StartMs, -50);
      if (prev.EndMs > limit) prev.EndMs = limit;
      // With a start of 980 and the next cue at 1000, the limit 950 lies before the start, so the
      // end is raised back to 980.
      if (prev.EndMs < prev.StartMs) prev.EndMs = prev.StartMs;
    }
  }
  return tl;
}

}  // namespace storyboard
