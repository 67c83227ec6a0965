// The `studio` command as users run it: the real frim binary on a loopback port, talked to
// with curl. Signals end it with status 0; a busy port and unknown flags fail as documented.
#include <arpa/inet.h>
#include <dirent.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <fcntl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <thread>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "client.h"
#include "http/serve.h"
#include "support/support.h"

// Runs the real binary as a child process in a scratch folder and checks what a user would see:
// standard error, exit status and the answers curl gets. Running forks and executes the program,
// WaitAccepting holds the test until the port answers, RunCurl makes the requests, and Stop sends
// the signal and collects the status. StudioCommand writes a board and picks a port before each
// test but starts nothing, because the tests need different arguments. Addresses and Origin
// headers are built from port_ when asked for, so a test that changes port_ has to do so before it
// starts the next program.
extern char** environ;

namespace {

using nlohmann::json;
using ::testing::HasSubstr;

// Temporary files a save leaves beside the project: the fixed name of old and the unique
// names the write primitive makes ("frim.yaml.frim-XXXXXX.tmp").
std::vector<std::string> Leftovers(const std::string& dir) {
  std::vector<std::string> out;
  // Looks only at the folder itself, not below it, and matches on the ending, so the random part
  // of a name does not matter.
  for (const auto& e : std::filesystem::directory_iterator(dir)) {
    std::string name = e.path().filename().string();
    if (name.ends_with(".tmp")) out.push_back(name);
  }
  return out;
}

// The failed-save check compares frim.yaml with this text byte for byte, so its exact spacing
// counts.
const char* kBoard = R"(version: 1
project:
    name: Command test
scenes:
    - id: intro
      actions:
        - type: goto
          url: http://127.0.0.1:4173/
)";

// A frim process running in the background, its standard error kept in a file.
class Running {
 public:
  // addressSpace: a limit on the process's address space in bytes (ulimit -v), 0 for none.
  Running(const std::vector<std::string>& args, const std::string& dir, const std::map<std::string, std::string>& env = {},
          rlim_t addressSpace = 0)
      : err_(dir + "/.studio-stderr") {
    // A named, writable string, because execv takes plain char pointers that must stay valid up to
    // the call.
    std::string bin = frimtest::FrimBin();
    pid_ = ::fork();
    // Each path through the child ends in execv or _exit, so it never returns into the test. _exit
    // also skips the exit handlers and buffered output inherited from the test program.
    if (pid_ == 0) {
      // Set in the child, so the limit binds the studio and not the test program; it carries over
      // the exec. Failure ends with 126, apart from the 127 used for a failed chdir or exec.
      if (addressSpace > 0) {
        rlimit lim{addressSpace, addressSpace};
        if (::setrlimit(RLIMIT_AS, &lim) != 0) _exit(126);
      }
      // Opened before the chdir, so the name means the same file here and in err(). Mode "w"
      // empties an earlier log, which tests that start two programs in one folder rely on when
      // they compare the whole text.
      FILE* f = std::fopen(err_.c_str(), "w");
      if (f) ::dup2(fileno(f), 2);
      int null = ::open("/dev/null", O_RDWR);
      ::dup2(null, 0);
      ::dup2(null, 1);
      // Relative names such as demo.yaml and the default frim.yaml are then found in the test's
      // own folder.
      if (::chdir(dir.c_str()) != 0) _exit(127);
      // Adds to the inherited environment and replaces names already set, such as PATH. execv does
      // not search PATH, so a changed one cannot affect which binary starts.
      for (auto& [k, v] : env) ::setenv(k.c_str(), v.c_str(), 1);
      std::vector<char*> argv{bin.data()};
      // args is const but argv needs writable strings. The copy is complete before pointers are
      // taken and does not change afterwards, so they stay valid; execv finds the end of the list
      // by the null pointer.
      std::vector<std::string> copy = args;
      for (auto& a : copy) argv.push_back(a.data());
      argv.push_back(nullptr);
      ::execv(bin.c_str(), argv.data());
      _exit(127);
    }
  }
  // A status recorded by Wait means the pid is already reaped and could be reused, so it is not
  // signalled again. SIGKILL cannot be caught, so the wait after it does not depend on the
  // studio's cooperation.
  ~Running() {
    if (pid_ > 0 && status_ < 0) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
    }
  }
  pid_t pid() const { return pid_; }
  // Sends sig and waits (bounded) for the exit status; -1 when it did not end.
  int Stop(int sig = SIGINT) {
    ::kill(pid_, sig);
    return Wait();
  }
  // Polls instead of blocking, so a studio that hangs gives -1 after the limit rather than
  // stalling the whole run. status_ then stays -1 and the destructor still kills the child.
  int Wait(std::chrono::seconds limit = std::chrono::seconds(30)) {
    auto end = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < end) {
      int st;
      if (::waitpid(pid_, &st, WNOHANG) == pid_) {
        // Follows the shell's convention: exit(0) gives 0, while death by an unhandled SIGINT
        // gives 128 + 2 = 130. A result of 0 from Stop therefore shows that the program handled
        // the signal itself.
        status_ = WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
        return status_;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return -1;
  }
  // Reads the file afresh on each call, so it gives what has been written so far; a file that
  // cannot be opened gives an empty string.
  std::string err() const {
    std::ifstream in(err_);
    return std::string(std::istreambuf_iterator<char>(in), {});
  }
  // Tries up to 1000 times with 10 ms pauses, so about ten seconds. A child that ends first, for
  // example on a bad flag, makes it return false at once instead of using up the time.
  bool WaitAccepting(int port) const {
    for (int i = 0; i < 1000; ++i) {
      if (studiotest::Accepting(port)) return true;
      int st;
      if (::waitpid(pid_, &st, WNOHANG) == pid_) return false;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return false;
  }

 private:
  pid_t pid_ = -1;
  // -1 means no status collected by Wait yet; real statuses are 0 or more.
  int status_ = -1;
  std::string err_;
};

// code stays 0 when no HTTP answer came, since curl then prints 000 for the status.
struct Curl {
  int code = 0;
  std::string headers, body;
};
// curl -s with the given extra arguments; the status code comes from -w.
Curl RunCurl(const std::vector<std::string>& args) {
  frimtest::Scratch tmp;
  // Body and headers go to files, so standard output holds nothing but the status code. The 20
  // second limit also bounds requests for a stream that would not end.
  std::vector<std::string> a = {"-s", "-o", tmp.path() + "/body", "-D", tmp.path() + "/headers", "-w", "%{http_code}",
                                "--max-time", "20"};
  a.insert(a.end(), args.begin(), args.end());
  auto r = frimtest::RunProgram("curl", a);
  Curl c;
  c.code = std::atoi(r.out.c_str());
  // The file can be absent when nothing was received; body then stays empty, which is what the 405
  // check expects.
  if (tmp.Exists("body")) c.body = tmp.Read("body");
  if (tmp.Exists("headers")) c.headers = tmp.Read("headers");
  return c;
}

class StudioCommand : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_.Write("frim.yaml", kBoard);
    // The port is chosen before the program starts, because the test needs it for the arguments,
    // the addresses and the expected messages.
    port_ = studiotest::FreePort();
  }
  std::string Url(const std::string& path) { return "http://127.0.0.1:" + std::to_string(port_) + path; }
  std::string Origin() { return "Origin: http://127.0.0.1:" + std::to_string(port_); }
  frimtest::Scratch dir_;
  int port_ = 0;
};

