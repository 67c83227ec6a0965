// The polish against the real FFmpeg, on small recordings made here with lavfi.
#include <gtest/gtest.h>

#include <array>

#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <memory>

#include <nlohmann/json.hpp>

#include "base/json.h"
#include "base/process.h"
#include "base/strings.h"
#include "compositor/compositor.h"
#include "ffmpeg/ffmpeg.h"
#include "polish/internal.h"
#include "polish/polish.h"
#include "image/image.h"
#include "support/support.h"
#include "workspace/workspace.h"

namespace {

namespace fs = std::filesystem;
using frimtest::RunFrim;
using frimtest::RunProgram;
using frimtest::Scratch;
using V = std::vector<std::string>;

const char* kFFmpeg = "/usr/bin/ffmpeg";
const char* kFFprobe = "/usr/bin/ffprobe";

// Cues on the input's timeline; "rec.mp4" is silent from 1.0 s to 2.2 s and from 3.0 s on.
const char* kCuesJSON = R"([
  {"start_ms": 200, "end_ms": 900, "text": {"en": "Welcome", "de": "Willkommen"}},
  {"start_ms": 1400, "end_ms": 1800, "text": {"en": "Lost in silence", "de": "Verloren"}},
  {"start_ms": 2300, "end_ms": 2900, "text": {"en": "Only English"}}
])";

// The tests share one workspace of generated recordings, so each writes into an output directory
// of its own. That matters because polish-plan.json lands beside the result under a fixed name:
// two tests using one directory would overwrite each other's plan. Add new recordings in
// SetUpTestSuite only if several tests need them.
class PolishE2E : public ::testing::Test {
 protected:
  // Runs once for the suite, since encoding the recordings is the slow part. The tests may read
  // these files in any order but must not change them.
  static void SetUpTestSuite() {
    ws_ = new Scratch();
    // Runs FFmpeg inside the workspace, so the recordings can be given by bare name. The lambda
    // returns nothing because ASSERT_EQ compiles only in a function returning void.
    auto gen = [](const V& args) {
      V full = {"-hide_banner", "-loglevel", "error", "-y"};
      full.insert(full.end(), args.begin(), args.end());
      auto r = RunProgram(kFFmpeg, full, ws_->path());
      ASSERT_EQ(r.status, 0) << r.err;
    };
    // A test pattern with a tone that stops from 1.0 s to 2.2 s and again from 3.0 s to the end.
    gen({"-f", "lavfi", "-i", "testsrc=size=320x180:rate=25:duration=4", "-f", "lavfi", "-i",
         "aevalsrc='if(between(t,1,2.2)+gte(t,3),0,0.5*sin(2*PI*440*t))':s=22050:d=4", "-c:v", "libx264", "-preset",
         "ultrafast", "-pix_fmt", "yuv420p", "-c:a", "aac", "-shortest", "rec.mp4"});
    // A plain red picture without any audio stream.
    gen({"-f", "lavfi", "-i", "color=c=red:size=320x180:rate=25:duration=2", "-c:v", "libx264", "-preset",
         "ultrafast", "-pix_fmt", "yuv420p", "quiet.mp4"});
    // The name ends in .mp4, so a refusal has to come from the contents and not from the
    // extension.
    ws_->Write("notvideo.mp4", "this is plain text, not a video\n");
    ws_->Write("cues.json", kCuesJSON);
    // The second cue starts at 2.3 s, which is beyond the end of the two-second quiet.mp4 but
    // inside rec.mp4.
    ws_->Write("cues.srt", "1\n00:00:00,200 --> 00:00:00,900\nWelcome\n\n2\n00:00:02,300 --> 00:00:02,900\nAgain\n");
    // The first cue is well formed and the second start time lacks its hours field, so the parser
    // meets the error only after it has accepted a cue.
    ws_->Write("bad.srt", "1\n00:00:00,200 --> 00:00:00,900\nfine\n\n2\n00:01.000 --> 00:00:02,000\nbroken\n");
  }
  static void TearDownTestSuite() {
    delete ws_;
    ws_ = nullptr;
  }

  // The polish reports its outputs under the resolved root, so expected paths are built from this
  // and not from ws_->path().
  static std::string root() { return workspace::ResolveRoot(ws_->path()).value(); }

  // A failed probe records a failure and still returns an empty MediaInfo, so the calling test
  // goes on. Callers that divide by FPS therefore check first that it is above zero.
  static ffmpeg::MediaInfo probe(const std::string& path) {
    auto info = ffmpeg::ProbeFile(base::Context::Background(), kFFprobe, path);
    EXPECT_TRUE(info.has_value()) << path << ": " << (info ? "" : info.error().message());
    return info.value_or(ffmpeg::MediaInfo{});
  }

