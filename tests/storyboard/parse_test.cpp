// Reading storyboards: the strict decoder, the one-document rule, defaults and text values.
#include <gtest/gtest.h>

#include <string>

#include "storyboard/storyboard.h"

namespace storyboard {
namespace {

// Parses short YAML texts and checks either the message of a refusal or the fields of the
// Storyboard that comes back. errorOf turns both outcomes into one string, with "<parsed>" for
// success, so an input that is wrongly accepted shows up as a plain mismatch. The first tests
// cover refusals and defaults, the middle ones aliases, size and depth. The last ones call the
// helpers that read text, flags, slugs and sizes, on parsed actions or on values built by hand.
// The tests share no state and can run in any order.
std::string errorOf(const std::string& yaml) {
  auto r = Parse(yaml);
  return r ? std::string("<parsed>") : r.error().message();
}

// Makes empty and blank inputs visible in a failure message.
std::string Quote(const char* s) { return std::string("\"") + s + "\""; }

TEST(Parse, EmptyInputIsEOF) {
  // A comment alone is not a document, so it gives the same error as no input at all.
  for (const char* in : {"", "\n", "# only a comment\n"}) {
    EXPECT_EQ(errorOf(in), "parse frim.yaml: EOF") << Quote(in);
  }
}


struct BadCase {
  const char* name;
  const char* yaml;
  const char* want;  // expected message (whole, after the prefix)
};

TEST(Parse, StrictDecoderNamesTheLine) {
  const BadCase cases[] = {
      {"misspelt key", "version: 1\noutput:\n  fsp: 30\n", "yaml: line 3: unknown key \"fsp\" in output"},
      {"unknown top key", "version: 1\nsecnes: []\n", "yaml: line 2: unknown key \"secnes\" in the document"},
      {"unknown action key", "scenes:\n  - id: a\n    actions:\n      - type: click\n        selectr: '#x'\n",
       "yaml: line 5: unknown key \"selectr\" in scenes[0].actions[0]"},
      {"duplicate key", "version: 1\noutput:\n  fps: 30\n  fps: 60\n",
       "yaml: line 4: mapping key \"fps\" already defined at line 3"},
      {"duplicate top key", "version: 1\nversion: 1\n", "yaml: line 2: mapping key \"version\" already defined at line 1"},
      {"text for a number", "output:\n  fps: thirty\n", "yaml: line 2: cannot use \"thirty\" as an integer for output.fps"},
      {"quoted number", "output:\n  fps: \"30\"\n", "yaml: line 2: cannot use \"30\" as an integer for output.fps"},
      {"fraction for an integer", "output:\n  fps: 29.97\n",
       "yaml: line 2: cannot use \"29.97\" as an integer for output.fps"},
      {"list for a record", "output:\n  - fps\n", "yaml: line 2: cannot use a sequence as a mapping for output"},
      {"record for a string", "project:\n  name:\n    first: x\n",
       "yaml: line 3: cannot use a mapping as a string for project.name"},
      {"scalar for a list", "output:\n  formats: mp4\n", "yaml: line 2: cannot use \"mp4\" as a sequence for output.formats"},
      {"text for a flag", "browser:\n  headless: maybe\n",
       "yaml: line 2: cannot use \"maybe\" as a boolean for browser.headless"},
      {"scalar document", "hello\n", "yaml: line 1: cannot use \"hello\" as a mapping for the document"},
      {"syntax error", "version: 1\n  bad: [\n", ""},
      {"undefined alias", "version: *nope\n", ""},
      {"self-referencing anchor", "scenes: &s\n  - id: a\n    actions: *s\n", ""},
  };
  for (const auto& c : cases) {
    auto r = Parse(c.yaml);
    ASSERT_FALSE(r) << c.name;
    const std::string& msg = r.error().message();
    // A position is required of every refusal in the table, including those whose wording is left
    // open.
    EXPECT_TRUE(msg.starts_with("parse frim.yaml: yaml: line ")) << c.name << ": " << msg;
    // An empty want skips the comparison of the whole message, so such a row checks the refusal
    // and its prefix only.
    if (*c.want) {
      EXPECT_EQ(msg, std::string("parse frim.yaml: ") + c.want) << c.name;
    }
  }
}

TEST(Parse, TrailingDocumentRule) {
  // A second document is tolerated when it is empty, null or an empty mapping, and refused once it
  // holds a value, whether a mapping, a scalar or a list.
  struct Case {
    const char* yaml;
    bool ok;
  } cases[] = {
      {"version: 1\n---\n", true},
      {"version: 1\n---\n~\n", true},
      {"version: 1\n---\n{}\n", true},
      {"version: 1\n--- ]]] not yaml\n", true},  // a second document that fails to read is ignored
      {"version: 1\n---\nversion: 2\n", false},
      {"version: 1\n---\nhello\n", false},
      {"version: 1\n---\n- 1\n", false},
  };
  for (const auto& c : cases) {
    auto r = Parse(c.yaml);
    if (c.ok) {
      EXPECT_TRUE(r) << c.yaml << (r ? "" : r.error().message());
    } else {
      ASSERT_FALSE(r) << c.yaml;
      EXPECT_EQ(r.error().message(), "parse frim.yaml: trailing document");
    }
  }
}

TEST(Parse, VersionOnlyGetsEveryDefault) {
  auto r = Parse("version: 1\n");
  // The streamed message is evaluated only when the assertion fails, so error() is not called on a
  // good result.
  ASSERT_TRUE(r) << r.error().message();
  const Storyboard& sb = *r;
  EXPECT_EQ(sb.Version, 1);
  EXPECT_EQ(sb.Project.DefaultLocale, "en");
  // With no project name to derive it from, the slug falls back to a fixed word; the next test
  // shows it taken from the name.
  EXPECT_EQ(sb.Project.Slug, "frim");
  EXPECT_EQ(sb.Output.Aspect, "16:9");
  EXPECT_EQ(sb.Output.Resolution, "1080p");
  EXPECT_EQ(sb.Output.FPS, 30);
  EXPECT_EQ(sb.Output.Formats, std::vector<std::string>{"mp4"});
  EXPECT_EQ(sb.Output.GIFFPS, 15);
  EXPECT_EQ(sb.Output.GIFWidth, 960);
  EXPECT_EQ(sb.Output.Dir, "out");
  EXPECT_EQ(sb.Output.FilenameTemplate, "{slug}-{locale}.{ext}");
  EXPECT_EQ(sb.Browser.Viewport, (Viewport{1440, 900}));
  EXPECT_EQ(sb.Browser.DeviceScaleFactor, 1);
  EXPECT_EQ(sb.Browser.ColorScheme, "dark");
  // Left unset instead of being filled in, so a board that says nothing can still be told from one
  // that says false; HeadlessOrDefault supplies the value when it is read.
  EXPECT_FALSE(sb.Browser.Headless.has_value());
  EXPECT_EQ(sb.Stage.Preset, "midnight-aurora");
  EXPECT_EQ(sb.Stage.Padding, 64);
  EXPECT_EQ(sb.Stage.BorderRadius, 16);
  EXPECT_EQ(sb.Stage.WindowChrome, "macos-dark");
  EXPECT_EQ(sb.Stage.WindowTitle, "");
  EXPECT_EQ(sb.Stage.Cursor, (Cursor{"macos-arrow", 28, "#38bdf8"}));
  EXPECT_EQ(sb.Subtitles.Style,
            (Style{"", "", 42, "bottom", 44, "#FFFFFF", "#0F172A", "#0F172ACC", "pill"}));
  // Subtitles are off, so no locale is filled in. When they are enabled, the list takes the
  // project's default locale, as the next test shows with "ja".
  EXPECT_FALSE(sb.Subtitles.Enabled);
  EXPECT_TRUE(sb.Subtitles.Locales.empty());
  // Equal to a freshly built value: the defaults add nothing to the background or the audio.
  EXPECT_EQ(sb.Stage.Background, Background{});
  EXPECT_EQ(sb.Audio, Audio{});
}

TEST(ApplyDefaults, IdempotentAndLeavesNegativesAndSetValues) {
  auto r = Parse(
      "project:\n  name: My App!\n  default_locale: ja\noutput:\n  fps: -5\n  gif_fps: 0\n"
      "subtitles:\n  enabled: true\n");
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(r->Project.Slug, "my-app");
  // Only zero is taken as "not given". A negative number is kept as written, while gif_fps: 0
  // becomes 15.
  EXPECT_EQ(r->Output.FPS, -5);
  EXPECT_EQ(r->Output.GIFFPS, 15);
  EXPECT_EQ(r->Subtitles.Locales, std::vector<std::string>{"ja"});
  // Parse has already filled in the defaults, so applying them a second time must leave every
  // compared field alone.
  Storyboard again = *r;
  ApplyDefaults(again);
  EXPECT_EQ(again, *r);

  auto explicitSlug = Parse("project:\n  name: My App!\n  slug: keep_me\noutput:\n  fps: 0\n");
  ASSERT_TRUE(explicitSlug);
  // A slug that is given wins over one made from the name, and its underscore is kept.
  EXPECT_EQ(explicitSlug->Project.Slug, "keep_me");
  EXPECT_EQ(explicitSlug->Output.FPS, 30);
}

TEST(Parse, ScalarForms) {
  // YAML spellings that differ from the value's plain form: 0x1 is 1, 1_000 is 1000 and yes is
  // true. 30.0 passes as an integer because it has no fraction, unlike 29.97 in the table of
  // refusals.
  auto r = Parse(
      "version: 0x1\nproject:\n  name: 123\noutput:\n  fps: 30.0\n  gif_width: 1_000\n"
      "browser:\n  headless: yes\nstage:\n  shadow:\n    opacity: 1\n    enabled: true\n"
      "scenes:\n  - id: 7\n    actions:\n      - type: zoom\n        scale: 2\n        ripple: false\n"
      "      - type: caption\n        blocking: ~\n");
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(r->Version, 1);
  EXPECT_EQ(r->Project.Name, "123");  // any scalar reads as a string
  EXPECT_EQ(r->Output.FPS, 30);
  EXPECT_EQ(r->Output.GIFWidth, 1000);
  EXPECT_EQ(r->Browser.Headless, std::optional<bool>(true));
  // A whole number is accepted where a fraction is allowed.
  EXPECT_EQ(r->Stage.Shadow.Opacity, 1.0);
  EXPECT_EQ(r->Scenes[0].ID, "7");
  EXPECT_EQ(r->Scenes[0].Actions[0].Scale, 2.0);
  EXPECT_EQ(r->Scenes[0].Actions[0].Ripple, std::optional<bool>(false));
  // A null leaves the flag unset, the same as leaving the key out.
  EXPECT_FALSE(r->Scenes[0].Actions[1].Blocking.has_value());
}

TEST(Parse, AnchorsAndMergeKeys) {
  auto r = Parse(
      "scenes:\n  - id: a\n    actions:\n      - &click\n        type: click\n        selector: '#go'\n"
      "      - *click\n      - <<: *click\n        selector: '#other'\n");
  ASSERT_TRUE(r) << r.error().message();
  // The three actions are the anchored one, a plain alias of it, and a mapping that merges it in.
  const auto& acts = r->Scenes[0].Actions;
  ASSERT_EQ(acts.size(), 3u);
  EXPECT_EQ(acts[1].Selector, "#go");
  EXPECT_EQ(acts[2].Type, "click");
  // A key written in the mapping itself wins over the merged one, while type still comes from the
  // anchor.
  EXPECT_EQ(acts[2].Selector, "#other");
}

TEST(Parse, AliasBombIsRefused) {
  // Each level lists the one before ten times: a0 holds 10 values, a1 100, and a12 would hold
  // 10^13, all from 13 short lines. The refusal has to come before the aliases are expanded.
  std::string bomb = "a0: &a0 [x, x, x, x, x, x, x, x, x, x]\n";
  for (int i = 1; i <= 12; i++) {
    std::string prev = "*a" + std::to_string(i - 1);
    bomb += "a" + std::to_string(i) + ": &a" + std::to_string(i) + " [" + prev;
    // Nine more after the first, so ten aliases on each line.
    for (int j = 0; j < 9; j++) bomb += ", " + prev;
    bomb += "]\n";
  }
  auto r = Parse(bomb);
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().message().starts_with("parse frim.yaml: yaml: line ")) << r.error().message();
  EXPECT_NE(r.error().message().find("too large"), std::string::npos) << r.error().message();

