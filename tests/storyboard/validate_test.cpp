// Validation: every rule's message, in rule order, against a starter storyboard with one fault.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <functional>

#include "storyboard/plan.h"
#include "storyboard/template.h"
#include "storyboard/validate.h"
#include "support/support.h"

namespace storyboard {
namespace {

using Errors = std::vector<std::string>;

// Builds a new storyboard on each call, so a test can change its copy without touching another's.
// Empty arguments and an empty locale list leave the content to Template; the result has one
// scene, with the id intro.
Storyboard starter() { return Template("", "", "", "", {}); }

// Sets the type and leaves the other fields at their struct defaults. A bare act("click")
// therefore has no selector, which is how several rows provoke a missing-field message.
Action act(const std::string& type) {
  Action a;
  a.Type = type;
  return a;
}

// The starter with its actions replaced.
Storyboard withActions(std::vector<Action> actions) {
  // Starts from the starter so the document-level settings stay valid and messages can come only
  // from the given actions. The single replacement scene has a non-blank id, because a blank one
  // would add its own message.
  Storyboard sb = starter();
  sb.Scenes = {Scene{"s", "", std::move(actions)}};
  return sb;
}

TEST(Validate, StarterIsValid) {
  frimtest::Scratch ws;
  // Runs once with no workspace and once with an empty real one; the starter must give the same
  // report both ways.
  for (const std::string& root : {std::string(), ws.path()}) {
    Report r = Validate(starter(), root, false);
    EXPECT_TRUE(r.Valid);
    EXPECT_EQ(r.Errors, Errors{});
    EXPECT_EQ(r.Warnings, Errors{});
    // The total is below the starter caption's own 1800 ms, because a caption that doesn't block
    // adds nothing to the estimate. At the starter's 30 fps, 1300 * 30 / 1000 gives the 39 frames
    // checked next.
    EXPECT_EQ(r.EstimatedDurationMs, 1300);
    EXPECT_EQ(r.EstimatedFrames, 39);
  }
  // Compares the whole reply as text, which fixes the key names, their order and the compact
  // spacing. Empty lists must appear as [] rather than null.
  EXPECT_EQ(base::json::Dump(ToJSON(Validate(starter(), "", false)), base::json::Mode::Reply),
            R"({"valid":true,"errors":[],"warnings":[],"estimated_duration_ms":1300,"estimated_frames":39})");
}

TEST(Validate, EmptyStoryboard) {
  // A null storyboard yields one message in place of a list of broken rules, with both estimates
  // at zero.
  Report r = Validate(nullptr, "", false);
  EXPECT_FALSE(r.Valid);
  EXPECT_EQ(r.Errors, Errors{"empty storyboard"});
  EXPECT_EQ(r.EstimatedDurationMs, 0);
  EXPECT_EQ(r.EstimatedFrames, 0);
}

// One row of a table test: change puts a fault into a valid starter, and want is the complete
// error list in order. An empty want means the changed storyboard must still pass, which is how
// the accepted limits are pinned.
struct Case {
  const char* name;
  std::function<void(Storyboard&)> change;
  Errors want;
};

TEST(Validate, DocumentRules) {
  const Case cases[] = {
      {"version", [](Storyboard& s) { s.Version = 2; }, {"version must be 1"}},
      {"aspect", [](Storyboard& s) { s.Output.Aspect = "4:3"; }, {"aspect must be 16:9, 9:16, or 1:1"}},
      {"resolution", [](Storyboard& s) { s.Output.Resolution = "8k"; }, {"resolution must be 720p, 1080p, or 4k"}},
      {"fps and gif fps, fps first",
       [](Storyboard& s) {
         // Both values are out of range: 25 is not one of the three allowed rates and 30 is above
         // the GIF limit of 24. Both messages must appear, so the first fault doesn't stop the
         // checks.
         s.Output.FPS = 25;
         s.Output.GIFFPS = 30;
       },
       {"fps must be 24, 30, or 60", "gif_fps must be 8..24"}},
      {"gif fps low", [](Storyboard& s) { s.Output.GIFFPS = 7; }, {"gif_fps must be 8..24"}},
      {"gif fps bounds", [](Storyboard& s) { s.Output.GIFFPS = 24; }, {}},
      {"no formats", [](Storyboard& s) { s.Output.Formats.clear(); }, {"at least one output format is required"}},
      {"format case matters", [](Storyboard& s) { s.Output.Formats = {"mp4", "webm", "GIF"}; },
       {"unknown format webm", "unknown format GIF"}},
      {"largest viewport", [](Storyboard& s) { s.Browser.Viewport = {3840, 2160}; }, {}},
      {"smallest viewport", [](Storyboard& s) { s.Browser.Viewport = {320, 320}; }, {}},
      {"viewport too wide", [](Storyboard& s) { s.Browser.Viewport = {3841, 900}; },
       {"viewport must be 320..3840 by 320..2160"}},
      {"viewport too short", [](Storyboard& s) { s.Browser.Viewport = {1440, 319}; },
       {"viewport must be 320..3840 by 320..2160"}},
      {"viewport both wrong, one message", [](Storyboard& s) { s.Browser.Viewport = {1, 1}; },
       {"viewport must be 320..3840 by 320..2160"}},
      {"scale factor", [](Storyboard& s) { s.Browser.DeviceScaleFactor = 3; }, {"device_scale_factor must be 1 or 2"}},
      {"color scheme", [](Storyboard& s) { s.Browser.ColorScheme = "Dark"; }, {"color_scheme must be dark or light"}},
      {"preset", [](Storyboard& s) { s.Stage.Preset = "neon"; }, {"unknown stage preset"}},
      {"custom without type", [](Storyboard& s) { s.Stage.Preset = "custom"; }, {"custom background type is invalid"}},
      {"custom image without path",
       [](Storyboard& s) {
         // Background rules apply only under the custom preset, so it has to be set for this row
         // to fail. A path made of spaces counts as missing.
         s.Stage.Preset = "custom";
         s.Stage.Background.Type = "image";
         s.Stage.Background.ImagePath = "  ";
       },
       {"custom image background needs image_path"}},
      {"background type ignored unless custom", [](Storyboard& s) { s.Stage.Background.Type = "plaid"; }, {}},
      {"custom solid", [](Storyboard& s) {
         // Shares the custom preset with the rows above but passes, since a solid background needs
         // no image path.
         s.Stage.Preset = "custom";
         s.Stage.Background.Type = "solid";
       }, {}},
      {"window chrome", [](Storyboard& s) { s.Stage.WindowChrome = "windows"; }, {"window_chrome is invalid"}},
      {"cursor", [](Storyboard& s) { s.Stage.Cursor.Style = "hand"; }, {"cursor style is invalid"}},
      {"default locale", [](Storyboard& s) { s.Project.DefaultLocale = "xx"; },
       {"default_locale is not a supported locale"}},
      {"locales duplicate then unknown", [](Storyboard& s) { s.Subtitles.Locales = {"en", "en", "xx"}; },
       {"duplicate locale en", "unknown locale xx"}},
      {"unknown and duplicate for one entry", [](Storyboard& s) { s.Subtitles.Locales = {"xx", "xx"}; },
       {"unknown locale xx", "unknown locale xx", "duplicate locale xx"}},
      {"too many locales",
       [](Storyboard& s) {
         // Fills the list with the supported locales, then adds en again. That one entry causes
         // both errors: it takes the list past the limit and repeats a locale already there.
         s.Subtitles.Locales.assign(SupportedLocales.begin(), SupportedLocales.end());
         s.Subtitles.Locales.push_back("en");
       },
       {"too many subtitle locales", "duplicate locale en"}},
      {"dir with dots, no workspace", [](Storyboard& s) { s.Output.Dir = "../out"; }, {"output dir escapes workspace"}},
      {"dir a..b", [](Storyboard& s) { s.Output.Dir = "a..b"; }, {"output dir escapes workspace"}},
      {"workspace paths skipped without a workspace", [](Storyboard& s) {
         // With an empty root these absolute paths are not looked at. The dir rows above still
         // fail without a workspace, because that rule works on the text of the path alone.
         s.Stage.Background.ImagePath = "/nope.png";
         s.Audio.BGM.Path = "/nope.mp3";
       }, {}},
      {"no scenes", [](Storyboard& s) { s.Scenes.clear(); },
       {"at least one scene is required", "storyboard has no duration"}},
      {"too many scenes",
       [](Storyboard& s) {
         // Makes 51 scenes, s0 to s50, with distinct ids so that no duplicate message joins in.
         // Clearing the starter's scene also removes its timed actions, hence the second message
         // about duration.
         s.Scenes.clear();
         for (int i = 0; i < 51; i++) s.Scenes.push_back(Scene{"s" + std::to_string(i), "", {}});
       },
       {"at most 50 scenes", "storyboard has no duration"}},
      {"50 scenes are fine",
       [](Storyboard& s) {
         // Counts from 1 because the starter's own scene is kept: 1 + 49 makes exactly 50. That
         // scene also supplies the duration, as the added ones have no actions.
         for (int i = 1; i < 50; i++) s.Scenes.push_back(Scene{"s" + std::to_string(i), "", {}});
       },
       {}},
      {"scene ids",
       [](Storyboard& s) {
         // Scene numbers in messages start at one, with the starter's intro as scene 1, so the
         // blank ids are scenes 2 and 3. Blank ids aren't reported as duplicates of each other,
         // and Intro passes because ids are compared with case.
         s.Scenes.push_back(Scene{" ", "", {}});
         s.Scenes.push_back(Scene{"", "", {}});
         s.Scenes.push_back(Scene{"intro", "", {}});
         s.Scenes.push_back(Scene{"Intro", "", {}});
       },
       {"scene 2 is missing an id", "scene 3 is missing an id", "duplicate scene id intro"}},
      {"too many actions",
       [](Storyboard& s) {
         // One-millisecond waits keep the total at 501 ms, far below the duration limit, so the
         // count is the only rule broken.
         Action w = act("wait");
         w.Ms = 1;
         s.Scenes[0].Actions.assign(501, w);
       },
       {"at most 500 actions"}},
      {"500 actions are fine",
       [](Storyboard& s) {
         Action w = act("wait");
         w.Ms = 1;
         s.Scenes[0].Actions.assign(500, w);
       },
       {}},
      {"too long",
       [](Storyboard& s) {
         // Each wait sits exactly at its own 60000 ms limit and is valid alone. Eleven of them add
         // up to 660000 ms, which is over the 600 s total.
         Action w = act("wait");
         w.Ms = 60000;
         s.Scenes[0].Actions.assign(11, w);
       },
       {"estimated duration exceeds 600s"}},
      {"only a non-blocking caption",
       [](Storyboard& s) {
         // Blocking is left unset, and such a caption adds no time. The storyboard therefore has
         // zero duration even though the caption lasts 1000 ms and is otherwise valid.
         Action c = act("caption");
         c.Text = Text::Of(std::map<std::string, std::string>{{"en", "Hi"}});
         c.DurationMs = 1000;
         s.Scenes[0].Actions = {c};
       },
       {"storyboard has no duration"}},
  };
  // Each row changes its own new starter, so faults don't carry over to the next. The root is
  // empty, which keeps the workspace path rules out of this table.
  for (const auto& c : cases) {
    Storyboard sb = starter();
    c.change(sb);
    Report r = Validate(sb, "", false);
    EXPECT_EQ(r.Errors, c.want) << c.name;
    EXPECT_EQ(r.Valid, c.want.empty()) << c.name;
  }
}

TEST(Validate, WorkspaceRules) {
  // The relative paths in the rows below resolve inside this directory. Writing fonts/a.ttf also
  // brings the fonts directory into being, which the passing fonts row needs.
  frimtest::Scratch ws;
  ws.Write("bg.png", "x");
  ws.Write("fonts/a.ttf", "x");
  // With a workspace, a dir containing dots is reported twice: once by the textual rule and once
  // by the workspace rule. A file that doesn't exist gets the same "escapes workspace" message as
  // one outside. In the voiceover row, en passes because bg.png exists, whatever its extension,
  // and the blank fr path is skipped.
  const Case cases[] = {
      {"dir escapes twice", [](Storyboard& s) { s.Output.Dir = "../out"; },
       {"output dir escapes workspace", "output dir escapes workspace"}},
      {"absolute dir elsewhere", [](Storyboard& s) { s.Output.Dir = "/tmp/../etc"; },
       {"output dir escapes workspace", "output dir escapes workspace"}},
      {"missing background image, any preset", [](Storyboard& s) { s.Stage.Background.ImagePath = "nope.png"; },
       {"background image escapes workspace"}},
      {"existing background image", [](Storyboard& s) { s.Stage.Background.ImagePath = "bg.png"; }, {}},
      {"fonts dir", [](Storyboard& s) { s.Subtitles.Style.FontsDir = "../fonts"; }, {"fonts dir escapes workspace"}},
      {"fonts dir ok", [](Storyboard& s) { s.Subtitles.Style.FontsDir = "fonts"; }, {}},
      {"logo", [](Storyboard& s) { s.Stage.Brand.LogoPath = "/etc/hostname"; }, {"logo escapes workspace"}},
      {"bgm", [](Storyboard& s) { s.Audio.BGM.Path = "music.mp3"; }, {"bgm escapes workspace"}},
      {"voiceovers",
       [](Storyboard& s) { s.Audio.VoiceoverByLocale = {{"ja", "ja.mp3"}, {"en", "bg.png"}, {"fr", " "}}; },
       {"voiceover ja escapes workspace"}},
      {"all at once, in rule order",
       [](Storyboard& s) {
         // The fields are set in the reverse of the expected message order, so the order of the
         // errors must come from the rules. No file called x exists in the workspace, so all five
         // paths fail.
         s.Audio.VoiceoverByLocale = {{"en", "x"}};
         s.Audio.BGM.Path = "x";
         s.Stage.Brand.LogoPath = "x";
         s.Subtitles.Style.FontsDir = "x";
         s.Stage.Background.ImagePath = "x";
       },
       {"background image escapes workspace", "fonts dir escapes workspace", "logo escapes workspace",
        "bgm escapes workspace", "voiceover en escapes workspace"}},
  };
  for (const auto& c : cases) {
    Storyboard sb = starter();
    c.change(sb);
    EXPECT_EQ(Validate(sb, ws.path(), false).Errors, c.want) << c.name;
  }
}

TEST(Validate, ActionRules) {
  // Creates an action of the given type, lets f edit it and returns it by value, so a table row
  // can hold a finished action. It calls f at once, so a lambda that captures by reference is
  // finished with before the row is built.
  auto with = [](const std::string& type, std::function<void(Action&)> f) {
    Action a = act(type);
    f(a);
    return a;
  };
  auto captionText = [](Action& a) { a.Text = Text::Of(std::map<std::string, std::string>{{"en", "Hi"}}); };
  struct ACase {
    const char* name;
    Action action;
    Errors want;  // messages after "action 2"
  } cases[] = {
      {"unknown type, nothing else", with("swipe", [](Action& a) { a.DurationMs = -5; a.Easing = "x"; }),
       {" has unknown type"}},
      {"easing", with("wait", [](Action& a) { a.Easing = "bounce"; a.Ms = 1; }), {" has unknown easing"}},
      {"known easing", with("wait", [](Action& a) { a.Easing = "spring"; a.Ms = 1; }), {}},
      {"click needs selector", act("click"), {" requires a selector"}},
      {"blank selector", with("hover", [](Action& a) { a.Selector = " \t"; }), {" requires a selector"}},
      {"zoom on selector needs one", with("zoom", [](Action& a) { a.Target = "selector"; }), {" requires a selector"}},
      {"zoom on cursor does not", act("zoom"), {}},
      {"selector too long", with("click", [](Action& a) { a.Selector = std::string(501, 'a'); }),
       {" selector is too long"}},
      {"selector of 500 bytes", with("click", [](Action& a) { a.Selector = std::string(500, 'a'); }), {}},
      {"goto without url", act("goto"), {" url: must be an absolute http(s) url"}},
      {"goto metadata", with("goto", [](Action& a) { a.URL = "http://0xA9FEA9FE/"; }),
       {" url: link-local address is not allowed"}},
      {"goto wait_until", with("goto", [](Action& a) {
         // The URL is valid here, so the message can come only from wait_until. The next row
         // differs just in that value and passes.
         a.URL = "https://example.com";
         a.WaitUntil = "domcontentloaded";
       }), {" wait_until must be load or networkidle"}},
      {"goto networkidle", with("goto", [](Action& a) {
         a.URL = "https://example.com";
         a.WaitUntil = "networkidle";
       }), {}},
      {"type text too long", with("type", [](Action& a) {
         // The character é takes two bytes in UTF-8, so 501 of them make 1002 bytes. The next row
         // passes with 500 three-byte characters, 1500 bytes, which shows that the limit counts
         // characters and not bytes.
         a.Selector = "#q";
         std::string s;
         for (int i = 0; i < 501; i++) s += "é";
         a.Text = Text::Of(s);
       }), {" type text is too long"}},
      {"type text of 500 characters", with("type", [](Action& a) {
         a.Selector = "#q";
         std::string s;
         for (int i = 0; i < 500; i++) s += "字";
         a.Text = Text::Of(s);
       }), {}},
      {"wait negative", with("wait", [](Action& a) { a.Ms = -1; }), {" wait must be 0..60000 ms"}},
      {"wait and duration negative", with("wait", [](Action& a) {
         // Breaks two separate rules on one action. The wait message comes first because the
         // general duration_ms check runs after the checks specific to the type.
         a.Ms = -1;
         a.DurationMs = -1;
       }), {" wait must be 0..60000 ms", " duration_ms is out of range"}},
      {"wait too long", with("wait", [](Action& a) { a.Ms = 60001; }), {" wait must be 0..60000 ms"}},
      {"zoom target", with("zoom", [](Action& a) { a.Target = "page"; }), {" zoom target is invalid"}},
      {"zoom scale with reset ignored", with("zoom", [](Action& a) {
         // A scale of 0.5 is below the 1.0 minimum, but reset ignores scale. The cursor row that
         // follows uses the same number and is rejected.
         a.Target = "reset";
         a.Scale = 0.5;
       }), {}},
      {"zoom scale on cursor", with("zoom", [](Action& a) {
         a.Target = "cursor";
         a.Scale = 0.5;
       }), {" zoom scale must be 1.0..3.0"}},
      {"zoom scale too big", with("zoom", [](Action& a) { a.Scale = 3.01; }), {" zoom scale must be 1.0..3.0"}},
      {"zoom scale bounds", with("zoom", [](Action& a) { a.Scale = 3.0; a.Target = "point"; }), {}},
      {"caption as a plain string", with("caption", [](Action& a) { a.Text = Text::Of("Hi"); }),
       {" caption needs locale text", " caption duration_ms must be positive"}},
      {"caption without text", with("caption", [](Action& a) { a.DurationMs = 100; }), {" caption needs locale text"}},
      {"caption locales", with("caption", [](Action& a) {
         // The en text is one character over the limit, and xx is an unknown locale with
         // acceptable text. One message per entry is expected, in key order.
         a.Text = Text::Of(std::map<std::string, std::string>{{"en", std::string(501, 'x')}, {"xx", "hi"}});
         a.DurationMs = 100;
       }), {" caption text is too long", " caption locale xx is unknown"}},
      {"caption ok", with("caption", [&](Action& a) {
         captionText(a);
         a.DurationMs = 100;
       }), {}},
      {"highlight style", with("highlight", [](Action& a) {
         a.Selector = "#x";
         a.Style = "glow";
       }), {" highlight style is invalid"}},
      {"duration too long", with("scroll", [](Action& a) { a.DurationMs = 120001; }), {" duration_ms is out of range"}},
      {"duration at the limit", with("scroll", [](Action& a) { a.DurationMs = 120000; }), {}},
  };
  for (const auto& c : cases) {
    // The valid wait in front has two jobs. It makes the tested action number 2, and its 100 ms
    // keep the total above zero, so rows whose action takes no time don't also get the "no
    // duration" error.
    Action first = act("wait");
    first.Ms = 100;
    Storyboard sb = withActions({first, c.action});
    Errors want;
    // Turns a row's short text into the full message: " has unknown type" becomes "action 2 has
    // unknown type".
    for (const auto& w : c.want) want.push_back("action 2" + w);
    Report r = Validate(sb, "", false);
    EXPECT_EQ(r.Errors, want) << c.name;
  }
}

TEST(Validate, ActionsAreNumberedAcrossScenes) {
  Storyboard sb = starter();
  Action w = act("wait");
  w.Ms = 1;
  // Scene a holds actions 1 and 2, so the faulty click, first in scene b, is number 3. Numbering
  // doesn't restart with a new scene.
  sb.Scenes = {Scene{"a", "", {w, w}}, Scene{"b", "", {act("click"), w}}};
  EXPECT_EQ(Validate(sb, "", false).Errors, Errors{"action 3 requires a selector"});
}

TEST(Validate, FileURLsNeedTheFlagAndAWorkspace) {
  frimtest::Scratch ws;
  std::string page = ws.Write("index.html", "x");
  Action go = act("goto");
  go.URL = "file://" + page;
  Storyboard sb = withActions({go});
  // The second argument is the workspace root and the third is the flag that allows file URLs.
  // Each of the first two calls lacks one of them and gets its own message; with both, the same
  // page is accepted.
  EXPECT_EQ(Validate(sb, ws.path(), false).Errors, Errors{"action 1 url: file urls are disabled"});
  EXPECT_EQ(Validate(sb, "", true).Errors, Errors{"action 1 url: file urls need a workspace"});
  EXPECT_EQ(Validate(sb, ws.path(), true).Errors, Errors{});
}

TEST(Validate, EstimatedFrames) {
  Storyboard sb = starter();
  sb.Output.FPS = 24;
  // The division drops the fraction: 1300 * 24 / 1000 is 31.2, so 31 frames.
  EXPECT_EQ(Validate(sb, "", false).EstimatedFrames, 1300 * 24 / 1000);
  sb.Output.FPS = 0;  // only possible without defaults
  Report r = Validate(sb, "", false);
  EXPECT_EQ(r.EstimatedFrames, 0);
  EXPECT_EQ(r.EstimatedDurationMs, 1300);
}

// Huge numbers saturate rather than wrap: a wrapped sum could come out small and pass.
TEST(Validate, HugeDurationsDoNotWrap) {
  // The delay is 2^62 ms, and two characters double it to 2^63, one more than an int64 can hold.
  // The multiplication itself has to saturate, before any adding is done.
  Action slowType = act("type");
  slowType.Selector = "#x";
  slowType.Text.Value = "ab";
  slowType.DelayMs = INT64_MAX / 2 + 1;  // two characters: just past the largest duration
  Action wait = act("wait");
  // Adds to a total that is already at its maximum, so the running sum must saturate as well as
  // the product.
  wait.Ms = 500;
  struct Case {
    std::string name;
    Storyboard sb;
  } cases[] = {
      {"typing delay", withActions({slowType, wait})},
      {"two blocking captions", [] {
         // Blocking must be true for the captions to count towards the total. Two durations of
         // INT64_MAX would wrap to -2 when added, which would slip under the 600 s limit.
         Action c = act("caption");
         c.Blocking = true;
         c.DurationMs = INT64_MAX;
         c.Text.Value = base::json::Sorted{{"en", "hi"}};
         return withActions({c, c});
       }()},
  };
  for (auto& c : cases) {
    c.sb.Output.FPS = 60;
    Report r = Validate(c.sb, "", false);
    EXPECT_EQ(r.EstimatedDurationMs, INT64_MAX) << c.name;
    // Whole seconds and leftover milliseconds are multiplied separately, because INT64_MAX * 60
    // would overflow. The remainder is 807 ms, which adds 807 * 60 / 1000 = 48 frames.
    EXPECT_EQ(r.EstimatedFrames, INT64_MAX / 1000 * 60 + (INT64_MAX % 1000) * 60 / 1000) << c.name;
    // Looks for one message among several, since a caption this long also breaks the duration_ms
    // range rule.
    EXPECT_THAT(r.Errors, testing::Contains("estimated duration exceeds 600s")) << c.name;
  }
}

}  // namespace
}  // namespace storyboard