  // The output lasts as long as the plan says, within one frame.
  static void expectDuration(const std::string& path, int64_t wantMs) {
    // One frame is 1000 / FPS milliseconds, so a result at 25 frames a second may be off by 40 ms
    // either way.
    auto info = probe(path);
    ASSERT_GT(info.FPS, 0) << path;
    EXPECT_NEAR(info.Duration * 1000.0, static_cast<double>(wantMs), 1000.0 / info.FPS) << path;
  }
  // Video trims on whole frames and audio on samples, and the concatenation gives each kept
  // segment the longer of the two: a cut just after a frame time can lengthen the result by up
  // to one recording frame (40 ms here) per segment, never shorten it by more than one frame.
  static void expectDurationCuts(const std::string& path, int64_t wantMs, size_t segments) {
    // The bounds are uneven on purpose. For two segments and a plan of 2250 ms, a result at 25
    // frames a second may last from 2210 ms to 2330 ms.
    auto info = probe(path);
    ASSERT_GT(info.FPS, 0) << path;
    const double got = info.Duration * 1000.0, want = static_cast<double>(wantMs);
    EXPECT_GE(got, want - 1000.0 / info.FPS) << path;
    EXPECT_LE(got, want + 40.0 * static_cast<double>(segments)) << path;
  }

  // One decoded RGB frame at time t.
  static std::string frameAt(const std::string& path, double t, int w, int h) {
    // FFmpeg writes the raw frame to standard output with no header or row padding, so channel c
    // of pixel (x, y) is byte (y * w + x) * 3 + c. Nothing is scaled here: w and h only state the
    // expected size, 6,220,800 bytes for 1920x1080. A wrong size is a non-fatal failure, so tests
    // must check it again before they index into the result.
    auto r = RunProgram(kFFmpeg, {"-hide_banner", "-loglevel", "error", "-ss", fmt::format("{:.2f}", t), "-i", path,
                                  "-frames:v", "1", "-f", "rawvideo", "-pix_fmt", "rgb24", "-"});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out.size(), static_cast<size_t>(w) * h * 3) << path;
    return r.out;
  }

  // Owned by the suite: created in SetUpTestSuite, deleted in TearDownTestSuite and valid only
  // between the two.
  static Scratch* ws_;
};

Scratch* PolishE2E::ws_ = nullptr;

// An FFmpeg stand-in that records every argument list and hands over to the real one.
struct RecordingFFmpeg {
  // Holds both the script and its log, so each recorder sees only the runs made through its own
  // path.
  Scratch dir;
  std::string path;
  RecordingFFmpeg() {
    // The script appends one argument per line and then an end marker, so successive runs collect
    // in one log. This relies on arguments without line breaks. The final exec replaces the shell,
    // which makes the exit status, the output and any signal those of the real FFmpeg.
    path = dir.Write("ffmpeg", fmt::format("#!/bin/sh\nfor a in \"$@\"; do printf '%s\\n' \"$a\" >> '{}/calls'; done\n"
                                           "echo '--end--' >> '{}/calls'\nexec {} \"$@\"\n",
                                           dir.path(), dir.path(), kFFmpeg));
    ::chmod(path.c_str(), 0755);
  }
  // Argument lists of the runs other than the capability probes.
  std::vector<V> calls() const {
    std::vector<V> out;
    if (!dir.Exists("calls")) return out;
    V cur;
    for (const auto& line : base::Split(dir.Read("calls"), "\n")) {
      // The marker closes a run, and cur must be cleared even for a skipped probe or its arguments
      // would leak into the next list. Empty lines are passed over, among them the piece after the
      // last line break, so an empty argument would not show up in a list.
      if (line == "--end--") {
        // Only a run of exactly two arguments whose second is -encoders or -filters counts as a
        // capability probe. Tests that assert an exact number of calls depend on this filter, and
        // a probe of another shape would have to be added here.
        bool probeRun = cur.size() == 2 && (cur[1] == "-encoders" || cur[1] == "-filters");
        if (!probeRun) out.push_back(cur);
        cur.clear();
      } else if (!line.empty()) {
        cur.push_back(line);
      }
    }
    return out;
  }
};

// Compares whole arguments: "aac" does not match a longer argument that merely contains it. Use
// find on each argument for partial matches.
bool contains(const V& v, const std::string& s) { return std::find(v.begin(), v.end(), s) != v.end(); }

