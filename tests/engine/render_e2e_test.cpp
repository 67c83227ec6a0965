// Whole renders through the frim binary with Debian's Chromium and FFmpeg, against a page
// served on 127.0.0.1.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cstdlib>
#include <filesystem>
#include <thread>

#include "base/json.h"
#include "base/process.h"
#include "base/strings.h"
#include "ffmpeg/ffmpeg.h"
#include "image/image.h"
#include "support/support.h"

namespace {

namespace fs = std::filesystem;

// What an earlier render left at an output name: enough of a video for a render to replace it.
const std::string kEarlierMP4 = std::string("\0\0\0\x20" "ftypisom", 12) + " an earlier render";
const std::string kEarlierGIF = "GIF89a an earlier render";
using frimtest::RunFrim;
using frimtest::RunProgram;
using frimtest::Scratch;

const char* kPage = R"(<!doctype html><html><head><style>
body{margin:0;background:#fff;font:20px sans-serif}
#go{position:absolute;left:100px;top:100px;width:200px;height:60px}
#name{position:absolute;left:100px;top:200px;width:300px}
</style></head><body><button id="go">Go</button><input id="name"><div style="height:3000px"></div></body></html>)";

// Plain white page; the caption box is pure green so it can be found in decoded frames.
std::string Board(const std::string& url, const std::string& extra = "") {
  return "version: 1\n"
         "project:\n    name: E2E\n"
         "output:\n    resolution: 720p\n    fps: 24\n    formats: [mp4, gif]\n    gif_width: 320\n    gif_fps: 8\n"
         "subtitles:\n    enabled: true\n    locales: [en, ja]\n    style:\n        back_color: '#00FF00FF'\n"
         "        primary_color: '#00FF00'\n        outline_color: '#00FF00'\n"
         "scenes:\n"
         "    - id: one\n      actions:\n"
         "        - {type: goto, url: '" + url + "'}\n"
         "        - {type: wait, ms: 600}\n"
         "        - type: caption\n          blocking: true\n          duration_ms: 600\n"
         "          text: {en: Hello there, ja: こんにちは}\n"
         "        - {type: click, selector: '#go'}\n"
         "        - {type: type, selector: '#name', text: hé, delay_ms: 5}\n"
         "        - {type: wait, ms: 400}\n" + extra;
}

class Served : public testing::Test {
 protected:
  void SetUp() override {
    tmp.Write("site/index.html", kPage);
    port = 20000 + (getpid() % 20000);
    std::string serve = fs::path(frimtest::FrimBin()).parent_path() / "tools" / "serve_static";
    server = fork();
    if (server == 0) {
      execl(serve.c_str(), serve.c_str(), (tmp.path() + "/site").c_str(), std::to_string(port).c_str(), nullptr);
      _exit(127);
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    url = "http://127.0.0.1:" + std::to_string(port) + "/";
    fs::create_directories(tmp.path() + "/tmp");
    env["TMPDIR"] = tmp.path() + "/tmp";
  }
  void TearDown() override {
    kill(server, SIGKILL);
    waitpid(server, nullptr, 0);
    // Nothing of ours may outlive a render: no temporary directory, no browser.
    // Not even the browser's own files (its singleton socket and cookie): they live in the
    // profile, which goes with the browser.
    for (const auto& e : fs::directory_iterator(tmp.path() + "/tmp")) {
      ADD_FAILURE() << e.path() << " left behind";
    }
    auto ps = RunProgram("pgrep", {"-f", tmp.path() + "/tmp"});
    EXPECT_EQ(ps.out, "") << "processes left behind";
  }
  std::string ws() const { return tmp.path(); }

  // Green pixels in the lower middle of the frame at `sec` of a video.
  int GreenAt(const std::string& video, double sec) {
    std::string png = tmp.path() + "/frame.png";
    auto r = RunProgram("ffmpeg", {"-v", "error", "-y", "-ss", std::to_string(sec), "-i", video, "-frames:v", "1",
                                   png});
    EXPECT_EQ(r.status, 0) << r.err;
    auto img = image::DecodePNG(tmp.Read("frame.png"));
    EXPECT_TRUE(img);
    if (!img) return -1;
    int n = 0;
    for (int y = img->h / 2; y < img->h; ++y)
      for (int x = img->w / 4; x < img->w * 3 / 4; ++x) {
        const uint8_t* p = img->at(x, y);
        if (p[1] > 200 && p[0] < 60 && p[2] < 60) ++n;
      }
    return n;
  }


  // What ffprobe says of a video's first stream, frames counted by decoding.
  struct Probed {
    int width = 0, height = 0, frames = 0;
    std::string rate;
    double duration = 0;
  };
  Probed Probe(const std::string& video) {
    auto r = RunProgram("ffprobe", {"-v", "error", "-count_frames", "-select_streams", "v:0", "-show_entries",
                                    "stream=width,height,nb_read_frames,r_frame_rate:format=duration", "-of", "json",
                                    video});
    EXPECT_EQ(r.status, 0) << video << ": " << r.err;
    Probed p;
    auto j = nlohmann::json::parse(r.out, nullptr, false);
    if (j.is_discarded() || j["streams"].empty()) return p;
    auto& s = j["streams"][0];
    p.width = s.value("width", 0);
    p.height = s.value("height", 0);
    p.frames = std::stoi(s.value("nb_read_frames", std::string("0")));
    p.rate = s.value("r_frame_rate", std::string());
    p.duration = std::stod(j["format"].value("duration", std::string("0")));
    return p;
  }

  // Every frame of a video as 8-bit RGB, one after the other.
  std::string RGB(const std::string& video) {
    auto r = RunProgram("ffmpeg", {"-v", "error", "-i", video, "-f", "rawvideo", "-pix_fmt", "rgb24", "-"});
    EXPECT_EQ(r.status, 0) << video << ": " << r.err;
    return r.out;
  }

  // The entries of a directory, sorted. The kept footage (out/.takes) is not an output.
  std::vector<std::string> Names(const std::string& dir) {
    std::vector<std::string> names;
    for (const auto& e : fs::directory_iterator(dir)) {
      if (e.path().filename() != ".takes") names.push_back(e.path().filename());
    }
    std::sort(names.begin(), names.end());
    return names;
  }

  // A stand-in FFmpeg: a shell case over the arguments, and the real one for everything else.
  std::string FakeFFmpeg(const std::string& cases) {
    std::string bin = tmp.path() + "/bin";
    fs::create_directories(bin);
    tmp.Write("bin/ffmpeg", "#!/bin/sh\ncase \"$*\" in\n" + cases + "esac\nexec /usr/bin/ffmpeg \"$@\"\n");
    fs::permissions(bin + "/ffmpeg", fs::perms::owner_all);
    return bin + "/ffmpeg";
  }

  Scratch tmp;
  int port = 0;
  pid_t server = -1;
  std::string url;
  std::map<std::string, std::string> env;
};

TEST_F(Served, MasterModeRendersEveryLocaleInOrder) {
  tmp.Write("frim.yaml", Board(url));
  auto r = RunFrim({"render", "--workspace", ws()}, "", "", env);
  ASSERT_EQ(r.status, 0) << r.err;
  auto j = nlohmann::json::parse(r.out);
  EXPECT_EQ(j["duration_ms"], 400 + 600 + 600 + 350 + 2 * 5 + 200 + 400);
  auto& outs = j["outputs"];
  ASSERT_EQ(outs.size(), 4u) << r.out;
  std::vector<std::string> order;
  for (auto& o : outs) order.push_back(o["locale"].get<std::string>() + " " + o["format"].get<std::string>());
  EXPECT_EQ(order, (std::vector<std::string>{"en mp4", "en gif", "ja mp4", "ja gif"}));
  EXPECT_EQ(outs[0]["codec"], "h264");
  EXPECT_EQ(outs[0]["width"], 1280);
  EXPECT_EQ(outs[0]["height"], 720);
  EXPECT_EQ(outs[0]["fps"], 24);
  EXPECT_NEAR(outs[0]["duration_sec"].get<double>(), 2.56, 0.1);
  EXPECT_EQ(outs[1]["codec"], "gif");
  EXPECT_EQ(outs[1]["width"], 320);
  EXPECT_TRUE(fs::exists(ws() + "/out/e2e-en.mp4"));
  EXPECT_TRUE(fs::exists(ws() + "/out/e2e-ja.gif"));
  // One master encode, then one subtitle burn per locale.
  EXPECT_NE(r.err.find("launching Launching Chrome 0%\n"), std::string::npos) << r.err;
  EXPECT_NE(r.err.find("compositing Frame 1/61 2%\n"), std::string::npos) << r.err;
  EXPECT_NE(r.err.find("compositing Frame 61/61 100%\n"), std::string::npos);
  EXPECT_NE(r.err.find("subtitles Burning subtitles en 0%\n"), std::string::npos);
  EXPECT_NE(r.err.find("subtitles Burning subtitles ja 50%\n"), std::string::npos);
  // The caption is on screen during its cue (1.0 s to 1.6 s) and not outside it.
  EXPECT_GT(GreenAt(ws() + "/out/e2e-en.mp4", 1.3), 200);
  EXPECT_EQ(GreenAt(ws() + "/out/e2e-en.mp4", 0.7), 0);
  EXPECT_EQ(GreenAt(ws() + "/out/e2e-en.mp4", 2.0), 0);
}

// A render keeps its footage; a render with --reuse-take composes from it without any browser
// (the browser given does not exist) and gives the very frames of the render that filmed it; a
// changed caption still hits the take, a changed action misses it; a foreign take is refused;
// a preview comes from the take, and a time outside the video names the board's duration.
TEST_F(Served, TakesRecomposeAndPreviewWithoutTheBrowser) {
  tmp.Write("frim.yaml", Board(url));
  const std::vector<std::string> noBrowser = {"--chrome-path", tmp.path() + "/no-such-chrome"};
  auto render = [&](std::vector<std::string> extra) {
    std::vector<std::string> args = {"render", "--workspace", ws(), "--locales", "en"};
    args.insert(args.end(), extra.begin(), extra.end());
    return RunFrim(args, "", "", env);
  };
  auto first = render({});
  ASSERT_EQ(first.status, 0) << first.err;
  const std::string filmed = RGB(ws() + "/out/e2e-en.mp4");
  ASSERT_FALSE(filmed.empty());

  auto takes = nlohmann::json::parse(RunFrim({"takes", "--workspace", ws()}).out);
  ASSERT_EQ(takes["takes"].size(), 1u) << takes.dump();
  const std::string key = takes["takes"][0]["key"];
  EXPECT_EQ(takes["takes"][0]["board"], "frim.yaml");
  EXPECT_EQ(takes["takes"][0]["problem"], "");
  EXPECT_GT(takes["takes"][0]["bytes"].get<int64_t>(), 0);
  EXPECT_LT(takes["takes"][0]["age_sec"].get<int64_t>(), 600);

  // The same board from the take: no browser, the same frames.
  auto again = render({"--reuse-take", noBrowser[0], noBrowser[1]});
  ASSERT_EQ(again.status, 0) << again.err;
  EXPECT_EQ(again.err.find("launching"), std::string::npos) << again.err;
  EXPECT_NE(again.err.find("Using the footage filmed"), std::string::npos) << again.err;
  EXPECT_TRUE(RGB(ws() + "/out/e2e-en.mp4") == filmed) << "frames differ from the filming's";

  // A new caption text: still the take's footage, the new caption burnt in.
  std::string board = Board(url);
  board.replace(board.find("Hello there"), 11, "Bye now");
  tmp.Write("frim.yaml", board);
  auto caption = render({"--reuse-take", noBrowser[0], noBrowser[1]});
  ASSERT_EQ(caption.status, 0) << caption.err;
  EXPECT_GT(GreenAt(ws() + "/out/e2e-en.mp4", 1.3), 200);

  // A changed action misses the take: filming would be needed, and there is no browser.
  std::string longer = board;
  longer.replace(longer.find("{type: wait, ms: 400}"), 21, "{type: wait, ms: 450}");
  tmp.Write("frim.yaml", longer);
  auto missed = render({"--reuse-take", noBrowser[0], noBrowser[1]});
  EXPECT_EQ(missed.status, 1);
  EXPECT_NE(missed.err.find("chrome path not found"), std::string::npos) << missed.err;
  tmp.Write("frim.yaml", board);

  // A preview from the take; outside the video the duration is named.
  auto still = RunFrim({"preview", "--workspace", ws(), "--at", "1.3s", "--out", "out/still.png", noBrowser[0],
                        noBrowser[1]}, "", "", env);
  ASSERT_EQ(still.status, 0) << still.err;
  auto sj = nlohmann::json::parse(still.out);
  EXPECT_EQ(sj["filmed"], false);
  EXPECT_EQ(sj["take"], key);
  auto png = image::DecodePNG(tmp.Read("out/still.png"));
  ASSERT_TRUE(png);
  EXPECT_EQ(png->w, 1280);
  EXPECT_EQ(png->h, 720);
  for (std::string at : {"9s", "2560ms", "-1"}) {
    auto out = RunFrim({"preview", "--workspace", ws(), "--at=" + at, noBrowser[0], noBrowser[1]}, "", "", env);
    EXPECT_EQ(out.status, 1) << at;
    EXPECT_NE(out.err.find("outside the video, which lasts 2.56s"), std::string::npos) << at << ": " << out.err;
  }
  auto bad = RunFrim({"preview", "--workspace", ws(), "--at", "soon"}, "", "", env);
  EXPECT_EQ(bad.status, 2);

  // A take of another format version is refused, named, until a render films afresh.
  const std::string manifest = "out/.takes/" + key + "/take.frim";
  std::string m = tmp.Read(manifest);
  tmp.Write(manifest, "frim-take 2" + m.substr(11));
  auto foreign = render({"--reuse-take", noBrowser[0], noBrowser[1]});
  EXPECT_EQ(foreign.status, 1);
  EXPECT_NE(foreign.err.find("made by another version of frim"), std::string::npos) << foreign.err;
  ASSERT_EQ(render({}).status, 0);
  EXPECT_EQ(render({"--reuse-take", noBrowser[0], noBrowser[1]}).status, 0);

  // Pruning keeps the take this board films and removes one no board films.
  tmp.Write("out/.takes/" + std::string(32, 'f') + "/take.frim", "left over");
  auto pruned = nlohmann::json::parse(RunFrim({"takes", "prune", "--workspace", ws()}).out);
  EXPECT_EQ(pruned["removed"], (std::vector<std::string>{std::string(32, 'f')}));
  EXPECT_TRUE(tmp.Exists(manifest));
}

TEST_F(Served, DirectModeDrawsCaptionsWithoutTheAssFilter) {
  // An FFmpeg whose filter list lacks "ass": the compositor draws captions itself.
  std::string bin = tmp.path() + "/bin";
  fs::create_directories(bin);
  tmp.Write("bin/ffmpeg",
            "#!/bin/sh\nfor a in \"$@\"; do if [ \"$a\" = -filters ]; then /usr/bin/ffmpeg \"$@\" | grep -v ' ass '; "
            "exit 0; fi; done\nexec /usr/bin/ffmpeg \"$@\"\n");
  fs::permissions(bin + "/ffmpeg", fs::perms::owner_all);
  tmp.Write("frim.yaml", Board(url));
  auto r = RunFrim({"render", "--workspace", ws(), "--ffmpeg-path", bin + "/ffmpeg", "--locales", "en", "--formats",
                    "gif"},
                   "", "", env);
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.err.find("subtitles "), std::string::npos) << "no subtitle burn without the ass filter";
  auto j = nlohmann::json::parse(r.out);
  ASSERT_EQ(j["outputs"].size(), 1u);
  EXPECT_EQ(j["outputs"][0]["format"], "gif");
  EXPECT_FALSE(fs::exists(ws() + "/out/e2e-en.mp4")) << "gif only leaves no mp4";
  EXPECT_TRUE(fs::exists(ws() + "/out/e2e-en.gif"));
  // Render the mp4 as well to look at the drawn caption.
  auto r2 = RunFrim({"render", "--workspace", ws(), "--ffmpeg-path", bin + "/ffmpeg", "--locales", "ja",
                     "--formats", "mp4"},
                    "", "", env);
  ASSERT_EQ(r2.status, 0) << r2.err;
  EXPECT_GT(GreenAt(ws() + "/out/e2e-ja.mp4", 1.3), 200);
  EXPECT_EQ(GreenAt(ws() + "/out/e2e-ja.mp4", 2.0), 0);
}

// A locale's GIF is made while the next locale is burnt (its frames and palette come from the
// locale's own burn; mapping them onto the palette is what runs alongside). When it fails,
// that failure is the render's, and the burn under way is stopped rather than waited for.
TEST_F(Served, AFailedGIFStopsTheNextLocaleAndIsReported) {
  std::string bin = tmp.path() + "/bin";
  fs::create_directories(bin);
  // FFmpeg sees descriptor paths, not file names: the first GIF made is the en one.
  tmp.Write("bin/ffmpeg", "#!/bin/sh\ncase \"$*\" in\n"
                          "  *paletteuse*) if mkdir " + tmp.path() + "/gif-once 2>/dev/null; then "
                          "sleep 1; echo 'gif boom' >&2; exit 1; fi;;\n"
                          "  *sub_ja.ass*) sleep 30 </dev/null >/dev/null 2>&1 && touch " + tmp.path() + "/burnt-ja; exit 0;;\n"
                          "esac\nexec /usr/bin/ffmpeg \"$@\"\n");
  fs::permissions(bin + "/ffmpeg", fs::perms::owner_all);
  tmp.Write("frim.yaml", Board(url));
  auto r = RunFrim({"render", "--workspace", ws(), "--ffmpeg-path", bin + "/ffmpeg"}, "", "", env);
  EXPECT_EQ(r.status, 1);
  EXPECT_NE(r.err.find("gif boom"), std::string::npos) << r.err;
  EXPECT_EQ(r.err.find("context canceled"), std::string::npos) << r.err;
  EXPECT_NE(r.err.find("subtitles Burning subtitles ja 50%\n"), std::string::npos) << "the burns overlap the GIF";
  EXPECT_FALSE(fs::exists(tmp.path() + "/burnt-ja")) << "the ja burn ran to its end";
  EXPECT_FALSE(fs::exists(ws() + "/out/e2e-ja.gif"));
}

// An output directory where nothing can be renamed or removed (append-only): every output is
// written beside its name and renamed into place, so that rename is the render's error,
// reported like any other, and nothing of the render is left running.
TEST_F(Served, AnUnremovableIntermediateMP4IsAnError) {
  fs::create_directories(ws() + "/out");
  // As root, permission bits do not stop a removal; the append-only attribute does.
  auto attr = RunProgram("chattr", {"+a", ws() + "/out"});
  if (attr.status != 0) GTEST_SKIP() << "cannot make a directory append-only here: " << attr.err;
  struct Unset {
    std::string dir;
    ~Unset() { RunProgram("chattr", {"-a", dir}); }
  } unset{ws() + "/out"};
  tmp.Write("frim.yaml", Board(url));
  auto r = RunFrim({"render", "--workspace", ws(), "--locales", "en", "--formats", "gif"}, "", "", env);
  EXPECT_EQ(r.status, 1) << r.err;
  EXPECT_NE(r.err.find("rename " + ws() + "/out/e2e-en.mp4: operation not permitted\n"), std::string::npos) << r.err;
  EXPECT_EQ(r.out, "");
}

TEST_F(Served, MissingSelectorFails) {
  tmp.Write("frim.yaml", Board(url, "        - {type: click, selector: '#nope', timeout_ms: 1500}\n"));
  auto r = RunFrim({"render", "--workspace", ws(), "--locales", "en"}, "", "", env);
  EXPECT_EQ(r.status, 1);
  EXPECT_NE(r.err.find("selector not visible: #nope\n"), std::string::npos) << r.err;
  EXPECT_EQ(r.out, "");
}

// The first encode runs while the page is still being filmed. When filming then fails, that is
// the render's error and the output directory is as it was: an earlier render's file stays
// whole and no partial one appears, in direct mode and in master mode alike.
TEST_F(Served, FailedFilmingLeavesTheOutputsAsTheyWere) {
  tmp.Write("frim.yaml", Board(url, "        - {type: wait, ms: 3000}\n"
                                    "        - {type: click, selector: '#nope', timeout_ms: 1500}\n"));
  for (std::string locales : {"en", "en,ja"}) {
    SCOPED_TRACE(locales);
    tmp.Write("out/e2e-en.mp4", kEarlierMP4);
    auto r = RunFrim({"render", "--workspace", ws(), "--locales", locales}, "", "", env);
    EXPECT_EQ(r.status, 1);
    EXPECT_NE(r.err.find("selector not visible: #nope\n"), std::string::npos) << r.err;
    EXPECT_NE(r.err.find("compositing Frame 1/"), std::string::npos) << "the encode was under way";
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(tmp.Read("out/e2e-en.mp4"), kEarlierMP4);
    std::vector<std::string> names;
    for (const auto& e : fs::directory_iterator(ws() + "/out")) names.push_back(e.path().filename());
    EXPECT_EQ(names, std::vector<std::string>{"e2e-en.mp4"});
  }
}

// An encode that fails while the page is still being filmed is the render's error: filming
// stops there instead of going on to fail on its own later.
TEST_F(Served, AnEncodeFailingDuringFilmingStopsIt) {
  std::string bin = tmp.path() + "/bin";
  fs::create_directories(bin);
  tmp.Write("bin/ffmpeg", "#!/bin/sh\ncase \"$*\" in\n"
                          "  *pipe:0*) head -c 1000 >/dev/null; echo 'encode boom' >&2; exit 1;;\n"
                          "esac\nexec /usr/bin/ffmpeg \"$@\"\n");
  fs::permissions(bin + "/ffmpeg", fs::perms::owner_all);
  tmp.Write("frim.yaml", Board(url, "        - {type: click, selector: '#nope', timeout_ms: 20000}\n"));
  for (std::string locales : {"en", "en,ja"}) {
    SCOPED_TRACE(locales);
    auto r = RunFrim({"render", "--workspace", ws(), "--ffmpeg-path", bin + "/ffmpeg", "--locales", locales}, "", "",
                     env);
    EXPECT_EQ(r.status, 1);
    EXPECT_NE(r.err.find("encode boom"), std::string::npos) << r.err;
    EXPECT_EQ(r.err.find("selector not visible"), std::string::npos) << r.err;
    EXPECT_EQ(r.err.find("context canceled"), std::string::npos) << r.err;
  }
}

// The GIF is made from the frames the encode (or the burn, in master mode) already has, not by
// decoding the MP4 again. It is still the GIF of that MP4: the same size, rate, length and
// frames as the one-pass filter makes from the MP4, pictures that differ by no more than the
// MP4's own compression, and captions on screen exactly during their cue.
TEST_F(Served, GIFFromTheEncodeIsTheGIFOfTheMP4) {
  tmp.Write("frim.yaml", Board(url));
  const std::string filter = *ffmpeg::GIFFilter(8, 320, true);
  for (std::string locales : {"en", "en,ja"}) {
    SCOPED_TRACE(locales);
    auto r = RunFrim({"render", "--workspace", ws(), "--locales", locales}, "", "", env);
    ASSERT_EQ(r.status, 0) << r.err;
    for (const auto& loc : base::Split(locales, ",")) {
      SCOPED_TRACE(std::string(loc));
      std::string mp4 = ws() + "/out/e2e-" + std::string(loc) + ".mp4";
      std::string gif = ws() + "/out/e2e-" + std::string(loc) + ".gif";
      std::string ref = tmp.path() + "/ref.gif";
      auto made = RunProgram("ffmpeg", {"-v", "error", "-y", "-i", mp4, "-vf", filter, "-loop", "0", ref});
      ASSERT_EQ(made.status, 0) << made.err;
      Probed v = Probe(mp4), g = Probe(gif), want = Probe(ref);
      EXPECT_EQ(v.width, 1280);
      EXPECT_EQ(v.height, 720);
      EXPECT_EQ(v.rate, "24/1");
      EXPECT_EQ(v.frames, 61);
      EXPECT_NEAR(v.duration, 2.54, 0.05);
      EXPECT_EQ(g.width, 320);
      EXPECT_EQ(g.height, 180);
      EXPECT_EQ(g.rate, want.rate);
      EXPECT_EQ(g.frames, want.frames);
      EXPECT_GE(g.frames, 20);
      EXPECT_NEAR(g.duration, want.duration, 0.01);
      std::string a = RGB(gif), b = RGB(ref);
      ASSERT_EQ(a.size(), b.size());
      ASSERT_EQ(a.size(), static_cast<size_t>(320 * 180 * 3) * static_cast<size_t>(g.frames));
      double sum = 0;
      for (size_t i = 0; i < a.size(); ++i) sum += std::abs(int(uint8_t(a[i])) - int(uint8_t(b[i])));
      EXPECT_LT(sum / static_cast<double>(a.size()), 3.0) << "mean absolute difference against the MP4's GIF";
      // The cue runs from 1.0 s to 1.6 s.
      EXPECT_GT(GreenAt(gif, 1.3), 100);
      EXPECT_EQ(GreenAt(gif, 0.8), 0);
      EXPECT_EQ(GreenAt(gif, 1.8), 0);
    }
  }
}

// A render that fails at any stage of its MP4 or GIF reports that stage's error and leaves the
// output directory with whole files only: what an earlier render made stays as it was, an MP4
// finished before the failure is whole, and nothing half written or temporary is left, whether
// FFmpeg reports its failure or is killed in the middle of its work.
TEST_F(Served, FailuresLeaveOnlyWholeOutputs) {
  const std::string killed = "(sleep 1; kill -9 $$) & exec /usr/bin/ffmpeg -re \"$@\";;\n";
  struct Case {
    std::string name, locales, ffmpegCases, error;
    std::vector<std::string> newNames;  // outputs made by this render, whole
  } cases[] = {
      {"the GIF fails", "en", "  *paletteuse*) echo 'gif boom' >&2; exit 1;;\n", "ffmpeg: exit status 1: gif boom", {"e2e-en.mp4"}},
      {"the GIF's FFmpeg is killed", "en", "  *paletteuse*) " + killed, "ffmpeg: signal: killed", {"e2e-en.mp4"}},
      {"the encode with the GIF pass fails", "en",
       "  *pipe:0*palettegen*) head -c 100000 >/dev/null; echo 'encode boom' >&2; exit 1;;\n", "ffmpeg: exit status 1: encode boom", {}},
      {"the encode's FFmpeg is killed", "en", "  *pipe:0*) " + killed, "ffmpeg: signal: killed", {}},
      {"the burn with the GIF pass is killed", "en,ja", "  *sub_en.ass*palettegen*) " + killed, "ffmpeg: signal: killed", {}},
      {"the first locale's GIF fails during the next burn", "en,ja",
       "  *paletteuse*) echo 'gif boom' >&2; exit 1;;\n  *sub_ja.ass*) exec /usr/bin/ffmpeg -re \"$@\";;\n",
       "ffmpeg: exit status 1: gif boom", {"e2e-en.mp4"}},
  };
  tmp.Write("frim.yaml", Board(url));
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(ws() + "/out");
    tmp.Write("out/e2e-en.mp4", kEarlierMP4);
    tmp.Write("out/e2e-en.gif", kEarlierGIF);
    std::string ffmpeg = FakeFFmpeg(c.ffmpegCases);
    auto r = RunFrim({"render", "--workspace", ws(), "--ffmpeg-path", ffmpeg, "--locales", c.locales}, "", "", env);
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, "");
    EXPECT_NE(r.err.find(c.error), std::string::npos) << r.err;
    EXPECT_EQ(r.err.find("context canceled"), std::string::npos) << r.err;
    EXPECT_EQ(Names(ws() + "/out"), (std::vector<std::string>{"e2e-en.gif", "e2e-en.mp4"}));
    for (std::string name : {"e2e-en.mp4", "e2e-en.gif"}) {
      bool made = std::find(c.newNames.begin(), c.newNames.end(), name) != c.newNames.end();
      if (!made) {
        EXPECT_EQ(tmp.Read("out/" + name), name.ends_with(".mp4") ? kEarlierMP4 : kEarlierGIF) << name;
        continue;
      }
      Probed p = Probe(ws() + "/out/" + name);
      EXPECT_EQ(p.frames, 61) << name;
      EXPECT_NEAR(p.duration, 2.54, 0.05) << name;
    }
  }
}

