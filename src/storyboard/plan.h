// Timeline planning: each action's screen time, the storyboard's length, and the layout of
// the actions as timed steps with caption cues per subtitle locale.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "storyboard/storyboard.h"

namespace storyboard {

// A timed action. Index counts every action of the storyboard from 0, including actions
// that get no step (those lasting 0 ms).
struct Step {
  storyboard::Action Action;
  int64_t Index = 0;
  int64_t StartMs = 0;
  int64_t EndMs = 0;  // StartMs + duration
  bool operator==(const Step&) const = default;
};

// A caption cue on the video's timeline, in milliseconds.
struct Cue {
  int64_t StartMs = 0;
  int64_t EndMs = 0;
  std::string Text;
  bool operator==(const Cue&) const = default;
};

// A crossfade between scenes: from the last frame before StartMs into the first frame at
// EndMs. It takes time of its own, so everything after it starts later.
struct Fade {
  int64_t StartMs = 0;
  int64_t EndMs = 0;
  bool operator==(const Fade&) const = default;
};

// The video is an intro card, the actions, then an outro card; the cards last 0 ms when the
// brand has no text for them.
struct Timeline {
  std::vector<Step> Steps;                           // in timeline order
  int64_t TotalMs = 0;                               // the final clock value, both cards included
  int64_t IntroMs = 0;                               // the intro card: [0, IntroMs)
  int64_t OutroMs = 0;                               // the outro card: [TotalMs - OutroMs, TotalMs)
  std::map<std::string, std::vector<Cue>> Cues;      // locale -> cues; locales without cues absent
  std::vector<Fade> Fades;                           // in timeline order
};

// The default length of a fade between scenes.
inline constexpr int64_t kDefaultTransitionMs = 400;
// How long the scene at `index` fades in: 0 for a cut and for the first scene, which has
// nothing before it to fade from.
int64_t TransitionMs(const Storyboard& sb, size_t index);

// Screen time of one action in milliseconds (may be 0 or negative for waits).
int64_t ActionDuration(const Action& a);
// Sum of ActionDuration over every action, negative values included, plus the title cards
// and the fades between scenes.
int64_t DurationMs(const Storyboard& sb);
// Steps, total length and caption cues. The intro card comes first, so every step and cue
// starts after it; cues end where an outro card begins. Cues of one locale never overlap and
// keep 50 ms apart (a cue is never shortened below zero length).
Timeline Plan(const Storyboard& sb);

// Caption text for a locale: the locale's entry, else the default locale's, else "en"'s.
std::string captionText(const std::string& locale, const std::string& defaultLocale, const Action& a);

}  // namespace storyboard