  // The same bomb hidden in an action's text.
  std::string doc = "scenes:\n  - id: s\n    actions:\n      - type: caption\n        text:\n";
  std::string prev = "&l0 [lol, lol, lol, lol, lol, lol, lol, lol, lol, lol]";
  doc += "          k0: " + prev + "\n";
  for (int i = 1; i <= 12; i++) {
    doc += "          k" + std::to_string(i) + ": &l" + std::to_string(i) + " [";
    // The separator is left out before the first alias only, giving "[*l0, *l0, ...]" with ten
    // entries.
    for (int j = 0; j < 10; j++) doc += std::string(j ? ", " : "") + "*l" + std::to_string(i - 1);
    doc += "]\n";
  }
  auto r2 = Parse(doc);
  ASSERT_FALSE(r2);
  EXPECT_TRUE(r2.error().message().starts_with("parse frim.yaml: ")) << r2.error().message();
}

// Deep nesting ends in a parse error, whether written out, in flow or block style, or built
// from a chain of aliases that each wrap the one before (few nodes, great depth).
TEST(Parse, DeepNestingIsRefused) {
  // Each line wraps the one before in one more sequence, so k400 is 401 levels deep although the
  // text itself never nests further than one sequence.
  std::string chain = "scenes:\n  - id: s\n    actions:\n      - type: caption\n        text:\n"
                      "          k0: &a0 [x]\n";
  for (int i = 1; i <= 400; i++)
    chain += "          k" + std::to_string(i) + ": &a" + std::to_string(i) + " [*a" + std::to_string(i - 1) + "]\n";
  // Each mapping both merges the one before and holds it in a list under y, so following either
  // route leads back through all 400 steps.
  std::string mergeChain = "a0: &m0 {x: 1}\n";
  for (int i = 1; i <= 400; i++)
    mergeChain += "a" + std::to_string(i) + ": &m" + std::to_string(i) + " {<<: *m" + std::to_string(i - 1) + ", y: [*m" +
                  std::to_string(i - 1) + "]}\n";
  std::string block;
  for (int i = 0; i < 100000; i++) block += "- ";  // "- - x" is a sequence in a sequence
  // The first three are written out at full depth, the last two reach it through aliases. A reader
  // that called itself once per level without a limit could exhaust the stack here and take the
  // test program down.
  const std::pair<std::string, std::string> cases[] = {
      {"flow sequences", "scenes: " + std::string(100000, '[') + std::string(100000, ']') + "\n"},
      {"flow mappings", "scenes: " + [] {
         // Builds "{a: {a: ... 1}}" with 50000 mappings, each opened and closed, so depth is the
         // only thing wrong with it.
         std::string s;
         for (int i = 0; i < 50000; i++) s += "{a: ";
         return s + "1" + std::string(50000, '}');
       }() + "\n"},
      {"block sequences", block + "x\n"},
      {"alias chain", chain},
      {"merge chain", mergeChain},
  };
  for (const auto& [name, doc] : cases) {
    auto r = Parse(doc);
    ASSERT_FALSE(r) << name;
    EXPECT_TRUE(r.error().message().starts_with("parse frim.yaml: ")) << name << ": " << r.error().message();
  }
  // An alias chain short enough stays readable.
  std::string shallow = "scenes:\n  - id: s\n    actions:\n      - type: caption\n        text:\n"
                        "          k0: &a0 [x]\n";
  // The same chain with 20 steps is 21 sequences deep and has to pass, so the limit cannot simply
  // forbid aliases of aliases.
  for (int i = 1; i <= 20; i++)
    shallow += "          k" + std::to_string(i) + ": &a" + std::to_string(i) + " [*a" + std::to_string(i - 1) + "]\n";
  auto ok = Parse(shallow);
  EXPECT_TRUE(ok) << ok.error().message();
  // A second document that cannot be read does not count, however deep.
  auto trailing = Parse("version: 1\n---\n" + std::string(100000, '[') + "\n");
  EXPECT_TRUE(trailing) << trailing.error().message();
}

TEST(Parse, LongTextAliasedManyTimesIsRefused) {
  // 1 << 20 is one MiB of text. With 100 aliases the actions would hold 101 copies, about 101 MiB,
  // from a document little larger than the first. Few nodes are involved, so the length of the
  // text has to count towards the limit.
  std::string doc = "scenes:\n  - id: s\n    actions:\n      - type: type\n        text: &big \"" +
                    std::string(1 << 20, 'x') + "\"\n";
  for (int i = 0; i < 100; i++) doc += "      - {type: type, text: *big}\n";
  auto r = Parse(doc);
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().message().starts_with("parse frim.yaml: yaml: line ")) << r.error().message();
  EXPECT_NE(r.error().message().find("too large"), std::string::npos) << r.error().message();
}