TEST_F(StudioCommand, BothNamesServeAnnounceAndEndCleanlyOnSignals) {
  struct Case {
    std::string word;
    int sig;
  } cases[] = {{"studio", SIGINT}, {"ui", SIGTERM}};
  for (auto& c : cases) {
    // A new port for each round, so the second program does not depend on the first one's port
    // being free again.
    port_ = studiotest::FreePort();
    Running s({c.word, "--port", std::to_string(port_)}, dir_.path());
    ASSERT_TRUE(s.WaitAccepting(port_)) << c.word << ": " << s.err();
    // Compares the whole of standard error, so an extra warning or log line fails the test too.
    EXPECT_EQ(s.err(), "studio http://127.0.0.1:" + std::to_string(port_) + "\n");
    auto h = RunCurl({Url("/healthz")});
    EXPECT_EQ(h.code, 200);
    EXPECT_EQ(h.body, "{\"status\":\"ok\",\"version\":\"0.1.0\"}\n");
    auto page = RunCurl({Url("/")});
    EXPECT_EQ(page.code, 200);
    EXPECT_THAT(page.body, HasSubstr("<div id=\"root\""));
    EXPECT_EQ(s.Stop(c.sig), 0) << c.word;
    EXPECT_FALSE(studiotest::Accepting(port_));
  }
  // The version in /healthz is the program's own.
  EXPECT_EQ(frimtest::RunFrim({"version"}).out, "frim 0.1.0\n");
}

