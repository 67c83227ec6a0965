#include <gtest/gtest.h>
#include <sys/stat.h>

#include <atomic>
#include <cmath>
#include <fstream>
#include <functional>
#include <sstream>
#include <thread>

#include "base/utf8.h"
#include "engine/internal.h"
#include "pictures.h"
#include "support/support.h"

namespace {

using namespace engine;

TEST(Timeline, Ease) {
  struct Case {
    const char* name;
    double x, want;
  } cases[] = {
      {"cubic-out", 0.5, 0.875},   {"ease-in-out", 0.25, 0.15625}, {"", 0.25, 0.0625},
      {"cubic-in-out", 0.75, 0.9375}, {"spring", 0, 0},          {"spring", 1, 1},
      {"spring", 0.5, 1.015625},   {"linear", 0.3, 0.3},          {"bogus", 0.25, 0.0625},
  };
  for (const auto& c : cases) EXPECT_NEAR(ease(c.name, c.x), c.want, 1e-9) << c.name << " " << c.x;
  EXPECT_NEAR(ease("spring", 0.1), 1.25, 1e-9);
  EXPECT_NEAR(ease("spring", 0.25), 0.9116, 1e-4);
}

TEST(Timeline, Bezier) {
  struct Case {
    double x0, y0, x1, y1, t, wx, wy;
  } cases[] = {
      {80, 80, 480, 80, 0.5, 280, 104},
      {100, 100, 100, 300, 0.5, 88, 200},
      {0, 0, 0, 0.5, 0.5, 0, 0.25},
      {5, 7, 5, 7, 0.37, 5, 7},
      {10, 10, 50, 90, 0, 10, 10},
      {10, 10, 50, 90, 1, 50, 90},
  };
  for (const auto& c : cases) {
    point p = bezier(c.x0, c.y0, c.x1, c.y1, c.t);
    EXPECT_NEAR(p.X, c.wx, 1e-9);
    EXPECT_NEAR(p.Y, c.wy, 1e-9);
  }
}

TEST(Timeline, FrameCountAndScale) {
  EXPECT_EQ(frameCount(30, 1300), 39);
  EXPECT_EQ(frameCount(60, 10), 1);
  EXPECT_EQ(frameCount(24, 0), 1);
  EXPECT_DOUBLE_EQ(scaleAxis(2880, 1440, 720), 1440);
  EXPECT_DOUBLE_EQ(scaleAxis(0, 1440, 720), 720);
  EXPECT_DOUBLE_EQ(scaleAxis(900, 0, 33), 33);
}

TEST(Film, ActionDeadlines) {
  using std::chrono::milliseconds;
  struct Case {
    const char* type;
    int64_t timeout;
    int64_t want;
  } cases[] = {
      {"type", 3000, 3000}, {"type", 60000, 20000}, {"goto", 60000, 60000}, {"click", 0, 15000}, {"goto", 0, 15000},
      // A time-out too long for the clock is two days, not an overflow into an instant one.
      {"goto", INT64_MAX, 48LL * 3600 * 1000}, {"goto", 9'000'000'000'000'000, 48LL * 3600 * 1000},
      {"type", INT64_MAX, 20000}, {"goto", -1, 15000},
  };
  for (const auto& c : cases) {
    storyboard::Action a;
    a.Type = c.type;
    a.TimeoutMs = c.timeout;
    EXPECT_EQ(actionDeadline(a), milliseconds(c.want)) << c.type << " " << c.timeout;
  }
}

using enginetest::SolidPNG;

// A page whose elements sit at fixed boxes; records what filming asked for.
class FakePage : public Page {
 public:
  std::map<std::string, std::pair<point, point>> boxes;
  std::vector<std::string> calls;
  int shots = 0;
  base::Result<void> Navigate(const base::Context&, const std::string& url, const std::string& wait,
                              base::Duration) override {
    calls.push_back("goto " + url + " " + wait);
    return {};
  }
  base::Result<std::pair<point, point>> Query(const base::Context&, const std::string& sel) override {
    auto it = boxes.find(sel);
    if (it == boxes.end()) return base::Fail("selector not visible: " + sel);
    return it->second;
  }
  base::Result<void> Mouse(const base::Context&, const std::string& type, double x, double y) override {
    calls.push_back(type + " " + std::to_string(int(x)) + "," + std::to_string(int(y)));
    return {};
  }
  base::Result<void> Click(const base::Context&, double x, double y) override {
    calls.push_back("click " + std::to_string(int(x)) + "," + std::to_string(int(y)));
    return {};
  }
  base::Result<void> Type(const base::Context&, const std::string& sel, const std::string& text, base::Duration,
                          bool clear) override {
    calls.push_back("type " + sel + " " + text + (clear ? " clear" : ""));
    return {};
  }
  base::Result<void> Scroll(const base::Context&, int dy) override {
    calls.push_back("scroll " + std::to_string(dy));
    return {};
  }
  // Red levels of successive screenshots; by default each differs from the one before.
  std::vector<int> reds;
  base::Result<std::string> CapturePNG(const base::Context&) override {
    ++shots;
    int red = static_cast<size_t>(shots) <= reds.size() ? reds[static_cast<size_t>(shots) - 1] : shots * 40;
    return SolidPNG(144, 90, static_cast<uint8_t>(red), 0, 0);
  }
};

storyboard::Action Act(std::string type) {
  storyboard::Action a;
  a.Type = std::move(type);
  return a;
}

storyboard::Storyboard Board(std::vector<storyboard::Action> actions) {
  storyboard::Storyboard sb;
  sb.Version = 1;
  storyboard::Scene sc;
  sc.ID = "s";
  sc.Actions = std::move(actions);
  sb.Scenes.push_back(sc);
  storyboard::ApplyDefaults(sb);
  return sb;
}

TEST(Film, PointerZoomAndRipple) {
  auto go = Act("goto");
  go.URL = "http://127.0.0.1:1/";
  auto click = Act("click");
  click.Selector = "#b";
  auto zoom = Act("zoom");
  zoom.Scale = 2;
  auto wait = Act("wait");
  wait.Ms = 500;
  auto sb = Board({go, click, zoom, wait});
  FakePage page;
  page.boxes["#b"] = {{100, 200}, {40, 20}};
  auto plan = storyboard::Plan(sb);
  auto vis = film(base::Context::Background(), page, sb, plan);
  ASSERT_TRUE(vis) << vis.error().message();
  ASSERT_EQ(vis->size(), 4u);
  const auto& c = (*vis)[1];
  EXPECT_EQ(c.from, (point{80, 80}));
  EXPECT_EQ(c.to, (point{120, 210}));
  EXPECT_TRUE(c.ripple);
  EXPECT_EQ(c.rippleAt, (point{120, 210}));
  const auto& z = (*vis)[2];
  EXPECT_EQ(z.from, (point{120, 210}));
  EXPECT_EQ(z.to, (point{120, 210}));
  EXPECT_EQ(z.fromZoom, 1);
  EXPECT_EQ(z.toZoom, 2);
  EXPECT_EQ(z.fromFocus, (point{720, 450}));
  EXPECT_EQ(z.toFocus, (point{120, 210}));
  EXPECT_FALSE(z.ripple);
  const auto& w = (*vis)[3];
  EXPECT_EQ(w.fromZoom, 2);
  EXPECT_EQ(w.toZoom, 2);
  EXPECT_EQ(w.toFocus, (point{120, 210}));
  EXPECT_EQ(w.img.w, 144);
  EXPECT_EQ(page.calls, (std::vector<std::string>{"goto http://127.0.0.1:1/ load", "click 120,210"}));
  // Visuals are contiguous on the timeline.
  for (size_t i = 1; i < vis->size(); ++i) EXPECT_EQ((*vis)[i].start, (*vis)[i - 1].end);
}

TEST(Film, IdenticalScreenshotsShareOneCopy) {
  auto wait = Act("wait");
  wait.Ms = 100;
  auto sb = Board({wait, wait, wait, wait, wait});
  FakePage page;
  page.reds = {10, 10, 20, 10, 30};
  auto plan = storyboard::Plan(sb);
  auto vis = film(base::Context::Background(), page, sb, plan);
  ASSERT_TRUE(vis) << vis.error().message();
  ASSERT_EQ(vis->size(), 5u);
  auto png = [&](int i) { return (*vis)[static_cast<size_t>(i)].img.png; };
  EXPECT_EQ(png(0), png(1));
  EXPECT_EQ(png(0), png(3)) << "the same page again later";
  EXPECT_NE(png(0), png(2));
  EXPECT_NE(png(2), png(4));
  EXPECT_EQ(*png(0), SolidPNG(144, 90, 10, 0, 0));
  EXPECT_EQ(*png(4), SolidPNG(144, 90, 30, 0, 0));
  EXPECT_EQ((*vis)[3].img.w, 144);
}

TEST(Film, ZoomLimitsAndTargets) {
  struct Case {
    double scale;
    std::string target;
    double want;
    point focus;
  } cases[] = {
      {0.5, "", 1, {80, 80}},  {7, "", 3, {80, 80}},       {0, "", 1.5, {80, 80}},
      {2, "reset", 1, {720, 450}}, {2, "point", 2, {10, 20}}, {2, "selector", 2, {30, 40}},
  };
  for (const auto& c : cases) {
    auto z = Act("zoom");
    z.Scale = c.scale;
    z.Target = c.target;
    z.X = 10;
    z.Y = 20;
    z.Selector = "#s";
    auto sb = Board({z});
    FakePage page;
    page.boxes["#s"] = {{20, 30}, {20, 20}};
    auto vis = film(base::Context::Background(), page, sb, storyboard::Plan(sb));
    ASSERT_TRUE(vis);
    EXPECT_EQ((*vis)[0].toZoom, c.want) << c.scale << c.target;
    EXPECT_EQ((*vis)[0].toFocus, c.focus) << c.scale << c.target;
  }
}

TEST(Film, HighlightDefaultsRippleOffAndUntimedActions) {
  auto h = Act("highlight");
  h.Selector = "#h";
  auto click = Act("click");
  click.Selector = "#h";
  click.Ripple = false;
  auto cap = Act("caption");
  cap.DurationMs = 1800;
  auto click2 = Act("click");
  click2.Selector = "#h";
  auto sb = Board({h, click, cap, click2});
  FakePage page;
  page.boxes["#h"] = {{0, 0}, {10, 10}};
  auto vis = film(base::Context::Background(), page, sb, storyboard::Plan(sb));
  ASSERT_TRUE(vis);
  ASSERT_EQ(vis->size(), 3u);
  ASSERT_TRUE((*vis)[0].highlight);
  EXPECT_EQ((*vis)[0].highlight->style, "ring");
  EXPECT_EQ((*vis)[0].highlight->color, "#38bdf8");
  EXPECT_EQ((*vis)[0].highlight->pad, 10);
  EXPECT_FALSE((*vis)[1].ripple);
  EXPECT_EQ((*vis)[1].rippleAt, (point{0, 0}));
  EXPECT_EQ(page.shots, 4) << "the caption is captured too";
  EXPECT_EQ((*vis)[2].start, (*vis)[1].end);
}

TEST(Film, FailuresStopFilming) {
  auto click = Act("click");
  click.Selector = "#missing";
  auto sb = Board({click});
  FakePage page;
  auto vis = film(base::Context::Background(), page, sb, storyboard::Plan(sb));
  ASSERT_FALSE(vis);
  EXPECT_EQ(vis.error().message(), "selector not visible: #missing");
  // Plan and storyboard that disagree: no visual at all.
  storyboard::Timeline empty;
  auto w = Act("wait");
  w.Ms = 10;
  auto sb2 = Board({w});
  auto none = film(base::Context::Background(), page, sb2, empty);
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().message(), "no frames to render");
}

// A page whose screenshots do not decode: filming fails with the decoder's error instead of
// recording a visual of no size (a blank layer, pointer coordinates left unscaled).
class BrokenShotPage : public FakePage {
 public:
  std::string png;
  base::Result<std::string> CapturePNG(const base::Context&) override { return png; }
};

TEST(Film, ScreenshotThatDoesNotDecodeFailsFilming) {
  auto w = Act("wait");
  w.Ms = 100;
  auto sb = Board({w});
  for (std::string bad : {std::string("not a png at all"), std::string()}) {
    BrokenShotPage page;
    page.png = bad;
    auto vis = film(base::Context::Background(), page, sb, storyboard::Plan(sb));
    ASSERT_FALSE(vis);
    EXPECT_TRUE(vis.error().message().starts_with("decode screenshot: ")) << vis.error().message();
  }
}

std::vector<visual> TwoVisuals() {
  visual a;
  a.img.png = std::make_shared<const std::string>(SolidPNG(288, 180, 200, 0, 0));
  a.img.w = 288;
  a.img.h = 180;
  a.start = 0;
  a.end = 400;
  a.from = {80, 80};
  a.to = {80, 80};
  visual b = a;
  b.img.png = std::make_shared<const std::string>(SolidPNG(288, 180, 0, 0, 200));
  b.start = 400;
  b.end = 1000;
  b.to = {100, 50};
  b.highlight = hl{10, 10, 20, 20, "ring", "#38bdf8", 10};
  return {a, b};
}

TEST(Timeline, FrameAtPicksVisualsAndScales) {
  auto sb = Board({});
  sb.Browser.Viewport = {144, 90};  // screenshots are twice the viewport
  storyboard::Timeline plan;
  plan.Cues["en"] = {{100, 300, "hello"}, {200, 600, "later"}};
  auto vis = TwoVisuals();
  auto at = [&](int t, bool captions) { return frameAt(vis, plan, sb, "en", t, 144, 90, captions, nullptr); };
  EXPECT_EQ(at(399, false).visual, 0);
  EXPECT_EQ(at(400, false).visual, 1) << "t at a visual's end belongs to the next one";
  auto beyond = at(5000, false);
  EXPECT_EQ(beyond.visual, 1);
  EXPECT_DOUBLE_EQ(beyond.frame.CursorX, 200);  // (100,50) scaled by 2, at p = 1
  EXPECT_DOUBLE_EQ(beyond.frame.CursorY, 100);
  ASSERT_TRUE(beyond.frame.Highlight);
  EXPECT_DOUBLE_EQ(beyond.frame.Highlight->Pulse, 1);
  EXPECT_DOUBLE_EQ(beyond.frame.Highlight->Pad, 20);
  EXPECT_DOUBLE_EQ(at(700, false).frame.Highlight->Pulse, 0.5) << "highlights pulse with linear progress";
  EXPECT_EQ(at(250, true).frame.Caption, "later") << "the last cue in force wins";
  EXPECT_EQ(at(150, true).frame.Caption, "hello");
  EXPECT_EQ(at(250, false).frame.Caption, "");
  EXPECT_EQ(at(650, true).frame.Caption, "");
  // Still frames compare equal; moving or pulsing ones do not.
  EXPECT_TRUE(at(10, false) == at(20, false));
  EXPECT_FALSE(at(410, false) == at(420, false));
}

// Streams frames and checks each against composeAt; returns the progress reported.
std::vector<Progress> expectStreamMatchesComposeAt(const std::vector<visual>& vis, int frames, int introMs = 0,
                                                  int outroMs = 0, int* cardFrames = nullptr,
                                                  std::vector<storyboard::Fade> fades = {}, bool keystrokes = false,
                                                  std::vector<storyboard::Step> steps = {}) {
  auto sb = Board({});
  sb.Browser.Viewport = {144, 90};
  sb.Stage.Brand.IntroText = "Intro";
  sb.Stage.Brand.OutroText = "Outro";
  compositor::Options opt;
  opt.Preset = "midnight-aurora";
  opt.Shadow = true;
  opt.KeepBackdrop = true;
  auto stage = compositor::New(320, 180, opt);
  storyboard::Timeline plan;
  plan.IntroMs = introMs;
  plan.OutroMs = outroMs;
  plan.TotalMs = (vis.empty() ? 0 : vis.back().end) + outroMs;
  plan.Fades = std::move(fades);
  plan.Steps = std::move(steps);
  sb.Stage.Keystrokes = keystrokes;
  Request req;
  std::vector<Progress> progress;
  req.Progress = [&](const Progress& p) { progress.push_back(p); };
  PipeInputs in;
  in.stage = &stage;
  in.progress = &req.Progress;
  in.visuals = &vis;
  in.board = &sb;
  in.plan = &plan;
  in.width = 320;
  in.height = 180;
  in.fps = 30;
  in.frames = frames;
  int i = 0;
  auto r = streamFrames(base::Context::Background(), in, [&](const image::RGBA& f, std::span<const uint8_t>) -> base::Result<void> {
    int t = i * 1000 / 30;
    auto want = composeAt(stage, vis, plan, sb, "", t, 144, 90, false, nullptr);
    EXPECT_EQ(f.pix, want.pix) << "frame " << i;
    if (cardFrames && cardAt(plan, t).kind != CardKind::None) ++*cardFrames;
    ++i;
    return {};
  });
  EXPECT_TRUE(r);
  EXPECT_EQ(i, frames);
  return progress;
}

TEST(Pipe, StreamedFramesMatchComposeAt) {
  auto progress = expectStreamMatchesComposeAt(TwoVisuals(), 30);
  std::vector<int> frames;
  for (const auto& p : progress) frames.push_back(p.Frame);
  EXPECT_EQ(frames, (std::vector<int>{1, 16, 30}));
  EXPECT_EQ(progress.back().Message, "Frame 30/30");
  EXPECT_DOUBLE_EQ(progress.back().Percent, 1);
}

// Visuals sharing a screenshot share its decoded pixels and scaled page: zooms, highlights and
// moves over it, then another screenshot and back, must still compose like fresh frames.
TEST(Pipe, SharedScreenshotsComposeLikeFreshOnes) {
  auto two = TwoVisuals();
  std::vector<visual> vis;
  int t = 0;
  auto add = [&](const visual& base, int ms, auto&& edit) {
    visual v = base;
    v.start = t;
    v.end = t + ms;
    t += ms;
    edit(v);
    vis.push_back(v);
  };
  add(two[0], 200, [](visual& v) { v.highlight.reset(); });
  add(two[0], 200, [](visual& v) {
    v.toZoom = 2;
    v.toFocus = {40, 30};
  });
  add(two[0], 200, [](visual& v) {
    v.fromZoom = v.toZoom = 2;
    v.fromFocus = v.toFocus = {40, 30};
    v.highlight = hl{10, 10, 20, 20, "spotlight", "", 4};
  });
  add(two[1], 200, [](visual&) {});
  add(two[0], 200, [](visual& v) { v.to = {130, 10}; });
  ASSERT_EQ(vis[0].img.png, vis[4].img.png);
  expectStreamMatchesComposeAt(vis, 30);
}

TEST(Timeline, TitleCardsFadeInAndOut) {
  storyboard::Timeline plan;
  plan.IntroMs = 1200;
  plan.OutroMs = 900;
  plan.TotalMs = 1200 + 1000 + 900;
  struct Case {
    int t;
    CardKind kind;
    int alpha;
  } cases[] = {
      {0, CardKind::Intro, 0},      {200, CardKind::Intro, 128},  {400, CardKind::Intro, 255},
      {900, CardKind::Intro, 191},  {1199, CardKind::Intro, 1},   {1200, CardKind::None, 0},
      {2199, CardKind::None, 0},    {2200, CardKind::Outro, 0},   {2500, CardKind::Outro, 255},
      {2950, CardKind::Outro, 128}, {3100, CardKind::None, 0},
  };
  for (const auto& c : cases) {
    auto got = cardAt(plan, c.t);
    EXPECT_EQ(got.kind, c.kind) << c.t;
    EXPECT_EQ(got.alpha, c.alpha) << c.t;
  }
  storyboard::Timeline none;
  none.TotalMs = 1000;
  EXPECT_EQ(cardAt(none, 0).kind, CardKind::None);
  // A card's still middle repeats frames; its fades do not.
  auto sb = Board({});
  auto vis = TwoVisuals();
  auto at = [&](int t) { return frameAt(vis, plan, sb, "en", t, 144, 90, true, nullptr); };
  EXPECT_TRUE(at(500) == at(600));
  EXPECT_FALSE(at(100) == at(150));
  EXPECT_EQ(at(500).visual, -1);
  EXPECT_EQ(at(500).frame.Caption, "");
}

TEST(Pipe, TitleCardsStreamLikeComposeAt) {
  // The visuals start after a 500 ms intro; a 400 ms outro follows the last one.
  auto vis = TwoVisuals();
  for (auto& v : vis) v.start += 500, v.end += 500;
  int cards = 0;
  expectStreamMatchesComposeAt(vis, 57, 500, 400, &cards);
  EXPECT_EQ(cards, 15 + 12);  // 30 fps: frames 0..14 in the intro, 45..56 in the outro
}

TEST(Render, ASSNamesTheCaptionFontAndDrawsPills) {
  frimtest::Scratch tmp;
  storyboard::Timeline plan;
  plan.Cues["en"] = {{0, 1000, "Hi"}};
  auto sb = Board({});
  CaptionFont font;
  font.assName = "DejaVu Sans Mono";
  font.measure = subtitle::FindFamily("DejaVu Sans Mono");
  ASSERT_TRUE(writeASS(sb, plan, "en", 1920, 1080, tmp.path() + "/p.ass", font));
  std::string pill = tmp.Read("p.ass");
  EXPECT_NE(pill.find("Style: Default,DejaVu Sans Mono,42,"), std::string::npos) << pill;
  EXPECT_NE(pill.find("\\p1}m "), std::string::npos) << "the default box is a pill";
  sb.Subtitles.Style.BoxStyle = "box";
  ASSERT_TRUE(writeASS(sb, plan, "en", 1920, 1080, tmp.path() + "/b.ass", font));
  std::string box = tmp.Read("b.ass");
  EXPECT_EQ(box.find("\\p1"), std::string::npos);
  EXPECT_NE(box.find(",3,2,0,2,40,40,44,1"), std::string::npos) << "an opaque box" << box;
}

TEST(Pipe, SinkErrorAndCancellationStopTheLoop) {
  auto sb = Board({});
  sb.Browser.Viewport = {144, 90};
  compositor::Options opt;
  auto stage = compositor::New(160, 90, opt);
  storyboard::Timeline plan;
  auto vis = TwoVisuals();
  PipeInputs in;
  in.stage = &stage;
  in.visuals = &vis;
  in.board = &sb;
  in.plan = &plan;
  in.fps = 30;
  in.frames = 100;
  int n = 0;
  auto r = streamFrames(base::Context::Background(), in, [&](const image::RGBA&, std::span<const uint8_t>) -> base::Result<void> {
    if (++n == 5) return base::Fail("write |1: broken pipe");
    return {};
  });
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "write |1: broken pipe");
  EXPECT_EQ(n, 5);
  base::Context ctx = base::Context::WithCancel(base::Context::Background());
  n = 0;
  r = streamFrames(ctx, in, [&](const image::RGBA&, std::span<const uint8_t>) -> base::Result<void> {
    if (++n == 3) ctx.Cancel();
    return {};
  });
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "context canceled");
}

