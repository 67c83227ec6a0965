// The tool server from outside: a client written in another language, signals, and a real
// render through the tool server.
#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <thread>

#include <nlohmann/json.hpp>

#include "base/strings.h"
#include "support/http_server.h"
#include "support/support.h"

namespace {

// `frim mcp` with both pipes held open by the test, so that only a signal can end it.
class Server {
 public:
  // Starts the server in a child process whose standard input and output are the two pipes. The
  // variables in env are added to the inherited environment.
  Server(const std::vector<std::string>& args, const std::map<std::string, std::string>& env = {}) {
    int in[2], out[2];
    // Close-on-exec keeps the test's own pipe ends out of the new program, while dup2 makes copies
    // at 0 and 1 without that flag. If the server inherited the write end of its own input, it
    // could not see that input close.
    if (::pipe2(in, O_CLOEXEC) != 0 || ::pipe2(out, O_CLOEXEC) != 0) std::abort();
    pid_ = ::fork();
    if (pid_ == 0) {
      ::dup2(in[0], 0);
      ::dup2(out[1], 1);
      // Set after the fork, so the test process and later servers keep their environment
      // unchanged.
      for (auto& [k, v] : env) ::setenv(k.c_str(), v.c_str(), 1);
      std::vector<std::string> all = {frimtest::FrimBin(), "mcp"};
      all.insert(all.end(), args.begin(), args.end());
      // The pointers refer to the strings in "all", which must not change any more before execv.
      // The list has to end with a null pointer.
      std::vector<char*> argv;
      for (auto& a : all) argv.push_back(a.data());
      argv.push_back(nullptr);
      ::execv(argv[0], argv.data());
      ::_exit(127);
    }
    ::close(in[0]);
    ::close(out[1]);
    // The child's ends were closed just above, so once the server and whatever shares its output
    // have gone, ReadLine gets end of file instead of blocking.
    in_ = in[1];
    out_ = out[0];
  }
  // Runs the kill just for a server that Signal() has not already reaped. SIGKILL can't be caught,
  // so a stuck server does not hang the test here.
  ~Server() {
    if (pid_ > 0) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
    }
    ::close(in_);
    ::close(out_);
  }
  // The assertion returns from Send alone, the calling test goes on after a failed write.
  void Send(const std::string& line) {
    std::string l = line + "\n";
    ASSERT_EQ(::write(in_, l.data(), l.size()), static_cast<ssize_t>(l.size()));
  }
  // Reads byte by byte so that nothing after the line feed is taken from the next reply. End of
  // file or an error also ends the line, so an empty result can mean that no reply came.
  std::string ReadLine() {
    std::string line;
    char c;
    while (::read(out_, &c, 1) == 1 && c != '\n') line += c;
    return line;
  }
  // Exit status, or 128 + signal number.
  int Signal(int sig) {
    ::kill(pid_, sig);
    int status = 0;
    ::waitpid(pid_, &status, 0);
    // The process is reaped and its number may be given to another one, so the destructor must not
    // signal it.
    pid_ = -1;
    // A server killed by an unhandled SIGTERM (15) would give 143, so a 0 in the tests means that
    // it ended by itself.
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  }

 private:
  pid_t pid_ = -1;
  int in_ = -1, out_ = -1;
};

TEST(E2E, PythonClientDrivesTheServer) {
  frimtest::Scratch ws;
  // MCP_CLIENT_SCRIPT is a macro that the build has to define as the script's path. The script
  // gets the program and the workspace as arguments and prints "ok" when it is satisfied.
  auto r = frimtest::RunProgram("python3", {MCP_CLIENT_SCRIPT, frimtest::FrimBin(),
                                            ws.path()});
  EXPECT_EQ(r.status, 0) << r.out << r.err;
  EXPECT_EQ(r.out, "ok\n") << r.err;
}

