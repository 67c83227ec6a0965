// What a person and a log see of real renders and polishes: the live line on a terminal (a
// pseudo-terminal), the plain lines in a pipe, --quiet, and the browser's echo.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <regex>
#include <thread>

#include "base/strings.h"
#include "console/pty.h"
#include "support/support.h"

namespace {

namespace fs = std::filesystem;
using frimtest::Lf;
using frimtest::RunFrim;
using frimtest::RunProgram;
using frimtest::RunProgramInPty;
using frimtest::Scratch;

size_t count(const std::string& s, const std::string& what) {
  size_t n = 0;
  for (size_t at = s.find(what); at != std::string::npos; at = s.find(what, at + what.size())) ++n;
  return n;
}

std::vector<std::string> lines(const std::string& s) {
  std::vector<std::string> out = base::Split(s, "\n");
  if (!out.empty() && out.back().empty()) out.pop_back();
  return out;
}

class Console : public testing::Test {
 protected:
  void SetUp() override {
    tmp.Write("site/index.html",
              "<!doctype html><html><body style='margin:0;background:#fff'>"
              "<button id='go' style='position:absolute;left:80px;top:80px'>Go</button></body></html>");
    port = 20000 + (getpid() % 20000);
    std::string serve = fs::path(frimtest::FrimBin()).parent_path() / "tools" / "serve_static";
    server = fork();
    ASSERT_GE(server, 0);
    if (server == 0) {
      execl(serve.c_str(), serve.c_str(), (tmp.path() + "/site").c_str(), std::to_string(port).c_str(), nullptr);
      _exit(127);
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    fs::create_directories(tmp.path() + "/tmp");
    env["TMPDIR"] = tmp.path() + "/tmp";
    env["LANG"] = "C.UTF-8";
    // A machine without a session bus, as CI and servers are.
    env["DBUS_SESSION_BUS_ADDRESS"] = "";
    board(port);
  }
  void TearDown() override { stopServer(); }
  void stopServer() {
    if (server <= 0) return;  // kill(-1) would reach every process we may signal
    kill(server, SIGKILL);
    waitpid(server, nullptr, 0);
    server = -1;
  }
  void board(int p) {
    tmp.Write("frim.yaml",
              "version: 1\nproject:\n    name: Console\n"
              "output:\n    resolution: 720p\n    fps: 24\n    formats: [mp4]\n"
              "subtitles:\n    enabled: true\n    locales: [en, ja]\n"
              "scenes:\n    - id: one\n      actions:\n"
              "        - {type: goto, url: 'http://127.0.0.1:" + std::to_string(p) + "/'}\n"
              "        - {type: click, selector: '#go'}\n"
              "        - type: caption\n          duration_ms: 500\n          text: {en: Hello, ja: こんにちは}\n");
  }
  std::string ws() const { return tmp.path(); }
  Scratch tmp;
  int port = 0;
  pid_t server = -1;
  std::map<std::string, std::string> env;
};

TEST_F(Console, RenderOnATerminalDrawsOneLine) {
  auto r = RunProgramInPty(frimtest::FrimBin(), {"render", "--workspace", ws()}, "", env, 120);
  ASSERT_EQ(r.status, 0) << r.tty;
  EXPECT_NE(r.out.find("\"outputs\""), std::string::npos) << r.out;  // the result, on standard output only
  EXPECT_EQ(r.tty.find("\"outputs\""), std::string::npos);
  std::string tty = Lf(r.tty);
  EXPECT_NE(tty.find("\r\x1b[2Klaunching   "), std::string::npos) << tty;
  EXPECT_NE(tty.find("\r\x1b[2Kcompositing █"), std::string::npos) << tty;
  EXPECT_NE(tty.find(" frames"), std::string::npos);
  EXPECT_NE(tty.find("\r\x1b[2Ksubtitles   "), std::string::npos);
  EXPECT_EQ(tty.find("compositing Frame"), std::string::npos) << "plain progress lines on a terminal";
  // Every browser line is whole, on a cleared line of its own.
  EXPECT_EQ(count(tty, "chrome: "), count(tty, "\r\x1b[2Kchrome: ")) << tty;
  // The last line says it is done, and stays.
  size_t last = tty.rfind("\r\x1b[2K");
  ASSERT_NE(last, std::string::npos);
  std::string final = tty.substr(last + 5);
  EXPECT_TRUE(final.starts_with("done        ████████████████████████ 100%")) << final;
  EXPECT_TRUE(final.ends_with("\n")) << final;
  EXPECT_EQ(count(final, "\n"), 1u) << final;
}

TEST_F(Console, RenderInAPipePrintsPlainLines) {
  auto r = RunFrim({"render", "--workspace", ws()}, "", "", env);
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.err.find('\x1b'), std::string::npos) << "terminal controls in a log";
  EXPECT_EQ(r.err.find('\r'), std::string::npos);
  static const std::regex kProgress(R"((launching|compositing|subtitles) .* \d+%)");
  std::vector<std::string> progress, chrome;
  for (const auto& l : lines(r.err)) {
    if (l.starts_with("chrome: ")) {
      chrome.push_back(l);
    } else {
      EXPECT_TRUE(std::regex_match(l, kProgress)) << l;
      progress.push_back(l);
    }
  }
  ASSERT_GE(progress.size(), 4u) << r.err;
  EXPECT_EQ(progress.front(), "launching Launching Chrome 0%");
  EXPECT_TRUE(std::regex_match(progress[1], std::regex(R"(compositing Frame 1/\d+ \d+%)"))) << progress[1];
  EXPECT_EQ(progress.back(), "subtitles Burning subtitles ja 50%");