// The user's pictures and music are read before the browser starts; a bad one fails at once,
// saying which setting it is.
TEST(Render, DamagedUserFilesFailBeforeLaunching) {
  frimtest::Scratch tmp;
  tmp.Write("logo.png", std::string("\x89PNG\r\n\x1a\n", 8) + "damaged");
  tmp.Write("bg.jpg", std::string("\xFF\xD8\xFF", 3) + "damaged");
  tmp.Write("music.mp3", "x");
  ASSERT_EQ(::mkfifo((tmp.path() + "/pipe.mp3").c_str(), 0644), 0);
  auto go = Act("goto");
  go.URL = "http://127.0.0.1:9/";
  struct Case {
    const char* name;
    std::function<void(storyboard::Storyboard&)> change;
    const char* want;
  } cases[] = {
      {"logo", [](auto& sb) { sb.Stage.Brand.LogoPath = "logo.png"; }, "logo logo.png: png"},
      {"backdrop", [](auto& sb) { sb.Stage.Background = {"image", {}, 0, "bg.jpg"}; }, "background image bg.jpg: jpeg decode: "},
      {"music FIFO", [](auto& sb) { sb.Audio.BGM.Path = "pipe.mp3"; }, "bgm: "},
  };
  for (const auto& c : cases) {
    auto sb = Board({go});
    c.change(sb);
    Request req;
    req.Workspace = tmp.path();
    req.Board = &sb;
    std::vector<std::string> phases;
    req.Progress = [&](const Progress& p) { phases.push_back(p.Phase); };
    auto r = Render(base::Context::Background(), req);
    ASSERT_FALSE(r) << c.name;
    EXPECT_TRUE(r.error().message().starts_with(c.want)) << c.name << ": " << r.error().message();
    EXPECT_EQ(phases, std::vector<std::string>{}) << c.name;
  }
}

