// Writing storyboards: the YAML form (layout, quoting, omit rules, round trip) and the JSON
// form the studio and the tool server exchange.
#include <gtest/gtest.h>

#include "storyboard/storyboard.h"
#include "storyboard/template.h"

namespace storyboard {
namespace {

// The exact text expected for the starter, including four-space indentation and key order. Quotes
// appear where a plain value would be misread: 16:9 looks like a base-60 number, # can start a
// comment and { opens a map. The audio section is absent because it has nothing set, while the
// unset headless is written as null.
const char* kStarterYAML = R"(version: 1
project:
    name: Product demo
    slug: product-demo
    default_locale: en
output:
    aspect: "16:9"
    resolution: 1080p
    fps: 30
    formats:
        - mp4
        - gif
    gif_fps: 15
    gif_width: 960
    dir: out
    filename_template: "{slug}-{locale}.{ext}"
browser:
    viewport:
        width: 1440
        height: 900
    device_scale_factor: 1
    color_scheme: dark
    headless: null
stage:
    preset: midnight-aurora
    padding: 64
    border_radius: 16
    window_chrome: macos-dark
    window_title: Product demo
    cursor:
        style: macos-arrow
        size: 28
        ripple_color: "#38bdf8"
subtitles:
    enabled: true
    locales:
        - en
    style:
        font_family: ""
        fonts_dir: ""
        font_size: 42
        position: bottom
        margin_v: 44
        primary_color: "#FFFFFF"
        outline_color: "#0F172A"
        back_color: "#0F172ACC"
        box_style: pill
scenes:
    - id: intro
      title: Intro
      actions:
          - type: goto
            url: http://127.0.0.1:4173/
            wait_until: load
            timeout_ms: 15000
          - type: caption
            duration_ms: 1800
            text:
                en: Ship the product demo from one storyboard.
          - type: wait
            ms: 500
          - type: zoom
            duration_ms: 400
            easing: cubic-in-out
            target: reset
)";

TEST(ToYAML, StarterDocumentLayout) {
  auto y = ToYAML(Template("", "", "", "", {}));
  // Stops the test here if writing failed, since the result is dereferenced on the next line.
  ASSERT_TRUE(y);
  EXPECT_EQ(*y, kStarterYAML);
}

// Strings a plain scalar would misread, or that need escapes.
const char* kAwkward[] = {
    "7", "true", "null", "~", "", " lead", "trail ", "a: b", "#x", "- x", "{x}", "[x]", "multi\nline",
    "tab\there", "quote \" and '", "日本語", "sep\u2028x", "yes", "No", "16:9", "0x1F", "1e3", ".5", "...",
    "---", "@x", "`x", "%x", "a #b", "a#b", "x:", "back\\slash", "émoji 😀", "\x01" "ctl", "-1", "+.inf",
    ".nan", "1_000", "0o17", "http://h:1/?a=b&c=[d]", "! bang", "*star", "&amp", "|pipe", ">gt", "'single'",
    "?q", ":colon", ",comma", "bom\xEF\xBB\xBFmid", "x\r\ny", "NULL", "TRUE", "0", "012", "1.", "=", "<<",
};

// Fills fields the starter leaves empty, so that a field lost in writing or reading shows up when
// whole storyboards are compared. Both the YAML and the JSON round trips use it. Defaults are
// applied last, after all the scenes have been added.
Storyboard fullBoard() {
  Storyboard sb = Template("", "", "", "", {"en", "ja"});
  sb.Browser.Headless = false;
  sb.Stage.Background = Background{"linear-gradient", {"#000000", "#ffffffcc"}, 135, "bg/x.png"};
  sb.Stage.Shadow = Shadow{true, 40, 0.35, -12};
  sb.Stage.Brand = Brand{"logo.png", "top-right", "Hello", 1200, "Bye", 900};
  sb.Subtitles.Style.FontFamily = "Noto Sans";
  sb.Audio.VoiceoverByLocale = {{"ja", "vo/ja.mp3"}, {"en", "vo/en.mp3"}};
  sb.Audio.BGM = BGM{"music.mp3", 0.25};
  Scene extra{"extra", "", {}};
  // Puts each string in two places, the plain Selector field and the free-form Text value, so both
  // must quote and escape it correctly.
  for (const char* s : kAwkward) {
    Action a;
    a.Type = "type";
    a.Selector = s;
    a.Text = Text::Of(std::string(s));
    extra.Actions.push_back(a);
  }
  Action z;
  z.Type = "zoom";
  z.Target = "point";
  z.Scale = 2.0;
  z.X = 100.5;
  z.Y = -3;
  // A false that was set has to stay distinct from a field that was not set. If the writer dropped
  // it as empty, reading back would give an unset value and the comparison would fail.
  z.Ripple = false;
  z.Clear = true;
  z.Blocking = false;
  z.DeltaY = -400;
  extra.Actions.push_back(z);
  Action t;
  t.Type = "caption";
  t.DurationMs = 1000;
  // Mixes value types under one caption, including the string "7" beside the number 7 and the
  // decimal 42.0. Quoting and number format must keep these apart when the YAML is read again.
  t.Text.Value = base::json::Sorted::parse(R"({"en": "7", "ja": 7, "fr": 42.0, "de": true, "es": null,
                                               "it": [1, "a", [2]], "pt": {"x": {"y": "z"}}, "ko": ""})");
  extra.Actions.push_back(t);
  // Here the whole text is something other than a string or a locale map. Such values must survive
  // writing and reading even where they make no useful text.
  for (const char* v : {R"(42.0)", R"(0.1)", R"(-7)", R"(true)", R"([])", R"({})", R"([[1, 2], {"a": []}])"}) {
    Action a;
    a.Type = "type";
    a.Text.Value = base::json::Sorted::parse(v);
    extra.Actions.push_back(a);
  }
  sb.Scenes.push_back(extra);
  sb.Scenes.push_back(Scene{"empty", "No actions", {}});
  ApplyDefaults(sb);
  return sb;
}