TEST(Parse, ModestAliasUseIsFine) {
  std::string doc = "scenes:\n  - id: s\n    actions:\n      - &w {type: wait, ms: 10}\n";
  // One anchored action and 499 aliases make 500. Repeating a small value this often is normal use
  // and must stay below the size limit.
  for (int i = 0; i < 499; i++) doc += "      - *w\n";
  auto r = Parse(doc);
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(r->Scenes[0].Actions.size(), 500u);
}

TEST(Text, ValueKinds) {
  auto r = Parse(
      "scenes:\n  - id: s\n    actions:\n"
      "      - {type: type, text: 7}\n"
      "      - {type: type, text: \"7\"}\n"
      "      - {type: type, text: 42.0}\n"
      "      - {type: type, text: 0.5}\n"
      "      - {type: caption, text: {en: Hi, ja: 5, fr: true, de: 1.50}}\n"
      "      - {type: type, text: true}\n"
      "      - {type: type}\n"
      "      - {type: caption, text: {1: one}}\n"
      "      - {type: type, text: hello}\n");
  ASSERT_TRUE(r) << r.error().message();
  // Positions follow the order above: 4 is the mapping of locales, 5 the bare true, 6 the action
  // without text and 7 the mapping with a number as its key.
  const auto& a = r->Scenes[0].Actions;
  // The kind of scalar is kept: 7 stays a number and "7" a string, even though TextString gives
  // "7" for both.
  EXPECT_TRUE(a[0].Text.Value.is_number_integer());
  EXPECT_TRUE(a[1].Text.Value.is_string());
  EXPECT_EQ(TextString(a[0]), "7");
  EXPECT_EQ(TextString(a[1]), "7");
  // A number is written in its shortest form, so 42.0 loses its fraction.
  EXPECT_EQ(TextString(a[2]), "42");
  EXPECT_EQ(TextString(a[3]), "0.5");
  // A mapping, a boolean and a missing text all give an empty string, not an error. Absent() tells
  // the missing one apart.
  EXPECT_EQ(TextString(a[4]), "");
  EXPECT_EQ(TextString(a[5]), "");
  EXPECT_EQ(TextString(a[6]), "");
  EXPECT_TRUE(a[6].Text.Absent());
  EXPECT_EQ(TextString(a[8]), "hello");

  auto m = TextMap(a[4]);
  ASSERT_TRUE(m);
  // Inside a mapping, numbers and booleans do become text, unlike a bare true. 1.50 is read as a
  // number first and so comes back as 1.5.
  EXPECT_EQ(*m, (std::map<std::string, std::string>{{"en", "Hi"}, {"ja", "5"}, {"fr", "true"}, {"de", "1.5"}}));
  // Plain values and missing text are not maps, and neither is number 7, whose key 1 is not a
  // string.
  for (size_t i : {0u, 1u, 5u, 6u, 7u, 8u}) EXPECT_FALSE(TextMap(a[i])) << i;
}