TEST_F(Served, InterruptEndsTheRender) {
  // A long board, interrupted while frames are being written.
  tmp.Write("frim.yaml", Board(url, "        - {type: wait, ms: 60000}\n"));
  base::ProcessOptions o;
  o.path = frimtest::FrimBin();
  o.args = {"render", "--workspace", ws(), "--locales", "en"};
  std::vector<std::string> envs;
  for (char** e = environ; *e; ++e) envs.emplace_back(*e);
  envs.push_back("TMPDIR=" + tmp.path() + "/tmp");
  o.env = envs;
  o.err = base::Stream::Pipe;
  auto p = base::Process::Start(base::Context::Background(), o);
  ASSERT_TRUE(p);
  std::string err;
  char buf[4096];
  while (err.find("compositing") == std::string::npos) {
    ssize_t n = read((*p)->stderr_fd(), buf, sizeof buf);
    if (n <= 0) break;
    err.append(buf, static_cast<size_t>(n));
  }
  ASSERT_NE(err.find("compositing"), std::string::npos) << err;
  kill((*p)->pid(), SIGINT);
  for (;;) {
    ssize_t n = read((*p)->stderr_fd(), buf, sizeof buf);
    if (n <= 0) break;
    err.append(buf, static_cast<size_t>(n));
  }
  auto w = (*p)->Wait();
  EXPECT_FALSE(w);
  EXPECT_EQ((*p)->exit_code(), 1);
  EXPECT_NE(err.find("context canceled"), std::string::npos) << err;
}