TEST(ToYAML, RoundTripKeepsEveryValue) {
  Storyboard sb = fullBoard();
  auto y = ToYAML(sb);
  ASSERT_TRUE(y);
  auto back = Parse(*y);
  ASSERT_TRUE(back) << back.error().message() << "\n" << *y;
  EXPECT_EQ(back->Scenes.size(), sb.Scenes.size());
  // Scene 1 is the extra scene with the awkward values; scene 0 is the starter's. Comparing action
  // by action first means a failure names the index, which the whole-storyboard comparison below
  // can't do.
  for (size_t i = 0; i < sb.Scenes[1].Actions.size(); i++) {
    const Action& want = sb.Scenes[1].Actions[i];
    const Action& got = back->Scenes[1].Actions[i];
    EXPECT_EQ(got.Selector, want.Selector) << i;
    EXPECT_EQ(got.Text.Value.type(), want.Text.Value.type()) << i << " " << want.Text.Value.dump();
    EXPECT_EQ(got.Text.Value.dump(), want.Text.Value.dump()) << i;
  }
  EXPECT_EQ(*back, sb);
  // Written again, the text is the same.
  EXPECT_EQ(*ToYAML(*back), *y);
}

// Text that YAML 1.1 readers take for a boolean or a sexagesimal number is quoted; long runs
// of digits are judged without a regex engine that recurses per character.
TEST(ToYAML, AmbiguousPlainTextIsQuoted) {
  // Pairs a text with whether it must be quoted. 1:20 could be read as a base-60 number, but 1:60
  // stays plain because a later group stops at 59, and 12:345 because such a group has at most two
  // digits. A trailing colon, as in 1:, would look like a map key.
  const std::pair<std::string, bool> cases[] = {
      {"yes", true},      {"Off", true},       {"1:20", true},          {"-1:20:30.5", true},
      {"190:20:30", true}, {"1_000:59.", true}, {"1:60", false},        {"1:5x", false},
      {"a1:20", false},   {"hello", false},    {"1:", true},            {"12:345", false},
      {std::string(300000, '7') + ":30", true}, {std::string(300000, '7') + "x", false},
  };
  for (const auto& [text, quoted] : cases) {
    Storyboard sb;
    sb.Version = 1;
    sb.Stage.WindowTitle = text;
    auto y = ToYAML(sb);
    // Cuts the text to 40 characters in failure messages, as two of the rows are about 300,000
    // characters long.
    ASSERT_TRUE(y) << text.substr(0, 40);
    // Searches for the title wrapped in double quotes, so a plain title isn't found and the
    // comparison gives false. Whichever form is chosen, the check after parsing requires the same
    // text back.
    EXPECT_EQ(y->find("window_title: \"" + text + "\"") != std::string::npos, quoted) << text.substr(0, 40);
    auto back = Parse(*y);
    ASSERT_TRUE(back) << back.error().message();
    EXPECT_EQ(back->Stage.WindowTitle, text) << text.substr(0, 40);
  }
}