TEST_F(StudioCommand, PositionalProjectReplacesTheFlag) {
  dir_.Write("demo.yaml", kBoard);
  // The flag comes after the positional name and still loses, so the result does not rest on
  // argument order. other.yaml is never written.
  Running s({"studio", "demo.yaml", "--port", std::to_string(port_), "--project", "other.yaml"}, dir_.path());
  ASSERT_TRUE(s.WaitAccepting(port_)) << s.err();
  auto g = RunCurl({Url("/api/local/v1/project")});
  EXPECT_EQ(g.code, 200);
  EXPECT_EQ(json::parse(g.body)["path"], "demo.yaml");
  EXPECT_EQ(s.Stop(), 0);
}

TEST_F(StudioCommand, WrongUseAndBusyPort) {
  auto r = frimtest::RunFrim({"studio", "--allow-file-urls"}, dir_.path());
  // Status 2 stands for wrong use of the command line; the failures below, which arise while
  // starting up, give 1.
  EXPECT_EQ(r.status, 2);
  EXPECT_THAT(r.err, HasSubstr("allow-file-urls"));

  r = frimtest::RunFrim({"studio", "--workspace", dir_.path() + "/missing"}, dir_.path());
  EXPECT_EQ(r.status, 1);
  EXPECT_THAT(r.err, HasSubstr("workspace: "));

  // Port 0 lets the system pick a free one. The listener lives until the test ends, so the port is
  // still taken when the studio tries to bind it.
  auto l = httpd::Listener::Bind("127.0.0.1", 0);
  ASSERT_TRUE(l);
  int busy = (*l)->port();
  r = frimtest::RunFrim({"studio", "--port", std::to_string(busy)}, dir_.path());
  EXPECT_EQ(r.status, 1);
  // The address is announced before the bind is tried, so both lines appear, in this order.
  EXPECT_EQ(r.err, "studio http://127.0.0.1:" + std::to_string(busy) + "\nlisten tcp 127.0.0.1:" + std::to_string(busy) +
                       ": bind: address already in use\n");
}