TEST_F(PolishE2E, CutsSilencesAndWritesThePlan) {
  polish::Request req;
  req.Workspace = ws_->path();
  req.InputPath = "rec.mp4";
  req.OutputPath = "cut/rec.mp4";
  auto res = polish::Run(base::Context::Background(), req);
  ASSERT_TRUE(res.has_value()) << res.error().message();

  const auto& plan = res->Plan;
  EXPECT_EQ(plan.OriginalDurationMs, 4000);
  // Silences 1.0-2.2 s and 3.0-4.0 s, each side padded by 150 ms.
  ASSERT_EQ(plan.Segments.size(), 2u);
  // A tolerance of 0 makes this an exact check. The other bounds follow from the padding: 1000 +
  // 150 = 1150, 2200 - 150 = 2050 and 3000 + 150 = 3150. The 30 ms leave room for where the
  // detector places the edges of the encoded tone.
  EXPECT_NEAR(plan.Segments[0].Start, 0, 0);
  EXPECT_NEAR(plan.Segments[0].End, 1150, 30);
  EXPECT_NEAR(plan.Segments[1].Start, 2050, 30);
  EXPECT_NEAR(plan.Segments[1].End, 3150, 30);
  // The totals are checked against the plan's own segments, so they must match exactly wherever
  // the detector put the cuts. With ideal cuts 1150 + 1100 = 2250 ms are kept and 1750 ms removed.
  int64_t sum = 0;
  for (const auto& s : plan.Segments) sum += s.End - s.Start;
  EXPECT_EQ(plan.TrimmedDurationMs, sum);
  EXPECT_EQ(plan.RemovedSilenceMs, 4000 - sum);

  const std::string out = root() + "/cut/rec.mp4";
  const std::string planPath = root() + "/cut/polish-plan.json";
  // The order is part of the result: the video first, then the plan.
  EXPECT_EQ(res->Outputs, (V{out, planPath}));
  auto info = probe(out);
  EXPECT_EQ(info.Width, 1920);
  EXPECT_EQ(info.Height, 1080);
  EXPECT_TRUE(info.HasAudio);
  expectDuration(out, plan.TrimmedDurationMs);

  // Compared as text, so key order and layout count as well as the values.
  EXPECT_EQ(ws_->Read("cut/polish-plan.json"), base::json::Dump(polish::ToJSON(plan), base::json::Mode::Cli));
}

// Only the detector refusing its parameters means "cut nothing"; a detector run that fails
// fails the polish.
TEST_F(PolishE2E, FailedSilenceDetectionFailsThePolish) {
  Scratch dir;
  // The pattern is matched against all arguments joined together, so only a run that mentions
  // silencedetect fails. Capability probes and framing would still reach the real FFmpeg, which
  // leaves the detector as the sole cause of the error.
  const std::string ff = dir.Write(
      "ffmpeg", fmt::format("#!/bin/sh\ncase \"$*\" in *silencedetect*) echo 'silencedetect: out of memory' >&2; "
                            "exit 1;; esac\nexec {} \"$@\"\n",
                            kFFmpeg));
  ::chmod(ff.c_str(), 0755);
  polish::Request req;
  req.Workspace = ws_->path();
  req.InputPath = "rec.mp4";
  req.OutputPath = "nodetect/rec.mp4";
  req.FFmpegPath = ff;
  auto res = polish::Run(base::Context::Background(), req);
  ASSERT_FALSE(res.has_value()) << "a polish whose silences were never detected passed for one with none";
  EXPECT_EQ(res.error().message(), "exit status 1");
  // The run must stop before the framing pass, since a result written without detection would look
  // like a recording with no silences.
  EXPECT_FALSE(ws_->Exists("nodetect/rec.mp4"));
}

TEST_F(PolishE2E, RecordingWithoutAudioIsFramedNeverCut) {
  RecordingFFmpeg rec;
  auto r = RunFrim({"polish", "quiet.mp4", "--out", "framed/quiet.mp4", "--workspace", ws_->path(), "--ffmpeg-path",
                    rec.path});
  ASSERT_EQ(r.status, 0) << r.err;
  auto j = nlohmann::json::parse(r.out);
  EXPECT_EQ(j["plan"]["segments"], nlohmann::json::parse(R"([{"start":0,"end":2000}])"));
  EXPECT_EQ(j["plan"]["removed_silence_ms"], 0);
  EXPECT_EQ(j["outputs"], nlohmann::json({root() + "/framed/quiet.mp4", root() + "/framed/polish-plan.json"}));

  // No silence detection, and the framing pass has no audio options at all.
  auto calls = rec.calls();
  // Capability probes are already filtered out, so the single call is the framing pass. A
  // detection run would make it two.
  ASSERT_EQ(calls.size(), 1u);
  const V& args = calls[0];
  ASSERT_TRUE(contains(args, "-filter_complex_script"));
  for (const char* audio : {"[aout]", "-c:a", "aac", "-b:a", "192k"}) EXPECT_FALSE(contains(args, audio)) << audio;
  // Searched inside each argument, because the filter name comes with its parameters attached, as
  // in "silencedetect=...".
  for (const auto& a : args) EXPECT_EQ(a.find("silencedetect"), std::string::npos);

  const std::string out = root() + "/framed/quiet.mp4";
  auto info = probe(out);
  EXPECT_FALSE(info.HasAudio);
  expectDuration(out, 2000);

  // The recording sits in the window, the window on the backdrop, as the stage paints them.
  const auto stage = compositor::New(1920, 1080, polish::stageOptions("midnight-aurora"));
  // Halfway through the two seconds, well away from the first and last frames.
  const std::string px = frameAt(out, 1.0, 1920, 1080);
  ASSERT_EQ(px.size(), 1920u * 1080 * 3);
  // The cast through uint8_t is needed because char may be signed: a red value of 250 would
  // otherwise read as -6 and fail the comparison.
  auto got = [&](int x, int y, int c) { return static_cast<int>(static_cast<uint8_t>(px[(y * 1920 + x) * 3 + c])); };
  struct Probe {
    std::string where;
    int x, y;
  } stagePoints[] = {
      {"backdrop top left", 20, 20},       {"backdrop bottom right", 1900, 1060}, {"backdrop left", 30, 540},
      {"backdrop below window", 960, 1050}, {"title bar", 400, 84},               {"window edge", 66, 540},
  };
  for (const auto& p : stagePoints) {
    // The expected colours come from a stage built here with the same size and options, not from
    // fixed numbers, so a change to the preset does not break the test. The tolerance of 16 per
    // channel absorbs the loss from H.264 and from the halved colour resolution of yuv420p.
    const uint8_t* want = stage.Base.at(p.x, p.y);
    for (int c = 0; c < 3; ++c) EXPECT_NEAR(got(p.x, p.y, c), want[c], 16) << p.where << " channel " << c;
  }
  // The middle of the content area must show the red recording. Loose limits are enough to tell it
  // from the backdrop and survive the colour conversion.
  const int cx = (stage.Content.x0 + stage.Content.x1) / 2, cy = (stage.Content.y0 + stage.Content.y1) / 2;
  EXPECT_GT(got(cx, cy, 0), 200) << "recording in the window";
  EXPECT_LT(got(cx, cy, 1), 60);
  EXPECT_LT(got(cx, cy, 2), 60);
}