// The storyboard's own look in both encode modes: a logo in its corner, an intro and an outro
// card that move every caption, music under the video, and the caption box.
std::string BrandBoard(const std::string& url, const std::string& fontFamily) {
  std::string b = Board(url);
  const std::string look =
      "stage:\n    brand:\n        logo_path: logo.png\n        intro_text: Welcome\n        intro_duration_ms: 800\n"
      "        outro_text: Thanks\n        outro_duration_ms: 600\n"
      "audio:\n    bgm:\n        path: music.wav\n        volume: 0.5\n";
  b.replace(b.find("scenes:\n"), 0, look);
  if (!fontFamily.empty()) b.replace(b.find("    style:\n") + 11, 0, "        font_family: " + fontFamily + "\n");
  return b;
}

// The colour at a point of the frame at `sec`.
std::array<int, 3> PixelAt(Scratch& tmp, const std::string& video, double sec, int x, int y) {
  std::string png = tmp.path() + "/px.png";
  auto r = RunProgram("ffmpeg", {"-v", "error", "-y", "-ss", std::to_string(sec), "-i", video, "-frames:v", "1", png});
  EXPECT_EQ(r.status, 0) << r.err;
  auto img = image::DecodePNG(tmp.Read("px.png"));
  if (!img || x >= img->w || y >= img->h) return {-1, -1, -1};
  const uint8_t* p = img->at(x, y);
  return {p[0], p[1], p[2]};
}