// A screenshot whose header reads but whose pixels do not (cut short in transit): the encode
// fails with the decoder's error rather than composing a blank page.
TEST(Pipe, ScreenshotThatDoesNotDecodeFailsTheEncode) {
  auto sb = Board({});
  sb.Browser.Viewport = {144, 90};
  compositor::Options opt;
  auto stage = compositor::New(160, 90, opt);
  storyboard::Timeline plan;
  auto vis = TwoVisuals();
  std::string cut = *vis[1].img.png;
  cut.resize(cut.size() / 2);
  vis[1].img.png = std::make_shared<const std::string>(cut);
  PipeInputs in;
  in.stage = &stage;
  in.visuals = &vis;
  in.board = &sb;
  in.plan = &plan;
  in.fps = 30;
  in.frames = 30;
  int n = 0;
  auto r = streamFrames(base::Context::Background(), in, [&](const image::RGBA&, std::span<const uint8_t>) -> base::Result<void> {
    ++n;
    return {};
  });
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().message().starts_with("decode screenshot: ")) << r.error().message();
  EXPECT_LT(n, 30);  // the frames of the first screenshot went out; none after
}

// FFmpeg that gives up before reading a frame (it cannot open the output, it lacks the codec)
// is reported in its own words, not as the broken pipe our next write ran into.
TEST(Pipe, FFmpegThatDiesAtStartIsReportedInItsOwnWords) {
  frimtest::Scratch s;
  std::string standIn = s.Write("bin/ffmpeg", "#!/bin/sh\necho \"Unknown encoder 'libx264'\" >&2\nexit 1\n");
  ::chmod(standIn.c_str(), 0755);
  std::filesystem::create_directories(s.path() + "/out.mp4");
  struct Case {
    std::string ffmpeg;
    std::string output;
    std::string want;  // in the message
  };
  std::vector<Case> cases = {
      {"/usr/bin/ffmpeg", s.path() + "/out.mp4", "Is a directory"},
      {standIn, s.path() + "/other.mp4", "Unknown encoder 'libx264'"},
  };
  auto sb = Board({});
  sb.Browser.Viewport = {144, 90};
  compositor::Options opt;
  // Frames larger than the pipe, so that a write has to wait for FFmpeg.
  auto stage = compositor::New(1280, 720, opt);
  storyboard::Timeline plan;
  plan.TotalMs = 1000;
  auto vis = TwoVisuals();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.ffmpeg);
    ffmpeg::Tools tools;
    tools.Path = c.ffmpeg;
    Request req;
    PipeInputs in;
    in.tools = &tools;
    in.stage = &stage;
    in.progress = &req.Progress;
    in.visuals = &vis;
    in.board = &sb;
    in.plan = &plan;
    in.width = 1280;
    in.height = 720;
    in.fps = 30;
    in.frames = 30;
    in.outputPath = c.output;
    auto r = pipe(base::Context::Background(), in);
    ASSERT_FALSE(r);
    EXPECT_TRUE(r.error().message().starts_with("ffmpeg: exit status 1: ")) << r.error().message();
    EXPECT_NE(r.error().message().find(c.want), std::string::npos) << r.error().message();
    EXPECT_EQ(r.error().message().find("broken pipe"), std::string::npos) << r.error().message();
  }
}