// With --storyboard the recording is framed in the project's look: its backdrop, no shadow
// when it says so, its logo; its captions name its font and sit on pills.
TEST_F(PolishE2E, StoryboardLookFramesTheRecording) {
  // A workspace of its own, because this test later replaces logo.png with a damaged file. Its
  // rec.mp4 is a red picture without audio, unlike the shared recording of that name.
  Scratch ws;
  ASSERT_EQ(RunProgram(kFFmpeg, {"-hide_banner", "-loglevel", "error", "-y", "-f", "lavfi", "-i",
                                 "color=c=red:size=320x180:rate=25:duration=2", "-c:v", "libx264", "-preset",
                                 "ultrafast", "-pix_fmt", "yuv420p", ws.path() + "/rec.mp4"})
                .status,
            0);
  // The logo is 60x20, a ratio of 3:1, which the 195x65 size checked below keeps. Pure blue occurs
  // in neither the green backdrop nor the red recording.
  image::RGBA logo(60, 20);
  for (size_t i = 0; i < logo.pix.size(); i += 4) logo.pix[i + 2] = 255, logo.pix[i + 3] = 255;  // blue
  ws.Write("logo.png", *image::EncodePNG(logo));
  ws.Write("cues.srt", "1\n00:00:00,200 --> 00:00:01,500\nFramed\n");
  ws.Write("look.yaml",
           "version: 1\nstage:\n    preset: slate-studio\n    background:\n        type: solid\n"
           "        colors: ['#208040']\n    shadow:\n        enabled: false\n    brand:\n        logo_path: logo.png\n"
           "        logo_position: top-left\nsubtitles:\n    style:\n        font_family: DejaVu Sans Mono\n");
  auto r = RunFrim({"polish", "rec.mp4", "--out", "look/out.mp4", "--subtitles", "cues.srt", "--storyboard", "look.yaml",
                    "--workspace", ws.path()});
  ASSERT_EQ(r.status, 0) << r.err;
  const std::string px = frameAt(ws.path() + "/look/out.mp4", 0.1, 1920, 1080);
  ASSERT_EQ(px.size(), 1920u * 1080 * 3);
  auto got = [&](int x, int y) {
    const auto* p = reinterpret_cast<const uint8_t*>(px.data()) + (y * 1920 + x) * 3;
    return std::array<int, 3>{p[0], p[1], p[2]};
  };
  // Every channel must be within 19 of the expected value, which allows for the loss in encoding.
  auto near = [](std::array<int, 3> a, std::array<int, 3> b) {
    return std::abs(a[0] - b[0]) < 20 && std::abs(a[1] - b[1]) < 20 && std::abs(a[2] - b[2]) < 20;
  };
  // 0x20, 0x80, 0x40 is the #208040 from look.yaml. The second point lies just below the window,
  // where a shadow would darken the green.
  EXPECT_TRUE(near(got(1900, 1060), {0x20, 0x80, 0x40})) << "solid backdrop";
  EXPECT_TRUE(near(got(960, 1030), {0x20, 0x80, 0x40})) << "no shadow under the window";
  // The logo: 65 high, 195 wide, 22 from the top-left corner.
  EXPECT_TRUE(near(got(22 + 97, 22 + 32), {0, 0, 255})) << "logo";
  // No --locales is given, so the captions come out under the default locale, en.
  const std::string ass = ws.Read("look/sub_en.ass");
  EXPECT_NE(ass.find("Style: Default,DejaVu Sans Mono,42,"), std::string::npos) << ass;
  // In ASS, \p1 switches to drawing mode and a shape begins with the move command m, so this text
  // appears only where a shape is drawn behind the caption.
  EXPECT_NE(ass.find("\\p1}m "), std::string::npos) << "pill shapes";
  // Without --storyboard nothing of it applies: the fixed polish look.
  auto plain = RunFrim({"polish", "rec.mp4", "--out", "plain/out.mp4", "--subtitles", "cues.srt", "--workspace", ws.path()});
  ASSERT_EQ(plain.status, 0) << plain.err;
  EXPECT_NE(ws.Read("plain/sub_en.ass").find("Style: Default,Arial,42,"), std::string::npos);
  EXPECT_EQ(ws.Read("plain/sub_en.ass").find("\\p1"), std::string::npos);
  // A damaged logo fails before FFmpeg runs.
  ws.Write("logo.png", "\x89PNG\r\n\x1a\nbroken");
  // The damaged file keeps the PNG signature and breaks only after it, so the error has to come
  // from decoding the contents.
  auto bad = RunFrim({"polish", "rec.mp4", "--out", "bad/out.mp4", "--storyboard", "look.yaml", "--workspace", ws.path()});
  EXPECT_EQ(bad.status, 1);
  EXPECT_TRUE(bad.err.starts_with("logo logo.png: png")) << bad.err;
}