TEST_F(StudioCommand, OpenAsksTheDesktopWithXdgOpen) {
  // A stand-in xdg-open that records what it was asked to open.
  dir_.Write("bin/xdg-open", "#!/bin/sh\nprintf '%s|' \"$@\" > \"$(dirname \"$0\")/../opened\"\n");
  ::chmod((dir_.path() + "/bin/xdg-open").c_str(), 0755);
  std::string path = dir_.path() + "/bin:" + std::getenv("PATH");
  Running s({"studio", "--open", "--port", std::to_string(port_)}, dir_.path(), {{"PATH", path}});
  ASSERT_TRUE(s.WaitAccepting(port_)) << s.err();
  // The opener runs as a separate process and may finish after the port accepts, so the file gets
  // up to 500 pauses of 10 ms to appear.
  for (int i = 0; i < 500 && !dir_.Exists("opened"); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  ASSERT_TRUE(dir_.Exists("opened"));
  // The script ends each argument with a bar, so a single bar at the end shows that the address
  // was passed as one argument and nothing else was.
  EXPECT_EQ(dir_.Read("opened"), "http://127.0.0.1:" + std::to_string(port_) + "|");
  EXPECT_EQ(s.Stop(), 0);

  // Without any opener the studio still runs.
  port_ = studiotest::FreePort();
  // PATH names only a folder that does not exist, so no opener can be found through it.
  Running bare({"studio", "--open", "--port", std::to_string(port_)}, dir_.path(), {{"PATH", dir_.path() + "/none"}});
  ASSERT_TRUE(bare.WaitAccepting(port_)) << bare.err();
  EXPECT_EQ(bare.Stop(), 0);
}

TEST_F(StudioCommand, CurlEdgeCases) {
  Running s({"studio", "--port", std::to_string(port_)}, dir_.path());
  ASSERT_TRUE(s.WaitAccepting(port_)) << s.err();
  std::string p = std::to_string(port_);

  // Rows are requests to one running studio, and some pairs differ in one thing only. The same
  // DELETE gives 403 without an Origin and 404 with one, so the origin is checked before the job
  // is looked up. --path-as-is stops curl from tidying the dots away before sending.
  struct Case {
    std::string name;
    std::vector<std::string> args;
    int code;
    std::string body;  // substring; "" skips
  } cases[] = {
      {"foreign host", {"-H", "Host: evil.example:" + p, Url("/api/local/v1/project")}, 403, "forbidden\n"},
      {"rebinding name", {"-H", "Host: attacker.test:" + p, Url("/api/local/v1/presets")}, 403, "forbidden\n"},
      {"other port", {"-H", "Host: 127.0.0.1:1", Url("/api/local/v1/presets")}, 403, "forbidden\n"},
      {"health ignores host", {"-H", "Host: evil.example", Url("/healthz")}, 200, "\"ok\""},
      {"localhost passes", {"-H", "Host: localhost:" + p, Url("/api/local/v1/presets")}, 200, "midnight-aurora"},
      {"write without origin", {"-X", "POST", Url("/api/local/v1/project/validate")}, 403, "forbidden\n"},
      {"write from elsewhere", {"-X", "POST", "-H", "Origin: http://evil.example", Url("/api/local/v1/renders")}, 403, "forbidden\n"},
      {"origin names another host", {"-X", "POST", "-H", "Origin: http://localhost:" + p, Url("/api/local/v1/renders")}, 403, "forbidden\n"},
      {"delete without origin", {"-X", "DELETE", Url("/api/local/v1/jobs/0123456789abcdef")}, 403, "forbidden\n"},
      {"delete unknown", {"-X", "DELETE", "-H", Origin(), Url("/api/local/v1/jobs/0123456789abcdef")}, 404, "{\"error\":\"job not found\"}\n"},
      {"wrong method", {"-X", "POST", "-H", Origin(), Url("/api/local/v1/jobs")}, 405, ""},
      {"validate", {"-X", "POST", "-H", Origin(), "--data", "{}", Url("/api/local/v1/project/validate")}, 200, "\"valid\":true"},
      {"render of invalid", {"-X", "POST", "-H", Origin(), "--data", "{\"resolution\":\"8k\"}", Url("/api/local/v1/renders")}, 400, "\"error\":\"invalid storyboard\""},
      {"unknown job", {Url("/api/local/v1/jobs/0123456789abcdef")}, 404, "{\"error\":\"job not found\"}\n"},
      {"unknown stream", {Url("/api/local/v1/jobs/0123456789abcdef/stream")}, 404, "job not found\n"},
      {"page for a route", {Url("/timeline")}, 200, "<div id=\"root\""},
      {"unknown asset", {Url("/assets/missing.js")}, 404, "404 page not found\n"},
      {"escaped dots", {"--path-as-is", Url("/%2e%2e/etc/passwd")}, 404, "404 page not found\n"},
      {"post to the page", {"-X", "POST", Url("/")}, 404, "404 page not found\n"},
      {"icon range", {"-H", "Range: bytes=0-3", Url("/favicon.svg")}, 206, "<svg"},
  };
  for (auto& c : cases) {
    auto r = RunCurl(c.args);
    EXPECT_EQ(r.code, c.code) << c.name << ": " << r.body;
    if (!c.body.empty()) {
      EXPECT_THAT(r.body, HasSubstr(c.body)) << c.name;
    }
  }
  // The table skips the body of the wrong-method row and looks at no headers, so both are checked
  // here.
  auto wm = RunCurl({"-X", "POST", "-H", Origin(), Url("/api/local/v1/jobs")});
  EXPECT_THAT(wm.headers, HasSubstr("Allow: GET\r\n"));
  EXPECT_EQ(wm.body, "");

  // Output files: a job's folder is the workspace's out folder until it ends.
  dir_.Write("out/clip.mp4", std::string(1000, 'x'));
  // The input does not exist, so the job is accepted with 202 and fails later. Its id is still
  // needed for the output and stream requests below.
  auto job = RunCurl({"-X", "POST", "-H", Origin(), "--data", "{\"input_path\":\"missing.mp4\"}", Url("/api/local/v1/polish")});
  ASSERT_EQ(job.code, 202) << job.body;
  std::string id = json::parse(job.body)["job_id"];
  auto ranged = RunCurl({"-H", "Range: bytes=100-199", Url("/api/local/v1/outputs/" + id + "/clip.mp4")});
  // Both ends of a range count: 100-199 is 199 - 100 + 1 = 100 bytes of the 1000.
  EXPECT_EQ(ranged.code, 206);
  EXPECT_EQ(ranged.body, std::string(100, 'x'));
  EXPECT_THAT(ranged.headers, HasSubstr("Content-Range: bytes 100-199/1000\r\n"));
  EXPECT_THAT(ranged.headers, HasSubstr("Content-Type: video/mp4\r\n"));
  EXPECT_THAT(ranged.headers, HasSubstr("Last-Modified: "));
  auto dots = RunCurl({"--path-as-is", Url("/api/local/v1/outputs/" + id + "/..")});
  EXPECT_EQ(dots.code, 404);
  EXPECT_EQ(dots.body, "404 page not found\n");

  // The failed polish job streams its error.
  auto stream = RunCurl({"-N", Url("/api/local/v1/jobs/" + id + "/stream")});
  // The stream itself is answered with 200; the job's failure arrives as an event inside it.
  EXPECT_EQ(stream.code, 200);
  EXPECT_THAT(stream.body, HasSubstr("event: error\ndata: {\"error\":"));

  // An invalid save leaves the old file and no temporary file.
  auto save = RunCurl({"-X", "PUT", "-H", Origin(), "--data", json{{"yaml", "version: 2\n"}}.dump(),
                       Url("/api/local/v1/project")});
  EXPECT_EQ(save.code, 400);
  EXPECT_THAT(save.body, HasSubstr("\"error\":\"invalid storyboard\""));
  EXPECT_EQ(dir_.Read("frim.yaml"), kBoard);
  EXPECT_THAT(Leftovers(dir_.path()), ::testing::IsEmpty());

  EXPECT_EQ(s.Stop(), 0);
}

// Hundreds of idle connections under a memory limit (ulimit -v 1200000): the studio serves a
// bounded number of them, tells the rest it is busy, serves again once they go, and ends
// cleanly on its signal.
TEST_F(StudioCommand, IdleConnectionsUnderAMemoryLimit) {
  // ulimit -v counts in units of 1024 bytes and setrlimit in bytes, hence 1200000 * 1024 =
  // 1228800000.
  Running s({"studio", "--port", std::to_string(port_)}, dir_.path(), {}, rlim_t{1200000} * 1024);
  ASSERT_TRUE(s.WaitAccepting(port_)) << s.err();
  std::vector<int> idle;
  for (int i = 0; i < 300; ++i) {
    // Close-on-exec keeps these sockets out of the curl processes started below; an inherited copy
    // would hold a connection open after the test closed its own.
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_port = htons(static_cast<uint16_t>(port_));
    sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa), 0) << i;
    idle.push_back(fd);
  }
  // The 300 connections are still held here, so this one comes on top of them.
  auto busy = RunCurl({"-H", "Connection: close", Url("/healthz")});
  EXPECT_EQ(busy.code, 503) << busy.body;
  EXPECT_THAT(busy.headers, HasSubstr("Retry-After: 1"));
  int st;
  // waitpid gives 0 while the child still runs; the pid would mean that it died under the load.
  EXPECT_EQ(::waitpid(s.pid(), &st, WNOHANG), 0) << "the studio ended: " << s.err();
  for (int fd : idle) ::close(fd);
  Curl h;
  // The studio needs a moment to notice the closed sockets, so the request is repeated up to 100
  // times with 50 ms pauses. code starts at 0, so at least one request is made.
  for (int attempt = 0; attempt < 100 && h.code != 200; ++attempt) {
    h = RunCurl({Url("/healthz")});
    if (h.code != 200) std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  EXPECT_EQ(h.code, 200);
  EXPECT_EQ(s.Stop(SIGINT), 0);
  // Turning connections away must not write anything to standard error.
  EXPECT_EQ(s.err(), "studio http://127.0.0.1:" + std::to_string(port_) + "\n");
}