// Visuals 200 ms each over two alternating screenshots, the pointer moving in every one, and
// the plan steps that go with them.
std::pair<std::vector<visual>, storyboard::Timeline> SixVisuals() {
  auto two = TwoVisuals();
  std::vector<visual> vis;
  storyboard::Timeline plan;
  for (int i = 0; i < 6; ++i) {
    visual v = two[static_cast<size_t>(i % 2)];
    v.start = i * 200;
    v.end = v.start + 200;
    v.from = {10.0 * i, 10};
    v.to = {10.0 * i + 10, 20};
    v.highlight.reset();
    vis.push_back(v);
    storyboard::Step st;
    st.Index = i;
    st.StartMs = v.start;
    st.EndMs = v.end;
    plan.Steps.push_back(st);
  }
  plan.TotalMs = 1200;
  return {vis, plan};
}

// Frames composed while the visuals are still being filmed are the frames of the finished
// footage; filming waits while it is too far ahead, and screenshots behind the loop are dropped.
TEST(Pipe, FramesOfFootageBeingFilmedMatchComposeAt) {
  auto [vis, plan] = SixVisuals();
  auto sb = Board({});
  sb.Browser.Viewport = {144, 90};
  compositor::Options opt;
  opt.Preset = "midnight-aurora";
  auto stage = compositor::New(320, 180, opt);
  for (bool release : {false, true}) {
    SCOPED_TRACE(release ? "dropping screenshots" : "keeping screenshots");
    const size_t ahead = 2;
    Footage footage(plan.Steps.size(), ahead);
    std::atomic<size_t> added{0};
    std::thread filming([&] {
      for (const auto& v : vis) {
        std::this_thread::sleep_for(std::chrono::milliseconds(3));
        EXPECT_TRUE(footage.add(v));
        ++added;
      }
      footage.end();
    });
    PipeInputs in;
    in.stage = &stage;
    in.footage = &footage;
    in.releaseShots = release;
    in.board = &sb;
    in.plan = &plan;
    in.width = 320;
    in.height = 180;
    in.fps = 30;
    in.frames = 36;
    int i = 0;
    size_t mostAhead = 0;
    auto r = streamFrames(base::Context::Background(), in, [&](const image::RGBA& f, std::span<const uint8_t>) -> base::Result<void> {
      int t = i * 1000 / 30;
      auto want = composeAt(stage, vis, plan, sb, "", t, 144, 90, false, nullptr);
      EXPECT_EQ(f.pix, want.pix) << "frame " << i;
      // The composing thread is at most a few frames, so one visual, ahead of this one.
      size_t here = static_cast<size_t>(t / 200);
      mostAhead = std::max(mostAhead, added.load() - std::min(added.load(), here + 1));
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
      ++i;
      return {};
    });
    filming.join();
    ASSERT_TRUE(r) << r.error().message();
    EXPECT_EQ(i, 36);
    EXPECT_LE(mostAhead, ahead + 1) << "filming kept its distance";
    EXPECT_GE(mostAhead, 1u) << "filming did run ahead";
    for (size_t k = 0; k + 1 < vis.size(); ++k) {
      EXPECT_EQ(footage.all()[k].img.png == nullptr, release) << "visual " << k;
    }
    EXPECT_NE(footage.all().back().img.png, nullptr) << "the visual in force at the end stays";
    if (!release) {
      // A later encode (another locale) composes from everything filmed, like the first.
      auto again = expectStreamMatchesComposeAt(footage.all(), 36);
      ASSERT_FALSE(again.empty());
      EXPECT_EQ(again.back().Frame, 36);
    }
  }
}

