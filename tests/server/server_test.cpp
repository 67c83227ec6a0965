// The studio's handlers in process: guard, project endpoints, jobs with fake services,
// the event stream on a finished job, output files and the embedded front-end.
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <filesystem>
#include <mutex>
#include <regex>
#include <thread>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/fs.h"
#include "http/http.h"
#include "server/internal.h"
#include "server/server.h"
#include "storyboard/storyboard.h"
#include "support/support.h"
#include "ui/ui.h"
#include "workspace/workspace.h"

namespace {

using nlohmann::json;
using ::testing::HasSubstr;

// Temporary files a save leaves beside the project: the fixed name of old and the unique
// names the write primitive makes ("frim.yaml.frim-XXXXXX.tmp").
std::vector<std::string> Leftovers(const std::string& dir) {
  std::vector<std::string> out;
  // The iterator does not descend into subfolders, so only files directly in dir are found.
  for (const auto& e : std::filesystem::directory_iterator(dir)) {
    std::string name = e.path().filename().string();
    if (name.ends_with(".tmp")) out.push_back(name);
  }
  return out;
}

// It has no output or subtitles section, so tests see the defaults, 1080p and 30 frames per
// second, unless they override them. The text ends with a newline and its last section is scenes,
// so a test can append another top-level section as plain text.
const char* kBoard = R"(version: 1
project:
    name: Studio test
scenes:
    - id: intro
      actions:
        - type: goto
          url: http://127.0.0.1:4173/
        - type: wait
          ms: 500
)";

// A gate a fake service waits on, so a test decides when a job moves on.
struct Gate {
  std::mutex mu;
  std::condition_variable cv;
  // Once true it stays true, so opening before the service arrives works as well: Wait then
  // returns without sleeping.
  bool open = false;
  void Open() {
    std::lock_guard l(mu);
    open = true;
    cv.notify_all();
  }
  // Waits until opened or ctx ends; false on the context.
  bool Wait(const base::Context& ctx) {
    std::unique_lock l(mu);
    // At most 2000 waits of 10 ms, about 20 seconds. The timeout also matters for cancellation,
    // because ending ctx does not notify cv.
    for (int i = 0; i < 2000 && !open; ++i) {
      if (ctx.done()) return false;
      cv.wait_for(l, std::chrono::milliseconds(10));
    }
    // The context is asked again here, so a gate opened for a job already cancelled still answers
    // false. Running out of time gives false too.
    return open && !ctx.done();
  }
};