TEST_F(StudioCommand, InterruptEndsAtOnceWithStreamsOpen) {
  // A polish of a FIFO cannot finish: its probe waits for a writer that never comes, so the
  // job stays running and its streams stay open and idle.
  ASSERT_EQ(::mkfifo((dir_.path() + "/rec.mp4").c_str(), 0644), 0);
  Running s({"studio", "--port", std::to_string(port_)}, dir_.path());
  ASSERT_TRUE(s.WaitAccepting(port_)) << s.err();
  auto job = studiotest::Do(port_, "POST", "/api/local/v1/polish", studiotest::SameOrigin(port_),
                            R"({"input_path":"rec.mp4"})");
  ASSERT_EQ(job.status, 202) << job.body;
  std::string id = json::parse(job.body)["job_id"];
  std::vector<std::unique_ptr<studiotest::Stream>> streams;
  for (int i = 0; i < 20; ++i)
    streams.push_back(std::make_unique<studiotest::Stream>(port_, "/api/local/v1/jobs/" + id + "/stream"));
  // Having the first event from each stream proves that all 20 are connected before the signal is
  // sent.
  for (auto& st : streams) ASSERT_TRUE(st->WaitFor("event: progress"));
  // Open streams must not use up what ordinary requests need.
  EXPECT_EQ(studiotest::Do(port_, "GET", "/api/local/v1/jobs/" + id).status, 200);
  EXPECT_EQ(s.Stop(SIGINT), 0);
  for (auto& st : streams) {
    EXPECT_TRUE(st->WaitEnd(std::chrono::seconds(5)));
    // A job cut off by the shutdown must not be reported as finished.
    EXPECT_EQ(st->body().find("event: done"), std::string::npos);
  }
  EXPECT_FALSE(studiotest::Accepting(port_));
}

}  // namespace