// Filming that fails part way ends the frame loop at the first frame whose visual never came.
TEST(Pipe, FilmingThatEndsEarlyStopsTheLoop) {
  auto [vis, plan] = SixVisuals();
  auto sb = Board({});
  sb.Browser.Viewport = {144, 90};
  compositor::Options opt;
  auto stage = compositor::New(160, 90, opt);
  Footage footage(plan.Steps.size());
  ASSERT_TRUE(footage.add(vis[0]));
  ASSERT_TRUE(footage.add(vis[1]));
  std::thread filming([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    footage.end();
  });
  PipeInputs in;
  in.stage = &stage;
  in.footage = &footage;
  in.board = &sb;
  in.plan = &plan;
  in.width = 160;
  in.height = 90;
  in.fps = 30;
  in.frames = 36;
  int n = 0;
  auto r = streamFrames(base::Context::Background(), in, [&](const image::RGBA&, std::span<const uint8_t>) -> base::Result<void> {
    ++n;
    return {};
  });
  filming.join();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "frame composition stopped");
  EXPECT_EQ(n, 12) << "the frames of the two visuals filmed, 400 ms at 30 fps";
  // A footage has room for the planned visuals only; one more is refused, not added.
  Footage full(1);
  EXPECT_TRUE(full.add(vis[0]));
  EXPECT_FALSE(full.add(vis[1]));
  EXPECT_EQ(full.all().size(), 1u);
}