// These cases are about how the command line is read. "--keep-silence rec.mp4" must leave the file
// name as the input, and "-95" must be taken as a value although it starts with a dash, both as a
// separate argument and after an equals sign.
TEST_F(PolishE2E, CommandLineVariants) {
  struct Case {
    std::string name;
    V args;
    size_t segments;
    bool detects;  // an FFmpeg silencedetect run is expected
  } cases[] = {
      {"keep-silence does not take the file name", {"--keep-silence", "rec.mp4"}, 1, false},
      // -95 dB is refused before FFmpeg starts; the polish goes on without cutting.
      {"threshold -95 is refused by the detector: no cut", {"rec.mp4", "--silence-threshold", "-95"}, 1, false},
      {"threshold with equals sign", {"rec.mp4", "--silence-threshold=-95"}, 1, false},
      // Padding 0 would mean the default 150 ms; 1 ms keeps the cuts next to the reported times.
      {"threshold -50 as a separate value", {"rec.mp4", "--silence-threshold", "-50", "--padding-ms", "1"}, 2, true},
  };
  // Each case gets a fresh recorder and its own file name, v0.mp4 to v3.mp4. The plan file in the
  // shared directory is overwritten by every case, which is why the checks below read the plan
  // from standard output.
  int n = 0;
  for (const auto& c : cases) {
    RecordingFFmpeg rec;
    V args = {"polish"};
    args.insert(args.end(), c.args.begin(), c.args.end());
    std::string outRel = "variants/v" + std::to_string(n++) + ".mp4";
    args.insert(args.end(), {"--out", outRel, "--workspace", ws_->path(), "--ffmpeg-path", rec.path});
    auto r = RunFrim(args);
    ASSERT_EQ(r.status, 0) << c.name << ": " << r.err;
    auto j = nlohmann::json::parse(r.out);
    ASSERT_EQ(j["plan"]["segments"].size(), c.segments) << c.name << ": " << r.out;
    if (c.segments == 1) {
      EXPECT_EQ(j["plan"]["segments"][0], nlohmann::json::parse(R"({"start":0,"end":4000})")) << c.name;
      EXPECT_EQ(j["plan"]["removed_silence_ms"], 0) << c.name;
    } else {
      // With 1 ms of padding the ideal cuts are at 1001 and 2199 ms. The default of 150 ms would
      // give 1150 and 2050, far outside the tolerance, so this also proves that --padding-ms was
      // applied.
      EXPECT_NEAR(j["plan"]["segments"][0]["end"].get<int>(), 1000, 30) << c.name;
      EXPECT_NEAR(j["plan"]["segments"][1]["start"].get<int>(), 2200, 30) << c.name;
    }
    bool detected = false;
    for (const auto& call : rec.calls()) {
      for (const auto& a : call) detected = detected || a.starts_with("silencedetect=");
    }
    EXPECT_EQ(detected, c.detects) << c.name;
    expectDurationCuts(root() + "/" + outRel, j["plan"]["trimmed_duration_ms"].get<int64_t>(), c.segments);
  }
}