TEST(ToYAML, NonStringKeysSurvive) {
  // The key 1 is a YAML integer, so the text doesn't count as a locale map and TextMap gives
  // nothing. If the writer turned the key into the string "1", the second read would produce a map
  // and the storyboards would differ.
  auto r = Parse("scenes:\n  - id: s\n    actions:\n      - type: caption\n        text: {1: one, en: two}\n");
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_FALSE(TextMap(r->Scenes[0].Actions[0]));
  auto back = Parse(*ToYAML(*r));
  ASSERT_TRUE(back);
  EXPECT_FALSE(TextMap(back->Scenes[0].Actions[0]));
  EXPECT_EQ(*back, *r);
}

TEST(ToYAML, OmitRules) {
  // Starts from a bare storyboard without defaults, so most sections are empty and the omit rules
  // have something to act on.
  Storyboard sb;
  sb.Version = 1;
  Action a;
  a.Type = "click";
  a.Ripple = false;  // present, so written even though false
  sb.Scenes.push_back(Scene{"s", "", {a}});
  std::string y = *ToYAML(sb);
  EXPECT_EQ(y.find("audio"), std::string::npos);
  EXPECT_EQ(y.find("background"), std::string::npos);
  EXPECT_EQ(y.find("shadow"), std::string::npos);
  EXPECT_EQ(y.find("brand"), std::string::npos);
  // These three are written even when unset or empty, as null or [], unlike the sections checked
  // above. The leading spaces also pin their depth.
  EXPECT_NE(y.find("    headless: null\n"), std::string::npos);
  EXPECT_NE(y.find("    formats: []\n"), std::string::npos);
  EXPECT_NE(y.find("    locales: []\n"), std::string::npos);
  EXPECT_NE(y.find("            ripple: false\n"), std::string::npos) << y;
  EXPECT_EQ(y.find("selector"), std::string::npos);
  EXPECT_EQ(y.find("duration_ms"), std::string::npos);

  // A record with only one non-zero field is written with just that field.
  sb.Audio.BGM.Volume = 0.5;
  y = *ToYAML(sb);
  EXPECT_NE(y.find("audio:\n    bgm:\n        volume: 0.5\n"), std::string::npos) << y;
}

TEST(ToYAML, MapsAreSortedByKey) {
  Storyboard sb = Template("", "", "", "", {"ja", "fr", "en"});
  // The locales and the voiceover entries are both given out of alphabetical order, so sorted
  // output can't come from insertion order.
  sb.Audio.VoiceoverByLocale = {{"ja", "b"}, {"de", "a"}};
  std::string y = *ToYAML(sb);
  // The sixteen spaces match the depth of caption text keys and keep the search from hitting other
  // uses of en. This check comes first so that the order comparisons start from a key known to be
  // present.
  EXPECT_NE(y.find("                en: "), std::string::npos);
  EXPECT_LT(y.find("                en: "), y.find("                fr: "));
  EXPECT_LT(y.find("                fr: "), y.find("                ja: "));
  EXPECT_LT(y.find("        de: a"), y.find("        ja: b"));
}