// Calls the server's handler directly with a request and a recorder, so no socket is involved,
// while jobs still run on threads of their own. The Render and Polish services given to the server
// are wrappers: they count the call, keep a copy of the request for the test to inspect, and pass
// the work to render_ or polish_, which a test may replace before it posts a job.
class StudioTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ws_ = *workspace::ResolveRoot(dir_.path());
    srv_.Workspace = ws_;
    srv_.Port = 4340;
    srv_.Render = [this](const base::Context& ctx, const engine::Request& req) -> base::Result<engine::Result> {
      // Made first, so the call counts as active for its whole length, including the part in which
      // it touches the fixture's members.
      Active a(active_, entered_);
      {
        std::lock_guard l(mu_);
        seen_render_ = req;
        seen_board_ = engine::BoardFor(req);  // the storyboard the render works on
        // The board has been stored by value in seen_board_, so the kept request drops its pointer
        // and does not hold on to the job's storyboard.
        seen_render_.Board = nullptr;
        ++renders_;
      }
      // Runs after mu_ is released. A replaced render_ may sit at a gate for seconds, and a test
      // reading the seen values would otherwise block behind it.
      return render_(ctx, req);
    };
    srv_.Polish = [this](const base::Context& ctx, const polish::Request& req) -> base::Result<polish::Result> {
      Active a(active_, entered_);
      {
        std::lock_guard l(mu_);
        seen_polish_ = req;
      }
      return polish_(ctx, req);
    };
    render_ = [](const base::Context&, const engine::Request&) -> base::Result<engine::Result> {
      return engine::Result{};
    };
    // Polish fails unless a test replaces it, and PolishRefusalsAndFailures relies on this very
    // text.
    polish_ = [](const base::Context&, const polish::Request&) -> base::Result<polish::Result> {
      return base::Fail("no polish in this test");
    };
  }

  // The fakes belong to the fixture: let every job leave them before it goes away.
  void TearDown() override {
    for (int i = 0; i < 2000; ++i) {
      // Both halves are needed: active_ is also zero while an accepted job has not reached its
      // fake yet, and then entered_ is still below started_. The loop gives up after about ten
      // seconds.
      if (active_ == 0 && entered_ == started_) return;
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    ADD_FAILURE() << "jobs still running";
  }

  struct Active {
    Active(std::atomic<int>& n, std::atomic<int>& entered) : n_(n) {
      ++n_;
      ++entered;
    }
    ~Active() { --n_; }
    std::atomic<int>& n_;
  };

  // Call does this on first use, which leaves a test time to set server fields. Tests that use
  // several threads or call h_ directly build it beforehand.
  void Build() { h_ = srv_.Handler(); }

  struct Got {
    int status;
    httpd::Headers headers;
    std::string body;
    json j() const { return json::parse(body); }
  };

  Got Call(const std::string& method, const std::string& target, const std::string& body = "",
           std::map<std::string, std::string> headers = {}) {
    if (!h_) Build();
    httpd::Request r;
    EXPECT_TRUE(httpd::SetTarget(r, method, target));
    if (!headers.count("Host")) headers["Host"] = "127.0.0.1:4340";
    if (!headers.count("Origin") && method != "GET" && method != "HEAD") headers["Origin"] = "http://127.0.0.1:4340";
    for (auto& [k, v] : headers)
      if (!(k == "Origin" && v == "<none>")) r.header.Add(k, v);
    r.body = body;
    httpd::Recorder w;
    h_(w, r);
    // A 202 is an accepted job, which TearDown must see enter and leave its fake. Jobs made with
    // srv_.enqueue are not counted, as they start no service.
    if (w.code() == 202) ++started_;
    return {w.code(), w.sent(), w.body()};
  }

  // Waits (bounded) until the job's status is one of `want`.
  std::string WaitStatus(const std::string& id, std::initializer_list<std::string> want) {
    // About ten seconds at most. A job that no longer exists is reported as "gone" at once, so a
    // failed comparison tells a deleted job from a slow one.
    for (int i = 0; i < 1000; ++i) {
      auto j = srv_.copyJob(id);
      if (!j) return "gone";
      for (auto& w : want)
        if (j->Status == w) return w;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return "timeout";
  }

  std::string Api(const std::string& p) { return std::string(server::kPrefix) + p; }

  frimtest::Scratch dir_;
  std::string ws_;
  server::Server srv_;
  httpd::Handler h_;
  // Guards the seen_ members and renders_, which job threads write and the test thread reads.
  std::mutex mu_;
  engine::Request seen_render_;
  storyboard::Storyboard seen_board_;
  polish::Request seen_polish_;
  int renders_ = 0;
  std::atomic<int> active_ = 0, entered_ = 0, started_ = 0;
  server::RenderFunc render_;
  server::PolishFunc polish_;
};

// ---- guard ----

TEST(LoopbackHost, Table) {
  struct Case {
    std::string host;
    bool want;
  } cases[] = {
      {"localhost:4340", true},   {"LOCALHOST:4340", true},   {"127.0.0.1:4340", true},
      {"[::1]:4340", true},       {"LocalHost:4340", true},   {"127.0.0.1", false},
      {"127.0.0.1:80", false},    {"0.0.0.0:4340", false},    {"127.0.0.1:04340", false},
      {"localhost.:4340", false}, {"127.0.0.2:4340", false},  {"[::1]", false},
      {"::1:4340", false},        {"evil.example:4340", false}, {"", false},
      {"127.0.0.1:", false},      {"[::1]4340", false},       {"[127.0.0.1]:4340", true},
      {"[::ffff:127.0.0.1]:4340", false},
  };
  for (auto& c : cases) EXPECT_EQ(server::loopbackHost(c.host, 4340), c.want) << c.host;
}

TEST_F(StudioTest, GuardRefusesForeignHostsUnderThePrefixOnly) {
  // The targets are relative to the API prefix. The unknown route and the missing job are there to
  // show the order of checks: with a foreign host they give 403, not the page or a 404, so the
  // guard runs before routing.
  struct Case {
    std::string host, target;
    int status;
  } cases[] = {
      {"localhost:4340", "/presets", 200},   {"127.0.0.1:4340", "/presets", 200},
      {"[::1]:4340", "/presets", 200},       {"evil.example:4340", "/presets", 403},
      {"127.0.0.1", "/presets", 403},        {"127.0.0.1:80", "/presets", 403},
      {"0.0.0.0:4340", "/presets", 403},     {"evil.example:4340", "/no-such-route", 403},
      {"evil.example:4340", "", 403},        {"evil.example:4340", "/jobs/x/stream", 403},
  };
  for (auto& c : cases) {
    auto g = Call("GET", Api(c.target), "", {{"Host", c.host}});
    EXPECT_EQ(g.status, c.status) << c.host << " " << c.target;
    if (c.status == 403) {
      EXPECT_EQ(g.body, "forbidden\n");
      EXPECT_EQ(g.headers.Get("Content-Type"), "text/plain; charset=utf-8");
      EXPECT_EQ(g.headers.Get("X-Content-Type-Options"), "nosniff");
    }
  }
  // Outside the prefix nothing is guarded.
  auto h = Call("GET", "/healthz", "", {{"Host", "evil.example"}});
  EXPECT_EQ(h.status, 200);
  EXPECT_EQ(h.body, "{\"status\":\"ok\",\"version\":\"0.1.0\"}\n");
  EXPECT_EQ(h.headers.Get("Content-Type"), "application/json");
  EXPECT_EQ(Call("GET", "/timeline", "", {{"Host", "evil.example"}}).status, 200);
}

// An absolute-form target names the host the request is for; the Host header does not count.
TEST_F(StudioTest, GuardChecksTheAuthorityOfAnAbsoluteTarget) {
  ASSERT_TRUE(base::WriteFile(ws_ + "/frim.yaml", kBoard));
  // Host and target disagree on purpose in most refused rows: a good Host does not rescue a
  // foreign target, and a foreign Host does not spoil a good one. In the row with a question mark
  // the prefix is part of the query and the path is empty, so the request is for the page. For
  // writes, the Origin must match the host in the target.
  struct Case {
    std::string method, target, host, origin;
    int status;
  } cases[] = {
      {"GET", "http://evil.example:4340/api/local/v1/presets", "127.0.0.1:4340", "", 403},
      {"GET", "http://127.0.0.1:80/api/local/v1/presets", "127.0.0.1:4340", "", 403},
      {"GET", "http://127.0.0.1/api/local/v1/presets", "127.0.0.1:4340", "", 403},
      {"GET", "http:///api/local/v1/presets", "127.0.0.1:4340", "", 403},
      {"GET", "http://user@127.0.0.1:4340/api/local/v1/presets", "127.0.0.1:4340", "", 403},
      {"GET", "http://evil.example:4340?x=/api/local/v1/presets", "127.0.0.1:4340", "", 200},  // the page, unguarded
      {"GET", "http://127.0.0.1:4340/api/local/v1/presets", "127.0.0.1:4340", "", 200},
      {"GET", "HTTP://LOCALHOST:4340/api/local/v1/presets", "evil.example:4340", "", 200},
      {"POST", "http://localhost:4340/api/local/v1/project/validate", "127.0.0.1:4340", "http://localhost:4340", 200},
      {"POST", "http://evil.example:4340/api/local/v1/project/validate", "127.0.0.1:4340", "http://127.0.0.1:4340",
       403},
  };
  for (auto& c : cases) {
    auto g = Call(c.method, c.target, "", {{"Host", c.host}, {"Origin", c.origin}});
    EXPECT_EQ(g.status, c.status) << c.method << " " << c.target << " host " << c.host;
    if (c.status == 403) {
      EXPECT_EQ(g.body, "forbidden\n");
    }
  }
}

TEST_F(StudioTest, WritesNeedTheirOwnOrigin) {
  ASSERT_TRUE(base::WriteFile(ws_ + "/frim.yaml", kBoard));
  struct Case {
    std::string method, target, host, origin;
    int status;
  } cases[] = {
      {"POST", "/project/validate", "127.0.0.1:4340", "http://127.0.0.1:4340", 200},
      {"POST", "/project/validate", "localhost:4340", "http://localhost:4340", 200},
      {"POST", "/project/validate", "127.0.0.1:4340", "http://localhost:4340", 403},
      {"POST", "/project/validate", "127.0.0.1:4340", "<none>", 403},
      {"POST", "/project/validate", "127.0.0.1:4340", "", 403},
      {"POST", "/project/validate", "127.0.0.1:4340", "HTTP://127.0.0.1:4340", 403},
      {"POST", "/project/validate", "127.0.0.1:4340", "http://127.0.0.1:4340/", 403},
      {"POST", "/project/validate", "127.0.0.1:4340", "https://127.0.0.1:4340", 403},
      {"POST", "/project/validate", "127.0.0.1:4340", "http://evil.example", 403},
      {"PUT", "/project", "127.0.0.1:4340", "<none>", 403},
      {"DELETE", "/jobs/0000000000000000", "127.0.0.1:4340", "<none>", 403},
      {"DELETE", "/jobs/0000000000000000", "127.0.0.1:4340", "http://127.0.0.1:4340", 404},
      {"POST", "/jobs", "127.0.0.1:4340", "<none>", 403},  // the guard comes before the 405
      {"GET", "/project", "127.0.0.1:4340", "<none>", 200},
      {"GET", "/project", "127.0.0.1:4340", "http://evil.example", 200},
  };
  for (auto& c : cases) {
    auto g = Call(c.method, Api(c.target), "", {{"Host", c.host}, {"Origin", c.origin}});
    EXPECT_EQ(g.status, c.status) << c.method << " " << c.target << " origin " << c.origin;
    if (c.status == 403) {
      EXPECT_EQ(g.body, "forbidden\n");
    }
  }
}

TEST_F(StudioTest, WrongMethodIs405WithAllowAndNoBody) {
  struct Case {
    std::string method, target, allow;
  } cases[] = {
      {"POST", "/jobs", "GET"},
      {"DELETE", "/project", "GET, PUT"},
      {"GET", "/renders", "POST"},
      {"PUT", "/jobs/abc", "GET, DELETE"},
      {"GET", "/subtitles/export", "POST"},
  };
  for (auto& c : cases) {
    // Call adds the matching Origin to the writing methods, so these requests get past the guard
    // and reach the method check.
    auto g = Call(c.method, Api(c.target));
    EXPECT_EQ(g.status, 405) << c.target;
    EXPECT_EQ(g.headers.Get("Allow"), c.allow) << c.target;
    EXPECT_EQ(g.body, "") << c.target;
  }
  EXPECT_EQ(Call("POST", "/healthz").status, 405);
}

TEST_F(StudioTest, HandlerTurnsPortZeroIntoTheDefault) {
  // Must be set before Build, because creating the handler is what replaces zero and writes the
  // result back to srv_.Port. The guard then compares hosts with the replaced port, as the request
  // below shows.
  srv_.Port = 0;
  Build();
  EXPECT_EQ(srv_.Port, 4340);
  EXPECT_EQ(Call("GET", Api("/presets"), "", {{"Host", "127.0.0.1:4340"}}).status, 200);
}

TEST_F(StudioTest, Presets) {
  auto g = Call("GET", Api("/presets"));
  EXPECT_EQ(g.status, 200);
  // The whole reply is compared, so the order of the keys and of the names in each list counts,
  // and so does the final newline.
  EXPECT_EQ(g.body,
            R"({"action_types":["goto","wait","move","click","type","scroll","hover","highlight","zoom","caption"],)"
            R"("aspects":["16:9","9:16","1:1"],"easings":["linear","cubic-out","cubic-in-out","ease-in-out","spring"],)"
            R"("formats":["mp4","gif"],"locales":["en","zh-CN","zh-TW","ja","ko","fr","de","es","pt","it","ru","mn","vi","id","tr"],)"
            R"("presets":["midnight-aurora","obsidian-grid","slate-studio","sunset-ember","clean-light","custom"],"resolutions":["720p","1080p","4k"]})"
            "\n");
}

TEST_F(StudioTest, Doctor) {
  auto g = Call("GET", Api("/doctor"));
  ASSERT_EQ(g.status, 200);
  auto j = g.j();
  EXPECT_EQ(j["workspace"], ws_);
  // Only the presence of these keys is checked, since their values depend on what is installed on
  // the machine.
  EXPECT_TRUE(j.contains("ready") && j.contains("chrome") && j.contains("ffmpeg") && j.contains("fonts"));
}

// ---- project ----

// Text that is not UTF-8 is refused with its line wherever the project is read.
TEST_F(StudioTest, ProjectThatIsNotUTF8IsRefusedWithItsLine) {
  // The byte E9 opens a three-byte sequence in UTF-8, but a quote follows it instead of a
  // continuation byte. It stands on the third line, the number the message must give.
  ASSERT_TRUE(base::WriteFile(ws_ + "/frim.yaml", "version: 1\nproject:\n    name: \"Caf\xe9\"\n"));
  const std::string want = "parse frim.yaml: invalid UTF-8 at line 3";
  auto g = Call("GET", Api("/project"));
  // Reading the project answers 404 for a file it cannot load, while the three POST endpoints
  // below answer 400 with the same message.
  EXPECT_EQ(g.status, 404);
  EXPECT_EQ(g.j()["error"], want);
  g = Call("POST", Api("/project/validate"));
  EXPECT_EQ(g.status, 400);
  EXPECT_EQ(g.j()["error"], want);
  g = Call("POST", Api("/renders"));
  EXPECT_EQ(g.status, 400);
  EXPECT_EQ(g.j()["error"], want);
  g = Call("POST", Api("/subtitles/export"), R"({"source_path":"frim.yaml"})");
  EXPECT_EQ(g.status, 400);
  EXPECT_EQ(g.j()["error"], want);
}

TEST_F(StudioTest, ProjectMissingThenCreatedByPut) {
  auto g = Call("GET", Api("/project"));
  EXPECT_EQ(g.status, 404);
  EXPECT_EQ(g.body, "{\"error\":\"frim.yaml: no such file (frim init writes a starter)\"}\n");

  auto put = Call("PUT", Api("/project"), json{{"yaml", kBoard}}.dump());
  ASSERT_EQ(put.status, 200) << put.body;
  EXPECT_EQ(put.j()["path"], ws_ + "/frim.yaml");
  EXPECT_EQ(put.j()["validation"]["valid"], true);
  EXPECT_EQ(dir_.Read("frim.yaml"), kBoard);  // verbatim
  EXPECT_THAT(Leftovers(ws_), ::testing::IsEmpty());

  g = Call("GET", Api("/project"));
  ASSERT_EQ(g.status, 200);
  // The path is empty because GET reports the configured ProjectPath and none was set. The PUT
  // above returned the full path of the file it wrote.
  EXPECT_THAT(g.body, ::testing::StartsWith("{\"path\":\"\",\"storyboard\":{\"version\":1,"));
  auto j = g.j();
  EXPECT_EQ(j["yaml"], kBoard);
  EXPECT_EQ(j["storyboard"]["output"]["resolution"], "1080p");  // defaults applied
  EXPECT_EQ(j["validation"]["valid"], true);
  EXPECT_GT(j["validation"]["estimated_frames"].get<int>(), 0);
}

TEST_F(StudioTest, ProjectPathIsReportedAsConfigured) {
  srv_.ProjectPath = "boards/demo.yaml";
  dir_.Write("boards/demo.yaml", kBoard);
  auto g = Call("GET", Api("/project"));
  ASSERT_EQ(g.status, 200);
  EXPECT_EQ(g.j()["path"], "boards/demo.yaml");
}

TEST_F(StudioTest, ProjectPutCases) {
  auto record = *storyboard::Parse(kBoard);
  record.Project.Name = "From the record";
  // With the slug emptied, the save has to derive one from the name: "From the record" becomes
  // "from-the-record", checked at the end of this test.
  record.Project.Slug = "";
  auto record_json = json::parse(base::json::Dump(storyboard::ToJSON(record), base::json::Mode::Reply));
  // The text parses but does not validate, because a frame rate has to be 24, 30 or 60. That
  // separates this case from the ones that fail while reading.
  auto invalid = std::string(kBoard) + "output:\n    fps: 25\n";
  std::string huge = json{{"yaml", std::string(3 << 20, ' ')}}.dump();

  // An empty error matches any message, for cases whose wording is left open. Compare the first
  // two rows: an empty yaml value reaches the storyboard parser and its EOF carries the file's
  // name, while an absent body fails earlier, in the JSON decoder, with a bare EOF.
  struct Case {
    std::string name, body;
    int status;
    std::string error;  // substring of the error, when failing
  } cases[] = {
      {"empty yaml", json{{"yaml", ""}}.dump(), 400, "parse frim.yaml: EOF"},
      {"no body", "", 400, "EOF"},
      {"not json", "{yaml:", 400, ""},
      {"truncated", R"({"yaml": "version)", 400, "unexpected EOF"},
      {"yaml of the wrong type", R"({"yaml": 7})", 400, "yaml"},
      {"over the limit", huge, 400, "unexpected EOF"},
      {"bad yaml", json{{"yaml", "version: [1"}}.dump(), 400, "parse frim.yaml: "},
      {"unknown key", json{{"yaml", std::string(kBoard) + "bogus: 1\n"}}.dump(), 400, "parse frim.yaml: "},
      {"invalid storyboard", json{{"yaml", invalid}}.dump(), 400, "invalid storyboard"},
      {"storyboard of the wrong kind", json{{"storyboard", "text"}}.dump(), 400, ""},
  };
  // A marker text that no case sends, so any write by a refused request would show in the
  // comparison below.
  ASSERT_TRUE(base::WriteFile(ws_ + "/frim.yaml", "version: 1\n# the old file\n"));
  for (auto& c : cases) {
    auto g = Call("PUT", Api("/project"), c.body);
    EXPECT_EQ(g.status, c.status) << c.name << ": " << g.body;
    EXPECT_EQ(g.headers.Get("Content-Type"), "application/json") << c.name;
    if (c.status != 200) {
      auto j = g.j();
      EXPECT_THAT(j["error"].get<std::string>(), HasSubstr(c.error)) << c.name;
    }
    // A refused save leaves the old file and no temporary file.
    EXPECT_EQ(dir_.Read("frim.yaml"), "version: 1\n# the old file\n") << c.name;
    EXPECT_THAT(Leftovers(ws_), ::testing::IsEmpty()) << c.name;
  }
  auto g = Call("PUT", Api("/project"), json{{"yaml", invalid}}.dump());
  EXPECT_EQ(g.j()["validation"]["valid"], false);
  EXPECT_THAT(g.j()["validation"]["errors"].dump(), HasSubstr("fps"));
  // The reply holds just error and validation, with no path or storyboard beside them.
  EXPECT_EQ(g.j().size(), 2u);

  // Both sent: the record wins and the file is written from it, with defaults applied.
  g = Call("PUT", Api("/project"), json{{"yaml", "this: is ignored"}, {"storyboard", record_json}}.dump());
  ASSERT_EQ(g.status, 200) << g.body;
  auto stored = dir_.Read("frim.yaml");
  auto back = storyboard::Parse(stored);
  ASSERT_TRUE(back) << stored;
  EXPECT_EQ(back->Project.Name, "From the record");
  EXPECT_EQ(back->Project.Slug, "from-the-record");
  // The name is matched with its four-space indent, which ties the check to the written layout as
  // well as the value.
  EXPECT_THAT(stored, HasSubstr("    name: From the record"));
}

TEST_F(StudioTest, ProjectPutOutsideTheWorkspaceIsRefused) {
  // The path leads to the parent of the workspace. It is set before the first Call, which builds
  // the handler.
  srv_.ProjectPath = "../elsewhere.yaml";
  auto g = Call("PUT", Api("/project"), json{{"yaml", kBoard}}.dump());
  EXPECT_EQ(g.status, 400);
  EXPECT_EQ(g.j()["error"], "path escapes workspace");
}

TEST_F(StudioTest, ProjectPutWriteFailureIs500AndKeepsTheOldFile) {
  // The temporary file's name is unique now, so nothing planted can block it; a directory in
  // the project's own place makes the write fail instead.
  std::filesystem::create_directory(ws_ + "/frim.yaml");
  // A directory with something in it cannot be replaced by a rename, and the file inside also
  // shows afterwards that nothing was cleared away.
  ASSERT_TRUE(base::WriteFile(ws_ + "/frim.yaml/old", "old"));
  auto g = Call("PUT", Api("/project"), json{{"yaml", kBoard}}.dump());
  EXPECT_EQ(g.status, 500);
  EXPECT_EQ(g.j()["error"].get<std::string>(), "open " + ws_ + "/frim.yaml: is a directory");
  EXPECT_EQ(dir_.Read("frim.yaml/old"), "old");
  EXPECT_THAT(Leftovers(ws_), ::testing::IsEmpty());
}

TEST_F(StudioTest, ConcurrentSavesNeverInterleave) {
  // Call builds the handler when h_ is empty. Doing it here keeps six threads from all assigning
  // h_ at the same time.
  Build();
  std::vector<std::string> texts;
  for (int i = 0; i < 6; ++i)
    texts.push_back(std::string(kBoard) + "# writer " + std::to_string(i) + "\n" + std::string(20000, '#') + "\n");
  std::atomic<int> failures = 0;
  std::vector<std::thread> threads;
  for (int i = 0; i < 6; ++i) {
    threads.emplace_back([&, i] {
      for (int k = 0; k < 15; ++k) {
        // Each writer sends its own text fifteen times, so up to six saves compete for the same
        // file, and every one must be answered 200.
        auto g = Call("PUT", Api("/project"), json{{"yaml", texts[i]}}.dump());
        if (g.status != 200) ++failures;
      }
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(failures, 0);
  auto final_text = dir_.Read("frim.yaml");
  // Which writer comes last is not fixed, so any of the six texts will do, as long as the file
  // equals one of them in full.
  EXPECT_NE(std::find(texts.begin(), texts.end(), final_text), texts.end());
  EXPECT_THAT(Leftovers(ws_), ::testing::IsEmpty());
}

TEST_F(StudioTest, Validate) {
  const std::string invalid = std::string(kBoard) + "output:\n    fps: 25\n";
  // A body that cannot be used sends validation back to the file on disk, unlike a save, which
  // refuses it. In the row over the limit the text itself is invalid, so the verdict "valid"
  // proves that the file was judged. Text that decodes but does not parse as a storyboard is an
  // error of its own and does not fall back.
  struct Case {
    std::string name, body;
    bool file;  // a valid project file on disk
    int status;
    std::string want;  // "valid", "invalid" or an error substring
  } cases[] = {
      {"empty body uses the file", "", true, 200, "valid"},
      {"blank yaml uses the file", json{{"yaml", "  \n\t"}}.dump(), true, 200, "valid"},
      {"garbage body uses the file", "{not json", true, 200, "valid"},
      {"over the limit uses the file", json{{"yaml", invalid + std::string(3 << 20, '#')}}.dump(), true, 200, "valid"},
      {"text wins over the file", json{{"yaml", invalid}}.dump(), true, 200, "invalid"},
      {"invalid text is still 200", json{{"yaml", invalid}}.dump(), false, 200, "invalid"},
      {"unparsable text", json{{"yaml", "version: ["}}.dump(), true, 400, "parse frim.yaml: "},
      {"no file", "", false, 400, "frim.yaml: no such file (frim init writes a starter)"},
  };
  for (auto& c : cases) {
    ::unlink((ws_ + "/frim.yaml").c_str());
    if (c.file) {
      ASSERT_TRUE(base::WriteFile(ws_ + "/frim.yaml", kBoard));
    }
    // The project file was removed and, where asked for, written anew just before, so no row
    // depends on the one ahead of it.
    auto g = Call("POST", Api("/project/validate"), c.body);
    EXPECT_EQ(g.status, c.status) << c.name << ": " << g.body;
    auto j = g.j();
    if (c.want == "valid" || c.want == "invalid") {
      EXPECT_EQ(j["valid"], c.want == "valid") << c.name;
      EXPECT_TRUE(j.contains("estimated_duration_ms")) << c.name;
    } else {
      EXPECT_THAT(j["error"].get<std::string>(), HasSubstr(c.want)) << c.name;
    }
  }
}

TEST_F(StudioTest, ValidateFileURLsWithEmptySegments) {
  srv_.AllowFileURL = true;
  dir_.Write("site/index.html", "<p>hi</p>");
  // The first address names a folder inside the workspace with a closing slash. The second has
  // four slashes, so its path starts with an empty segment, and it must still be seen as lying
  // outside.
  std::string yaml = "version: 1\nscenes:\n  - id: a\n    actions:\n"
                     "      - {type: goto, url: 'file://" + ws_ + "/site/'}\n"
                     "      - {type: goto, url: 'file:////etc/passwd'}\n";
  auto g = Call("POST", Api("/project/validate"), json{{"yaml", yaml}}.dump());
  ASSERT_EQ(g.status, 200) << g.body;
  // Actions are numbered from one, and a single error means that the first address was accepted.
  EXPECT_EQ(g.j()["errors"], json::array({"action 2 url: file url escapes workspace"}));
}

// Nesting deeper than any storyboard needs is refused while reading, before anything walks
// it recursively; the old file stays.
TEST_F(StudioTest, DeeplyNestedBodiesAreRefused) {
  ASSERT_TRUE(base::WriteFile(ws_ + "/frim.yaml", kBoard));
  // Builds the text without recursion: depth 2 with leaf "1" gives [[1]].
  auto nested = [](int depth, const std::string& leaf) {
    return std::string(depth, '[') + leaf + std::string(depth, ']');
  };
  // Stops right before the value of the caption's text, so that a nested array or a proper value
  // can be put in. Whoever uses it must close the action, its list, the scene, its list, the
  // storyboard and the outer object, which is the run of brackets at the end of each use.
  const std::string board = "{\"version\":1,\"scenes\":[{\"id\":\"a\",\"actions\":[{\"type\":\"wait\",\"ms\":500},"
                            "{\"type\":\"caption\",\"duration_ms\":500,\"text\":";
  struct Case {
    std::string name, method, path, body;
  } cases[] = {
      // 60,000 arrays: 120 KB of brackets, well under the body limit.
      {"caption text", "PUT", "/project", "{\"storyboard\":" + board + nested(60000, "1") + "}]}]}}"},
      {"yaml field", "PUT", "/project", "{\"yaml\":" + nested(60000, "") + "}"},
      {"export locales", "POST", "/subtitles/export", "{\"locales\":" + nested(60000, "") + "}"},
  };
  for (auto& c : cases) {
    auto g = Call(c.method, Api(c.path), c.body);
    EXPECT_EQ(g.status, 400) << c.name << ": " << g.body.substr(0, 200);
    EXPECT_THAT(g.body, HasSubstr("nested too deeply")) << c.name;
  }
  // Read before the accepted save below, which replaces the file.
  EXPECT_EQ(dir_.Read("frim.yaml"), kBoard);
  // A storyboard at a sane depth still goes through.
  auto g = Call("PUT", Api("/project"), "{\"storyboard\":" + board + "{\"en\":\"Hi\"}}]}]}}");
  EXPECT_EQ(g.status, 200) << g.body;
}

TEST_F(StudioTest, SubtitleExport) {
  dir_.Write("withsubs.yaml", std::string(kBoard) +
                                  "subtitles:\n    enabled: true\n    locales: [en, ja]\n");
  ASSERT_TRUE(base::WriteFile(ws_ + "/frim.yaml", kBoard));
  // With no locales in the request or the storyboard there is nothing to export, which is still a
  // 200, and files is null rather than an empty list. The other rows must fail, and their text is
  // looked for inside the error.
  struct Case {
    std::string name, body;
    int status;
    std::string want;  // the exact body, or an error substring
  } cases[] = {
      {"no locales anywhere", R"({"source_path":"frim.yaml"})", 200, "{\"files\":null}\n"},
      {"bad json", "{", 400, "unexpected EOF"},
      {"no body", "", 400, "EOF"},
      {"unknown format", R"({"source_path":"withsubs.yaml","format":"txt"})", 400, "format must be ass, srt, or vtt"},
      {"unknown locale", R"({"source_path":"withsubs.yaml","locales":["xx"]})", 400, "unknown locale xx"},
      {"outside the workspace", R"({"source_path":"withsubs.yaml","output_dir":"../elsewhere"})", 400, "path escapes workspace"},
      {"missing source", R"({"source_path":"missing.yaml"})", 400, "missing.yaml: no such file (frim init writes a starter)"},
      {"locales of the wrong type", R"({"source_path":"withsubs.yaml","locales":"en"})", 400, "locales"},
  };
  for (auto& c : cases) {
    auto g = Call("POST", Api("/subtitles/export"), c.body);
    EXPECT_EQ(g.status, c.status) << c.name << ": " << g.body;
    if (c.status == 200) {
      EXPECT_EQ(g.body, c.want) << c.name;
    } else {
      EXPECT_THAT(g.j()["error"].get<std::string>(), HasSubstr(c.want)) << c.name;
    }
  }
  // The request names no locales, so the two from withsubs.yaml are used in their order there. The
  // board has no captions, hence files with a cue count of zero.
  auto g = Call("POST", Api("/subtitles/export"),
                R"({"source_path":"withsubs.yaml","format":"srt","output_dir":"subs"})");
  ASSERT_EQ(g.status, 200) << g.body;
  EXPECT_EQ(g.body, "{\"files\":[{\"locale\":\"en\",\"format\":\"srt\",\"path\":\"" + ws_ +
                        "/subs/sub_en.srt\",\"cue_count\":0},{\"locale\":\"ja\",\"format\":\"srt\",\"path\":\"" + ws_ +
                        "/subs/sub_ja.srt\",\"cue_count\":0}]}\n");
  EXPECT_TRUE(dir_.Exists("subs/sub_ja.srt"));
}

// ---- jobs ----

TEST_F(StudioTest, RenderWithoutBodyRendersTheStoredProject) {
  ASSERT_TRUE(base::WriteFile(ws_ + "/frim.yaml", kBoard));
  // These fields are set before the first Call, which builds the handler, and must arrive
  // unchanged in the render's request.
  srv_.AllowFileURL = true;
  srv_.ChromePath = "/opt/chrome";
  srv_.FFmpegPath = "/opt/ffmpeg";
  auto g = Call("POST", Api("/renders"));
  ASSERT_EQ(g.status, 202) << g.body;
  auto id = g.j()["job_id"].get<std::string>();
  EXPECT_TRUE(std::regex_match(id, std::regex("[0-9a-f]{16}"))) << id;
  EXPECT_EQ(g.body, "{\"job_id\":\"" + id + "\",\"status\":\"queued\"}\n");
  // Waiting for either ending makes a failed job show at once as "error" instead of running into
  // the timeout.
  ASSERT_EQ(WaitStatus(id, {"done", "error"}), "done");
  std::lock_guard l(mu_);
  EXPECT_EQ(seen_board_, *storyboard::Parse(kBoard));
  EXPECT_EQ(seen_render_.Workspace, ws_);
  // Without overrides the request's own fields stay empty or zero, and what to render comes from
  // the board alone.
  EXPECT_TRUE(seen_render_.Locales.empty());
  EXPECT_TRUE(seen_render_.Formats.empty());
  EXPECT_EQ(seen_render_.Resolution, "");
  EXPECT_EQ(seen_render_.FPS, 0);
  EXPECT_TRUE(seen_render_.AllowFileURL);
  EXPECT_EQ(seen_render_.ChromePath, "/opt/chrome");
  EXPECT_EQ(seen_render_.FFmpegPath, "/opt/ffmpeg");
  EXPECT_FALSE(seen_render_.Headed);
  EXPECT_FALSE(seen_render_.CI);
}

TEST_F(StudioTest, RenderOverrides) {
  ASSERT_TRUE(base::WriteFile(ws_ + "/frim.yaml", kBoard));
  auto g = Call("POST", Api("/renders"),
                R"({"locales":["en","ja"],"formats":["gif"],"resolution":"720p","fps":60})");
  ASSERT_EQ(g.status, 202) << g.body;
  ASSERT_EQ(WaitStatus(g.j()["job_id"], {"done", "error"}), "done");
  {
    // The braces matter: the next render locks mu_ to store what it saw, so keeping the lock would
    // stop that job from ever finishing.
    std::lock_guard l(mu_);
    // The stored board has no subtitles section, so asking for locales is what switches subtitles
    // on.
    EXPECT_TRUE(seen_board_.Subtitles.Enabled);
    EXPECT_EQ(seen_board_.Subtitles.Locales, (std::vector<std::string>{"en", "ja"}));
    EXPECT_EQ(seen_board_.Output.Resolution, "720p");
    EXPECT_EQ(seen_board_.Output.FPS, 60);
    EXPECT_EQ(seen_board_.Output.Formats, (std::vector<std::string>{"gif"}));
    EXPECT_EQ(seen_render_.Formats, (std::vector<std::string>{"gif"}));
    EXPECT_EQ(seen_render_.Locales, (std::vector<std::string>{"en", "ja"}));
    EXPECT_EQ(seen_render_.Resolution, "720p");
    EXPECT_EQ(seen_render_.FPS, 60);
  }
  // The stored project is not changed by overrides.
  EXPECT_EQ(dir_.Read("frim.yaml"), kBoard);

  // Fields that decode are used even when another does not.
  g = Call("POST", Api("/renders"), R"({"resolution":"720p","locales":"ja"})");
  ASSERT_EQ(g.status, 202) << g.body;
  ASSERT_EQ(WaitStatus(g.j()["job_id"], {"done", "error"}), "done");
  std::lock_guard l(mu_);
  EXPECT_EQ(seen_board_.Output.Resolution, "720p");
  // The locales value has the wrong type and is passed over, while the resolution is used. The
  // rate is back at the default 30, which shows that the 60 of the previous request was not kept.
  EXPECT_EQ(seen_board_.Output.FPS, 30);
}

TEST_F(StudioTest, RenderRefusals) {
  auto g = Call("POST", Api("/renders"));
  EXPECT_EQ(g.status, 400);
  EXPECT_EQ(g.j()["error"], "frim.yaml: no such file (frim init writes a starter)");

  ASSERT_TRUE(base::WriteFile(ws_ + "/frim.yaml", kBoard));
  g = Call("POST", Api("/renders"), R"({"resolution":"8k"})");
  EXPECT_EQ(g.status, 400);
  EXPECT_EQ(g.j()["error"], "invalid storyboard");
  EXPECT_EQ(g.j()["validation"]["valid"], false);
  // Formats are judged before a job as well, like every other override.
  g = Call("POST", Api("/renders"), R"({"formats":["webm"]})");
  EXPECT_EQ(g.status, 400);
  EXPECT_EQ(g.j()["error"], "invalid storyboard");
  EXPECT_EQ(g.j()["validation"]["errors"], nlohmann::json::parse(R"(["unknown format webm"])"));
  // A refused render must leave no job record behind, not even a failed one.
  EXPECT_EQ(Call("GET", Api("/jobs")).body, "{\"jobs\":[]}\n");
  EXPECT_EQ(renders_, 0);
}

// A frame rate no render has is refused like 45, whatever form it takes: never cut to fit,
// wrapped, or dropped in favour of the stored rate.
TEST_F(StudioTest, RenderRefusesEveryFrameRateNoRenderHas) {
  ASSERT_TRUE(base::WriteFile(ws_ + "/frim.yaml", kBoard));
  // Several values turn into an acceptable rate if they are narrowed carelessly. 4294967326 is
  // 2^32 + 30 and 18446744073709551646 is 2^64 + 30, so both wrap to 30, as does -4294967266.
  // 4294967296 wraps to 0, which would mean no override. 30.5 would be cut to 30, and the quoted
  // "30" would be dropped in favour of the stored rate.
  for (const char* fps : {"45", "4294967296", "4294967326", "9223372036854775807", "9223372036854775808",
                          "18446744073709551646", "1e30", "-30", "-4294967266", "30.5", "29.999", "\"30\"",
                          "true", "[30]", "{}"}) {
    SCOPED_TRACE(fps);
    // The resolution is a good one, so the frame rate must be the only error in the list.
    auto g = Call("POST", Api("/renders"), std::string(R"({"resolution":"720p","fps":)") + fps + "}");
    EXPECT_EQ(g.status, 400) << g.body;
    EXPECT_EQ(g.j()["error"], "invalid storyboard");
    EXPECT_EQ(g.j()["validation"]["errors"], nlohmann::json::parse(R"(["fps must be 24, 30, or 60"])"));
  }
  EXPECT_EQ(Call("GET", Api("/jobs")).body, "{\"jobs\":[]}\n");
  EXPECT_EQ(renders_, 0);
  // Whole numbers written as decimals are still whole; 0 and null ask for nothing.
  for (const char* fps : {"60.0", "6e1", "0", "null"}) {
    SCOPED_TRACE(fps);
    auto g = Call("POST", Api("/renders"), std::string(R"({"fps":)") + fps + "}");
    ASSERT_EQ(g.status, 202) << g.body;
    ASSERT_EQ(WaitStatus(g.j()["job_id"], {"done", "error"}), "done");
    std::lock_guard l(mu_);
    // The first character tells the two groups apart: 60.0 and 6e1 both mean 60, while 0 and null
    // leave the board at its 30 and the request's own field at 0.
    EXPECT_EQ(seen_board_.Output.FPS, fps[0] == '6' ? 60 : 30);
    EXPECT_EQ(seen_render_.FPS, fps[0] == '6' ? 60 : 0);
  }
}

TEST_F(StudioTest, JobLifecycleAndRecordShape) {
  ASSERT_TRUE(base::WriteFile(ws_ + "/frim.yaml", kBoard));
  Gate step, done;
  render_ = [&](const base::Context& ctx, const engine::Request& req) -> base::Result<engine::Result> {
    // Reported before the first gate, so the job shows this progress for as long as the gate stays
    // shut.
    req.Progress({"compositing", 3, 10, 0.3, "en", "frame <3>"});
    if (!step.Wait(ctx)) return base::Fail(base::CanceledError());
    if (!done.Wait(ctx)) return base::Fail(base::CanceledError());
    engine::Result r;
    r.Outputs.push_back({"en", "mp4", ws_ + "/out/final/demo-en.mp4", 100, 1280, 720, 30, "h264", 1.5});
    return r;
  };
  auto g = Call("POST", Api("/renders"));
  ASSERT_EQ(g.status, 202);
  std::string id = g.j()["job_id"];
  ASSERT_EQ(WaitStatus(id, {"running"}), "running");
  auto running = Call("GET", Api("/jobs/" + id)).j();
  EXPECT_EQ(running["status"], "running");
  EXPECT_EQ(running["progress"], json::parse(R"({"phase":"compositing","frame":3,"total_frames":10,"percent":0.3,"locale":"en","message":"frame <3>"})"));
  // While the job runs its folder is the general output folder. Finishing moves it to the folder
  // of the first output, out/final here.
  EXPECT_EQ(srv_.copyJob(id)->Dir, ws_ + "/out");
  step.Open();
  done.Open();
  ASSERT_EQ(WaitStatus(id, {"done", "error"}), "done");
  auto d = Call("GET", Api("/jobs/" + id));
  // The pattern has to match the whole reply, and its last dot stands for the newline. The angle
  // brackets in the message appear as they are, and the percent goes from 0.3 to 100 while frame 3
  // of 10 is kept.
  EXPECT_THAT(d.body, ::testing::MatchesRegex(
                          R"(\{"id":"[0-9a-f]{16}","kind":"render","status":"done",)"
                          R"("progress":\{"phase":"done","frame":3,"total_frames":10,"percent":100,"locale":"en","message":"frame <3>"\},)"
                          R"("outputs":\[\{"locale":"en","format":"mp4","path":"[^"]+/out/final/demo-en.mp4","bytes":100,"width":1280,"height":720,"fps":30,"codec":"h264","duration_sec":1.5\}\],)"
                          R"("created_at":"[0-9]{4}-[0-9]{2}-[0-9]{2}T[0-9]{2}:[0-9]{2}:[0-9]{2}(\.[0-9]{1,9})?Z"\}.)"));
  EXPECT_EQ(srv_.copyJob(id)->Dir, ws_ + "/out/final");
}

TEST_F(StudioTest, FailedJobKeepsItsLastProgress) {
  ASSERT_TRUE(base::WriteFile(ws_ + "/frim.yaml", kBoard));
  render_ = [](const base::Context&, const engine::Request& req) -> base::Result<engine::Result> {
    req.Progress({"launching", 0, 0, 0, "", ""});
    return base::Fail("chrome not found");
  };
  std::string id = Call("POST", Api("/renders")).j()["job_id"];
  ASSERT_EQ(WaitStatus(id, {"done", "error"}), "error");
  auto j = Call("GET", Api("/jobs/" + id)).j();
  EXPECT_EQ(j["error"], "chrome not found");
  // A failure leaves the phase where it was, unlike success, which sets it to done. It therefore
  // shows how far the job got.
  EXPECT_EQ(j["progress"]["phase"], "launching");
  EXPECT_FALSE(j.contains("outputs"));
  EXPECT_FALSE(j.contains("polish_plan"));
}

TEST_F(StudioTest, JobsListNewestFirst) {
  ASSERT_TRUE(base::WriteFile(ws_ + "/frim.yaml", kBoard));
  std::vector<std::string> ids;
  for (int i = 0; i < 4; ++i) {
    ids.push_back(Call("POST", Api("/renders")).j()["job_id"]);
    // A short pause so that the jobs get different creation times, which gives the newest-first
    // order something to go by.
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  auto list = Call("GET", Api("/jobs")).j()["jobs"];
  ASSERT_EQ(list.size(), 4u);
  // The list runs backwards through the order of creation: entry 0 is ids[3] and entry 3 is
  // ids[0].
  for (int i = 0; i < 4; ++i) EXPECT_EQ(list[i]["id"], ids[3 - i]);
  EXPECT_NE(ids[0], ids[1]);
}

TEST_F(StudioTest, DeleteCancelsAndForgets) {
  ASSERT_TRUE(base::WriteFile(ws_ + "/frim.yaml", kBoard));
  std::atomic<bool> cancelled = false;
  // Never opened, so within its time limit the render can leave only through its cancelled
  // context.
  Gate never;
  render_ = [&](const base::Context& ctx, const engine::Request& req) -> base::Result<engine::Result> {
    req.Progress({"compositing", 1, 10, 0.1, "", ""});
    if (!never.Wait(ctx)) {
      cancelled = true;
      return base::Fail(base::CanceledError());
    }
    return engine::Result{};
  };
  std::string id = Call("POST", Api("/renders")).j()["job_id"];
  // The job must be inside the fake before it is deleted; otherwise the test could not show that a
  // running render is stopped.
  ASSERT_EQ(WaitStatus(id, {"running"}), "running");
  auto del = Call("DELETE", Api("/jobs/" + id));
  EXPECT_EQ(del.status, 204);
  EXPECT_EQ(del.body, "");
  EXPECT_EQ(Call("GET", Api("/jobs")).body, "{\"jobs\":[]}\n");
  auto g = Call("GET", Api("/jobs/" + id));
  EXPECT_EQ(g.status, 404);
  EXPECT_EQ(g.body, "{\"error\":\"job not found\"}\n");
  // The reply to the delete does not wait for the render, which notices the cancellation on its
  // own thread up to one gate interval later.
  for (int i = 0; i < 500 && !cancelled; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  EXPECT_TRUE(cancelled);
  // Its late finish finds nothing to update.
  EXPECT_FALSE(srv_.copyJob(id));

  g = Call("DELETE", Api("/jobs/ffffffffffffffff"));
  EXPECT_EQ(g.status, 404);
  EXPECT_EQ(g.body, "{\"error\":\"job not found\"}\n");
}

TEST_F(StudioTest, WorkContextHonoursAnEarlierCancel) {
  struct Case {
    std::string name;
    // Runs between the creation of the job and the request for its context, the gap in which a
    // delete could otherwise be missed.
    std::function<void(const std::string&)> before;
    bool done;
  } cases[] = {
      {"untouched", [](const std::string&) {}, false},
      {"deleted first", [&](const std::string& id) { Call("DELETE", Api("/jobs/" + id)); }, true},
  };
  for (auto& c : cases) {
    // Creates the job record without starting a service, so the test itself decides when the
    // context is asked for.
    auto id = srv_.enqueue("render");
    c.before(id);
    auto ctx = srv_.jobContext(id);
    EXPECT_EQ(ctx.done(), c.done) << c.name;
    // The deleted job has been checked, and nothing is left to delete a second time.
    if (c.done) continue;
    // A later delete reaches every context handed out.
    auto second = srv_.jobContext(id);
    Call("DELETE", Api("/jobs/" + id));
    EXPECT_TRUE(ctx.done()) << c.name;
    EXPECT_TRUE(second.done()) << c.name;
  }
}

TEST_F(StudioTest, PolishJob) {
  Gate release;
  polish_ = [&](const base::Context& ctx, const polish::Request&) -> base::Result<polish::Result> {
    if (!release.Wait(ctx)) return base::Fail(base::CanceledError());
    polish::Result r;
    r.Plan.OriginalDurationMs = 9000;
    r.Plan.TrimmedDurationMs = 7000;
    r.Plan.RemovedSilenceMs = 2000;
    // The figures agree with each other: the kept parts are 3000 and 4000 ms, which make 7000, and
    // the gap from 3000 to 5000 is the 2000 ms of removed silence out of 9000.
    r.Plan.Segments = {{0, 3000}, {5000, 9000}};
    r.Outputs = {ws_ + "/out/polished.mp4", ws_ + "/out/polish-plan.json"};
    return r;
  };
  srv_.FFmpegPath = "/opt/ffmpeg";
  auto g = Call("POST", Api("/polish"),
                R"({"input_path":"rec/raw.mp4","output_path":"out/p.mp4","silence_threshold_db":-40.5,)"
                R"("min_silence_ms":700,"padding_ms":120,"preset":"clean-light","aspect":"1:1",)"
                R"("subtitles_path":"subs/en.srt","locales":["en","fr"]})");
  ASSERT_EQ(g.status, 202) << g.body;
  std::string id = g.j()["job_id"];
  auto q = Call("GET", Api("/jobs/" + id)).j();
  // The fake is held at its gate and has reported no progress, so the job still counts as queued
  // with an empty progress record.
  EXPECT_EQ(q["status"], "queued");
  EXPECT_EQ(q["kind"], "polish");
  EXPECT_EQ(q["progress"], json::parse(R"({"phase":"","frame":0,"total_frames":0,"percent":0,"locale":"","message":""})"));
  release.Open();
  ASSERT_EQ(WaitStatus(id, {"done", "error"}), "done");
  auto j = Call("GET", Api("/jobs/" + id)).j();
  EXPECT_EQ(j["progress"]["phase"], "done");
  EXPECT_EQ(j["progress"]["percent"], 100);
  ASSERT_EQ(j["outputs"].size(), 2u);
  // Polish returns bare paths, so the format is taken from the file extension and fields it cannot
  // know, such as the width, are zero.
  EXPECT_EQ(j["outputs"][0]["format"], "mp4");
  EXPECT_EQ(j["outputs"][0]["path"], ws_ + "/out/polished.mp4");
  EXPECT_EQ(j["outputs"][0]["width"], 0);
  EXPECT_EQ(j["outputs"][1]["format"], "json");
  EXPECT_EQ(j["polish_plan"]["trimmed_duration_ms"], 7000);
  EXPECT_EQ(j["polish_plan"]["segments"].size(), 2u);
  std::lock_guard l(mu_);
  EXPECT_EQ(seen_polish_.Workspace, ws_);
  EXPECT_EQ(seen_polish_.InputPath, "rec/raw.mp4");
  EXPECT_EQ(seen_polish_.OutputPath, "out/p.mp4");
  // The JSON field names differ from those of the request, so each value sent is followed to its
  // place. Half a decibel in the threshold shows that it is not cut to a whole number.
  EXPECT_EQ(seen_polish_.Threshold, -40.5);
  EXPECT_EQ(seen_polish_.MinSilence, 700);
  EXPECT_EQ(seen_polish_.Padding, 120);
  EXPECT_EQ(seen_polish_.Preset, "clean-light");
  EXPECT_EQ(seen_polish_.Aspect, "1:1");
  EXPECT_EQ(seen_polish_.SubtitlesPath, "subs/en.srt");
  EXPECT_EQ(seen_polish_.Locales, (std::vector<std::string>{"en", "fr"}));
  EXPECT_EQ(seen_polish_.FFmpegPath, "/opt/ffmpeg");
  EXPECT_FALSE(seen_polish_.KeepSilence);
}

TEST_F(StudioTest, PolishRefusalsAndFailures) {
  // Besides an absent and a cut body, the table has valid JSON of the wrong shape: an array where
  // an object is needed, a number for a path and a fraction for whole milliseconds. None may
  // create a job.
  struct Case {
    std::string body;
  } bad[] = {{""}, {"{"}, {"[1]"}, {R"({"input_path": 5})"}, {R"({"min_silence_ms": 1.5})"}};
  for (auto& c : bad) {
    auto g = Call("POST", Api("/polish"), c.body);
    EXPECT_EQ(g.status, 400) << c.body;
    EXPECT_TRUE(g.j().contains("error")) << c.body;
  }
  EXPECT_EQ(Call("GET", Api("/jobs")).body, "{\"jobs\":[]}\n");

  // A missing input is not refused up front: the request is accepted, and the failure shows only
  // in the job's record.
  std::string id = Call("POST", Api("/polish"), R"({"input_path":"missing.mp4"})").j()["job_id"];
  ASSERT_EQ(WaitStatus(id, {"done", "error"}), "error");
  auto j = Call("GET", Api("/jobs/" + id)).j();
  EXPECT_EQ(j["error"], "no polish in this test");
  EXPECT_FALSE(j.contains("polish_plan"));
}

// ---- event stream ----

TEST_F(StudioTest, StreamOfFinishedAndFailedJobs) {
  // The job is driven by hand through enqueue, setProgress and finish. It has ended before the
  // stream is opened, so the stream sends its events and returns.
  auto ok = srv_.enqueue("render");
  srv_.setProgress(ok, {"compositing", 9, 10, 0.9, "", ""});
  engine::Result res;
  // finish takes either a result or an error, with null for the other.
  srv_.finish(ok, &res, nullptr);

  auto bad = srv_.enqueue("render");
  srv_.setProgress(bad, {"subtitles", 0, 0, 0.5, "ja", ""});
  base::Error e("ffmpeg: exit status 1: <bad & worse>");
  srv_.finish(bad, nullptr, &e);

  auto g = Call("GET", Api("/jobs/" + ok + "/stream"));
  EXPECT_EQ(g.status, 200);
  EXPECT_EQ(g.headers.Get("Content-Type"), "text/event-stream");
  EXPECT_EQ(g.headers.Get("Cache-Control"), "no-cache");
  EXPECT_EQ(g.body,
            "event: progress\ndata: {\"phase\":\"done\",\"frame\":9,\"total_frames\":10,\"percent\":100,\"locale\":\"\",\"message\":\"\"}\n\n"
            "event: done\ndata: {\"status\":\"done\"}\n\n");

  g = Call("GET", Api("/jobs/" + bad + "/stream"));
  // The progress keeps the phase and share of its last report, and the closing event is named
  // error and carries the message.
  EXPECT_EQ(g.body,
            "event: progress\ndata: {\"phase\":\"subtitles\",\"frame\":0,\"total_frames\":0,\"percent\":0.5,\"locale\":\"ja\",\"message\":\"\"}\n\n"
            "event: error\ndata: {\"error\":\"ffmpeg: exit status 1: \\u003cbad \\u0026 worse\\u003e\"}\n\n");

  g = Call("GET", Api("/jobs/nope/stream"));
  // The job is looked up before the stream starts, so an unknown one can still get a proper
  // status.
  EXPECT_EQ(g.status, 404);
  EXPECT_EQ(g.body, "job not found\n");
  EXPECT_EQ(g.headers.Get("Content-Type"), "text/plain; charset=utf-8");
}

TEST_F(StudioTest, StreamSendsOnlyChangesAndStopsWhenTheClientLeaves) {
  Build();
  auto id = srv_.enqueue("render");
  srv_.setProgress(id, {"compositing", 1, 10, 0.1, "", ""});
  httpd::Request r;
  httpd::SetTarget(r, "GET", Api("/jobs/" + id + "/stream"));
  r.header.Set("Host", "127.0.0.1:4340");
  httpd::Recorder w;
  w.CloseAfter(5);  // five idle ticks, then the client goes away
  // The job never ends, so the handler returns only because the recorder reports the client as
  // gone. Had it repeated the unchanged state on each tick, there would be several events here.
  h_(w, r);
  auto events = w.body();
  EXPECT_EQ(events, "event: progress\ndata: {\"phase\":\"compositing\",\"frame\":1,\"total_frames\":10,\"percent\":0.1,\"locale\":\"\",\"message\":\"\"}\n\n");
  // One event, one flush: an idle tick does not flush.
  EXPECT_EQ(w.flushes(), 1);
}

// ---- output files ----

TEST_F(StudioTest, OutputFiles) {
  dir_.Write("out/clip.mp4", "0123456789");
  dir_.Write("out/sub/inner.txt", "inner");
  dir_.Write("secret.txt", "secret");
  // The link's target is inside the workspace but outside the output folder, which shows that the
  // folder is the boundary.
  std::filesystem::create_symlink(ws_ + "/secret.txt", ws_ + "/out/link.txt");
  // An unfinished render job serves from the workspace's out folder, where clip.mp4 was written.
  auto id = srv_.enqueue("render");

  // The file column is put into the address as it stands, so %2F and %2E reach the handler encoded
  // and must not become a way up. The range 2-5 includes both ends, which gives four of the ten
  // bytes. Refusals for a folder, a link, a missing file and an unknown job all read the same.
  struct Case {
    std::string job, file;
    std::map<std::string, std::string> headers;
    int status;
    std::string body;
  } cases[] = {
      {id, "clip.mp4", {}, 200, "0123456789"},
      {id, "clip.mp4", {{"Range", "bytes=2-5"}}, 206, "2345"},
      {id, "..", {}, 404, "404 page not found\n"},
      {id, "..%2Fsecret.txt", {}, 404, "404 page not found\n"},
      {id, "%2E%2E", {}, 404, "404 page not found\n"},
      {id, "sub", {}, 404, "404 page not found\n"},
      {id, "missing.mp4", {}, 404, "404 page not found\n"},
      {id, "link.txt", {}, 404, "404 page not found\n"},
      {id, "%2Fetc%2Fpasswd", {}, 404, "404 page not found\n"},
      {"0000000000000000", "clip.mp4", {}, 404, "404 page not found\n"},
  };
  for (auto& c : cases) {
    auto g = Call("GET", Api("/outputs/" + c.job + "/" + c.file), "", c.headers);
    EXPECT_EQ(g.status, c.status) << c.file;
    EXPECT_EQ(g.body, c.body) << c.file;
    // Checked on every row, so the header has to be set on refusals as well as on files.
    EXPECT_EQ(g.headers.Get("X-Content-Type-Options"), "nosniff") << c.file;
    if (c.status == 200) {
      EXPECT_EQ(g.headers.Get("Content-Type"), "video/mp4");
      EXPECT_FALSE(g.headers.Get("Last-Modified").empty());
      // A conditional request for an unchanged file is answered 304.
      auto again = Call("GET", Api("/outputs/" + c.job + "/" + c.file), "",
                        {{"If-Modified-Since", g.headers.Get("Last-Modified")}});
      EXPECT_EQ(again.status, 304);
    }
    if (c.status == 206) {
      EXPECT_EQ(g.headers.Get("Content-Range"), "bytes 2-5/10");
    }
  }

  // Once finished, the job serves from the folder of its first output, by bare name.
  engine::Result res;
  res.Outputs.push_back({"en", "txt", ws_ + "/out/sub/inner.txt"});
  srv_.finish(id, &res, nullptr);
  EXPECT_EQ(Call("GET", Api("/outputs/" + id + "/inner.txt")).body, "inner");
  // The job's folder is now out/sub, so a file from its earlier folder can no longer be reached
  // through it.
  EXPECT_EQ(Call("GET", Api("/outputs/" + id + "/clip.mp4")).status, 404);
}

// ---- the embedded front-end ----

TEST_F(StudioTest, FrontEnd) {
  const ui::File* index = ui::Find("index.html");
  ASSERT_NE(index, nullptr);
  // A GET path whose last part has no extension gets the page, so addresses handled by the
  // front-end can be opened directly; that includes unknown API paths. A path that looks like a
  // file must exist or it is a 404. Parent segments and backslashes, plain or encoded, are refused
  // even where the cleaned path would exist, as in /a/../index.html. Methods other than GET and
  // HEAD get a 404 here.
  struct Case {
    std::string method, target;
    int status;
    std::string type;  // "" for the 404 text
    bool page;
  } cases[] = {
      {"GET", "/", 200, "text/html; charset=utf-8", true},
      {"GET", "/timeline", 200, "text/html; charset=utf-8", true},
      {"GET", "/render/queue", 200, "text/html; charset=utf-8", true},
      {"GET", "/index.html", 200, "text/html; charset=utf-8", true},
      {"GET", "/assets", 200, "text/html; charset=utf-8", true},
      {"GET", "/api/local/v1/unknown", 200, "text/html; charset=utf-8", true},
      {"GET", "/api/local/v1", 200, "text/html; charset=utf-8", true},
      {"GET", "/favicon.svg", 200, "image/svg+xml", false},
      {"GET", "/assets/missing.js", 404, "", false},
      {"GET", "/missing.png", 404, "", false},
      {"POST", "/", 404, "", false},
      {"DELETE", "/timeline", 404, "", false},
      {"GET", "/a/../index.html", 404, "", false},
      {"GET", "/%2e%2e/etc/passwd", 404, "", false},
      {"GET", "/x/%2E%2E/favicon.svg", 404, "", false},
      {"GET", "/a%5Cb", 404, "", false},
      {"GET", "/..", 404, "", false},
  };
  for (auto& c : cases) {
    auto g = Call(c.method, c.target);
    EXPECT_EQ(g.status, c.status) << c.method << " " << c.target;
    if (c.status == 404) {
      EXPECT_EQ(g.body, "404 page not found\n") << c.target;
      continue;
    }
    EXPECT_EQ(g.headers.Get("Content-Type"), c.type) << c.target;
    if (c.page) {
      EXPECT_EQ(g.body, index->data) << c.target;
    }
  }
  auto head = Call("HEAD", "/");
  EXPECT_EQ(head.status, 200);
  EXPECT_EQ(head.body, "");
  // HEAD announces the length that GET would send, although its own body is empty.
  EXPECT_EQ(head.headers.Get("Content-Length"), std::to_string(index->data.size()));
  EXPECT_EQ(head.headers.Get("Content-Type"), "text/html; charset=utf-8");

  // Every embedded file is served as it was built, ranges included.
  for (auto& f : ui::Files()) {
    auto g = Call("GET", "/" + std::string(f.path));
    EXPECT_EQ(g.status, 200) << f.path;
    EXPECT_EQ(g.body, f.data) << f.path;
    EXPECT_FALSE(g.headers.Get("Content-Type").empty()) << f.path;
    // The range 0-0 is a single byte, the first one, because both ends are included.
    auto part = Call("GET", "/" + std::string(f.path), "", {{"Range", "bytes=0-0"}});
    EXPECT_EQ(part.status, 206) << f.path;
    EXPECT_EQ(part.body, std::string(f.data.substr(0, 1))) << f.path;
  }
  EXPECT_NE(ui::Find("favicon.svg"), nullptr);
}

// ---- small pieces ----

TEST(FormatTime, Table) {
  using namespace std::chrono;
  auto base = system_clock::from_time_t(1797307337);  // 2026-12-15T04:02:17Z
  // The fraction loses its trailing zeros: 521940000 ns is written as .52194, and a whole second
  // has no point at all. The conversion from nanoseconds compiles only where the system clock's
  // own unit is that fine.
  struct Case {
    system_clock::duration add;
    std::string want;
  } cases[] = {
      {nanoseconds(0), "2026-12-15T04:02:17Z"},
      {nanoseconds(521940000), "2026-12-15T04:02:17.52194Z"},
      {nanoseconds(1), "2026-12-15T04:02:17.000000001Z"},
      {milliseconds(500), "2026-12-15T04:02:17.5Z"},
  };
  for (auto& c : cases) EXPECT_EQ(server::FormatTime(base + c.add), c.want);
}

TEST(ExtOf, Table) {
  // The extension is what follows the last dot of the last path part, with its case kept. A dot in
  // a folder name does not count, so /w/out.d/noext has none, and backslashes separate parts as
  // well. A name that starts with its only dot yields the rest of the name.
  struct Case {
    std::string path, want;
  } cases[] = {
      {"/w/out/polished.mp4", "mp4"}, {"/w/out/polish-plan.json", "json"}, {"C:\\out\\a.b\\clip.MOV", "MOV"},
      {"/w/out.d/noext", ""},         {"archive.tar.gz", "gz"},             {"/w/out/.hidden", "hidden"},
      {"", ""},
  };
  for (auto& c : cases) EXPECT_EQ(server::extOf(c.path), c.want) << c.path;
}

TEST(NewJobID, SixteenHexDigitsAndFresh) {
  std::set<std::string> seen;
  for (int i = 0; i < 200; ++i) {
    auto id = server::newJobID();
    // regex_match must cover the whole text, so an id that is longer or shorter than 16 digits
    // fails too.
    EXPECT_TRUE(std::regex_match(id, std::regex("[0-9a-f]{16}"))) << id;
    seen.insert(id);
  }
  // A set drops duplicates, so a size of 200 means that no id came twice.
  EXPECT_EQ(seen.size(), 200u);
}

}  // namespace