bool HasAudio(const std::string& video) {
  auto r = RunProgram("ffprobe", {"-v", "error", "-show_entries", "stream=codec_type", "-of", "csv=p=0", video});
  return r.out.find("audio") != std::string::npos;
}

TEST_F(Served, BrandCardsMusicAndPillsInEveryMode) {
  // A red logo, 3:1; a second of music.
  image::RGBA logo(90, 30);
  for (size_t i = 0; i < logo.pix.size(); i += 4) logo.pix[i] = 255, logo.pix[i + 3] = 255;
  tmp.Write("logo.png", *image::EncodePNG(logo));
  ASSERT_EQ(RunProgram("ffmpeg", {"-v", "error", "-y", "-f", "lavfi", "-i", "sine=f=440:d=1", ws() + "/music.wav"}).status, 0);
  tmp.Write("frim.yaml", BrandBoard(url, ""));
  const int total = 400 + 600 + 600 + 350 + 2 * 5 + 200 + 400 + 800 + 600;

  // validate's estimate and the exported subtitles include the cards.
  auto v = RunFrim({"validate", "--json", "--workspace", ws()});
  ASSERT_EQ(v.status, 0) << v.out << v.err;
  EXPECT_EQ(nlohmann::json::parse(v.out)["estimated_duration_ms"], total);
  auto x = RunFrim({"subtitles", "export", "--workspace", ws(), "--format", "srt"});
  ASSERT_EQ(x.status, 0) << x.err;
  EXPECT_NE(tmp.Read("out/subs/sub_en.srt").find("00:00:01,800 --> 00:00:02,400"), std::string::npos)
      << tmp.Read("out/subs/sub_en.srt");

  // At 720 lines the logo is 43 high, 129 wide, 14 from the bottom-right corner.
  auto red = [](std::array<int, 3> c) { return c[0] > 180 && c[1] < 90 && c[2] < 90; };
  auto white = [](std::array<int, 3> c) { return c[0] > 220 && c[1] > 220 && c[2] > 220; };
  auto check = [&](const std::string& video, bool ass) {
    SCOPED_TRACE(video);
    EXPECT_TRUE(HasAudio(video));
    // The intro card: backdrop where the page will be, the logo in its corner.
    EXPECT_FALSE(white(PixelAt(tmp, video, 0.4, 640, 560)));
    EXPECT_TRUE(red(PixelAt(tmp, video, 0.4, 1201, 684)));
    // Then the page, with the logo still there, and the caption 0.8 s later than without cards.
    EXPECT_TRUE(white(PixelAt(tmp, video, 1.5, 640, 300)));
    EXPECT_TRUE(red(PixelAt(tmp, video, 1.5, 1201, 684)));
    if (ass) {
      EXPECT_EQ(GreenAt(video, 1.5), 0);
      EXPECT_GT(GreenAt(video, 2.1), 200);
    }
    // The outro card at the end.
    EXPECT_FALSE(white(PixelAt(tmp, video, total / 1000.0 - 0.3, 640, 560)));
  };

  // The real FFmpeg behind a script that notes its command lines.
  fs::create_directories(tmp.path() + "/logged");
  tmp.Write("logged/ffmpeg", "#!/bin/sh\necho \"$*\" >> " + tmp.path() + "/logged/args.log\nexec /usr/bin/ffmpeg \"$@\"\n");
  fs::permissions(tmp.path() + "/logged/ffmpeg", fs::perms::owner_all);
  auto master = RunFrim(
      {"render", "--workspace", ws(), "--formats", "mp4", "--ffmpeg-path", tmp.path() + "/logged/ffmpeg"}, "", "", env);
  ASSERT_EQ(master.status, 0) << master.err;
  EXPECT_EQ(nlohmann::json::parse(master.out)["duration_ms"], total);
  EXPECT_EQ(master.err.find("fonts "), std::string::npos) << master.err;
  check(ws() + "/out/e2e-en.mp4", true);
  check(ws() + "/out/e2e-ja.mp4", true);
  // Each locale's burn gets the music as a descriptor opened beneath the workspace, never by
  // its name.
  const std::string args = tmp.Read("logged/args.log");
  size_t loops = 0;
  for (size_t at = args.find("-stream_loop -1 -i /proc/self/fd/"); at != std::string::npos;
       at = args.find("-stream_loop -1 -i /proc/self/fd/", at + 1)) {
    ++loops;
  }
  EXPECT_EQ(loops, 2u) << args;
  EXPECT_EQ(args.find("music.wav"), std::string::npos) << args;

  // Without the ass filter the compositor draws everything, pill captions included; an unknown
  // font family says so once and falls back.
  std::string bin = tmp.path() + "/bin";
  fs::create_directories(bin);
  tmp.Write("bin/ffmpeg",
            "#!/bin/sh\nfor a in \"$@\"; do if [ \"$a\" = -filters ]; then /usr/bin/ffmpeg \"$@\" | grep -v ' ass '; "
            "exit 0; fi; done\nexec /usr/bin/ffmpeg \"$@\"\n");
  fs::permissions(bin + "/ffmpeg", fs::perms::owner_all);
  tmp.Write("frim.yaml", BrandBoard(url, "Nope Sans"));
  auto direct = RunFrim({"render", "--workspace", ws(), "--ffmpeg-path", bin + "/ffmpeg", "--locales", "en", "--formats",
                         "mp4,gif"},
                        "", "", env);
  ASSERT_EQ(direct.status, 0) << direct.err;
  EXPECT_NE(direct.err.find("fonts font family \"Nope Sans\" not found; captions use each locale's default font"),
            std::string::npos)
      << direct.err;
  check(ws() + "/out/e2e-en.mp4", false);
  EXPECT_FALSE(HasAudio(ws() + "/out/e2e-en.gif"));
}