// Several locales leave the framed result as it is and add one captioned video for each. The
// silences are cut as well, so the cues must move to the shortened timeline.
TEST_F(PolishE2E, SubtitlesPerLocale) {
  polish::Request req;
  req.Workspace = ws_->path();
  req.InputPath = "rec.mp4";
  req.SubtitlesPath = "cues.json";
  req.Locales = {"en", "de"};
  auto res = polish::Run(base::Context::Background(), req);
  ASSERT_TRUE(res.has_value()) << res.error().message();

  // The default output path, its directory created.
  EXPECT_EQ(res->Outputs, (V{root() + "/out/polished.mp4", root() + "/out/polish-plan.json"}));
  for (const char* f : {"out/polished.mp4", "out/sub_en.ass", "out/sub_de.ass", "out/polished-en.mp4",
                        "out/polished-de.mp4", "out/polish-plan.json"}) {
    EXPECT_TRUE(ws_->Exists(f)) << f;
  }
  // The files FFmpeg wrote into were renamed into place: none is left beside them.
  for (const auto& e : fs::directory_iterator(ws_->path() + "/out")) {
    EXPECT_EQ(e.path().filename().string().find(".frim-"), std::string::npos) << e.path();
  }

  const std::string de = ws_->Read("out/sub_de.ass");
  const std::string en = ws_->Read("out/sub_en.ass");
  // The leading comma ties the match to the start of the text field, the last one in an ASS
  // dialogue line, so an override tag before the caption would fail the check.
  EXPECT_NE(de.find(",Willkommen"), std::string::npos) << de;
  EXPECT_NE(de.find(",Only English"), std::string::npos) << "an en-only cue serves every locale";
  // The cue runs from 1400 to 1800 ms, wholly inside the removed stretch of about 1150 to 2050 ms.
  EXPECT_EQ(de.find("Verloren"), std::string::npos) << "a cue inside removed silence is dropped";
  EXPECT_NE(en.find(",Welcome"), std::string::npos) << en;
  EXPECT_EQ(en.find("Lost in silence"), std::string::npos);
  // ASS colours are written as alpha, blue, green, red with 00 as opaque, so &H00FFFFFF is solid
  // white and &H002A170F is the RGB colour 0F172A.
  EXPECT_NE(en.find("Style: Default,Arial,42,&H00FFFFFF,&H00FFFFFF,&H002A170F,&H332A170F,0,0,0,0,100,100,0,0,3,2,0,2,"
                    "40,40,44,1"),
            std::string::npos)
      << en;
  // 2300-2900 ms of the input lands 150 ms after the first segment's end (1150 ms) on the cut timeline.
  const auto& segs = res->Plan.Segments;
  ASSERT_EQ(segs.size(), 2u);
  // Computed from the segments of this run, as the detected cuts may shift by some milliseconds. A
  // cue keeps its distance from the start of its segment: with cuts at exactly 1150 and 2050 ms,
  // 2300 becomes 1150 + 250 = 1400 and 2900 becomes 2000.
  auto moved = polish::RemapCue(2300, 2900, segs);
  // ASS times carry hundredths of a second, so the milliseconds are cut down, not rounded: 1405 ms
  // gives 0:00:01.40. Hours and minutes can be fixed at zero because the recording lasts only four
  // seconds.
  std::string dialogue = fmt::format("Dialogue: 0,0:00:{:02}.{:02},0:00:{:02}.{:02},Default,,0,0,0,,Only English",
                                     moved.Start / 1000, moved.Start % 1000 / 10, moved.End / 1000, moved.End % 1000 / 10);
  EXPECT_NE(en.find(dialogue), std::string::npos) << dialogue << "\n" << en;

  for (const char* f : {"out/polished-en.mp4", "out/polished-de.mp4"}) {
    expectDuration(root() + "/" + f, res->Plan.TrimmedDurationMs);
  }
  // The caption box is burnt into the locale's video, not into the plain result.
  const double t = static_cast<double>(moved.Start + 150) / 1000.0;
  const std::string plain = frameAt(root() + "/out/polished.mp4", t, 1920, 1080);
  const std::string burnt = frameAt(root() + "/out/polished-de.mp4", t, 1920, 1080);
  // Both sizes must agree before the loop uses one index for both frames.
  ASSERT_EQ(plain.size(), burnt.size());
  long diff = 0;
  for (int y = 900; y < 1060; ++y) {
    for (int x = 760; x < 1160; ++x) {
      for (int c = 0; c < 3; ++c) {
        size_t i = (static_cast<size_t>(y) * 1920 + x) * 3 + c;
        diff += std::abs(static_cast<int>(static_cast<uint8_t>(plain[i])) - static_cast<uint8_t>(burnt[i]));
      }
    }
  }
  // The area is 400 by 160 pixels with three channels, so the sum must exceed 768,000, a mean of 4
  // levels per channel. A bare inequality would prove nothing, since the two videos are separate
  // encodes and may differ slightly everywhere.
  EXPECT_GT(diff, 400L * 160 * 3 * 4) << "mean difference per channel in the caption area";
}

