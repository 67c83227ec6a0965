// The six tools through runTool and callTool, in a scratch workspace, with fake render and
// polish functions where the real ones need a browser or a recording.
#include <gtest/gtest.h>

#include <filesystem>

#include "base/fs.h"
#include "mcp/mcp.h"
#include "storyboard/storyboard.h"
#include "storyboard/template.h"
#include "support/support.h"
#include "workspace/workspace.h"

namespace {

using base::json::Ordered;

// ASSERT macros need a void function, so a failure is recorded with EXPECT and an empty string is
// returned.
std::string StarterYAML() {
  auto yaml = storyboard::ToYAML(storyboard::Template("", "", "", "", {}));
  EXPECT_TRUE(yaml.has_value());
  return yaml.value_or("");
}

// A storyboard whose first validation error is "version must be 1" (and that has more).
std::string InvalidYAML() {
  // Two settings are wrong, the version and a frame rate that is not 24, 30 or 60. Validation can
  // thus be seen to list several errors, while a render reports the first.
  storyboard::Storyboard sb = storyboard::Template("", "", "", "", {});
  sb.Version = 2;
  sb.Output.FPS = 25;
  return storyboard::ToYAML(sb).value_or("");
}

// Gives each test a new scratch workspace and settings whose Render and Polish are fakes. A test
// sets the result or error it wants, calls a tool through Run or Call, then looks at the recorded
// request and the call counts. The fakes capture this, so the settings must not be used after the
// fixture is gone.
class Tools : public ::testing::Test {
 protected:
  void SetUp() override {
    // Replies carry resolved paths, which differ from ws.path() where the temporary directory is
    // reached through a symbolic link. Expected paths are therefore built from root.
    root = workspace::ResolveRoot(ws.path()).value();
    settings.Workspace = ws.path();
    // Records the call before deciding its outcome, so a failing render is counted and its request
    // kept as well.
    settings.Render = [this](const base::Context& ctx, const engine::Request& req) -> base::Result<engine::Result> {
      ++render_calls;
      last_render = req;
      // The board is copied, since what the request points to need not outlive the call.
      if (req.Board) last_board = *req.Board;
      // Sampled during the call, so it tells what the engine saw and not what became of the
      // context later.
      render_ctx_done = ctx.done();
      if (render_error) return base::Fail(*render_error);
      return render_result;
    };
    settings.Polish = [this](const base::Context&, const polish::Request& req) -> base::Result<polish::Result> {
      ++polish_calls;
      last_polish = req;
      if (polish_error) return base::Fail(*polish_error);
      return polish_result;
    };
  }

  // Goes straight to the tool, so a failure arrives as the Result's error with its plain message.
  base::Result<Ordered> Run(const std::string& name, const std::string& args,
                            const base::Context& ctx = base::Context::Background()) {
    return mcp::runTool(ctx, name, args, settings);
  }

  // The tools/call reply's result: {isError, the decoded text}.
  std::pair<bool, nlohmann::json> Call(const std::string& params) {
    // A tool that fails still gives a result, with isError set. The separate error member is for a
    // call that can't be answered at all, so it must stay empty here. The text is JSON inside a
    // string and has to be parsed a second time.
    mcp::Answer a = mcp::callTool(base::Context::Background(), params, settings);
    EXPECT_FALSE(a.error.has_value());
    bool is_error = a.result["isError"].get<bool>();
    return {is_error, nlohmann::json::parse(a.result["content"][0]["text"].get<std::string>())};
  }