// A page that lays itself out for phones: green on a narrow touch screen, white elsewhere;
// red once its button is touched, blue if a mouse pressed it instead.
const char* kPhonePage = R"(<!doctype html><html><head>
<meta name="viewport" content="width=device-width, initial-scale=1"><style>
body{margin:0;background:#ffffff;font:18px sans-serif;height:100vh}
@media (max-width: 500px) and (pointer: coarse) { body{background:#00c000} }
#tap{position:absolute;left:20px;top:600px;width:100px;height:60px}
#name{position:absolute;left:20px;top:700px;width:120px}
</style></head><body><button id="tap">Tap</button><input id="name"><script>
const t = document.getElementById('tap');
t.addEventListener('touchstart', (e) => { e.preventDefault(); document.body.style.background = '#ff0000'; });
t.addEventListener('mousedown', () => { document.body.style.background = '#0000ff'; });
</script></body></html>)";

image::RGBA FrameOf(Scratch& tmp, const std::string& video, double sec) {
  std::string png = tmp.path() + "/whole.png";
  auto r = RunProgram("ffmpeg", {"-v", "error", "-y", "-ss", std::to_string(sec), "-i", video, "-frames:v", "1", png});
  EXPECT_EQ(r.status, 0) << r.err;
  auto img = image::DecodePNG(tmp.Read("whole.png"));
  EXPECT_TRUE(img);
  return img ? *img : image::RGBA();
}

TEST_F(Served, PhoneDemoEmulatesTapsFramesTypesAndFades) {
  tmp.Write("site/phone.html", kPhonePage);
  tmp.Write("frim.yaml",
            "version: 1\n"
            "project:\n    name: Phone\n"
            "output:\n    resolution: 720p\n    fps: 24\n"
            "browser:\n    device: phone\n"
            "stage:\n    preset: clean-light\n    window_chrome: phone\n    keystrokes: true\n"
            "scenes:\n"
            "    - id: one\n      actions:\n"
            "        - {type: goto, url: '" + url + "phone.html'}\n"
            "        - {type: wait, ms: 600}\n"
            "        - {type: type, selector: '#name', text: hello, delay_ms: 200}\n"
            "        - {type: wait, ms: 1500}\n"
            "    - id: two\n      transition: fade\n      transition_ms: 800\n      actions:\n"
            "        - {type: click, selector: '#tap'}\n"
            "        - {type: wait, ms: 600}\n");
  const int total = 400 + 600 + (5 * 200 + 200) + 1500 + 800 + 350 + 600;
  auto v = RunFrim({"validate", "--json", "--workspace", ws()});
  ASSERT_EQ(v.status, 0) << v.out << v.err;
  EXPECT_EQ(nlohmann::json::parse(v.out)["estimated_duration_ms"], total);

  auto r = RunFrim({"render", "--workspace", ws()}, "", "", env);
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(nlohmann::json::parse(r.out)["duration_ms"], total);
  const std::string video = ws() + "/out/phone-en.mp4";
  auto near = [](const uint8_t* p, int r, int g, int b, int tol) {
    return std::abs(p[0] - r) <= tol && std::abs(p[1] - g) <= tol && std::abs(p[2] - b) <= tol;
  };
  auto green = [](const uint8_t* p) { return p[1] > 150 && p[0] < 60 && p[2] < 60; };

  // The mobile layout fills a phone screen of the viewport's shape, in a light body.
  image::RGBA first = FrameOf(tmp, video, 0.9);
  ASSERT_EQ(first.w, 1280);
  const int cx = 640, cy = 360;
  ASSERT_TRUE(green(first.at(cx, cy))) << "the page did not take its mobile layout";
  int left = cx, right = cx, top = cy, bottom = cy;
  while (left > 0 && green(first.at(left - 1, cy))) --left;
  while (right < first.w - 1 && green(first.at(right + 1, cy))) ++right;
  while (top > 0 && green(first.at(cx, top - 1))) --top;
  while (bottom < first.h - 1 && green(first.at(cx, bottom + 1))) ++bottom;
  const double aspect = double(right - left + 1) / (bottom - top + 1);
  EXPECT_NEAR(aspect, 390.0 / 844, 0.02) << right - left + 1 << "x" << bottom - top + 1;
  // The bezel beside the screen is the light body's colour; the camera above it is dark.
  const uint8_t* bezel = first.at(left - 6, cy);
  EXPECT_TRUE(near(bezel, 0xe2, 0xe8, 0xf0, 14)) << int(bezel[0]) << "," << int(bezel[1]) << "," << int(bezel[2]);
  const uint8_t* camera = first.at(cx, top - 7);
  EXPECT_LT(camera[0] + camera[1] + camera[2], 3 * 110) << int(camera[0]) << "," << int(camera[1]) << "," << int(camera[2]);
  const uint8_t* beside = first.at(cx + 40, top - 7);
  EXPECT_TRUE(near(beside, 0xe2, 0xe8, 0xf0, 14));

  // The keystroke label: dark pixels low in the middle while typing, none a while after.
  auto label = [&](double sec) {
    image::RGBA f = FrameOf(tmp, video, sec);
    int dark = 0;
    for (int y = 640; y < 700; ++y)
      for (int x = 520; x < 760; ++x) {
        const uint8_t* p = f.at(x, y);
        if (p[0] < 90 && p[1] < 90 && p[2] < 110) ++dark;
      }
    return dark;
  };
  EXPECT_EQ(label(0.9), 0);
  EXPECT_GT(label(1.7), 300);   // typing: "hell" so far
  EXPECT_GT(label(2.9), 300);   // held after the last key
  EXPECT_EQ(label(3.5), 0);     // faded out

  // Halfway through the fade the page is halfway between green and the tapped red.
  image::RGBA mid = FrameOf(tmp, video, 4.1);
  const uint8_t* m = mid.at(cx, cy);
  EXPECT_TRUE(m[0] > 80 && m[0] < 175 && m[1] > 50 && m[1] < 145 && m[2] < 60)
      << int(m[0]) << "," << int(m[1]) << "," << int(m[2]);
  // The tap reached the page's touch handler, not a mouse one.
  image::RGBA after = FrameOf(tmp, video, 5.2);
  EXPECT_TRUE(near(after.at(cx, cy), 255, 0, 0, 40))
      << int(after.at(cx, cy)[0]) << "," << int(after.at(cx, cy)[1]) << "," << int(after.at(cx, cy)[2]);
}

// Music FFmpeg cannot play is refused by name before the browser starts; music that plays but
// holds no samples leaves the video its full length, with a silent track.
TEST_F(Served, MusicWithoutSoundIsNamedOrSilent) {
  const std::string board = Board(url);
  auto withMusic = [&](const std::string& path) {
    std::string b = board;
    b.replace(b.find("scenes:\n"), 0, "audio:\n    bgm:\n        path: " + path + "\n");
    b.replace(b.find("[en, ja]"), 8, "[en]");
    return b;
  };
  image::RGBA picture(8, 8);
  tmp.Write("picture.png", *image::EncodePNG(picture));
  tmp.Write("notes.mp3", "these are not notes\n");
  struct Case {
    const char* path;
    const char* want;
  };
  const Case refused[] = {{"picture.png", "bgm picture.png: no audio stream"}, {"notes.mp3", "bgm notes.mp3: "}};
  for (const auto& c : refused) {
    SCOPED_TRACE(c.path);
    tmp.Write("frim.yaml", withMusic(c.path));
    auto r = RunFrim({"render", "--workspace", ws(), "--formats", "mp4"}, "", "", env);
    EXPECT_NE(r.status, 0);
    EXPECT_NE(r.err.find(c.want), std::string::npos) << r.err;
    EXPECT_EQ(r.err.find("Launching"), std::string::npos) << r.err;
    EXPECT_FALSE(fs::exists(ws() + "/out/e2e-en.mp4"));
  }
  ASSERT_EQ(RunProgram("ffmpeg", {"-v", "error", "-y", "-f", "lavfi", "-i", "anullsrc=r=44100:cl=mono", "-t", "0",
                                  ws() + "/empty.wav"})
                .status,
            0);
  tmp.Write("frim.yaml", withMusic("empty.wav"));
  auto r = RunFrim({"render", "--workspace", ws(), "--formats", "mp4"}, "", "", env);
  ASSERT_EQ(r.status, 0) << r.err;
  auto probe = RunProgram("ffprobe", {"-v", "error", "-show_entries", "stream=codec_type,duration", "-of", "csv=p=0",
                                      ws() + "/out/e2e-en.mp4"});
  EXPECT_NE(probe.out.find("audio"), std::string::npos) << probe.out;
  const double total = nlohmann::json::parse(r.out)["duration_ms"].get<double>() / 1000.0;
  for (const auto& line : base::Split(probe.out, "\n")) {
    auto fields = base::Split(line, ",");
    if (fields.size() == 2) {
      EXPECT_NEAR(std::stod(fields[1]), total, 0.15) << line;
    }
  }
}

// Runs frim until its standard error shows marker, then sends sig and reads the rest.
struct Interrupted {
  bool reached = false;
  int status = -1;
  std::string err;
};
Interrupted InterruptAt(const std::vector<std::string>& args, const std::string& tmpDir, const std::string& marker,
                        int sig) {
  Interrupted out;
  base::ProcessOptions o;
  o.path = frimtest::FrimBin();
  o.args = args;
  std::vector<std::string> envs;
  for (char** e = environ; *e; ++e) {
    if (!std::string_view(*e).starts_with("TMPDIR=")) envs.emplace_back(*e);
  }
  envs.push_back("TMPDIR=" + tmpDir);
  o.env = envs;
  o.err = base::Stream::Pipe;
  auto p = base::Process::Start(base::Context::WithTimeout(base::Context::Background(), std::chrono::seconds(120)), o);
  if (!p) {
    out.err = p.error().message();
    return out;
  }
  char buf[4096];
  while (out.err.find(marker) == std::string::npos) {
    ssize_t n = read((*p)->stderr_fd(), buf, sizeof buf);
    if (n <= 0) break;
    out.err.append(buf, static_cast<size_t>(n));
  }
  out.reached = out.err.find(marker) != std::string::npos;
  kill((*p)->pid(), sig);
  for (;;) {
    ssize_t n = read((*p)->stderr_fd(), buf, sizeof buf);
    if (n <= 0) break;
    out.err.append(buf, static_cast<size_t>(n));
  }
  (void)(*p)->Wait();
  out.status = (*p)->exit_code();
  return out;
}

std::string LastLine(const std::string& s) {
  std::string t = s;
  while (!t.empty() && t.back() == '\n') t.pop_back();
  auto nl = t.rfind('\n');
  return nl == std::string::npos ? t : t.substr(nl + 1);
}

// Cancelled at any phase, a run ends with the cancellation as its error and status 1, and
// leaves nothing behind: no process, no temporary directory (checked after each test), no
// partial output. The browser's stderr belongs to its failures, not to a user's cancel.
TEST_F(Served, CancellationAtEveryPhaseReadsAsCancellation) {
  std::string bin = tmp.path() + "/bin";
  fs::create_directories(bin);
  auto script = [&](const std::string& name, const std::string& body) {
    tmp.Write("bin/" + name, body);
    fs::permissions(bin + "/" + name, fs::perms::owner_all);
    return bin + "/" + name;
  };
  // A browser that is slow to start: it never gets as far as DevTools.
  std::string slowChrome = script("chrome", "#!/bin/sh\necho 'starting up' >&2\nexec sleep 617\n");
  // FFmpeg, except that making the GIF and burning captions take their time.
  std::string slowFFmpeg = script("ffmpeg", "#!/bin/sh\ncase \"$*\" in\n"
                                            "  *pipe:0*) ;;\n"
                                            "  *paletteuse*) echo 'gif under way' >&2; exec sleep 618;;\n"
                                            "  *ass=filename*) echo 'burn under way' >&2; exec sleep 618;;\n"
                                            "esac\nexec /usr/bin/ffmpeg \"$@\"\n");
  auto rec = RunProgram("ffmpeg", {"-v", "error", "-y", "-f", "lavfi", "-i", "testsrc=size=320x240:rate=10", "-t",
                                   "1", "-pix_fmt", "yuv420p", tmp.path() + "/rec.mp4"});
  ASSERT_EQ(rec.status, 0) << rec.err;
  tmp.Write("captions.srt", "1\n00:00:00,000 --> 00:00:00,800\nHello\n");

  struct Case {
    std::string phase;
    std::string extra;  // actions appended to the board
    std::vector<std::string> args;
    std::string marker;
    int sig;
  };
  const std::vector<std::string> render = {"render", "--workspace", ws(), "--locales", "en"};
  auto with = [](std::vector<std::string> a, std::vector<std::string> more) {
    a.insert(a.end(), more.begin(), more.end());
    return a;
  };
  std::vector<Case> cases = {
      {"launch", "", with(render, {"--chrome-path", slowChrome}), "chrome: starting up", SIGTERM},
      {"filming", "        - {type: click, selector: '#late', timeout_ms: 20000}\n", render, "compositing Frame 1/",
       SIGINT},
      {"encoding", "        - {type: wait, ms: 60000}\n", render, "compositing Frame 241/", SIGTERM},
      {"gif", "", with(render, {"--ffmpeg-path", slowFFmpeg}), "gif under way", SIGINT},
      {"polish burn", "",
       {"polish", "rec.mp4", "--workspace", ws(), "--subtitles", "captions.srt", "--ffmpeg-path", slowFFmpeg},
       "burn under way", SIGTERM},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.phase);
    fs::remove_all(ws() + "/out");
    tmp.Write("frim.yaml", Board(url, c.extra));
    auto r = InterruptAt(c.args, tmp.path() + "/tmp", c.marker, c.sig);
    EXPECT_TRUE(r.reached) << r.err;
    if (!r.reached) continue;
    EXPECT_EQ(r.status, 1) << r.err;
    EXPECT_EQ(LastLine(r.err), "context canceled") << r.err;
    EXPECT_EQ(r.err.find("chrome stderr:"), std::string::npos) << r.err;
    EXPECT_EQ(r.err.find("timed out"), std::string::npos) << r.err;
    // Whatever is in the output directory is whole: nothing half written, nothing staged.
    std::error_code ec;
    for (const auto& e : fs::directory_iterator(ws() + "/out", ec)) {
      std::string n = e.path().filename();
      EXPECT_EQ(n.find(".part"), std::string::npos) << n;
      EXPECT_EQ(n.find(".frim-"), std::string::npos) << n;
      EXPECT_FALSE(n.ends_with(".gif")) << n;
      if (n.ends_with(".mp4")) {
        auto probe = RunProgram("ffprobe", {"-v", "error", e.path()});
        EXPECT_EQ(probe.status, 0) << n << ": " << probe.err;
      }
    }
    // Browsers and FFmpeg name the temporary tree; the stand-ins sleep for a telling time.
    for (std::string pattern : {tmp.path() + "/tmp", std::string("sleep 61[78]")}) {
      auto ps = RunProgram("pgrep", {"-f", pattern});
      EXPECT_EQ(ps.out, "") << "processes left behind: " << pattern;
    }
  }
}

// Ten launches and closes leave the temporary directory as it was: the browser's own files
// go with its profile.
TEST_F(Served, TenRendersLeaveTheTemporaryDirectoryClean) {
  tmp.Write("frim.yaml", "version: 1\nproject:\n    name: E2E\noutput:\n    resolution: 720p\n    fps: 24\n"
                         "    formats: [mp4]\nscenes:\n    - id: one\n      actions:\n"
                         "        - {type: goto, url: '" + url + "'}\n        - {type: wait, ms: 100}\n");
  for (int i = 0; i < 10; ++i) {
    auto r = RunFrim({"render", "--workspace", ws()}, "", "", env);
    ASSERT_EQ(r.status, 0) << r.err;
    std::vector<std::string> left;
    for (const auto& e : fs::directory_iterator(tmp.path() + "/tmp")) left.push_back(e.path().filename());
    EXPECT_EQ(left, std::vector<std::string>{}) << "after render " << i + 1;
  }
}

// A workspace page framing a directory of the system, with file URLs allowed (the page itself
// is a file URL) and without: the frame's request is refused and the render goes on.
TEST_F(Served, AFrameOfASystemDirectoryIsRefusedAndTheRenderGoesOn) {
  std::string framing = kPage;
  framing.insert(framing.find("<button"),
                 "<iframe src=\"file:///etc/\"></iframe><iframe src=\"file:////etc/passwd\"></iframe>");
  tmp.Write("site/framing.html", framing);
  std::string root = fs::canonical(ws()).string();
  struct {
    std::string url;
    bool allowFile;
  } cases[] = {{url + "framing.html", false}, {"file://" + root + "/site/framing.html", true}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.url);
    tmp.Write("frim.yaml", Board(c.url));
    std::vector<std::string> args = {"render", "--workspace", ws(), "--locales", "en", "--formats", "mp4"};
    if (c.allowFile) args.push_back("--allow-file-url");
    auto r = RunFrim(args, "", "", env);
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_TRUE(fs::exists(ws() + "/out/e2e-en.mp4"));
    fs::remove(ws() + "/out/e2e-en.mp4");
  }
}

