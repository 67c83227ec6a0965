// Engine internals: filming records, the frame timeline and the encoding pipe.
#pragma once

#include <atomic>
#include <condition_variable>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/fs.h"
#include "compositor/compositor.h"
#include "engine/engine.h"
#include "ffmpeg/ffmpeg.h"
#include "image/image.h"
#include "storyboard/plan.h"
#include "storyboard/storyboard.h"
#include "subtitle/fonts.h"

namespace cdp {
class Browser;
}
namespace workspace {
class Root;
}

namespace engine {

struct point {
  double X = 0;
  double Y = 0;
  friend bool operator==(const point&, const point&) = default;
};

struct hl {
  double x = 0, y = 0, w = 0, h = 0;
  std::string style;
  std::string color;
  double pad = 0;
};

// A screenshot kept as PNG bytes until a frame needs its pixels; decoding is the frame
// loop's job, once per visual per encode.
struct Shot {
  std::shared_ptr<const std::string> png;
  int w = 0;
  int h = 0;
};

// One filmed step: a still page plus the endpoints of everything that moves over it.
struct visual {
  Shot img;
  int start = 0;
  int end = 0;
  point from, to;
  double fromZoom = 1, toZoom = 1;
  point fromFocus, toFocus;
  std::string easing;
  std::optional<hl> highlight;
  bool ripple = false;
  point rippleAt;
  int action = -1;  // the action filmed, counting across scenes; -1 when not known
};

// Page operations filming needs; the browser session implements them, tests may fake them.
class Page {
 public:
  virtual ~Page() = default;
  virtual base::Result<void> Navigate(const base::Context& ctx, const std::string& url, const std::string& waitUntil,
                                      base::Duration timeout) = 0;
  virtual base::Result<std::pair<point, point>> Query(const base::Context& ctx, const std::string& selector) = 0;  // (x,y),(w,h)
  virtual base::Result<void> Mouse(const base::Context& ctx, const std::string& type, double x, double y) = 0;
  virtual base::Result<void> Click(const base::Context& ctx, double x, double y) = 0;
  virtual base::Result<void> Type(const base::Context& ctx, const std::string& selector, const std::string& text,
                                  base::Duration delay, bool clear) = 0;
  virtual base::Result<void> Scroll(const base::Context& ctx, int dy) = 0;
  virtual base::Result<std::string> CapturePNG(const base::Context& ctx) = 0;
};
std::unique_ptr<Page> pageOf(cdp::Browser& b);

using PlanResult = storyboard::Timeline;

// Milliseconds from a storyboard as a duration: below 0 counts as 0, beyond two days as two days.
base::Duration storyboardMs(int64_t ms);
// A deadline for one action: its own time-out when positive, else 15 s; at most 20 s except goto.
base::Duration actionDeadline(const storyboard::Action& a);

base::Result<std::vector<visual>> film(const base::Context& ctx, Page& page, const storyboard::Storyboard& sb,
                                       const PlanResult& plan);
// The same, handing each visual to add as soon as it is filmed.
base::Result<void> film(const base::Context& ctx, Page& page, const storyboard::Storyboard& sb,
                        const PlanResult& plan, const std::function<void(visual&&)>& add);

// The visuals of a render as filming makes them, so that frames can be composed and encoded
// while the page is still being filmed. Filming adds at the back; a frame loop reads the
// visuals already there, which never move (room for every planned step is made up front).
class Footage {
 public:
  // steps: how many visuals the plan has room for. ahead: how far filming may run in front of
  // the frame loop, in visuals; a frame loop that drops the screenshots behind it (release)
  // thus bounds how many are held, however long the board is.
  explicit Footage(size_t steps, size_t ahead = SIZE_MAX);

  // Filming: publishes one more visual; waits while filming is too far ahead. False when the
  // plan has no room for it (filming and plan disagree), and then it is not added.
  bool add(visual v);
  // Filming has ended, successfully or not: no more visuals will come.
  void end();