// Filming that is ahead waits for the frame loop, and stops waiting once the loop has left.
TEST(Pipe, FilmingWaitsUntilTheLoopLeaves) {
  auto [vis, plan] = SixVisuals();
  Footage footage(plan.Steps.size(), 1);
  ASSERT_TRUE(footage.add(vis[0]));
  std::atomic<bool> second{false};
  std::thread filming([&] {
    EXPECT_TRUE(footage.add(vis[1]));
    second = true;
  });
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  EXPECT_FALSE(second) << "one visual ahead of a loop that has not started is the limit";
  std::atomic<bool> stop{false};
  EXPECT_EQ(footage.waitFor(0, stop).size(), 1u);
  footage.leave();
  filming.join();
  EXPECT_TRUE(second);
  stop = true;
  EXPECT_EQ(footage.waitFor(5, stop).size(), 2u) << "a stopped loop does not wait";
}

TEST(Render, ASSStyleScalesWithHeight) {
  struct Case {
    int64_t fontSize, marginV;
    int height;
    std::string style;
  } cases[] = {
      {42, 44, 720, "Arial,28,"},
      {20, 44, 720, "Arial,16,"},
      {42, 44, 2160, "Arial,84,"},
  };
  for (const auto& c : cases) {
    auto sb = Board({});
    sb.Subtitles.Style.FontSize = c.fontSize;
    sb.Subtitles.Style.MarginV = c.marginV;
    frimtest::Scratch tmp;
    storyboard::Timeline plan;
    plan.Cues["en"] = {{0, 1000, "Hi"}};
    std::string path = tmp.path() + "/x.ass";
    ASSERT_TRUE(writeASS(sb, plan, "en", c.height * 16 / 9, c.height, path, CaptionFont{}));
    std::string text = tmp.Read("x.ass");
    EXPECT_NE(text.find(c.style), std::string::npos) << text;
    if (c.height == 2160) {
      EXPECT_NE(text.find(",88,"), std::string::npos) << "margin 44 at 2160 lines is 88";
    }
    EXPECT_NE(text.find("Dialogue:"), std::string::npos);
  }
}

TEST(Render, RefusesBeforeLaunching) {
  frimtest::Scratch tmp;
  Request req;
  req.Workspace = tmp.path();
  EXPECT_EQ(Render(base::Context::Background(), req).error().message(), "missing storyboard");
  auto cap = Act("caption");
  cap.DurationMs = 1000;
  cap.Text = storyboard::Text::Of(std::map<std::string, std::string>{{"en", "Hi"}});
  auto sb = Board({cap});
  req.Board = &sb;
  std::vector<std::string> phases;
  req.Progress = [&](const Progress& p) { phases.push_back(p.Phase); };
  auto r = Render(base::Context::Background(), req);
  ASSERT_FALSE(r);
  // Validation refuses it first, before anything is launched.
  EXPECT_EQ(r.error().message(), "storyboard has no duration");
  EXPECT_TRUE(phases.empty()) << "nothing is launched";

  // Outputs that would overwrite each other, after the request's overrides: refused before
  // FFmpeg and the browser are even looked for.
  auto board = Board({});
  board.Output.FilenameTemplate = "{slug}.{ext}";
  req.Board = &board;
  req.Locales = {"en", "ja"};
  req.FFmpegPath = tmp.path() + "/no-ffmpeg";
  req.ChromePath = tmp.path() + "/no-chrome";
  r = Render(base::Context::Background(), req);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "filename_template must contain {locale} when more than one locale is rendered");
  req.Locales = {};
  req.FPS = -30;  // a rate below zero is refused, not ignored
  r = Render(base::Context::Background(), req);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "fps must be 24, 30, or 60");
  req.FPS = 0;
  board.Project.Slug = "../../x";
  r = Render(base::Context::Background(), req);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), R"(slug "../../x" escapes the output directory)");
  EXPECT_TRUE(phases.empty()) << "nothing is launched";
}

}  // namespace

