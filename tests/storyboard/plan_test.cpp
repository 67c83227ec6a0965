// Timeline planning, the starter template and output naming.
#include <gtest/gtest.h>

#include "storyboard/plan.h"
#include "storyboard/template.h"
#include "storyboard/validate.h"

namespace storyboard {
namespace {

// Checks how a storyboard's actions turn into a timeline, what the starter template holds and
// which output names are accepted. Small builders make actions, captions and scenes, and board or
// scenes wraps them in a Storyboard and runs ApplyDefaults before a test hands it to Plan. The
// steps, cues and fades that come back are compared in milliseconds, and the total is often held
// against DurationMs too. Fields that a test sets after the builder returns have not been through
// ApplyDefaults, so Plan must cope with them as they stand.
Action act(const std::string& type, int64_t durationMs = 0) {
  Action a;
  a.Type = type;
  a.DurationMs = durationMs;
  return a;
}

// Blocking stays unset unless asked for, which is not the same state as an explicit false. The
// duration table covers both, and both must take no time.
Action caption(int64_t ms, std::map<std::string, std::string> text, bool blocking = false) {
  Action a = act("caption", ms);
  a.Text = Text::Of(text);
  if (blocking) a.Blocking = true;
  return a;
}

TEST(ActionDuration, Table) {
  // Typing time is characters times the per-key delay, plus 200. A delay of 0 counts as 40 and an
  // empty text counts as one character, so "hello" gives 5 * 40 + 200 = 400 and "" gives 40 + 200
  // = 240.
  auto typed = [](const std::string& text, int64_t delay, int64_t dur) {
    Action a = act("type", dur);
    a.Text = Text::Of(text);
    a.DelayMs = delay;
    return a;
  };
  // A wait has two length fields. A positive Ms is used, otherwise DurationMs is taken as it is,
  // even when negative: (0, -20) gives -20, while (-5, 0) gives 0.
  auto wait = [](int64_t ms, int64_t dur) {
    Action a = act("wait", dur);
    a.Ms = ms;
    return a;
  };
  Action blockingNo = act("caption", 900);
  blockingNo.Blocking = false;
  // For the types with a default length, a positive DurationMs replaces the default, and goto
  // shows that a negative one falls back to it (-3 gives 400). Text is counted in characters, not
  // bytes: "日本" with delay 100 is 2 * 100 + 200 = 400, where its six UTF-8 bytes would give 800. A
  // type without a rule, such as swipe, takes no time even when it carries a duration.
  const std::pair<Action, int64_t> cases[] = {
      {act("goto"), 400},           {act("goto", 1000), 1000},     {act("goto", -3), 400},
      {act("move"), 500},           {act("click"), 350},           {act("hover"), 450},
      {act("scroll"), 650},         {act("highlight"), 800},       {act("zoom"), 550},
      {act("zoom", 70), 70},        {wait(500, 0), 500},           {wait(0, 300), 300},
      {wait(0, -20), -20},          {wait(-5, 0), 0},              {wait(0, 0), 0},
      {typed("hello", 0, 0), 400},  {typed("", 0, 0), 240},        {typed("日本", 100, 0), 400},
      {typed("hello", 0, 50), 50},  {caption(1800, {{"en", "x"}}), 0},
      {caption(2000, {{"en", "x"}}, true), 2000},                  {blockingNo, 0},
      {act("swipe", 700), 0},
  };
  for (const auto& [a, want] : cases) EXPECT_EQ(ActionDuration(a), want) << a.Type << " " << a.DurationMs;
  Action num = act("type");
  // Text may hold a bare JSON number. It must stay an integer in storage, yet be timed by its
  // printed digits, so 12345 counts as five characters.
  num.Text = Text::Of(12345);
  EXPECT_TRUE(num.Text.Value.is_number_integer());
  EXPECT_EQ(ActionDuration(num), 5 * 40 + 200);
}

// Puts the actions into a single scene "a", so no transition can add time. Subtitles are on for
// "en" unless the caller says otherwise, because cues depend on both settings.
Storyboard board(std::vector<Action> actions, std::vector<std::string> locales = {"en"}, bool subtitles = true) {
  Storyboard sb;
  sb.Version = 1;
  sb.Subtitles.Enabled = subtitles;
  sb.Subtitles.Locales = std::move(locales);
  sb.Scenes = {Scene{"a", "", std::move(actions)}};
  ApplyDefaults(sb);
  return sb;
}

TEST(Plan, StarterShape) {
  Action wait = act("wait");
  wait.Ms = 500;
  Storyboard sb = board({act("goto"), caption(1800, {{"en", "Hi"}}), wait, act("zoom", 400)});
  // The clock runs goto 0 to 400, wait 400 to 900, zoom 900 to 1300. The caption does not block,
  // so it adds neither time nor a step, but it still uses up index 1, which is why the indexes
  // read 0, 2, 3.
  Timeline t = Plan(sb);
  EXPECT_EQ(t.TotalMs, 1300);
  EXPECT_EQ(DurationMs(sb), 1300);
  ASSERT_EQ(t.Steps.size(), 3u);
  // The extra parentheses keep the commas inside the braces from being read as macro argument
  // separators.
  EXPECT_EQ((std::tuple{t.Steps[0].Index, t.Steps[0].StartMs, t.Steps[0].EndMs}), (std::tuple{0, 0, 400}));
  EXPECT_EQ((std::tuple{t.Steps[1].Index, t.Steps[1].StartMs, t.Steps[1].EndMs}), (std::tuple{2, 400, 900}));
  EXPECT_EQ((std::tuple{t.Steps[2].Index, t.Steps[2].StartMs, t.Steps[2].EndMs}), (std::tuple{3, 900, 1300}));
  EXPECT_EQ(t.Steps[1].Action.Type, "wait");
  // Count the locales before indexing: looking up a missing key with [] on a standard map would
  // add it.
  ASSERT_EQ(t.Cues.size(), 1u);
  // The cue starts at the clock value where the caption stands and runs its full 1800 ms, to 2200.
  // With no outro it may outlast the 1300 ms timeline.
  EXPECT_EQ(t.Cues["en"], (std::vector<Cue>{{400, 2200, "Hi"}}));
}

TEST(Plan, TitleCardsFrameTheActions) {
  Action wait = act("wait");
  wait.Ms = 500;
  const std::vector<Action> actions = {act("goto"), caption(1800, {{"en", "Hi"}}), wait, act("zoom", 400)};
  struct Case {
    const char* name;
    std::string intro, outro;
    int64_t introMs, outroMs;
    int64_t wantIntro, wantOutro;
  };
  // A card needs text that is more than whitespace; a length alone makes none. Text with length 0
  // gets 2000 ms.
  const Case cases[] = {
      {"none", "", "", 0, 0, 0, 0},
      {"intro default length", "Lumen", "", 0, 0, 2000, 0},
      {"both, own lengths", "Lumen", "Thanks", 1500, 900, 1500, 900},
      {"blank text makes no card", "  ", "\n", 1500, 900, 0, 0},
      {"length without text makes no card", "", "", 3000, 3000, 0, 0},
  };
  for (const auto& c : cases) {
    // board takes the actions by value, so each case starts from its own copy.
    Storyboard sb = board(actions);
    sb.Stage.Brand.IntroText = c.intro;
    sb.Stage.Brand.OutroText = c.outro;
    sb.Stage.Brand.IntroDurationMs = c.introMs;
    sb.Stage.Brand.OutroDurationMs = c.outroMs;
    // The brand fields were set after board ran ApplyDefaults, so the 2000 ms default has to come
    // out of Plan itself here.
    Timeline t = Plan(sb);
    EXPECT_EQ(t.IntroMs, c.wantIntro) << c.name;
    EXPECT_EQ(t.OutroMs, c.wantOutro) << c.name;
    // The duration grows by both cards, and validation's estimate says the same.
    EXPECT_EQ(t.TotalMs, 1300 + c.wantIntro + c.wantOutro) << c.name;
    EXPECT_EQ(DurationMs(sb), t.TotalMs) << c.name;
    // The defaults run again because the brand fields changed since board applied them; t was
    // computed before this and serves as the reference.
    ApplyDefaults(sb);
    EXPECT_EQ(Validate(sb, "", false).EstimatedDurationMs, t.TotalMs) << c.name;
    // Every step and cue moves by the intro.
    ASSERT_EQ(t.Steps.size(), 3u) << c.name;
    EXPECT_EQ(t.Steps[0].StartMs, c.wantIntro) << c.name;
    EXPECT_EQ(t.Steps[2].EndMs, c.wantIntro + 1300) << c.name;
    // The intro card is not an action, so it shifts times but not indexes.
    EXPECT_EQ(t.Steps[0].Index, 0) << c.name;
    // An outro cuts the cue off where the card begins. With a 1500 ms intro the cue starts at 1900
    // and would end at 3700, but the outro starts at 1500 + 1300 = 2800, so it ends there.
    const int64_t capEnd = c.wantOutro > 0 ? c.wantIntro + 1300 : c.wantIntro + 2200;
    EXPECT_EQ(t.Cues["en"], (std::vector<Cue>{{c.wantIntro + 400, capEnd, "Hi"}})) << c.name;
  }
}

// A blocking caption gets a step of its own and pushes the clock on, so the click runs from 2000
// to 2100. The cue covers the same span as the caption's step.
TEST(Plan, BlockingCaptionHoldsTheTimeline) {
  Storyboard sb = board({caption(2000, {{"en", "Wait for it"}}, true), act("click", 100)});
  Timeline t = Plan(sb);
  ASSERT_EQ(t.Steps.size(), 2u);
  EXPECT_EQ(t.Steps[0].EndMs, 2000);
  EXPECT_EQ(t.Steps[1].StartMs, 2000);
  EXPECT_EQ(t.TotalMs, 2100);
  EXPECT_EQ(t.Cues["en"], (std::vector<Cue>{{0, 2000, "Wait for it"}}));
}

TEST(Plan, CueOverlapRule) {
  // 1000 ms apart, 1800 ms each: the first is cut to end 50 ms before the second.
  Storyboard apart = board({caption(1800, {{"en", "one"}}), act("goto", 1000), caption(1800, {{"en", "two"}}),
                            act("goto", 2000)});
  EXPECT_EQ(Plan(apart).Cues["en"], (std::vector<Cue>{{0, 950, "one"}, {1000, 2800, "two"}}));
  // Same clock value: the first shrinks to zero length, never below.
  Storyboard same = board({act("goto", 300), caption(1800, {{"en", "one"}}), caption(1200, {{"en", "two"}})});
  // Both captions start at 300, so the 50 ms gap would put the first one's end at 250, before its
  // own start. The end is held at 300 instead.
  EXPECT_EQ(Plan(same).Cues["en"], (std::vector<Cue>{{300, 300, "one"}, {300, 1500, "two"}}));
  // Far enough apart: untouched.
  Storyboard far = board({caption(500, {{"en", "one"}}), act("goto", 1000), caption(500, {{"en", "two"}})});
  EXPECT_EQ(Plan(far).Cues["en"], (std::vector<Cue>{{0, 500, "one"}, {1000, 1500, "two"}}));
}

// The text for a locale is looked up in that locale, then in the project's default locale, then in
// "en". If none has text, no cue is made and the locale gets no entry.
TEST(Plan, CaptionTextFallbacks) {
  Storyboard sb = board({caption(1000, {{"ja", "こんにちは"}, {"en", "Hello"}}), act("goto")}, {"fr", "ja"});
  sb.Project.DefaultLocale = "ja";
  Timeline t = Plan(sb);
  // "fr" is missing, and the default "ja" wins over "en" although both are present.
  EXPECT_EQ(t.Cues["fr"], (std::vector<Cue>{{0, 1000, "こんにちは"}}));
  EXPECT_EQ(t.Cues["ja"], (std::vector<Cue>{{0, 1000, "こんにちは"}}));

  Storyboard onlyDe = board({caption(1000, {{"de", "Hallo"}}), act("goto")}, {"fr"});
  onlyDe.Project.DefaultLocale = "ja";
  EXPECT_TRUE(Plan(onlyDe).Cues.empty());

  // An empty string counts as missing: "ja" is both the wanted and the default locale here, yet
  // the lookup moves on to "en".
  Storyboard enFallback = board({caption(1000, {{"en", "Hello"}, {"ja", ""}}), act("goto")}, {"ja"});
  enFallback.Project.DefaultLocale = "ja";
  EXPECT_EQ(Plan(enFallback).Cues["ja"], (std::vector<Cue>{{0, 1000, "Hello"}}));

  // Plain text that is not keyed by locale yields no cues.
  Action plain = act("caption", 1000);
  plain.Text = Text::Of("just a string");
  EXPECT_TRUE(Plan(board({plain, act("goto")})).Cues.empty());
}

TEST(Plan, NoCuesWithoutSubtitles) {
  Timeline t = Plan(board({caption(1000, {{"en", "Hi"}}), act("goto")}, {"en"}, false));
  EXPECT_TRUE(t.Cues.empty());
  EXPECT_EQ(t.TotalMs, 400);
}

// The wait has neither Ms nor DurationMs, so it lasts 0 and is left out of Steps. Indexes refer to
// positions in the scene's actions, not in Steps, hence the click keeps 1.
TEST(Plan, ZeroLengthActionsGetNoStepButKeepTheirIndex) {
  Action wait = act("wait");
  Timeline t = Plan(board({wait, act("click", 10)}));
  ASSERT_EQ(t.Steps.size(), 1u);
  EXPECT_EQ(t.Steps[0].Index, 1);
  EXPECT_EQ(t.Steps[0].StartMs, 0);
}

// DurationMs adds negative waits as they are, 400 - 100 = 300, while Plan ignores them. The two
// totals therefore agree only as long as no negative wait is involved.
TEST(Plan, DurationIncludesNegativeWaits) {
  Action neg = act("wait", -100);
  Storyboard sb = board({act("goto"), neg});
  EXPECT_EQ(DurationMs(sb), 300);
  EXPECT_EQ(Plan(sb).TotalMs, 400);  // the plan's clock never moves backwards
}

TEST(Template, Defaults) {
  Storyboard sb = Template("", "", "", "", {});
  EXPECT_EQ(sb.Version, 1);
  EXPECT_EQ(sb.Project.Name, "Product demo");
  EXPECT_EQ(sb.Project.Slug, "product-demo");
  EXPECT_EQ(sb.Project.DefaultLocale, "en");
  EXPECT_EQ(sb.Output.Formats, (std::vector<std::string>{"mp4", "gif"}));
  EXPECT_EQ(sb.Stage.WindowTitle, "Product demo");
  EXPECT_TRUE(sb.Subtitles.Enabled);
  EXPECT_EQ(sb.Subtitles.Locales, std::vector<std::string>{"en"});
  ASSERT_EQ(sb.Scenes.size(), 1u);
  EXPECT_EQ(sb.Scenes[0].ID, "intro");
  const auto& a = sb.Scenes[0].Actions;
  // Stop here on a wrong count, since the lines below index up to a[3].
  ASSERT_EQ(a.size(), 4u);
  EXPECT_EQ(a[0].URL, "http://127.0.0.1:4173/");
  EXPECT_EQ(a[0].TimeoutMs, 15000);
  EXPECT_FALSE(a[1].Blocking.has_value());
  EXPECT_EQ(*TextMap(a[1]), (std::map<std::string, std::string>{{"en", "Ship the product demo from one storyboard."}}));
  EXPECT_EQ(a[3].Easing, "cubic-in-out");
  Timeline t = Plan(sb);
  EXPECT_EQ(t.TotalMs, 1300);
  EXPECT_EQ(t.Cues["en"], (std::vector<Cue>{{400, 2200, "Ship the product demo from one storyboard."}}));
}

// The first locale becomes the default even if it is unknown, and the list is kept unchanged.
// Caption texts exist only for locales with a sample, falling back to "en" when none has one; the
// keys come out in sorted map order, so ja, xx, fr gives fr, ja.
TEST(Template, Locales) {
  struct Case {
    std::vector<std::string> locales;
    std::vector<std::string> captionKeys;
    std::string defaultLocale;
  } cases[] = {
      {{"ja", "xx", "fr"}, {"fr", "ja"}, "ja"},
      {{"xx"}, {"en"}, "xx"},
      {{"ja", "fr"}, {"fr", "ja"}, "ja"},
  };
  for (const auto& c : cases) {
    Storyboard sb = Template("https://example.com/", "Acme Tour", "obsidian-grid", "9:16", c.locales);
    std::vector<std::string> keys;
    const auto texts = TextMap(sb.Scenes[0].Actions[1]);
    ASSERT_TRUE(texts);
    for (const auto& [k, v] : *texts) {
      keys.push_back(k);
      EXPECT_EQ(v, SampleCaption(k));
    }
    EXPECT_EQ(keys, c.captionKeys);
    EXPECT_EQ(sb.Project.DefaultLocale, c.defaultLocale);
    EXPECT_EQ(sb.Subtitles.Locales, c.locales);
    EXPECT_EQ(sb.Project.Slug, "acme-tour");
    EXPECT_EQ(sb.Output.Aspect, "9:16");
    EXPECT_EQ(sb.Stage.Preset, "obsidian-grid");
    EXPECT_EQ(sb.Scenes[0].Actions[0].URL, "https://example.com/");
  }
  // The template lets the unknown locale through, and Validate is what reports it, once.
  Report r = Validate(Template("", "", "", "", {"ja", "xx", "fr"}), "", false);
  EXPECT_EQ(r.Errors, std::vector<std::string>{"unknown locale xx"});
  EXPECT_EQ(SampleCaption("ko"), "하나의 스토리보드로 데모를 만듭니다.");
}

TEST(OutputName, Table) {
  struct Case {
    const char* pattern;
    const char* slug;
    const char* locale;
    const char* ext;
    const char* want;  // nullptr: refused
  } cases[] = {
      {"", "product-demo", "zh-CN", "mp4", "product-demo-zh-CN.mp4"},
      {"{slug}-{locale}.{ext}", "a", "en", "gif", "a-en.gif"},
      {"{slug}.{ext}", "demo", "ja", "mp4", "demo.mp4"},
      {"demo", "x", "en", "mp4", "demo"},
      {"{slug}_{slug}", "a", "en", "mp4", "a_a"},
      {"{slug}", "{locale}", "en", "mp4", "en"},  // later tokens are replaced inside earlier inserts
      {"{locale}", "x", "{slug}", "mp4", nullptr},  // no rescan for the same token: braces remain
      {"{slug}/{locale}.{ext}", "a", "en", "mp4", nullptr},
      {"{slug}\\x", "a", "en", "mp4", nullptr},
      {"{slug}", "my demo", "en", "mp4", nullptr},
      {"{slug}", "démo", "en", "mp4", nullptr},
      {"{slug}-{locale}", "a", "../x", "mp4", nullptr},
      {"{slug}", "", "en", "mp4", nullptr},
      {"{slug}", ".", "en", "mp4", nullptr},
      {"{slug}", "..", "en", "mp4", nullptr},
      {"...", "a", "en", "mp4", "..."},
  };
  for (const auto& c : cases) {
    auto r = OutputName(c.pattern, c.slug, c.locale, c.ext);
    if (c.want) {
      ASSERT_TRUE(r) << c.pattern << " " << c.slug;
      EXPECT_EQ(*r, c.want);
    } else {
      // The streamed part is evaluated only when the assertion fails, which is when r does hold a
      // value to print.
      ASSERT_FALSE(r) << c.pattern << " " << c.slug << " gave " << *r;
      EXPECT_EQ(r.error().message(), "output filename is not a safe basename");
    }
  }
}

}  // namespace
}  // namespace storyboard

