// A real render through a running studio: Debian's Chromium and FFmpeg film a local page,
// the event stream follows it live to its done event, and the output is served with ranges.
// Deleting a running render, or interrupting the studio, takes its processes with it.
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <set>
#include <thread>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "client.h"
#include "support/support.h"

namespace {

using nlohmann::json;
using studiotest::Do;
using studiotest::SameOrigin;
using studiotest::Stream;
using ::testing::HasSubstr;

// Every process below pid, found through the parent links in /proc.
std::set<pid_t> Descendants(pid_t root) {
  std::map<pid_t, pid_t> parent;
  for (auto& e : std::filesystem::directory_iterator("/proc")) {
    std::string name = e.path().filename();
    // /proc also holds entries that are not processes, such as meminfo; process folders have
    // numbers for names.
    if (name.empty() || !std::isdigit(static_cast<unsigned char>(name[0]))) continue;
    std::ifstream in(e.path() / "stat");
    std::string stat((std::istreambuf_iterator<char>(in)), {});
    // The program name stands in parentheses and may itself hold spaces or parentheses, so the
    // last one is the safe place to count from. In "42 (my app) S 7" it is at 10, the state at 12
    // and the parent's pid at 14.
    auto close = stat.rfind(')');
    // A process can end between the listing and the read, which leaves an empty or short text; it
    // is skipped.
    if (close == std::string::npos || close + 4 > stat.size()) continue;
    char state = stat[close + 2];
    if (state == 'Z') continue;  // already dead, waiting to be reaped
    parent[std::stoi(name)] = std::atoi(stat.c_str() + close + 4);
  }
  std::set<pid_t> out;
  bool grew = true;
  // Repeats until a pass adds nothing, because a child can have a lower pid than its parent. With
  // root 10, 30 under 10 and 20 under 30, the first pass adds 30 and only the second adds 20.
  while (grew) {
    grew = false;
    for (auto& [p, pp] : parent)
      if ((pp == root || out.count(pp)) && !out.count(p)) {
        out.insert(p);
        grew = true;
      }
  }
  return out;
}

// A missing or empty stat file counts as dead, and so does a zombie, which has ended but keeps its
// entry until it is reaped.
bool Alive(pid_t p) {
  std::ifstream in("/proc/" + std::to_string(p) + "/stat");
  if (!in) return false;
  std::string stat((std::istreambuf_iterator<char>(in)), {});
  auto close = stat.rfind(')');
  return close != std::string::npos && close + 2 < stat.size() && stat[close + 2] != 'Z';
}

// Waits (bounded) until none of the pids is alive.
bool AllGone(const std::set<pid_t>& pids) {
  // Up to 2000 rounds with 10 ms pauses, about 20 seconds. An empty set passes at once, so the
  // delete test first makes sure that it found processes.
  for (int i = 0; i < 2000; ++i) {
    bool any = false;
    for (pid_t p : pids) any = any || Alive(p);
    if (!any) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return false;
}

// Runs one studio per test as a direct child, so Descendants(pid_) finds what a render started.
// TearDown kills it unless Interrupt has already collected its status.
class StudioRender : public ::testing::Test {
 protected:
  void SetUp() override {
    // The skip returns before the fork, so pid_ stays -1 and TearDown has nothing to kill.
    if (::access("/usr/bin/chromium", X_OK) != 0 || ::access("/usr/bin/ffmpeg", X_OK) != 0)
      GTEST_SKIP() << "needs Debian's chromium and ffmpeg";
    dir_.Write("page.html",
               "<!doctype html><html><body style='background:#f8fafc;font:32px sans-serif'>"
               "<h1 id='t'>Studio render</h1><button id='b'>Go</button></body></html>");
    // wait_ms_ is written into the board here, so a derived fixture has to change it before
    // calling this SetUp. The wait action sets how long the filmed scene lasts at least.
    dir_.Write("frim.yaml", "version: 1\nproject:\n    name: Studio render\noutput:\n    resolution: 720p\n"
                            "    fps: 24\nbrowser:\n    viewport:\n        width: 800\n        height: 600\n"
                            "scenes:\n    - id: intro\n      actions:\n        - type: goto\n          url: file://" +
                                dir_.path() + "/page.html\n        - type: click\n          selector: '#b'\n"
                                              "        - type: wait\n          ms: " +
                                std::to_string(wait_ms_) + "\n");
    port_ = studiotest::FreePort();
    pid_ = ::fork();
    if (pid_ == 0) {
      if (::chdir(dir_.path().c_str()) != 0) _exit(127);
      std::string bin = frimtest::FrimBin();
      std::string port = std::to_string(port_);
      ::execl(bin.c_str(), bin.c_str(), "studio", "--allow-file-url", "--port", port.c_str(), (char*)nullptr);
      _exit(127);
    }
    for (int i = 0; i < 1000 && !studiotest::Accepting(port_); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    ASSERT_TRUE(studiotest::Accepting(port_));
  }
  void TearDown() override {
    if (pid_ > 0 && status_ < 0) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
    }
  }
  // Allows about 30 seconds, and returns -1 if the studio is still running then. Storing the
  // status keeps TearDown from signalling a pid that is already reaped.
  int Interrupt() {
    ::kill(pid_, SIGINT);
    for (int i = 0; i < 3000; ++i) {
      int st;
      if (::waitpid(pid_, &st, WNOHANG) == pid_) return status_ = WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return -1;
  }
  std::string Api(const std::string& p) { return "/api/local/v1" + p; }
  std::string StartRender(const std::string& body) {
    auto r = Do(port_, "POST", Api("/renders"), SameOrigin(port_), body);
    EXPECT_EQ(r.status, 202) << r.body;
    // Fatal assertions need a void function, so a refusal is noted with EXPECT and given back as
    // an empty id.
    return r.status == 202 ? json::parse(r.body)["job_id"].get<std::string>() : "";
  }
  // Waits (bounded) until the job reports progress from the render itself.
  bool WaitRunning(const std::string& id) {
    for (int i = 0; i < 6000; ++i) {
      auto j = Do(port_, "GET", Api("/jobs/" + id));
      // The first status other than "queued" decides: a job that has already failed or finished
      // gives false instead of being polled for the full time.
      if (j.status == 200 && json::parse(j.body)["status"] != "queued") return json::parse(j.body)["status"] == "running";
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return false;
  }

  int wait_ms_ = 1200;
  frimtest::Scratch dir_;
  int port_ = 0;
  pid_t pid_ = -1;
  int status_ = -1;
};

TEST_F(StudioRender, StreamsLiveToDoneAndServesTheVideoWithRanges) {
  std::string id = StartRender(R"({"formats":["mp4"]})");
  ASSERT_FALSE(id.empty());
  Stream s(port_, Api("/jobs/" + id + "/stream"));
  // A real browser and encoder run here, hence the long limit of 240 seconds.
  ASSERT_TRUE(s.WaitFor("event: done", std::chrono::seconds(240))) << s.body();
  ASSERT_TRUE(s.WaitEnd(std::chrono::seconds(10)));
  auto events = studiotest::ParseEvents(s.body());
  // The checks below look at the last two events, so the count has to be asserted first.
  ASSERT_GE(events.size(), 3u) << s.body();
  EXPECT_EQ(events.back().name, "done");
  EXPECT_THAT(events[events.size() - 2].data, HasSubstr("\"phase\":\"done\""));
  std::set<std::string> phases;
  for (auto& e : events)
    if (e.name == "progress") phases.insert(json::parse(e.data)["phase"].get<std::string>());
  EXPECT_GE(phases.size(), 3u) << s.body();  // several stages seen while it ran

  auto job = json::parse(Do(port_, "GET", Api("/jobs/" + id)).body);
  ASSERT_EQ(job["status"], "done") << job.dump();
  ASSERT_FALSE(job["outputs"].empty()) << job.dump();
  std::string path = job["outputs"][0]["path"];
  // Keeps what follows the last slash: out/a.mp4 gives a.mp4. The outputs address takes the job id
  // and this bare name.
  std::string name = path.substr(path.rfind('/') + 1);
  // The test did not change its working folder as the studio did, so this works only because the
  // job reports an absolute path.
  auto size = std::filesystem::file_size(path);
  auto whole = Do(port_, "GET", Api("/outputs/" + id + "/" + name));
  EXPECT_EQ(whole.status, 200);
  EXPECT_EQ(whole.header("Content-Type"), "video/mp4");
  EXPECT_EQ(whole.body.size(), size);
  auto part = Do(port_, "GET", Api("/outputs/" + id + "/" + name), {{"Range", "bytes=4-11"}});
  EXPECT_EQ(part.status, 206);
  // An MP4 file starts with a four-byte box size, then the type "ftyp" and the brand; bytes 4 to
  // 11 are those eight characters.
  EXPECT_EQ(part.body, "ftypisom");
  EXPECT_EQ(part.header("Content-Range"), "bytes 4-11/" + std::to_string(size));
  EXPECT_EQ(Interrupt(), 0);
}

// A 60 second wait in the scene keeps the render going while a test deletes it or interrupts the
// studio.
class StudioLongRender : public StudioRender {
 protected:
  void SetUp() override {
    wait_ms_ = 60000;
    StudioRender::SetUp();
  }
};

TEST_F(StudioLongRender, DeletingARunningRenderEndsItsProcesses) {
  std::string id = StartRender(R"({"formats":["mp4"]})");
  ASSERT_TRUE(WaitRunning(id));
  // Opened before the delete, to see how a stream that is already following the job ends.
  Stream s(port_, Api("/jobs/" + id + "/stream"));
  ASSERT_TRUE(s.WaitFor("event: progress"));
  std::set<pid_t> children;
  // The job can be running before its first process shows up in /proc, so the search repeats until
  // it finds one.
  for (int i = 0; i < 1000 && children.empty(); ++i) {
    children = Descendants(pid_);
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  ASSERT_FALSE(children.empty());
  auto del = Do(port_, "DELETE", Api("/jobs/" + id), SameOrigin(port_));
  EXPECT_EQ(del.status, 204);
  ASSERT_TRUE(s.WaitEnd());
  EXPECT_THAT(s.body(), ::testing::EndsWith("job not found\n"));
  EXPECT_TRUE(AllGone(children));
  // The saved set covers only processes seen earlier; a fresh search also catches those started
  // since.
  EXPECT_TRUE(Descendants(pid_).empty());
  EXPECT_EQ(Do(port_, "GET", Api("/jobs")).body, "{\"jobs\":[]}\n");
  EXPECT_EQ(Interrupt(), 0);
}

TEST_F(StudioLongRender, InterruptEndsAtOnceWithStreamsOpen) {
  std::string id = StartRender(R"({"formats":["mp4"]})");
  ASSERT_TRUE(WaitRunning(id));
  std::vector<std::unique_ptr<Stream>> streams;
  for (int i = 0; i < 20; ++i) streams.push_back(std::make_unique<Stream>(port_, Api("/jobs/" + id + "/stream")));
  for (auto& s : streams) ASSERT_TRUE(s->WaitFor("event: progress"));
  // Taken before the signal: once the studio is gone its children get another parent and can no
  // longer be found through its pid.
  auto children = Descendants(pid_);
  EXPECT_EQ(Interrupt(), 0);
  for (auto& s : streams) EXPECT_TRUE(s->WaitEnd(std::chrono::seconds(5)));
  // The browser and encoder went with it.
  EXPECT_TRUE(AllGone(children));
}

}  // namespace