  // The browser's own lines are echoed; the launcher script's shell is not in the way any more.
  bool devtools = false;
  for (const auto& l : chrome) {
    EXPECT_FALSE(l.starts_with("chrome: /usr/bin/chromium")) << l;
    devtools = devtools || l.starts_with("chrome: DevTools listening on ws://127.0.0.1:");
  }
  EXPECT_TRUE(devtools) << r.err;
  RecordProperty("chrome_lines", static_cast<int>(chrome.size()));
}

TEST_F(Console, QuietPrintsTheResultOnly) {
  auto r = RunFrim({"render", "--workspace", ws(), "--quiet"}, "", "", env);
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.err, "");
  EXPECT_NE(r.out.find("\"outputs\""), std::string::npos);
  // On a terminal too.
  auto t = RunProgramInPty(frimtest::FrimBin(), {"render", "--workspace", ws(), "--quiet"}, "", env, 120);
  ASSERT_EQ(t.status, 0) << t.tty;
  EXPECT_EQ(t.tty, "");
}

TEST_F(Console, FailuresKeepTheirMessageAndTheBrowsersTail) {
  // Nothing listens on the board's address any more.
  stopServer();
  for (bool quiet : {false, true}) {
    std::vector<std::string> args = {"render", "--workspace", ws()};
    if (quiet) args.push_back("--quiet");
    auto r = RunFrim(args, "", "", env);
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, "");
    EXPECT_NE(r.err.find("navigation failed for http://127.0.0.1:"), std::string::npos) << r.err;
    EXPECT_NE(r.err.find("chrome stderr:\n"), std::string::npos) << r.err;
    if (quiet) {
      EXPECT_EQ(r.err.find("launching Launching Chrome"), std::string::npos) << r.err;
    }
    // On a terminal the error comes below the last status line, not on it.
    auto t = RunProgramInPty(frimtest::FrimBin(), args, "", env, 120);
    EXPECT_EQ(t.status, 1);
    std::string tty = Lf(t.tty);
    size_t err = tty.find("navigation failed for");
    ASSERT_NE(err, std::string::npos) << tty;
    EXPECT_TRUE(err == 0 || tty[err - 1] == '\n') << tty;
  }
}

TEST_F(Console, PolishOnATerminal) {
  auto gen = RunProgram("ffmpeg", {"-v", "error", "-y", "-f", "lavfi", "-i", "testsrc=size=320x180:rate=25:duration=3",
                                   "-f", "lavfi", "-i", "sine=frequency=440:duration=3", "-c:v", "libx264", "-preset",
                                   "ultrafast", "-c:a", "aac", "-shortest", ws() + "/rec.mp4"});
  ASSERT_EQ(gen.status, 0) << gen.err;
  auto t = RunProgramInPty(frimtest::FrimBin(), {"polish", "rec.mp4", "--workspace", ws()}, "", env, 120);
  ASSERT_EQ(t.status, 0) << t.tty;
  EXPECT_NE(t.out.find("\"plan\""), std::string::npos);
  std::string tty = Lf(t.tty);
  EXPECT_NE(tty.find("\r\x1b[2Ksilence     "), std::string::npos) << tty;
  EXPECT_NE(tty.find("\r\x1b[2Kframing     "), std::string::npos) << tty;
  EXPECT_NE(tty.find("/75 frames"), std::string::npos) << tty;
  std::string final = tty.substr(tty.rfind("\r\x1b[2K") + 5);
  EXPECT_TRUE(final.starts_with("done        ████████████████████████ 100%  75/75 frames")) << final;
  // In a pipe the polish stays as quiet as it always was.
  auto p = RunFrim({"polish", "rec.mp4", "--workspace", ws(), "--out", "out/again.mp4"}, "", "", env);
  ASSERT_EQ(p.status, 0) << p.err;
  EXPECT_EQ(p.err, "");
}

}  // namespace