namespace storyboard {
namespace {

Storyboard scenes(std::vector<Scene> list) {
  Storyboard sb;
  sb.Version = 1;
  sb.Subtitles.Enabled = true;
  sb.Subtitles.Locales = {"en"};
  sb.Scenes = std::move(list);
  ApplyDefaults(sb);
  return sb;
}

// The transition belongs to the scene being entered, so it describes the fade from the scene
// before it.
Scene scene(const std::string& id, std::vector<Action> actions, const std::string& transition = "", int64_t ms = 0) {
  Scene s{id, "", std::move(actions)};
  s.Transition = transition;
  s.TransitionMs = ms;
  return s;
}

// Only "fade" takes time. Length 0 means 400, but a negative length means no fade, unlike a goto
// duration, where it means the default.
TEST(Plan, FadesTakeTimeBetweenScenes) {
  const struct {
    const char* name;
    std::string transition;
    int64_t ms;
    int64_t want;  // the second scene's fade
  } cases[] = {
      {"cut", "", 0, 0},           {"none", "none", 700, 0}, {"fade default", "fade", 0, 400},
      {"fade 250", "fade", 250, 250}, {"negative is no fade", "fade", -5, 0},
  };
  for (const auto& c : cases) {
    Storyboard sb = scenes({scene("a", {act("goto")}),
                            scene("b", {caption(1000, {{"en", "B"}}), act("click")}, c.transition, c.ms)});
    EXPECT_EQ(TransitionMs(sb, 1), c.want) << c.name;
    Timeline tl = Plan(sb);
    // The scenes last 400 and 350, as the caption does not block. With a fade of 250 the total is
    // 400 + 250 + 350 = 1000, and the fade itself spans 400 to 650.
    EXPECT_EQ(tl.TotalMs, 400 + c.want + 350) << c.name;
    EXPECT_EQ(DurationMs(sb), tl.TotalMs) << c.name;
    ASSERT_EQ(tl.Steps.size(), 2u);
    EXPECT_EQ(tl.Steps[1].StartMs, 400 + c.want) << c.name;
    // The scene's caption starts when its page is fully in.
    EXPECT_EQ(tl.Cues["en"].front().StartMs, 400 + c.want) << c.name;
    if (c.want > 0) {
      EXPECT_EQ(tl.Fades, (std::vector<Fade>{{400, 400 + c.want}})) << c.name;
    } else {
      EXPECT_TRUE(tl.Fades.empty()) << c.name;
    }
  }
}

TEST(Plan, FirstSceneHasNothingToFadeFrom) {
  Action open = act("goto");
  open.URL = "https://example.com/";
  Storyboard sb = scenes({scene("a", {open}, "fade", 900)});
  EXPECT_EQ(TransitionMs(sb, 0), 0);
  // An index past the last scene gives 0 rather than failing.
  EXPECT_EQ(TransitionMs(sb, 7), 0);
  Timeline tl = Plan(sb);
  EXPECT_TRUE(tl.Fades.empty());
  EXPECT_EQ(tl.TotalMs, 400);
  Report r = Validate(sb, "", false);
  EXPECT_TRUE(r.Valid) << (r.Errors.empty() ? "" : r.Errors.front());
  // The ignored fade is a warning and leaves the board valid. The message counts scenes from 1,
  // while TransitionMs counts from 0.
  EXPECT_EQ(r.Warnings, std::vector<std::string>{"scene 1 has no scene before it to fade from; it starts with a cut"});
}

TEST(Plan, FadesAfterTheIntroCard) {
  Storyboard sb = scenes({scene("a", {act("goto")}), scene("b", {act("goto")}, "fade")});
  sb.Stage.Brand.IntroText = "Hello";
  Timeline tl = Plan(sb);
  // The intro fills 0 to 2000 and the first scene ends at 2400, so the fade runs from 2400 to
  // 2800. No fade is recorded between the card and the first scene.
  EXPECT_EQ(tl.Fades, (std::vector<Fade>{{2000 + 400, 2000 + 800}}));
  EXPECT_EQ(tl.TotalMs, 2000 + 400 + 400 + 400);
  EXPECT_EQ(DurationMs(sb), tl.TotalMs);
}

}  // namespace
}  // namespace storyboard