namespace {

// Red before a fade, blue after it: the scene before ends at 400, the next starts at 800.
std::vector<visual> FadedVisuals() {
  auto vis = TwoVisuals();
  vis[1].start = 800;
  vis[1].end = 1400;
  vis[1].highlight.reset();
  return vis;
}

TEST(Timeline, FadeCrossesFromTheSceneBeforeIntoTheNext) {
  auto sb = Board({});
  sb.Browser.Viewport = {144, 90};
  storyboard::Timeline plan;
  plan.Fades = {{400, 800}};
  plan.Cues["en"] = {{300, 900, "over the fade"}};
  auto vis = FadedVisuals();
  auto at = [&](int t) { return frameAt(vis, plan, sb, "en", t, 144, 90, true, nullptr); };
  const struct {
    int t, visual, from, mix;
  } cases[] = {
      {399, 0, -1, 0}, {400, 1, 0, 0}, {600, 1, 0, 128}, {700, 1, 0, 191}, {799, 1, 0, 254}, {800, 1, -1, 0},
  };
  for (const auto& c : cases) {
    auto spec = at(c.t);
    EXPECT_EQ(spec.visual, c.visual) << c.t;
    EXPECT_EQ(spec.fromVisual, c.from) << c.t;
    if (c.from >= 0) {
      EXPECT_EQ(spec.mix, c.mix) << c.t;
    }
  }
  // The scene before shows its last frame (pointer where it ended), the next its first.
  auto mid = at(600);
  EXPECT_EQ(mid.frame.Caption, "over the fade");
  EXPECT_EQ(mid.from.Caption, "over the fade");
  EXPECT_FALSE(at(600) == at(600)) << "fade frames are never repeated";

  // Halfway, the page is halfway between the two scenes' colours.
  compositor::Options opt;
  opt.Preset = "midnight-aurora";
  auto stage = compositor::New(320, 180, opt);
  auto img = composeAt(stage, vis, plan, sb, "", 600, 144, 90, false, nullptr);
  const auto& c = stage.Content;
  const uint8_t* p = img.at(c.x0 + 10, (c.y0 + c.y1) / 2);
  EXPECT_NEAR(p[0], 100, 2);
  EXPECT_NEAR(p[2], 100, 2);
  auto before = composeAt(stage, vis, plan, sb, "", 400, 144, 90, false, nullptr);
  EXPECT_EQ(before.at(c.x0 + 10, (c.y0 + c.y1) / 2)[0], 200);
}

TEST(Timeline, FadeIntoAnEmptySceneOrFromNothing) {
  auto sb = Board({});
  auto vis = FadedVisuals();
  storyboard::Timeline plan;
  // Nothing after the fade: the last frame before it stays.
  plan.Fades = {{1400, 1800}};
  auto spec = frameAt(vis, plan, sb, "en", 1500, 144, 90, false, nullptr);
  EXPECT_EQ(spec.visual, 1);
  EXPECT_EQ(spec.fromVisual, -1);
  // Nothing before it (the first scene had no timed step): the next scene's first frame.
  std::vector<visual> late = {vis[1]};
  plan.Fades = {{0, 800}};
  spec = frameAt(late, plan, sb, "en", 100, 144, 90, false, nullptr);
  EXPECT_EQ(spec.visual, 0);
  EXPECT_EQ(spec.fromVisual, -1);
}

TEST(Pipe, FadesStreamLikeComposeAt) {
  expectStreamMatchesComposeAt(FadedVisuals(), 42, 0, 0, nullptr, {{400, 800}});
}

// A frame that passes more instant steps than filming may lead by still gets its visual: the
// loop takes the visuals between one at a time instead of waiting for one not filmed yet.
TEST(Pipe, ManyInstantStepsBetweenTwoFramesDoNotStallFilming) {
  auto two = TwoVisuals();
  std::vector<visual> vis;
  storyboard::Timeline plan;
  for (int i = 0; i < 32; ++i) {
    visual v = two[static_cast<size_t>(i % 2)];
    v.highlight.reset();
    v.start = i == 0 ? 0 : 200;
    v.end = i == 0 ? 200 : i == 31 ? 400 : 200;  // thirty steps of no screen time
    vis.push_back(v);
    storyboard::Step st;
    st.StartMs = v.start;
    st.EndMs = v.end;
    plan.Steps.push_back(st);
  }
  plan.TotalMs = 400;
  auto sb = Board({});
  sb.Browser.Viewport = {144, 90};
  compositor::Options opt;
  auto stage = compositor::New(160, 90, opt);
  Footage footage(plan.Steps.size(), 3);
  std::thread filming([&] {
    for (const auto& v : vis) EXPECT_TRUE(footage.add(v));
    footage.end();
  });
  PipeInputs in;
  in.stage = &stage;
  in.footage = &footage;
  in.releaseShots = true;
  in.board = &sb;
  in.plan = &plan;
  in.width = 160;
  in.height = 90;
  in.fps = 30;
  in.frames = 12;
  int n = 0;
  auto r = streamFrames(base::Context::Background(), in, [&](const image::RGBA& f, std::span<const uint8_t>) -> base::Result<void> {
    auto want = composeAt(stage, vis, plan, sb, "", n * 1000 / 30, 144, 90, false, nullptr);
    EXPECT_EQ(f.pix, want.pix) << "frame " << n;
    ++n;
    return {};
  });
  filming.join();
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(n, 12);
}

// A fade composed while the page is still being filmed: the scene after it is waited for, and
// the scene before it keeps its screenshot until the fade is over, even when the loop drops the
// screenshots behind it. A screenshot in the fade that does not decode fails the encode.
TEST(Pipe, FadesOfFootageBeingFilmedMatchComposeAt) {
  auto vis = FadedVisuals();
  auto sb = Board({});
  sb.Browser.Viewport = {144, 90};
  compositor::Options opt;
  opt.Preset = "midnight-aurora";
  auto stage = compositor::New(320, 180, opt);
  storyboard::Timeline plan;
  plan.TotalMs = 1400;
  plan.Fades = {{400, 800}};
  for (const auto& v : vis) {
    storyboard::Step st;
    st.StartMs = v.start;
    st.EndMs = v.end;
    plan.Steps.push_back(st);
  }
  auto stream = [&](const std::vector<visual>& filmed, bool release, int& frames) {
    Footage footage(plan.Steps.size(), 2);
    std::thread filming([&] {
      for (const auto& v : filmed) {
        // The scene after the fade comes late: the loop is well into the fade by then.
        std::this_thread::sleep_for(std::chrono::milliseconds(30));
        footage.add(v);
      }
      footage.end();
    });
    PipeInputs in;
    in.stage = &stage;
    in.footage = &footage;
    in.releaseShots = release;
    in.board = &sb;
    in.plan = &plan;
    in.width = 320;
    in.height = 180;
    in.fps = 30;
    in.frames = 42;
    frames = 0;
    auto r = streamFrames(base::Context::Background(), in, [&](const image::RGBA& f, std::span<const uint8_t>) -> base::Result<void> {
      int t = frames * 1000 / 30;
      auto want = composeAt(stage, vis, plan, sb, "", t, 144, 90, false, nullptr);
      EXPECT_EQ(f.pix, want.pix) << "frame " << frames;
      ++frames;
      return {};
    });
    filming.join();
    return r;
  };
  for (bool release : {false, true}) {
    SCOPED_TRACE(release ? "dropping screenshots" : "keeping screenshots");
    int frames = 0;
    auto r = stream(vis, release, frames);
    ASSERT_TRUE(r) << r.error().message();
    EXPECT_EQ(frames, 42);
  }
  auto cut = vis;
  std::string half = *cut[1].img.png;
  half.resize(half.size() / 2);
  cut[1].img.png = std::make_shared<const std::string>(half);
  int frames = 0;
  auto r = stream(cut, true, frames);
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().message().starts_with("decode screenshot: ")) << r.error().message();
  EXPECT_EQ(frames, 12) << "the frames before the fade went out; none of it";
}