// frim killed outright in the middle of filming: its browser goes with it, and the profile it
// could not remove is swept by the next render.
TEST_F(Served, AKilledRenderLeavesNoBrowserBehind) {
  tmp.Write("frim.yaml", Board(url, "        - {type: click, selector: '#never', timeout_ms: 20000}\n"));
  base::ProcessOptions o;
  o.path = frimtest::FrimBin();
  o.args = {"render", "--workspace", ws(), "--locales", "en"};
  std::vector<std::string> envs;
  for (char** e = environ; *e; ++e) envs.emplace_back(*e);
  envs.push_back("TMPDIR=" + tmp.path() + "/tmp");
  o.env = envs;
  o.err = base::Stream::Null;
  auto p = base::Process::Start(base::Context::Background(), o);
  ASSERT_TRUE(p);
  auto browsers = [&] { return RunProgram("pgrep", {"-f", tmp.path() + "/tmp"}).out; };
  std::string before;
  for (int i = 0; i < 300 && before.empty(); ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    before = browsers();
  }
  ASSERT_FALSE(before.empty()) << "no browser started";
  std::this_thread::sleep_for(std::chrono::milliseconds(1500));  // filming: waiting for #never
  // The browser's process group, to find every process of it (some never name the profile).
  pid_t group = getpgid(std::stoi(before));
  ASSERT_GT(group, 0);
  ::kill((*p)->pid(), SIGKILL);
  (void)(*p)->Wait();
  std::string left;
  for (int i = 0; i < 200; ++i) {
    left = browsers() + RunProgram("pgrep", {"-g", std::to_string(group)}).out;
    if (left.empty()) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  EXPECT_EQ(left, "") << "browser processes outlived frim";
  int profiles = 0;
  for (const auto& e : fs::directory_iterator(tmp.path() + "/tmp")) {
    profiles += e.path().filename().string().starts_with("frim-cdp-");
  }
  EXPECT_EQ(profiles, 1);
  // The next render sweeps the profile of the killed one (TearDown checks that nothing is left).
  tmp.Write("frim.yaml", Board(url));
  auto r = RunFrim({"render", "--workspace", ws(), "--locales", "en", "--formats", "gif"}, "", "", env);
  EXPECT_EQ(r.status, 0) << r.err;
}

}  // namespace