TEST(JSON, StarterForm) {
  Storyboard sb = Template("", "", "", "", {});
  auto j = ToJSON(sb);
  std::string keys;
  // Joins the keys in iteration order, so a single comparison checks both their presence and their
  // order. In contrast to the YAML form, audio appears here even though it is empty.
  for (auto it = j.begin(); it != j.end(); ++it) keys += it.key() + ",";
  EXPECT_EQ(keys, "version,project,output,browser,stage,subtitles,audio,scenes,");
  EXPECT_TRUE(j["browser"]["headless"].is_null());
  // An unset list or map is null in this form, while an unset string is "" and an unset number is
  // 0.
  EXPECT_TRUE(j["stage"]["background"]["colors"].is_null());
  EXPECT_EQ(j["stage"]["background"]["type"], "");
  EXPECT_TRUE(j["audio"]["voiceover_by_locale"].is_null());
  EXPECT_EQ(j["audio"]["bgm"]["volume"], 0);
  // A goto also lists keys used by other types, such as selector and delta_y. The action keys are
  // the same set whatever the type needs, with null for an unset text or blocking.
  const auto& goTo = j["scenes"][0]["actions"][0];
  std::string actionKeys;
  for (auto it = goTo.begin(); it != goTo.end(); ++it) actionKeys += it.key() + ",";
  EXPECT_EQ(actionKeys,
            "type,url,wait_until,timeout_ms,duration_ms,blocking,text,selector,easing,target,scale,style,color,"
            "padding,ripple,delay_ms,clear,delta_y,ms,x,y,");
  EXPECT_TRUE(goTo["text"].is_null());
  EXPECT_TRUE(goTo["blocking"].is_null());
  EXPECT_EQ(j["scenes"][0]["actions"][1]["text"]["en"], "Ship the product demo from one storyboard.");
  EXPECT_EQ(base::json::Dump(j["output"]["formats"], base::json::Mode::Reply), R"(["mp4","gif"])");
}

TEST(JSON, RoundTrip) {
  Storyboard sb = fullBoard();
  auto back = FromJSON(ToJSON(sb));
  ASSERT_TRUE(back) << back.error().message();
  EXPECT_EQ(*back, sb);
  // And through text, as the studio sends it.
  auto text = base::json::Dump(ToJSON(sb), base::json::Mode::Reply);
  // Goes through serialized text as well, where a number such as 42.0 must keep its form for the
  // parsed value to compare equal.
  auto again = FromJSON(base::json::Sorted::parse(text));
  ASSERT_TRUE(again);
  EXPECT_EQ(*again, sb);
}

TEST(JSON, Reading) {
  // A null err means the input must be accepted; otherwise err is the exact message. The first row
  // shows that unknown keys are ignored and missing sections allowed. Wrong types are refused, not
  // converted: 29.97 isn't cut to 29, and the message gives the path to the field, with array
  // indexes.
  struct Case {
    const char* json;
    const char* err;
  } cases[] = {
      {R"({"version": 1, "unknown": 5, "output": {"fps": 60}})", nullptr},
      {R"({"output": {"fps": "60"}})", "json: cannot use string as integer for output.fps"},
      {R"({"output": {"fps": 29.97}})", "json: cannot use number 29.97 as integer for output.fps"},
      {R"({"scenes": {"id": "x"}})", "json: cannot use object as array for scenes"},
      {R"({"scenes": [{"actions": [{"type": 5}]}]})", "json: cannot use number 5 as string for scenes[0].actions[0].type"},
      {R"({"browser": {"headless": "yes"}})", "json: cannot use string as boolean for browser.headless"},
      {R"([])", "json: cannot use array as object for storyboard"},
  };
  for (const auto& c : cases) {
    auto r = FromJSON(base::json::Sorted::parse(c.json));
    if (c.err) {
      ASSERT_FALSE(r) << c.json;
      EXPECT_EQ(r.error().message(), c.err);
    } else {
      ASSERT_TRUE(r) << c.json << r.error().message();
    }
  }
  auto r = FromJSON(base::json::Sorted::parse(
      R"({"browser": {"headless": null}, "scenes": [{"id": "a", "actions": [{"type": "caption", "text": {"en": "Hi"}, "blocking": true}]}]})"));
  ASSERT_TRUE(r);
  // An explicit null reads as unset, not as false.
  EXPECT_FALSE(r->Browser.Headless.has_value());
  EXPECT_TRUE(BlockingOrDefault(r->Scenes[0].Actions[0]));
  EXPECT_EQ(TextMap(r->Scenes[0].Actions[0])->at("en"), "Hi");
}

}  // namespace
}  // namespace storyboard