storyboard::Step TypeStep(int64_t start, int64_t end, storyboard::Text text) {
  storyboard::Step s;
  s.Action.Type = "type";
  s.Action.Text = std::move(text);
  s.StartMs = start;
  s.EndMs = end;
  return s;
}

TEST(Timeline, KeystrokesAppearAsTypedAndFadeAfter) {
  storyboard::Timeline plan;
  // "hello": 5 x 40 + 200 = 400 ms from 1000, so a character every 40 ms.
  plan.Steps = {TypeStep(0, 500, storyboard::Text::Of("x")), TypeStep(1000, 1400, storyboard::Text::Of("hello"))};
  const struct {
    int t;
    std::string text;
    double alpha;
  } cases[] = {
      {999, "x", 1},  // the first step's label holds until the next step starts typing
      {1000, "h", 1},
      {1039, "h", 1},
      {1040, "he", 1},
      {1160, "hello", 1},
      {1399, "hello", 1},
      {1160 + 1199, "hello", 1},
      {1160 + 1200 + 125, "hello", 0.5},
      {1160 + 1200 + 250, "", 0},
  };
  for (const auto& c : cases) {
    KeysAt k = keysAt(plan, c.t);
    if (c.alpha == 0) {
      EXPECT_TRUE(k.text.empty() || k.alpha == 0) << c.t << " " << k.text;
      continue;
    }
    EXPECT_EQ(k.text, c.text) << c.t;
    EXPECT_NEAR(k.alpha, c.alpha, 0.01) << c.t;
  }
  EXPECT_EQ(keysAt(plan, 0).text, "x");
  plan.Steps.pop_back();
  EXPECT_EQ(keysAt(plan, 1199).text, "x");
  EXPECT_NEAR(keysAt(plan, 1200 + 125).alpha, 0.5, 0.01);
  EXPECT_EQ(keysAt(plan, 1450).text, "");
}

TEST(Timeline, KeystrokeTextIsMadeSafeToDraw) {
  const struct {
    std::string in, want;
  } cases[] = {
      {"a\nb\tc", "a b c"},
      {std::string("ok\xff\xfe!", 5), "ok\uFFFD\uFFFD!"},
      {std::string("\xe3\x81", 2), "\uFFFD\uFFFD"},
      {"\u202Eabc\u2028", "\u202Eabc "},
      {std::string(200, 'k'), "…" + std::string(31, 'k')},
      {"日本語のテキスト", "日本語のテキスト"},
  };
  for (const auto& c : cases) {
    storyboard::Timeline plan;
    // Every character typed by the step's settling tail.
    plan.Steps = {TypeStep(0, 2000, storyboard::Text::Of(c.in))};
    KeysAt k = keysAt(plan, 1800);
    EXPECT_EQ(k.text, c.want) << c.in;
    EXPECT_TRUE(base::utf8::Valid(k.text));
  }
  // A step too short for its text still shows all of it by its end; an empty text shows nothing.
  storyboard::Timeline plan;
  plan.Steps = {TypeStep(0, 1, storyboard::Text::Of(std::string(500, 'z'))), TypeStep(10, 20, storyboard::Text::Of(""))};
  EXPECT_EQ(keysAt(plan, 5).text, "…" + std::string(31, 'z'));
  EXPECT_EQ(keysAt(plan, 15).text, "");
}

TEST(Timeline, KeystrokesOnlyWhenTheStageAsks) {
  auto sb = Board({});
  storyboard::Timeline plan;
  plan.Steps = {TypeStep(0, 400, storyboard::Text::Of("hi"))};
  auto vis = TwoVisuals();
  EXPECT_EQ(frameAt(vis, plan, sb, "en", 300, 144, 90, false, nullptr).frame.Keys, "");
  sb.Stage.Keystrokes = true;
  auto f = frameAt(vis, plan, sb, "en", 300, 144, 90, false, nullptr).frame;
  EXPECT_EQ(f.Keys, "hi");
  EXPECT_GT(f.KeysLift, 0);
  // Above a bottom caption when captions are on.
  sb.Subtitles.Enabled = true;
  EXPECT_GT(frameAt(vis, plan, sb, "en", 300, 144, 90, false, nullptr).frame.KeysLift, f.KeysLift);
  // The label's frames stream like composeAt, fading out included.
  expectStreamMatchesComposeAt(TwoVisuals(), 60, 0, 0, nullptr, {}, true, {TypeStep(0, 300, storyboard::Text::Of("ab"))});
}

TEST(Timeline, TouchDevicesDrawAFingertip) {
  auto sb = Board({});
  EXPECT_EQ(pointerStyle(sb), "macos-arrow");
  sb.Browser.Device = "phone";
  EXPECT_EQ(pointerStyle(sb), "touch");
  auto vis = TwoVisuals();
  EXPECT_EQ(frameAt(vis, {}, sb, "en", 10, 144, 90, false, nullptr).frame.CursorStyle, "touch");
  sb.Stage.Cursor.Style = "none";
  EXPECT_EQ(pointerStyle(sb), "none");
}

}  // namespace