  frimtest::Scratch ws;
  std::string root;
  mcp::Settings settings;
  // The counts let a test prove that a refused call did not reach the engine.
  int render_calls = 0, polish_calls = 0;
  engine::Request last_render;
  storyboard::Storyboard last_board;
  bool render_ctx_done = false;
  // Empty means that the fake succeeds, a string makes it fail with that message.
  std::optional<std::string> render_error, polish_error;
  engine::Result render_result;
  polish::Request last_polish;
  polish::Result polish_result;
};

TEST_F(Tools, UnknownNames) {
  // Names must match exactly: case, a space for an underscore and a trailing space each make
  // another name.
  for (std::string name : {"", "FRIM_DOCTOR", "Frim_doctor", "frim doctor", "frim_doctor ", "frim_nope"}) {
    auto r = Run(name, "{}");
    ASSERT_FALSE(r.has_value()) << name;
    EXPECT_EQ(r.error().message(), "unknown tool " + name);
  }
}

TEST_F(Tools, WorkspaceIsResolvedFirst) {
  settings.Workspace = ws.path() + "/missing";
  // Even the unknown tool gets the workspace error, so the workspace is resolved before the name
  // is looked up.
  for (std::string name : {"frim_doctor", "frim_init_storyboard", "frim_render", "no_such_tool"}) {
    auto r = Run(name, "{}");
    ASSERT_FALSE(r.has_value()) << name;
    EXPECT_TRUE(r.error().message().starts_with("workspace: ")) << name << ": " << r.error().message();
  }
  // A missing workspace is reported and not created.
  EXPECT_FALSE(ws.Exists("missing/frim.yaml"));
}

TEST_F(Tools, InitWritesTheStarterAndOverwrites) {
  auto r = Run("frim_init_storyboard", "{}");
  ASSERT_TRUE(r.has_value()) << r.error().message();
  EXPECT_EQ((*r)["path"], root + "/frim.yaml");
  EXPECT_EQ((*r)["scenes_count"], 1);
  EXPECT_EQ((*r)["storyboard_yaml"], ws.Read("frim.yaml"));
  EXPECT_EQ((*r)["storyboard_yaml"], StarterYAML());
  // Keys of the ad-hoc result in alphabetical order.
  std::vector<std::string> keys;
  // Ordered keeps the order of insertion, so this sees the order in which the reply is written.
  for (auto it = r->begin(); it != r->end(); ++it) keys.push_back(it.key());
  EXPECT_EQ(keys, (std::vector<std::string>{"path", "scenes_count", "storyboard_yaml"}));
  // This is mode 0644. The mask drops the set-id and sticky bits from the comparison.
  EXPECT_EQ(std::filesystem::status(root + "/frim.yaml").permissions() & std::filesystem::perms::all,
            std::filesystem::perms::owner_read | std::filesystem::perms::owner_write |
                std::filesystem::perms::group_read | std::filesystem::perms::others_read);

  // An existing file is replaced without a question. Arguments of null count the same as an empty
  // object.
  ws.Write("frim.yaml", "junk");
  auto again = Run("frim_init_storyboard", "null");
  ASSERT_TRUE(again.has_value()) << again.error().message();
  EXPECT_EQ(ws.Read("frim.yaml"), StarterYAML());
}

TEST_F(Tools, InitUsesItsArguments) {
  // The same call is made twice, first without the directory and then with it. unknown_key must
  // not make it fail.
  auto r = Run("frim_init_storyboard", R"({"output_path":"demo/board.yaml","name":"Checkout tour",)"
                                       R"("preset":"clean-light","aspect":"9:16","locales":["ja","en"],)"
                                       R"("url":"http://127.0.0.1:8080/shop","unknown_key":[1,2]})");
  // The directory must exist: the tool makes none.
  ASSERT_FALSE(r.has_value());
  EXPECT_FALSE(ws.Exists("demo"));
  std::filesystem::create_directory(ws.path() + "/demo");
  r = Run("frim_init_storyboard", R"({"output_path":"demo/board.yaml","name":"Checkout tour",)"
                                  R"("preset":"clean-light","aspect":"9:16","locales":["ja","en"],)"
                                  R"("url":"http://127.0.0.1:8080/shop","unknown_key":[1,2]})");
  ASSERT_TRUE(r.has_value()) << r.error().message();
  EXPECT_EQ((*r)["path"], root + "/demo/board.yaml");
  // Built from the same values in Template's order (address, name, preset, aspect, locales), so an
  // argument passed in the wrong place shows up as a difference in the text.
  auto want = storyboard::ToYAML(
      storyboard::Template("http://127.0.0.1:8080/shop", "Checkout tour", "clean-light", "9:16", {"ja", "en"}));
  ASSERT_TRUE(want.has_value());
  EXPECT_EQ(ws.Read("demo/board.yaml"), *want);
  auto sb = storyboard::Parse(ws.Read("demo/board.yaml"));
  ASSERT_TRUE(sb.has_value());
  EXPECT_EQ(sb->Project.Name, "Checkout tour");
  EXPECT_EQ(sb->Output.Aspect, "9:16");
}

TEST_F(Tools, InitFailures) {
  // The workspace is a directory inside the scratch one, so "../escape.yaml" would land where the
  // test can look for it.
  std::filesystem::create_directory(ws.path() + "/inner");
  settings.Workspace = ws.path() + "/inner";
  // Paths are tried first, then types. A wrong value for the whole list is reported as "array of
  // strings", a wrong element such as the 1 in ["en",1] as "string".
  struct Case {
    const char* args;
    std::string want;
  } cases[] = {
      {R"({"output_path":"../escape.yaml"})", "path escapes workspace"},
      {R"({"output_path":"/tmp/frim-mcp-elsewhere.yaml"})", "path escapes workspace"},
      {R"({"output_path":"nested/dir/x.yaml"})",
       "open " + root + "/inner/nested/dir/x.yaml: no such file or directory"},
      {R"({"name":5})", "json: cannot unmarshal number into field name of type string"},
      {R"({"locales":"en"})", "json: cannot unmarshal string into field locales of type array of strings"},
      {R"({"locales":["en",1]})", "json: cannot unmarshal number into field locales of type string"},
      {R"([])", "json: cannot unmarshal array into arguments of type object"},
      {R"("frim.yaml")", "json: cannot unmarshal string into arguments of type object"},
  };
  for (const auto& c : cases) {
    auto r = Run("frim_init_storyboard", c.args);
    ASSERT_FALSE(r.has_value()) << c.args;
    EXPECT_EQ(r.error().message(), c.want) << c.args;
  }
  // Nothing was written anywhere.
  EXPECT_FALSE(ws.Exists("escape.yaml"));
  // The type errors name no output path, so a file written in spite of them would be the default
  // frim.yaml.
  EXPECT_FALSE(ws.Exists("inner/frim.yaml"));
  EXPECT_FALSE(ws.Exists("inner/nested"));
  EXPECT_FALSE(std::filesystem::exists("/tmp/frim-mcp-elsewhere.yaml"));
}

TEST_F(Tools, Validate) {
  ws.Write("good.yaml", StarterYAML());
  ws.Write("bad.yaml", InvalidYAML());
  ws.Write("broken.yaml", "version: [1\n");
  // The byte 0xE9 starts a three-byte sequence in UTF-8, and the line feed after it can't continue
  // one. It stands on the second line, which the error must name.
  ws.Write("latin1.yaml", "version: 1\n# caf\xe9\n");

  auto good = Run("frim_validate_storyboard", R"({"storyboard_path":"good.yaml"})");
  ASSERT_TRUE(good.has_value()) << good.error().message();
  EXPECT_EQ((*good)["valid"], true);

  // Invalid is still a successful call: the report carries the errors.
  auto [is_error, bad] = Call(R"({"name":"frim_validate_storyboard","arguments":{"storyboard_path":"bad.yaml"}})");
  EXPECT_FALSE(is_error);
  EXPECT_EQ(bad["valid"], false);
  // Other checks may add errors of their own, so the number is a lower bound. The version error
  // must come first.
  ASSERT_GE(bad["errors"].size(), 2u);
  EXPECT_EQ(bad["errors"][0], "version must be 1");

  // Here there is no board to judge, so the call itself fails. Parse errors say "frim.yaml"
  // whatever the file is called, and the text after that prefix is left open.
  struct Case {
    const char* args;
    std::string want_prefix;
  } cases[] = {
      {"{}", "empty path"},
      {R"({"storyboard_path":"missing.yaml"})", "missing.yaml: no such file (frim init writes a starter)"},
      {R"({"storyboard_path":"../good.yaml"})", "path escapes workspace"},
      {R"({"storyboard_path":"broken.yaml"})", "parse frim.yaml: "},
      {R"({"storyboard_path":"latin1.yaml"})", "parse frim.yaml: invalid UTF-8 at line 2"},
      {R"({"storyboard_path":true})", "json: cannot unmarshal bool into field storyboard_path of type string"},
  };
  for (const auto& c : cases) {
    auto r = Run("frim_validate_storyboard", c.args);
    ASSERT_FALSE(r.has_value()) << c.args;
    EXPECT_TRUE(r.error().message().starts_with(c.want_prefix)) << c.args << ": " << r.error().message();
  }
}

TEST_F(Tools, ValidateFileURLsWithEmptySegments) {
  ws.Write("site/index.html", "<p>hi</p>");
  // The address has to name the real directory, since the workspace is compared in its resolved
  // form.
  const std::string top = std::filesystem::canonical(ws.path()).string();
  ws.Write("frim.yaml", "version: 1\nscenes:\n  - id: a\n    actions:\n"
                        "      - {type: goto, url: 'file://" + top + "/site/'}\n"
                        "      - {type: goto, url: 'file:////etc/passwd'}\n");
  // File addresses are allowed, so the place they point to decides. The first ends in a slash,
  // which leaves an empty last segment, and lies inside the workspace. The second has an extra
  // slash before /etc and lies outside. Actions are counted from 1, so the one expected error
  // names action 2.
  settings.AllowFileURL = true;
  auto r = Run("frim_validate_storyboard", R"({"storyboard_path":"frim.yaml"})");
  ASSERT_TRUE(r.has_value()) << r.error().message();
  EXPECT_EQ((*r)["valid"], false);
  EXPECT_EQ((*r)["errors"], Ordered::array({"action 2 url: file url escapes workspace"}));
}

TEST_F(Tools, RenderPassesTheRequest) {
  ws.Write("frim.yaml", StarterYAML());
  settings.ChromePath = "/opt/chrome";
  settings.FFmpegPath = "/opt/ffmpeg";
  settings.AllowFileURL = true;
  render_result.DurationMs = 4200;
  // The fields are filled by position: locale, format, path, bytes, width, height, fps, codec and
  // seconds. The size is 1920x1080 although the call asks for 720p, which shows that the engine's
  // answer is passed on as it is.
  render_result.Outputs.push_back({"en", "mp4", root + "/out/frim-en.mp4", 1000, 1920, 1080, 60, "h264", 4.2});

  auto r = Run("frim_render", R"({"storyboard_path":"frim.yaml","fps":60,"locales":["en","ja"],)"
                              R"("formats":["mp4","gif"],"resolution":"720p","ci_mode":true,"headed":true})");
  ASSERT_TRUE(r.has_value()) << r.error().message();
  ASSERT_EQ(render_calls, 1);
  EXPECT_EQ(last_render.FPS, 60);
  EXPECT_EQ(last_render.Locales, (std::vector<std::string>{"en", "ja"}));
  EXPECT_EQ(last_render.Formats, (std::vector<std::string>{"mp4", "gif"}));
  EXPECT_EQ(last_render.Resolution, "720p");
  EXPECT_TRUE(last_render.CI);
  EXPECT_TRUE(last_render.AllowFileURL);
  // The call says "headed":true, yet the tool has no such argument and the request keeps its
  // default.
  EXPECT_FALSE(last_render.Headed);
  EXPECT_FALSE(last_render.Progress);
  EXPECT_EQ(last_render.Workspace, root);
  EXPECT_EQ(last_render.ChromePath, "/opt/chrome");
  EXPECT_EQ(last_render.FFmpegPath, "/opt/ffmpeg");
  // The board arrives as it was stored. The overrides travel beside it, in the request's own
  // fields.
  EXPECT_EQ(last_board, storyboard::Parse(StarterYAML()).value());
  // Compared as text, since the order of the keys is part of what is checked.
  EXPECT_EQ(base::json::Dump(*r, base::json::Mode::Stream),
            R"({"duration_ms":4200,"outputs":[{"locale":"en","format":"mp4","path":")" + root +
                R"(/out/frim-en.mp4","bytes":1000,"width":1920,"height":1080,"fps":60,"codec":"h264",)"
                R"("duration_sec":4.2}],"status":"done"})");
}

TEST_F(Tools, RenderFailures) {
  ws.Write("frim.yaml", StarterYAML());
  ws.Write("bad.yaml", InvalidYAML());
  // Numbers are quoted in the error as they were written. 1e2 equals 100 but is refused for its
  // form, and 99999999999 is above the largest 32-bit int, 2147483647.
  struct Case {
    const char* args;
    std::string want;
  } cases[] = {
      {R"({"storyboard_path":"frim.yaml","fps":"60"})", "json: cannot unmarshal string into field fps of type int"},
      {R"({"storyboard_path":"frim.yaml","fps":60.5})", "json: cannot unmarshal number 60.5 into field fps of type int"},
      {R"({"storyboard_path":"frim.yaml","fps":1e2})", "json: cannot unmarshal number 1e2 into field fps of type int"},
      {R"({"storyboard_path":"frim.yaml","fps":99999999999})",
       "json: cannot unmarshal number 99999999999 into field fps of type int"},
      {R"({"storyboard_path":"frim.yaml","ci_mode":"yes"})",
       "json: cannot unmarshal string into field ci_mode of type bool"},
      {R"({"storyboard_path":"bad.yaml","fps":60})", "version must be 1"},
      {R"({"storyboard_path":"nope.yaml"})", "nope.yaml: no such file (frim init writes a starter)"},
  };
  for (const auto& c : cases) {
    auto r = Run("frim_render", c.args);
    ASSERT_FALSE(r.has_value()) << c.args;
    EXPECT_EQ(r.error().message(), c.want) << c.args;
  }
  // Each of these was refused before the engine was called.
  EXPECT_EQ(render_calls, 0);

  // Through callTool the same failure becomes a JSON object with the first validation error,
  // unlike frim_validate_storyboard, which succeeds and lists them.
  auto [is_error, text] = Call(R"({"name":"frim_render","arguments":{"storyboard_path":"bad.yaml"}})");
  EXPECT_TRUE(is_error);
  EXPECT_EQ(text, nlohmann::json({{"error", "version must be 1"}}));

  // An error from the engine itself reaches the caller word for word.
  render_error = "ffmpeg: exit status 1: boom";
  auto failed = Run("frim_render", R"({"storyboard_path":"frim.yaml"})");
  ASSERT_FALSE(failed.has_value());
  EXPECT_EQ(failed.error().message(), "ffmpeg: exit status 1: boom");
  EXPECT_EQ(render_calls, 1);
}

// The storyboard is judged with the call's overrides, as the render will see it: an override
// can mend a stored setting, and an override no render takes is refused before the render.
TEST_F(Tools, RenderJudgesTheBoardWithItsOverrides) {
  storyboard::Storyboard stored = storyboard::Template("", "", "", "", {});
  // 25 is not an allowed frame rate. With "fps":30 the board passes, without an override it is
  // refused for the stored 25.
  stored.Output.FPS = 25;
  ws.Write("frim.yaml", storyboard::ToYAML(stored).value());
  struct Case {
    const char* args;
    std::string want;  // empty: rendered
  } cases[] = {
      {R"({"storyboard_path":"frim.yaml","fps":30})", ""},
      {R"({"storyboard_path":"frim.yaml","fps":60,"resolution":"720p"})", ""},
      {R"({"storyboard_path":"frim.yaml"})", "fps must be 24, 30, or 60"},
      {R"({"storyboard_path":"frim.yaml","fps":30,"resolution":"8k"})", "resolution must be 720p, 1080p, or 4k"},
      {R"({"storyboard_path":"frim.yaml","fps":30,"formats":["webm"]})", "unknown format webm"},
  };
  for (const auto& c : cases) {
    // The counter runs on across the cases, so each one is measured against its own start.
    const int before = render_calls;
    auto r = Run("frim_render", c.args);
    if (c.want.empty()) {
      ASSERT_TRUE(r.has_value()) << c.args << ": " << r.error().message();
      EXPECT_EQ(render_calls, before + 1) << c.args;
    } else {
      ASSERT_FALSE(r.has_value()) << c.args;
      EXPECT_EQ(r.error().message(), c.want) << c.args;
      EXPECT_EQ(render_calls, before) << c.args;
    }
  }
}

TEST_F(Tools, RenderSeesTheServersCancellation) {
  ws.Write("frim.yaml", StarterYAML());
  base::Context ctx = base::Context::WithCancel(base::Context::Background());
  // The same context is used before and after the cancellation, so the change seen by the fake
  // comes from Cancel() alone. The second call's result is ignored, because a fake render succeeds
  // regardless.
  ASSERT_TRUE(Run("frim_render", R"({"storyboard_path":"frim.yaml"})", ctx).has_value());
  EXPECT_FALSE(render_ctx_done);
  ctx.Cancel();
  (void)Run("frim_render", R"({"storyboard_path":"frim.yaml"})", ctx);
  EXPECT_TRUE(render_ctx_done);
}

TEST_F(Tools, Polish) {
  // The numbers fit together: the pause from 2000 to 3000 ms is cut, two segments of 2000 ms
  // remain, and 5000 - 1000 = 4000.
  polish_result.Plan.OriginalDurationMs = 5000;
  polish_result.Plan.TrimmedDurationMs = 4000;
  polish_result.Plan.RemovedSilenceMs = 1000;
  polish_result.Plan.Segments = {{0, 2000}, {3000, 5000}};
  polish_result.Outputs = {root + "/out/polished.mp4", root + "/out/polish-plan.json"};
  settings.FFmpegPath = "/opt/ffmpeg";

  auto r = Run("frim_polish_recording",
               R"({"input_path":"rec.mp4","output_path":"out/p.mp4","silence_threshold_db":-30,)"
               R"("min_silence_ms":700,"padding_ms":100,"preset":"clean-light","aspect":"1:1",)"
               R"("subtitles_path":"cues.srt","locales":["en","fr"],"keep_silence":true})");
  ASSERT_TRUE(r.has_value()) << r.error().message();
  ASSERT_EQ(polish_calls, 1);
  EXPECT_EQ(last_polish.Workspace, root);
  // Paths go to the polish function as the caller wrote them, relative to the workspace that is
  // passed along.
  EXPECT_EQ(last_polish.InputPath, "rec.mp4");
  EXPECT_EQ(last_polish.OutputPath, "out/p.mp4");
  EXPECT_EQ(last_polish.Threshold, -30);
  EXPECT_EQ(last_polish.MinSilence, 700);
  EXPECT_EQ(last_polish.Padding, 100);
  EXPECT_EQ(last_polish.Preset, "clean-light");
  EXPECT_EQ(last_polish.Aspect, "1:1");
  EXPECT_EQ(last_polish.SubtitlesPath, "cues.srt");
  EXPECT_EQ(last_polish.Locales, (std::vector<std::string>{"en", "fr"}));
  EXPECT_EQ(last_polish.FFmpegPath, "/opt/ffmpeg");
  // "keep_silence" was given as true but is not an argument of the tool, so the request is
  // unaffected.
  EXPECT_FALSE(last_polish.KeepSilence);
  EXPECT_EQ(base::json::Dump(*r, base::json::Mode::Stream),
            base::json::Dump(polish::ToJSON(polish_result), base::json::Mode::Stream));

  // The threshold may have a fraction, so its error says "number" where the whole milliseconds say
  // "int".
  struct Case {
    const char* args;
    std::string want;
  } cases[] = {
      {R"({"min_silence_ms":"600"})", "json: cannot unmarshal string into field min_silence_ms of type int"},
      {R"({"silence_threshold_db":"-35"})",
       "json: cannot unmarshal string into field silence_threshold_db of type number"},
  };
  for (const auto& c : cases) {
    auto f = Run("frim_polish_recording", c.args);
    ASSERT_FALSE(f.has_value()) << c.args;
    EXPECT_EQ(f.error().message(), c.want);
  }
  // Still the one call from above: wrong arguments stop the tool before it starts polishing.
  EXPECT_EQ(polish_calls, 1);
  polish_error = "input has no duration";
  auto f = Run("frim_polish_recording", R"({"input_path":"rec.mp4"})");
  ASSERT_FALSE(f.has_value());
  EXPECT_EQ(f.error().message(), "input has no duration");
}

TEST_F(Tools, ExportSubtitles) {
  ws.Write("frim.yaml", storyboard::ToYAML(storyboard::Template("", "", "", "", {"ja", "zh-CN"})).value());
  storyboard::Storyboard silent = storyboard::Template("", "", "", "", {});
  // With subtitles off and the list cleared, this board offers no locale to fall back on.
  silent.Subtitles.Enabled = false;
  silent.Subtitles.Locales.clear();
  ws.Write("silent.yaml", storyboard::ToYAML(silent).value());

  // With the source alone, the locales come from the storyboard in its order, the format is ass
  // and the directory is out/subs. The tool creates that directory, whereas frim_init_storyboard
  // creates none.
  auto [is_error, made] = Call(R"({"name":"frim_export_subtitles","arguments":{"source_path":"frim.yaml"}})");
  ASSERT_FALSE(is_error) << made.dump();
  ASSERT_EQ(made["files"].size(), 2u) << made.dump();
  EXPECT_EQ(made["files"][0]["locale"], "ja");
  EXPECT_EQ(made["files"][0]["format"], "ass");
  EXPECT_EQ(made["files"][0]["path"], root + "/out/subs/sub_ja.ass");
  EXPECT_EQ(made["files"][1]["path"], root + "/out/subs/sub_zh-CN.ass");
  EXPECT_TRUE(ws.Exists("out/subs/sub_ja.ass"));
  EXPECT_TRUE(ws.Exists("out/subs/sub_zh-CN.ass"));

  auto srt = Run("frim_export_subtitles",
                 R"({"source_path":"frim.yaml","format":"srt","locales":["ja"],"output_dir":"subs"})");
  ASSERT_TRUE(srt.has_value()) << srt.error().message();
  EXPECT_EQ((*srt)["files"][0]["path"], root + "/subs/sub_ja.srt");

  // Neither the arguments nor the storyboard name a locale: no files, reported as null.
  auto none = Run("frim_export_subtitles", R"({"source_path":"silent.yaml"})");
  ASSERT_TRUE(none.has_value()) << none.error().message();
  EXPECT_EQ(base::json::Dump(*none, base::json::Mode::Stream), R"({"files":null})");

  // The format is matched with its case, so "SRT" is refused.
  struct Case {
    const char* args;
    std::string want;
  } cases[] = {
      {R"({"source_path":"frim.yaml","format":"SRT"})", "format must be ass, srt, or vtt"},
      {R"({"source_path":"frim.yaml","output_dir":"../elsewhere"})", "path escapes workspace"},
      {R"({"source_path":"frim.yaml","locales":["xx"]})", "unknown locale xx"},
      {R"({"source_path":"missing.yaml"})", "missing.yaml: no such file (frim init writes a starter)"},
      {R"({"source_path":"frim.yaml","locales":"ja"})",
       "json: cannot unmarshal string into field locales of type array of strings"},
  };
  for (const auto& c : cases) {
    auto r = Run("frim_export_subtitles", c.args);
    ASSERT_FALSE(r.has_value()) << c.args;
    EXPECT_EQ(r.error().message(), c.want) << c.args;
  }
  // "../elsewhere" would have been a sibling of the scratch directory.
  EXPECT_FALSE(std::filesystem::exists(std::filesystem::path(ws.path()).parent_path() / "elsewhere"));
}

TEST_F(Tools, RepliesLeaveInRequestOrder) {
  // A tool call first: the ping behind it waits in the input and is answered second.
  ws.Write("frim.yaml", StarterYAML());
  std::vector<std::string> events;
  // Replaces the fixture's fake. It holds a reference to events, which therefore has to live until
  // Serve has returned.
  settings.Render = [&](const base::Context&, const engine::Request&) -> base::Result<engine::Result> {
    events.push_back("render");
    return engine::Result{};
  };
  std::string input = R"({"id":"a","method":"tools/call","params":{"name":"frim_render",)"
                      R"("arguments":{"storyboard_path":"frim.yaml"}}})" "\n"
                      R"({"id":"b","method":"ping"})" "\n";
  // p carries the requests to the server and q the replies back. Index 0 is the end to read from,
  // index 1 the end to write to.
  int p[2], q[2];
  ASSERT_EQ(::pipe(p), 0);
  ASSERT_EQ(::pipe(q), 0);
  // Both requests are in the pipe before the server starts, so the ping is already waiting while
  // the render runs. They are short enough for the pipe's buffer, or this write would block with
  // nobody reading.
  ASSERT_EQ(::write(p[1], input.data(), input.size()), static_cast<ssize_t>(input.size()));
  ::close(p[1]);
  // Serve runs on this thread and returns because the write end of p is closed. Its replies wait
  // in q until they are read below, so they too must fit into a pipe's buffer. Closing q[1]
  // afterwards lets the read loop find the end.
  ASSERT_TRUE(mcp::Serve(base::Context::Background(), p[0], q[1], settings).has_value());
  ::close(q[1]);
  std::string out;
  char buf[4096];
  ssize_t n;
  while ((n = ::read(q[0], buf, sizeof buf)) > 0) out.append(buf, static_cast<size_t>(n));
  ::close(p[0]);
  ::close(q[0]);
  EXPECT_EQ(events, std::vector<std::string>{"render"});
  // The tool's JSON is escaped inside the text string. The empty result gives "outputs" as [], not
  // as null.
  EXPECT_EQ(out, R"({"id":"a","jsonrpc":"2.0","result":{"content":[{"text":"{\"duration_ms\":0,\"outputs\":[],)"
                 R"(\"status\":\"done\"}","type":"text"}],"isError":false}})" "\n"
                 R"({"id":"b","jsonrpc":"2.0","result":{}})" "\n");
}