TEST(E2E, DoctorReportWhateverTheArguments) {
  frimtest::Scratch ws;
  std::string input;
  int id = 0;
  // An array and a string are not valid argument objects, and frim_init_storyboard refuses both
  // kinds. The doctor must still report.
  for (const char* args : {R"([1,2])", R"("text")"}) {
    input += R"({"jsonrpc":"2.0","id":)" + std::to_string(++id) +
             R"(,"method":"tools/call","params":{"name":"frim_doctor","arguments":)" + args + "}}\n";
  }
  auto r = frimtest::RunFrim({"mcp", "--workspace", ws.path()}, "", input);
  ASSERT_EQ(r.status, 0) << r.err;
  auto lines = base::Split(r.out, "\n");
  // Two replies and the empty piece after the last line feed.
  ASSERT_EQ(lines.size(), 3u) << r.out;
  for (int i = 0; i < 2; ++i) {
    auto result = nlohmann::json::parse(lines[i])["result"];
    EXPECT_FALSE(result["isError"].get<bool>()) << lines[i];
    // ordered_json keeps the keys as they stand in the text. Plain json would sort them, and the
    // check of their order below would mean nothing.
    auto report = nlohmann::ordered_json::parse(result["content"][0]["text"].get<std::string>());
    std::vector<std::string> keys;
    for (const auto& [k, v] : report.items()) keys.push_back(k);
    EXPECT_EQ(keys, (std::vector<std::string>{"ready", "chrome", "ffmpeg", "fonts", "workspace", "faces"}));
    EXPECT_EQ(report["workspace"], ws.path());
    // Debian's chromium and ffmpeg are on this machine.
    EXPECT_EQ(report["ffmpeg"]["found"], true);
  }
}

TEST(E2E, SignalWhileWaitingEndsWithStatusZero) {
  // Each signal needs a server of its own, since the first one ends it.
  for (int sig : {SIGTERM, SIGINT}) {
    frimtest::Scratch ws;
    Server s({"--workspace", ws.path()});
    s.Send(R"({"jsonrpc":"2.0","id":1,"method":"ping"})");
    // The reply shows the server is up and waiting for the next line; its input stays open.
    ASSERT_EQ(s.ReadLine(), R"({"id":1,"jsonrpc":"2.0","result":{}})");
    EXPECT_EQ(s.Signal(sig), 0) << strsignal(sig);
  }
}

TEST(E2E, SignalWhileAToolRunsEndsWithStatusZero) {
  // A browser whose version probe hangs keeps frim_doctor busy; it marks when it started.
  frimtest::Scratch ws;
  std::string marker = ws.path() + "/probe-started";
  // With exec, sleep takes the place of the shell under the same process id, so killing the
  // browser process leaves no sleep behind.
  std::string fake = ws.Write("fake-chrome", "#!/bin/sh\ntouch '" + marker + "'\nexec sleep 30\n");
  std::filesystem::permissions(fake, std::filesystem::perms::owner_all);
  Server s({"--workspace", ws.path()}, {{"FRIM_CHROME_PATH", fake}});
  // The signal below must arrive during the call, so the test first waits for the marker that the
  // fake browser creates.
  s.Send(R"({"jsonrpc":"2.0","id":1,"method":"tools/call","params":{"name":"frim_doctor"}})");
  while (!std::filesystem::exists(marker)) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  EXPECT_EQ(s.Signal(SIGINT), 0);
}