TEST(Flags, AbsentValuesTakeTheirDefaults) {
  // Built by hand, so the optional flags are unset; Blocking defaults to false and the other three
  // to true.
  Action a;
  Browser b;
  EXPECT_FALSE(BlockingOrDefault(a));
  EXPECT_TRUE(ClearOrDefault(a));
  EXPECT_TRUE(RippleOrDefault(a));
  EXPECT_TRUE(HeadlessOrDefault(b));
  // Each flag is set to the opposite of its default, which shows that an explicit false is not
  // mistaken for a missing value.
  a.Blocking = true;
  a.Clear = false;
  a.Ripple = false;
  b.Headless = false;
  EXPECT_TRUE(BlockingOrDefault(a));
  EXPECT_FALSE(ClearOrDefault(a));
  EXPECT_FALSE(RippleOrDefault(a));
  EXPECT_FALSE(HeadlessOrDefault(b));
}

TEST(Slugify, Table) {
  // Runs of other characters become one hyphen, and none is left at either end: in "Café Déjà" the
  // é and the space give a single hyphen and the last à gives nothing. The Kelvin literal is split
  // in two because the e of "elvin" would otherwise be read as part of the hex escape.
  const std::pair<const char*, const char*> cases[] = {
      {"My App!", "my-app"},
      {"Café Déjà", "caf-d-j"},
      {"  --Hello,   World--  ", "hello-world"},
      {"Product demo", "product-demo"},
      {"日本語", ""},
      {"\xE2\x84\xAA" "elvin", "kelvin"},  // KELVIN SIGN lower-cases to an ASCII k
      {"A1 B2", "a1-b2"},
      {"", ""},
  };
  for (const auto& [in, want] : cases) EXPECT_EQ(slugify(in), want) << in;
}