TEST_F(PolishE2E, OneLocaleReplacesTheResult) {
  RecordingFFmpeg rec;
  auto r = RunFrim({"polish", "quiet.mp4", "--out", "single/q.mp4", "--subtitles", "cues.srt", "--workspace",
                    ws_->path(), "--ffmpeg-path", rec.path});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_TRUE(ws_->Exists("single/sub_en.ass"));
  // With a single locale the captioned video takes the place of the plain result, so no file with
  // a locale suffix may appear.
  EXPECT_FALSE(ws_->Exists("single/q-en.mp4"));
  auto calls = rec.calls();
  ASSERT_EQ(calls.size(), 2u);  // framing, then the burn into a new file renamed over the result
  // The burn reads the result and writes a file of its own, both through descriptors: no name
  // in the workspace reaches FFmpeg, so nothing planted at one is ever followed.
  const V& burn = calls[1];
  ASSERT_GE(burn.size(), 3u);
  // The format has to be named because a descriptor path has no extension from which FFmpeg could
  // choose the container.
  EXPECT_EQ(V(burn.end() - 3, burn.end() - 1), (V{"-f", "mp4"}));
  EXPECT_TRUE(burn.back().starts_with("/proc/self/fd/")) << burn.back();
  auto in = std::find(burn.begin(), burn.end(), "-i");
  ASSERT_NE(in, burn.end());
  EXPECT_TRUE((in + 1)->starts_with("/proc/self/fd/")) << *(in + 1);
  // Input and output must be different descriptors: writing into the file being read would destroy
  // it.
  EXPECT_NE(*(in + 1), burn.back());
  for (const auto& a : burn) EXPECT_EQ(a.find(root()), std::string::npos) << a;
  for (const auto& e : fs::directory_iterator(ws_->path() + "/single")) {
    EXPECT_EQ(e.path().filename().string().find(".frim-"), std::string::npos) << e.path();
  }
  expectDuration(root() + "/single/q.mp4", 2000);
}

TEST_F(PolishE2E, BadInputFailsCleanly) {
  Scratch outside;
  outside.Write("elsewhere.mp4", "x");
  // Recordings whose names an output could take over.
  fs::create_directories(ws_->path() + "/own");
  // Copies, so that a failing check damages only these and not the quiet.mp4 that other tests
  // read.
  fs::copy_file(ws_->path() + "/quiet.mp4", ws_->path() + "/own/rec.mp4", fs::copy_options::overwrite_existing);
  // Creating a hard link fails if the name exists, so a leftover is removed first. The link gives
  // the input a second name with no path in common to compare, so the polish has to recognise the
  // file itself.
  fs::remove(ws_->path() + "/own/link.mp4");
  fs::create_hard_link(ws_->path() + "/own/rec.mp4", ws_->path() + "/own/link.mp4");
  fs::copy_file(ws_->path() + "/quiet.mp4", ws_->path() + "/own/demo-de.mp4", fs::copy_options::overwrite_existing);
  // The written lists show how far a run gets before it fails. Framing precedes the parsing of
  // captions, so a bad timestamp still leaves the plain result, and locales are handled in order,
  // so "en,xx" finishes en before xx is refused. In the last case demo.mp4 plus the locale de
  // gives demo-de.mp4, the input: the caption file is there, but the burn must be refused.
  struct Case {
    std::string name;
    V args;
    std::string message;
    std::vector<std::string> written;  // files the run leaves in the workspace
  } cases[] = {
      {"broken caption timestamp", {"quiet.mp4", "--out", "bad1/q.mp4", "--subtitles", "bad.srt"}, "bad srt timestamp",
       {"bad1/q.mp4"}},
      {"unsupported locale after a good one",
       {"quiet.mp4", "--out", "bad2/q.mp4", "--subtitles", "cues.srt", "--locales", "en,xx"},
       "unknown locale xx",
       {"bad2/sub_en.ass", "bad2/q-en.mp4"}},
      {"aspect 4:3", {"rec.mp4", "--out", "bad3/q.mp4", "--aspect", "4:3"}, "unknown aspect 4:3", {}},
      {"input outside the workspace", {outside.path() + "/elsewhere.mp4"}, "path escapes workspace", {}},
      {"input climbing out of the workspace", {"../elsewhere.mp4"}, "path escapes workspace", {}},
      {"not a video", {"notvideo.mp4", "--out", "bad4/q.mp4"}, "ffprobe: exit status 1", {}},
      {"caption file outside the workspace",
       {"quiet.mp4", "--out", "bad5/q.mp4", "--subtitles", outside.path() + "/elsewhere.mp4"},
       "path escapes workspace",
       {}},
      {"output linked to the input", {"own/rec.mp4", "--out", "own/link.mp4"}, "is the input recording", {}},
      {"a locale's video named like the input",
       {"own/demo-de.mp4", "--out", "own/demo.mp4", "--subtitles", "cues.srt", "--locales", "en,de"},
       "own/demo-de.mp4 is the input recording",
       {"own/demo-en.mp4", "own/sub_de.ass"}},
  };
  for (const auto& c : cases) {
    Scratch tmp;
    V args = {"polish"};
    args.insert(args.end(), c.args.begin(), c.args.end());
    args.insert(args.end(), {"--workspace", ws_->path()});
    // A private TMPDIR for each case makes any working directory left by the failed run visible.
    auto r = RunFrim(args, "", "", {{"TMPDIR", tmp.path()}});
    EXPECT_EQ(r.status, 1) << c.name << ": " << r.err;
    EXPECT_NE(r.err.find(c.message), std::string::npos) << c.name << ": " << r.err;
    // Standard output is reserved for the result of a successful run, so a failure must leave it
    // empty.
    EXPECT_TRUE(r.out.empty()) << c.name << ": " << r.out;
    for (const auto& e : fs::directory_iterator(tmp.path())) {
      EXPECT_FALSE(e.path().filename().string().starts_with("frim-polish-")) << c.name << ": " << e.path();
    }
    for (const auto& f : c.written) EXPECT_TRUE(ws_->Exists(f)) << c.name << ": " << f;
  }
  EXPECT_FALSE(ws_->Exists("bad3")) << "an unknown aspect fails before anything is written";
  for (const char* kept : {"own/rec.mp4", "own/demo-de.mp4"}) {
    auto info = probe(root() + "/" + kept);
    EXPECT_NEAR(info.Duration, 2.0, 0.05) << kept << " must stay the untouched recording";
  }
}