TEST(E2E, InitAndRealRenderThroughTheToolServer) {
  frimtest::Scratch ws;
  frimtest::HttpServer site;
  site.Serve("/", "text/html",
             "<!doctype html><html><body style='background:#fff'><h1 id='title'>Tool server render</h1>"
             "<button id='go'>Go</button></body></html>");
  // The first call writes frim.yaml and the second one renders it, which works because requests
  // are handled in the order they are sent.
  auto init = nlohmann::json{{"jsonrpc", "2.0"}, {"id", 1}, {"method", "tools/call"},
                             {"params", {{"name", "frim_init_storyboard"},
                                         {"arguments", {{"url", site.URL("/")}, {"name", "Tool render"}}}}}};
  // A braced list of pairs becomes a JSON object, while {"mp4"} becomes an array with one string.
  auto render = nlohmann::json{
      {"jsonrpc", "2.0"}, {"id", 2}, {"method", "tools/call"},
      {"params", {{"name", "frim_render"},
                  {"arguments", {{"storyboard_path", "frim.yaml"}, {"formats", {"mp4"}}, {"resolution", "720p"},
                                 {"fps", 24}, {"ci_mode", true}}}}}};
  auto r = frimtest::RunFrim({"mcp", "--workspace", ws.path()}, "", init.dump() + "\n" + render.dump() + "\n");
  ASSERT_EQ(r.status, 0) << r.err;
  auto lines = base::Split(r.out, "\n");
  ASSERT_EQ(lines.size(), 3u) << r.out;  // two replies and the empty rest after the last line feed

  auto init_reply = nlohmann::json::parse(lines[0])["result"];
  ASSERT_FALSE(init_reply["isError"].get<bool>()) << lines[0];
  auto made = nlohmann::json::parse(init_reply["content"][0]["text"].get<std::string>());
  EXPECT_EQ(made["path"], ws.path() + "/frim.yaml");
  EXPECT_EQ(ws.Read("frim.yaml"), made["storyboard_yaml"].get<std::string>());

  auto render_reply = nlohmann::json::parse(lines[1])["result"];
  auto rendered = nlohmann::json::parse(render_reply["content"][0]["text"].get<std::string>());
  // Just this one message skips the test. Another error falls through to the assertion below and
  // fails it.
  if (render_reply["isError"].get<bool>() &&
      rendered["error"] == "render engine is not available in this build yet") {
    GTEST_SKIP() << "the render engine is not in this build yet";
  }
  ASSERT_FALSE(render_reply["isError"].get<bool>()) << lines[1] << "\n" << r.err;
  EXPECT_EQ(rendered["status"], "done");
  EXPECT_GT(rendered["duration_ms"].get<int>(), 0);
  ASSERT_EQ(rendered["outputs"].size(), 1u) << lines[1];
  const auto& out = rendered["outputs"][0];
  EXPECT_EQ(out["format"], "mp4");
  EXPECT_EQ(out["locale"], "en");
  EXPECT_EQ(out["width"], 1280);
  EXPECT_EQ(out["height"], 720);
  std::string path = out["path"];
  // The slash matters: without it, a sibling directory whose name merely begins like the
  // workspace's would pass.
  EXPECT_TRUE(path.starts_with(ws.path() + "/")) << path;
  ASSERT_TRUE(std::filesystem::exists(path)) << path;
  EXPECT_EQ(static_cast<int64_t>(std::filesystem::file_size(path)), out["bytes"].get<int64_t>());
}

// A render cancelled while the browser starts answers its call with the cancellation itself:
// nothing timed out, and the browser's stderr explains nothing. No profile is left behind.
TEST(E2E, RenderCancelledAtLaunchAnswersWithTheCancellation) {
  frimtest::Scratch ws;
  // TMPDIR gives the server an empty temporary directory of its own, so whatever is found there at
  // the end was left by this run.
  std::string tmp = ws.path() + "/tmp";
  std::filesystem::create_directories(tmp);
  std::string marker = ws.path() + "/browser-started";
  std::string fake =
      ws.Write("fake-chrome", "#!/bin/sh\necho 'starting up' >&2\ntouch '" + marker + "'\nexec sleep 30\n");
  std::filesystem::permissions(fake, std::filesystem::perms::owner_all);
  // The address is not visited, as the fake browser just sleeps.
  ws.Write("frim.yaml", "version: 1\nproject:\n    name: Cancel\nscenes:\n    - id: one\n      actions:\n"
                        "        - {type: goto, url: 'http://127.0.0.1:9/'}\n        - {type: wait, ms: 500}\n");
  Server s({"--workspace", ws.path()}, {{"FRIM_CHROME_PATH", fake}, {"TMPDIR", tmp}});
  auto render = nlohmann::json{{"jsonrpc", "2.0"}, {"id", 1}, {"method", "tools/call"},
                               {"params", {{"name", "frim_render"},
                                           {"arguments", {{"storyboard_path", "frim.yaml"}, {"formats", {"mp4"}}}}}}};
  s.Send(render.dump());
  // Waits at most 3000 times 10 ms, about 30 seconds, for the browser to start.
  for (int i = 0; i < 3000 && !std::filesystem::exists(marker); ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  ASSERT_TRUE(std::filesystem::exists(marker));
  std::string reply;
  // Signal() blocks until the server has ended, so the reply is read on a second thread meanwhile.
  // The string belongs to that thread until join() returns.
  std::thread reader([&] { reply = s.ReadLine(); });
  EXPECT_EQ(s.Signal(SIGINT), 0);
  reader.join();
  ASSERT_FALSE(reply.empty());
  auto result = nlohmann::json::parse(reply)["result"];
  EXPECT_TRUE(result["isError"].get<bool>()) << reply;
  auto text = nlohmann::json::parse(result["content"][0]["text"].get<std::string>());
  EXPECT_EQ(text["error"], "context canceled") << reply;
  // Names are collected rather than counted, so that a failure shows what was left.
  std::vector<std::string> left;
  for (const auto& e : std::filesystem::directory_iterator(tmp)) left.push_back(e.path().filename());
  EXPECT_EQ(left, std::vector<std::string>{});
}

}  // namespace