TEST(Dimensions, Table) {
  // The resolution fixes the shorter side, 720, 1080 or 2160, and the aspect sets the other: 720 *
  // 16 / 9 = 1280. 9:16 swaps the two. A null err marks a row that must succeed.
  struct Case {
    const char* res;
    const char* aspect;
    int w, h;
    const char* err;
  } cases[] = {
      {"720p", "16:9", 1280, 720, nullptr},   {"720p", "9:16", 720, 1280, nullptr},
      {"720p", "1:1", 720, 720, nullptr},     {"1080p", "16:9", 1920, 1080, nullptr},
      {"1080p", "9:16", 1080, 1920, nullptr}, {"1080p", "1:1", 1080, 1080, nullptr},
      {"4k", "16:9", 3840, 2160, nullptr},    {"4k", "9:16", 2160, 3840, nullptr},
      {"4k", "1:1", 2160, 2160, nullptr},     {"8k", "16:9", 0, 0, "unknown resolution \"8k\""},
      {"8k", "4:3", 0, 0, "unknown resolution \"8k\""}, {"4k", "4:3", 0, 0, "unknown aspect \"4:3\""},
  };
  for (const auto& c : cases) {
    auto r = Dimensions(c.res, c.aspect);
    if (c.err) {
      ASSERT_FALSE(r);
      // With both values unknown, as in 8k and 4:3, the message names the resolution, so that one
      // is checked first.
      EXPECT_EQ(r.error().message(), c.err);
    } else {
      ASSERT_TRUE(r);
      EXPECT_EQ(*r, (Size{c.w, c.h})) << c.res << " " << c.aspect;
    }
  }
}

}  // namespace
}  // namespace storyboard