TEST(DecodeArgs, Kinds) {
  std::string s = "keep";
  int i = 7;
  double d = 1.5;
  bool b = false;
  std::vector<std::string> l = {"keep"};
  // Each key is tied to the address of a variable, and the variable's type decides which JSON
  // values are accepted for it.
  auto decode = [&](std::string_view args) {
    return mcp::decodeArgs(args, {{"s", &s}, {"i", &i}, {"d", &d}, {"b", &b}, {"l", &l}});
  };
  // -2147483648 is the smallest 32-bit int and passes, 2147483648 is one more than the largest and
  // fails. 1.0 is refused for an int because of its form. In a list null is accepted as an
  // element, a nested list is not.
  struct Case {
    const char* args;
    bool ok;
  } cases[] = {
      {R"({})", true},
      {R"(null)", true},
      {R"({"s":null,"i":null,"d":null,"b":null,"l":null})", true},  // null leaves the value as it is
      {R"({"other":{"deep":[1]}})", true},
      {R"({"i":-2147483648})", true},
      {R"({"i":2147483648})", false},
      {R"({"i":1.0})", false},
      {R"({"i":true})", false},
      {R"({"d":"1"})", false},
      {R"({"b":0})", false},
      {R"({"s":{}})", false},
      {R"({"l":[null,"a"]})", true},
      {R"({"l":[["a"]]})", false},
      {R"({"s":1,"s":"x"})", false},  // every occurrence is checked
      {R"(5)", false},
  };
  for (const auto& c : cases) {
    auto r = decode(c.args);
    EXPECT_EQ(r.has_value(), c.ok) << c.args << (r ? "" : ": " + r.error().message());
  }
  // The cases above wrote into the same variables, for example the smallest int into i, so these
  // two are reset before the values are checked.
  s = "";
  i = 0;
  // Of two values for "s" the last one wins. The whole number 2 is fine for a double, and the -3
  // shows that a sign is accepted.
  ASSERT_TRUE(decode(R"({"s":"a","s":"b","i":-3,"d":2,"b":true,"l":[null,"x"]})").has_value());
  EXPECT_EQ(s, "b");
  EXPECT_EQ(i, -3);
  EXPECT_EQ(d, 2);
  EXPECT_TRUE(b);
  // A null element becomes an empty string and keeps its place. The new list replaces the old one,
  // as nothing from the earlier cases is left in it.
  EXPECT_EQ(l, (std::vector<std::string>{"", "x"}));
}

}  // namespace