  // Frame loop: waits until visual k is there, filming has ended, or stop is set; returns the
  // visuals there are (more than k unless filming ended early or the loop was stopped).
  std::span<const visual> waitFor(size_t k, const std::atomic<bool>& stop) const;
  // Frame loop: it is at visual k now; the visuals before it are not needed again by this loop.
  // With release, their screenshots are dropped (the loop must be the render's last).
  void reached(size_t k, bool release);
  // Frame loop: it has stopped; filming no longer waits for it. Wakes a waitFor blocked on stop.
  void leave();

  // Every visual; only once filming has ended.
  const std::vector<visual>& all() const { return v_; }

 private:
  mutable std::mutex mu_;
  mutable std::condition_variable cv_;
  std::vector<visual> v_;
  size_t ready_ = 0;     // visuals published
  size_t reached_ = 0;   // the frame loop's visual
  size_t released_ = 0;  // screenshots dropped before this visual
  size_t ahead_;
  bool ended_ = false;
  bool left_ = false;
};

double ease(const std::string& name, double x);
point bezier(double x0, double y0, double x1, double y1, double t);
double scaleAxis(int imgSize, int viewportSize, double v);  // imgSize < 1: no image
inline double scaleAxis(const Shot* img, int viewportSize, bool horizontal, double v) {
  if (!img) return v;
  return scaleAxis(horizontal ? img->w : img->h, viewportSize, v);
}

// The title card showing at an instant: none, the intro or the outro, and the opacity of its
// text, which fades in and out (in 1/255 steps, so the still middle of a card repeats frames).
enum class CardKind { None, Intro, Outro };
struct CardAt {
  CardKind kind = CardKind::None;
  uint8_t alpha = 0;
};
CardAt cardAt(const PlanResult& plan, int t);
// The card's text for the storyboard, empty for none.
const std::string& cardText(const storyboard::Storyboard& sb, CardKind kind);

// Everything that decides one frame's pixels except the decoded image itself.
struct FrameSpec {
  int visual = -1;  // index into visuals; -1 on a title card
  CardAt card;      // a title card instead of a page
  compositor::Frame frame;  // Image left null; filled by the caller
  // In a fade between scenes: the scene before's last frame, which `frame` (the next scene's
  // first) covers by mix/255. fromVisual is -1 outside fades.
  int fromVisual = -1;
  compositor::Frame from;
  uint8_t mix = 0;
  bool operator==(const FrameSpec& o) const;
};

// The keystroke overlay at an instant: the characters of the latest type step typed by t
// (the tail of a long text after an ellipsis, control characters as spaces, invalid bytes
// as U+FFFD), held kKeysHoldMs after its last character and then faded out over kKeysFadeMs.
struct KeysAt {
  std::string text;  // empty: no label
  double alpha = 0;
};
inline constexpr int kKeysHoldMs = 1200;
inline constexpr int kKeysFadeMs = 250;
inline constexpr size_t kKeysMaxChars = 32;
KeysAt keysAt(const PlanResult& plan, int t);

// The pointer drawn over the page: the stage's cursor style.
std::string pointerStyle(const storyboard::Storyboard& sb);

// Which visual is on screen at t and where everything is.
FrameSpec frameAt(std::span<const visual> visuals, const PlanResult& plan, const storyboard::Storyboard& sb,
                  const std::string& locale, int t, int vw, int vh, bool drawCaptions,
                  const compositor::FontFace* face);

// composeAt: the frame for instant t, decoding the visual's screenshot.
image::RGBA composeAt(const compositor::Stage& st, const std::vector<visual>& visuals, const PlanResult& plan,
                      const storyboard::Storyboard& sb, const std::string& locale, int t, int vw, int vh,
                      bool drawCaptions, const compositor::FontFace* face);

struct PipeInputs {
  const ffmpeg::Tools* tools = nullptr;
  const compositor::Stage* stage = nullptr;
  // Progress reports of the frame loop (may be null or empty), and the workspace voice-overs
  // are read beneath.
  const std::function<void(const Progress&)>* progress = nullptr;
  const workspace::Root* ws = nullptr;
  const std::vector<visual>* visuals = nullptr;
  // Instead of visuals: the footage being filmed. Frames wait for their visual to be filmed;
  // with releaseShots (the render's last frame loop) screenshots are dropped once behind.
  Footage* footage = nullptr;
  bool releaseShots = false;
  // The GIF's first pass, run by the encode beside the MP4.
  const ffmpeg::GIFPass* gif = nullptr;
  const storyboard::Storyboard* board = nullptr;
  const PlanResult* plan = nullptr;
  std::string locale;
  int width = 0, height = 0, fps = 30, frames = 1;
  std::string outputPath;
  std::string subtitlesPath;
  const compositor::FontFace* face = nullptr;
  bool drawCaptions = false;
  const compositor::FontFace* cardFace = nullptr;  // title cards; none draws the bitmap font
  const compositor::FontFace* keysFace = nullptr;  // the keystroke label; none: the bitmap font
  ffmpeg::EncodeExtras extras;                      // fonts for the ass filter, music
  // Each composed frame is also converted to I420 once, for an encoder that takes that.
  bool i420 = false;
};

// Streams every frame into one FFmpeg encode. Frames are composed on a second thread while
// FFmpeg takes the previous ones; a frame whose inputs equal the previous one's is sent again
// without composing.
base::Result<void> pipe(const base::Context& ctx, const PipeInputs& in);


// The frame loop of pipe without the encoder: every frame, in order, goes to sink on the
// caller's thread (which also reports progress). A frame's bytes stay unchanged until the
// sink has taken the next one, and the last frames stay until done (called after the last
// frame was sunk, its error returned) has returned, so a sink may hand out the memory
// itself instead of a copy. The I420 bytes are the frame's conversion with PipeInputs::i420,
// else empty.
using FrameSink = std::function<base::Result<void>(const image::RGBA&, std::span<const uint8_t> i420)>;
base::Result<void> streamFrames(const base::Context& ctx, const PipeInputs& in, const FrameSink& sink,
                                const std::function<base::Result<void>()>& done = {});


// Where a locale's file of kind ext goes: the output directory and the file-name pattern,
// confined to the root.
base::Result<std::string> outputPath(const std::string& root, const storyboard::Storyboard& sb,
                                     const std::string& locale, const std::string& ext);

// Frames of an encode: fps × total ÷ 1000, at least 1.
int frameCount(int fps, int totalMs);

// ---- the storyboard's own look: pictures, fonts, music ----

// What a render takes from the user's files, read and checked before the browser starts.
struct Assets {
  image::RGBA backdrop;         // background type "image"
  image::RGBA logo;             // brand logo
  base::UniqueFd music;         // background music, opened beneath the root for FFmpeg
  subtitle::FontMatch family;   // the caption font_family, when found
  bool familyMissing = false;   // a font_family was given and not found
};
base::Result<Assets> loadAssets(const workspace::Root& ws, const storyboard::Storyboard& sb);

// The storyboard's backdrop kind, shadow shape and logo on top of the stage options.
void applyLook(compositor::Options& opt, const storyboard::Storyboard& sb, const Assets& a);

// How burnt subtitles name their font, and the font they are measured with (pill boxes).
struct CaptionFont {
  std::string assName = "Arial";
  subtitle::FontMatch measure;
};
CaptionFont captionFont(const Assets& a);

// The title cards' face: the caption font at twice the caption size, smaller when the widest
// line would not fit in nine tenths of the width. nullptr: the bitmap font. A font in the
// fonts directory that cannot be read (a FIFO, a link out) fails as the captions' would.
base::Result<std::unique_ptr<compositor::FontFace>> openCardFace(const storyboard::Storyboard& sb, const Assets& a,
                                                                 const workspace::Root& ws, int width, int height);

// The locale's ASS file: the style of the storyboard, its font, its box (pills drawn as shapes).
base::Result<void> writeASS(const storyboard::Storyboard& sb, const PlanResult& plan, const std::string& locale,
                            int width, int height, const std::string& assPath, const CaptionFont& font);

}  // namespace engine
