// A hostile project against render (Debian's Chromium, a page on 127.0.0.1) and polish (the
// real FFmpeg): links planted at every output name, inputs that are not regular files, and
// links that stay inside, which must keep working.
#include <sys/stat.h>

#include <functional>

#include <gmock/gmock.h>
#include <nlohmann/json.hpp>

#include "helpers.h"

namespace {

namespace fs = std::filesystem;
using confinement::Hostile;
using confinement::RunFrimBounded;
using ::testing::HasSubstr;
using nlohmann::json;

const char* kPage = "<!doctype html><html><body style='background:#fff'><h1>Hostile</h1></body></html>";

class HostileRender : public Hostile {
 protected:
  void SetUp() override {
    Hostile::SetUp();
    tmp.Write("site/index.html", kPage);
    port = 20000 + ((getpid() + 7919) % 20000);
    std::string serve = fs::path(frimtest::FrimBin()).parent_path() / "tools" / "serve_static";
    server = ::fork();
    if (server == 0) {
      ::execl(serve.c_str(), serve.c_str(), (tmp.path() + "/site").c_str(), std::to_string(port).c_str(), nullptr);
      _exit(127);
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    fs::create_directories(tmp.path() + "/tmp");
  }
  void TearDown() override {
    ::kill(server, SIGKILL);
    ::waitpid(server, nullptr, 0);
    Hostile::TearDown();
  }
  std::string Board(const std::string& locales, const std::string& extra = "") const {
    return "version: 1\nproject:\n    name: Hostile\n"
           "output:\n    resolution: 720p\n    fps: 24\n    formats: [mp4, gif]\n    gif_width: 160\n    gif_fps: 8\n"
           "subtitles:\n    enabled: true\n    locales: [" + locales + "]\n" + extra +
           "scenes:\n    - id: one\n      actions:\n"
           "        - {type: goto, url: 'http://127.0.0.1:" + std::to_string(port) + "/'}\n"
           "        - {type: wait, ms: 300}\n";
  }
  frimtest::RunResult Render() {
    return RunFrimBounded({"render", "--workspace", ws}, "", 300, {{"TMPDIR", tmp.path() + "/tmp"}});
  }
  int port = 0;
  pid_t server = -1;
};

// Every file a render writes: the MP4 and the GIF of each locale in the output directory.
TEST_F(HostileRender, PlantedLinksAtEveryOutputName) {
  struct Row {
    std::string label;
    std::string locales;
    std::vector<std::pair<std::string, std::string>> links;  // name in ws -> target ("FILE", "DIR" or inside)
    bool ok;                                                  // the render succeeds
    std::vector<std::string> landAt;                          // inside files the render must have made
  } rows[] = {
      {"mp4 name links outside", "en", {{"out/hostile-en.mp4", "FILE"}}, false, {}},
      {"gif name links outside", "en", {{"out/hostile-en.gif", "FILE"}}, false, {"out/hostile-en.mp4"}},
      {"output directory links outside", "en", {{"out", "DIR"}}, false, {}},
      {"links inside, master mode, the second locale's gif outside",
       "en, ja",
       {{"out/hostile-en.mp4", "../keep/video.mp4"},
        {"out/hostile-en.gif", "../keep/anim.gif"},
        {"out/hostile-ja.gif", "FILE"}},
       false,
       {"keep/video.mp4", "keep/anim.gif", "out/hostile-ja.mp4"}},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.label);
    ResetOutside();
    std::error_code ec;
    fs::remove_all(ws, ec);
    tmp.Write("ws/frim.yaml", Board(row.locales));
    // Link targets exist, as confinement resolves every link of an existing name.
    tmp.Write("ws/keep/video.mp4", "seed");
    tmp.Write("ws/keep/anim.gif", "seed");
    for (const auto& [name, target] : row.links) {
      Plant(name, target == "FILE" ? outside + "/victim.txt" : target == "DIR" ? outside : target);
    }
    auto r = Render();
    EXPECT_NE(r.status, 137) << "the render hung";
    EXPECT_EQ(r.status == 0, row.ok) << r.err;
    if (!row.ok) {
      EXPECT_THAT(r.err, HasSubstr("escapes workspace"));
    }
    for (const auto& f : row.landAt) {
      EXPECT_TRUE(fs::is_regular_file(ws + "/" + f)) << f;
      EXPECT_GT(fs::file_size(ws + "/" + f), 100u) << f;
    }
    for (const auto& [name, target] : row.links) EXPECT_TRUE(fs::is_symlink(ws + "/" + name)) << name;
    EXPECT_EQ(confinement::Snapshot(outside), before);
    for (const auto& e : fs::recursive_directory_iterator(ws)) {
      EXPECT_EQ(e.path().string().find(".frim-"), std::string::npos) << e.path() << " left behind";
    }
    for (const auto& e : fs::directory_iterator(tmp.path() + "/tmp")) {
      EXPECT_FALSE(e.path().filename().string().starts_with("frim-")) << e.path() << " left behind";
    }
  }
}

// Inputs a render reads besides the storyboard: a voice-over and a fonts directory that hold
// a FIFO are refused at once instead of blocking FFmpeg or the font loader.
TEST_F(HostileRender, InputsThatAreNotRegularFiles) {
  struct Row {
    std::string label;
    std::string extra;
    std::string fifo;
  } rows[] = {
      {"voice-over", "audio:\n    voiceover_by_locale:\n        en: voice.m4a\n", "voice.m4a"},
      {"font in the fonts directory", "", "fonts/a.ttf"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.label);
    ResetOutside();
    std::error_code ec;
    fs::remove_all(ws, ec);
    std::string board = Board("en", row.extra);
    if (row.fifo.starts_with("fonts/")) {
      board.replace(board.find("subtitles:\n"), 11, "subtitles:\n    style:\n        fonts_dir: fonts\n");
    }
    tmp.Write("ws/frim.yaml", board);
    fs::create_directories(fs::path(ws + "/" + row.fifo).parent_path());
    ASSERT_EQ(::mkfifo((ws + "/" + row.fifo).c_str(), 0644), 0);
    // One locale renders in direct mode, which opens the caption font for its encode.
    auto r = Render();
    EXPECT_NE(r.status, 137) << "the render hung";
    EXPECT_EQ(r.status, 1) << r.err;
    EXPECT_THAT(r.err, HasSubstr(ws + "/" + row.fifo + " is not a regular file"));
  }
}

class HostilePolish : public Hostile {
 protected:
  void SetUp() override {
    Hostile::SetUp();
    auto r = frimtest::RunProgram(
        "ffmpeg", {"-hide_banner", "-loglevel", "error", "-y", "-f", "lavfi", "-i",
                   "testsrc=size=320x180:rate=25:duration=2", "-f", "lavfi", "-i",
                   "sine=frequency=440:duration=2", "-c:v", "libx264", "-preset", "ultrafast", "-pix_fmt", "yuv420p",
                   "-c:a", "aac", "-shortest", tmp.path() + "/rec.mp4"});
    ASSERT_EQ(r.status, 0) << r.err;
  }
  void Fresh() {
    std::error_code ec;
    fs::remove_all(ws, ec);
    fs::create_directories(ws + "/keep");
    fs::copy_file(tmp.path() + "/rec.mp4", ws + "/rec.mp4");
    tmp.Write("ws/cues.srt", "1\n00:00:00,200 --> 00:00:01,500\nHello\n");
    tmp.Write("ws/keep/result.mp4", "seed");  // confinement resolves the links of existing names
  }
  frimtest::RunResult Polish(const std::string& locales, const std::string& input = "rec.mp4",
                             const std::string& subtitles = "cues.srt") {
    return RunFrimBounded({"polish", input, "--workspace", ws, "--subtitles", subtitles, "--locales", locales}, "",
                          300, {{"TMPDIR", tmp.path()}});
  }
};

// Every file a polish writes: the result, the plan, each locale's ASS file and video, and the
// name its part file used to have.
TEST_F(HostilePolish, PlantedLinksAtEveryOutputName) {
  struct Row {
    std::string label;
    std::string locales;
    std::string planted, target;  // target: "FILE", "DIR" or inside
    bool ok;
    std::vector<std::string> landAt;
  } rows[] = {
      {"result", "en", "out/polished.mp4", "FILE", false, {}},
      {"output directory", "en", "out", "DIR", false, {}},
      {"plan (its failure is not the polish's)", "en", "out/polish-plan.json", "FILE", true, {"out/polished.mp4"}},
      {"ASS file", "en", "out/sub_en.ass", "FILE", false, {"out/polished.mp4"}},
      {"second locale's ASS file", "en,de", "out/sub_de.ass", "FILE", false, {"out/sub_en.ass", "out/polished-en.mp4"}},
      {"locale video", "en,de", "out/polished-de.mp4", "FILE", false, {"out/polished-en.mp4"}},
      {"the old part name", "en", "out/polished.mp4.part.mp4", "FILE", true, {"out/polished.mp4"}},
      {"output directory links inside", "en,de", "out", "keep", true,
       {"keep/polished.mp4", "keep/polish-plan.json", "keep/sub_de.ass", "keep/polished-en.mp4", "keep/polished-de.mp4"}},
      {"result links inside", "en", "out/polished.mp4", "../keep/result.mp4", true, {"keep/result.mp4"}},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.label);
    ResetOutside();
    Fresh();
    Plant(row.planted, row.target == "FILE" ? outside + "/victim.txt" : row.target == "DIR" ? outside : row.target);
    auto r = Polish(row.locales);
    EXPECT_NE(r.status, 137) << "the polish hung";
    EXPECT_EQ(r.status == 0, row.ok) << r.err;
    if (!row.ok) {
      EXPECT_THAT(r.err, HasSubstr("path escapes workspace"));
    }
    for (const auto& f : row.landAt) {
      EXPECT_TRUE(fs::is_regular_file(ws + "/" + f)) << f;
      EXPECT_GT(fs::file_size(ws + "/" + f), 10u) << f;
    }
    EXPECT_TRUE(fs::is_symlink(ws + "/" + row.planted));
    EXPECT_EQ(confinement::Snapshot(outside), before);
    for (const auto& e : fs::recursive_directory_iterator(ws)) {
      EXPECT_EQ(e.path().string().find(".frim-"), std::string::npos) << e.path() << " left behind";
    }
  }
}

// The recording and the caption file must be regular files; a FIFO is refused at once.
TEST_F(HostilePolish, InputsThatAreNotRegularFiles) {
  for (const char* which : {"input", "subtitles"}) {
    SCOPED_TRACE(which);
    ResetOutside();
    Fresh();
    ASSERT_EQ(::mkfifo((ws + "/pipe").c_str(), 0644), 0);
    bool input = std::string(which) == "input";
    auto r = input ? Polish("en", "pipe") : Polish("en", "rec.mp4", "pipe");
    EXPECT_NE(r.status, 137) << "the polish hung";
    EXPECT_EQ(r.status, 1) << r.err;
    EXPECT_THAT(r.err, HasSubstr(ws + "/pipe is not a regular file"));
  }
}

}  // namespace