TEST_F(PolishE2E, InterruptRemovesTheTemporaryDirectory) {
  // Long enough that the framing pass is still running when the signal comes.
  auto gen = RunProgram(kFFmpeg, {"-hide_banner", "-loglevel", "error", "-y", "-f", "lavfi", "-i",
                                  "color=c=blue:size=320x180:rate=25:duration=120", "-c:v", "libx264", "-preset",
                                  "ultrafast", "-pix_fmt", "yuv420p", "long.mp4"},
                        ws_->path());
  ASSERT_EQ(gen.status, 0) << gen.err;
  Scratch tmp;
  base::ProcessOptions o;
  // Started directly and not through RunFrim, because the test needs the process id while the
  // polish is still running.
  o.path = frimtest::FrimBin();
  o.args = {"polish", "long.mp4", "--out", "long/out.mp4", "--workspace", ws_->path()};
  // TMPDIR leads the working directory to where the test can watch it. PATH must be set for the
  // test itself, since a std::string cannot be built from a null pointer.
  o.env = std::vector<std::string>{"TMPDIR=" + tmp.path(), "PATH=" + std::string(std::getenv("PATH"))};
  o.err = base::Stream::Capture;
  auto p = base::Process::Start(base::Context::Background(), o);
  ASSERT_TRUE(p.has_value()) << p.error().message();
  // Waits for the filter script and not just for the directory, so that the signal arrives when
  // there are files to clean up.
  auto polishDir = [&] {
    for (const auto& e : fs::directory_iterator(tmp.path())) {
      if (e.path().filename().string().starts_with("frim-polish-") && fs::exists(e.path() / "polish.filter")) return true;
    }
    return false;
  };
  bool seen = false;
  // Polls about every millisecond, for at least a minute if nothing happens. It also stops once
  // the process exits, so an early failure is reported at once.
  for (int i = 0; i < 60000 && !seen && !(*p)->exited(); ++i) {
    seen = polishDir();
    if (!seen) ::usleep(1000);
  }
  ASSERT_TRUE(seen) << "the framing pass never started";
  ::kill((*p)->pid(), SIGTERM);
  // The polish has to catch the signal, clean up and exit with 1 by itself. A process killed
  // outright would leave its directory behind.
  auto r = (*p)->Wait();
  EXPECT_FALSE(r.has_value());
  EXPECT_EQ((*p)->exit_code(), 1) << (*p)->captured_err();
  EXPECT_FALSE(polishDir());
  // Wider than the check before it: no file of any name may remain, not only no frim-polish-
  // directory.
  EXPECT_TRUE(fs::is_empty(tmp.path())) << "nothing is left in the temporary location";
}

// Status 2 marks a command line that cannot be used, as against 1 for a polish that fails. An
// empty err means that the wording is not compared; for status 2 some message is still required.
TEST_F(PolishE2E, UsageErrors) {
  struct Case {
    V args;
    int status;
    std::string out, err;
  } cases[] = {
      {{"polish"}, 2, "", "polish needs an input file\n"},
      {{"polish", "--keep-silence"}, 2, "", "polish needs an input file\n"},
      {{"polish", "rec.mp4", "--min-silence-ms", "abc"}, 2, "", ""},
      {{"polish", "-h"}, 0,
       "usage: frim polish <input.mp4> [--out out.mp4] [--silence-threshold -35] [--min-silence-ms 600] "
       "[--padding-ms 150] [--subtitles cues.srt] [--locales en] [--preset midnight-aurora] [--aspect 16:9] "
       "[--keep-silence] [--storyboard frim.yaml] [--quiet]\n",
       ""},
  };
  for (const auto& c : cases) {
    auto r = RunFrim(c.args, ws_->path());
    EXPECT_EQ(r.status, c.status) << base::Join(c.args, " ") << ": " << r.err;
    EXPECT_EQ(r.out, c.out) << base::Join(c.args, " ");
    if (!c.err.empty()) {
      EXPECT_EQ(r.err, c.err) << base::Join(c.args, " ");
    }
    if (c.status == 2) {
      EXPECT_FALSE(r.err.empty());
    }
  }
}

}  // namespace
