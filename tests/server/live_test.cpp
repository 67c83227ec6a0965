// The studio over real loopback sockets: binding, live event streams, deleting a running
// job under an open stream, many clients at once, and closing everything when cancelled.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <future>
#include <mutex>
#include <thread>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/fs.h"
#include "client.h"
#include "http/serve.h"
#include "server/server.h"
#include "support/support.h"
#include "workspace/workspace.h"

namespace {

using nlohmann::json;
using studiotest::Do;
using studiotest::SameOrigin;
using studiotest::Stream;
using ::testing::HasSubstr;

// Runs a real server::Server on a background thread and talks to it over loopback TCP, with the
// render replaced by a function that moves on only when a test lets it. Start picks a port,
// launches Listen and returns once the port accepts a connection. Tests then post a render, raise
// the permitted step in steps_ and watch the job's event stream, or write raw HTTP on a socket of
// their own. The step counter is shared by the test thread and the render's thread under the mutex
// in Steps. TearDown cancels ctx_ and waits for the fake renders to leave, because they use the
// fixture's members.
const char* kBoard = R"(version: 1
project:
    name: Live test
scenes:
    - id: intro
      actions:
        - type: goto
          url: http://127.0.0.1:4173/
)";

// Progress steps a test hands to a fake render one at a time.
struct Steps {
  // Guards allowed and finish. The fake render also locks it directly to read finish between two
  // steps.
  std::mutex mu;
  std::condition_variable cv;
  // The highest step that may run, not a number of permits: with 2 here, steps 1 and 2 both pass
  // and step 3 waits.
  int allowed = 0;
  bool finish = false;
  void Allow(int n) {
    std::lock_guard l(mu);
    allowed = n;
    cv.notify_all();
  }
  void Finish() {
    std::lock_guard l(mu);
    finish = true;
    cv.notify_all();
  }
  // Waits until step k may run (or the run may end); false when ctx ended.
  bool Wait(const base::Context& ctx, int k) {
    std::unique_lock l(mu);
    // With no notification, 3000 waits of 10 ms make about 30 seconds. Running out returns false,
    // which the fake render treats like a cancelled job.
    for (int i = 0; i < 3000; ++i) {
      // The context is tested before the permission, so a cancelled render stops even at a step
      // that is already allowed.
      if (ctx.done()) return false;
      if (allowed >= k || finish) return true;
      // The wait is timed because cancelling ctx does not notify cv; without the timeout a
      // cancelled render would sleep until the next Allow.
      cv.wait_for(l, std::chrono::milliseconds(10));
    }
    return false;
  }
};

class LiveTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ws_ = *workspace::ResolveRoot(dir_.path());
    ASSERT_TRUE(base::WriteFile(ws_ + "/frim.yaml", kBoard));
    srv_.Workspace = ws_;
    // The fake render reports frames 1 to 5, each after its own Wait, and then waits for a sixth
    // step before it returns. So Allow(5) shows every frame while the job is still running, and
    // Allow(6) lets it end.
    srv_.Render = [this](const base::Context& ctx, const engine::Request& req) -> base::Result<engine::Result> {
      ++active_;
      ++entered_;
      // Takes the render out of active_ on each way out of the function, the two cancelled returns
      // included.
      struct Leave {
        std::atomic<int>& n;
        ~Leave() { --n; }
      } leave{active_};
      for (int k = 1; k <= 5; ++k) {
        if (!steps_.Wait(ctx, k)) {
          ++cancelled_;
          return base::Fail(base::CanceledError());
        }
        {
          // The inner braces release this lock before Progress and before the next Wait, which
          // locks the same non-recursive mutex on this thread.
          std::lock_guard l(steps_.mu);
          if (steps_.finish) break;
        }
        // The divisor is 5.0 so that the share is a fraction: step 2 reports 0.4, where integer
        // division would give 0.
        req.Progress({"compositing", k, 5, k / 5.0, "", ""});
      }
      if (!steps_.Wait(ctx, 6)) {
        ++cancelled_;
        return base::Fail(base::CanceledError());
      }
      return engine::Result{};
    };
  }

  // FreePort only finds a port and does not hold it, so another process can take it before Listen
  // binds. Each failed attempt is therefore repeated with a new port, up to five times.
  void Start() {
    for (int attempt = 0; attempt < 5; ++attempt) {
      port_ = studiotest::FreePort();
      srv_.Port = port_;
      ctx_ = base::Context::WithCancel(base::Context::Background());
      done_ = std::async(std::launch::async, [this] { return srv_.Listen(ctx_); });
      for (int i = 0; i < 500 && !studiotest::Accepting(port_); ++i) {
        // A zero wait only asks whether Listen has returned. If it has, the port will not open,
        // and polling on for the full five seconds or so would be wasted.
        if (done_.wait_for(std::chrono::milliseconds(0)) == std::future_status::ready) break;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
      }
      if (studiotest::Accepting(port_)) return;
      // Cancelling has to come before the wait, which would otherwise block for as long as Listen
      // kept running. The next attempt makes a fresh context because this one stays cancelled.
      ctx_.Cancel();
      done_.wait();
    }
    FAIL() << "studio did not start";
  }

  void TearDown() override {
    ctx_.Cancel();
    // A test that already took the result with get() leaves the future without a state, and
    // waiting on such a future is undefined.
    if (done_.valid()) done_.wait_for(std::chrono::seconds(20));
    // The fake render belongs to the fixture: every job must have left it.
    for (int i = 0; i < 2000 && (active_ > 0 || entered_ < started_); ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    EXPECT_EQ(active_, 0);
  }

  std::string Api(const std::string& p) { return "/api/local/v1" + p; }

  std::string StartRender() {
    auto r = Do(port_, "POST", Api("/renders"), SameOrigin(port_));
    EXPECT_EQ(r.status, 202) << r.body;
    // Only accepted renders count, since TearDown waits until entered_ has caught up with this
    // number.
    if (r.status == 202) ++started_;
    return json::parse(r.body)["job_id"];
  }

  frimtest::Scratch dir_;
  std::string ws_;
  server::Server srv_;
  int port_ = 0;
  base::Context ctx_;
  // The future comes from std::async, so its destructor blocks until Listen returns. It is
  // declared after srv_ and is therefore destroyed before it, while the server that Listen runs on
  // still exists.
  std::future<base::Result<void>> done_;
  Steps steps_;
  std::atomic<int> cancelled_ = 0;
  // started_ counts accepted requests, entered_ counts calls that reached the fake, and active_
  // those inside it now. active_ at zero is not enough by itself, because an accepted job may not
  // have reached the fake yet.
  std::atomic<int> active_ = 0, entered_ = 0, started_ = 0;
};

TEST_F(LiveTest, ListenStoresTheBoundPortAndRefusesABusyOne) {
  Start();
  EXPECT_EQ(srv_.Port, port_);
  auto h = Do(port_, "GET", "/healthz");
  EXPECT_EQ(h.status, 200);
  EXPECT_EQ(h.body, "{\"status\":\"ok\",\"version\":\"0.1.0\"}\n");
  // The JSON text is 33 characters and the newline after it makes 34.
  EXPECT_EQ(h.header("Content-Length"), "34");

  server::Server other;
  other.Workspace = ws_;
  other.Port = port_;
  // This runs on the test's own thread with a context that is never cancelled, so the call comes
  // back only because the bind fails.
  auto r = other.Listen(base::Context::Background());
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "listen tcp 127.0.0.1:" + std::to_string(port_) + ": bind: address already in use");
}

TEST_F(LiveTest, EventsArriveLiveThenDone) {
  Start();
  std::string id = StartRender();
  Stream s(port_, Api("/jobs/" + id + "/stream"));
  ASSERT_TRUE(s.connected());
  // The current state comes at once: queued, empty progress.
  ASSERT_TRUE(s.WaitFor("\"phase\":\"\""));
  EXPECT_EQ(s.status(), 200);
  EXPECT_EQ(s.header("Content-Type"), "text/event-stream");
  EXPECT_EQ(s.header("Cache-Control"), "no-cache");
  for (int k = 1; k <= 5; ++k) {
    // Opens one more frame. The render then blocks at step k + 1, so a server that held events
    // back until the job ended would never show frame k and the wait below would fail.
    steps_.Allow(k);
    // Each event reaches the client while the render is still going.
    ASSERT_TRUE(s.WaitFor("\"frame\":" + std::to_string(k) + ",")) << k;
  }
  steps_.Allow(6);
  ASSERT_TRUE(s.WaitEnd());
  auto events = studiotest::ParseEvents(s.body());
  ASSERT_GE(events.size(), 3u);
  EXPECT_EQ(events.back().name, "done");
  EXPECT_EQ(events.back().data, "{\"status\":\"done\"}");
  EXPECT_EQ(events[events.size() - 2].name, "progress");
  // The last report had frame 5 and percent 1. Finishing replaces the phase with done and the
  // percent with 100, and keeps the frame counts.
  EXPECT_THAT(events[events.size() - 2].data, HasSubstr("\"phase\":\"done\",\"frame\":5,\"total_frames\":5,\"percent\":100"));
  // No event repeats the one before it.
  for (size_t i = 1; i < events.size(); ++i) EXPECT_NE(events[i].data, events[i - 1].data);
  // Without an id field a browser has no last event id to send when it reconnects. JSON keys are
  // quoted, so a key such as "id" followed by a colon would not match this search.
  EXPECT_EQ(s.body().find("id:"), std::string::npos);
  EXPECT_EQ(s.body().find("retry:"), std::string::npos);

  // A reconnecting client gets the current state only.
  Stream again(port_, Api("/jobs/" + id + "/stream"));
  ASSERT_TRUE(again.WaitEnd());
  // One progress event with the final state and one done event; the five earlier frames are not
  // replayed.
  EXPECT_EQ(studiotest::ParseEvents(again.body()).size(), 2u);
}

TEST_F(LiveTest, DeletingARunningJobEndsItsStream) {
  Start();
  std::string id = StartRender();
  steps_.Allow(1);
  Stream s(port_, Api("/jobs/" + id + "/stream"));
  ASSERT_TRUE(s.WaitFor("\"frame\":1,"));
  auto del = Do(port_, "DELETE", Api("/jobs/" + id), SameOrigin(port_));
  EXPECT_EQ(del.status, 204);
  EXPECT_EQ(del.body, "");
  ASSERT_TRUE(s.WaitEnd());
  // The 200 status went out when the stream opened, so the loss of the job can only be told as
  // text at the end of the body.
  EXPECT_THAT(s.body(), ::testing::EndsWith("job not found\n"));
  EXPECT_EQ(s.status(), 200);
  EXPECT_EQ(Do(port_, "GET", Api("/jobs/" + id)).status, 404);
  // The 204 reply does not prove that the render has noticed its cancelled context, so the counter
  // is polled for up to about five seconds.
  for (int i = 0; i < 500 && cancelled_ == 0; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  EXPECT_EQ(cancelled_, 1);
}

TEST_F(LiveTest, HundredClientsAtOnce) {
  Start();
  std::atomic<int> good = 0;
  std::vector<std::thread> clients;
  for (int i = 0; i < 100; ++i) {
    // i is captured by value because the loop changes it while the threads run. The threads count
    // successes in an atomic and leave the assertion to the test thread.
    clients.emplace_back([&, i] {
      auto r = i % 2 ? Do(port_, "GET", Api("/presets")) : Do(port_, "GET", Api("/project"));
      if (r.ok && r.status == 200 && r.body.ends_with("}\n")) ++good;
    });
  }
  for (auto& t : clients) t.join();
  EXPECT_EQ(good, 100);
}

TEST_F(LiveTest, TwentyStreamsHeldThenClosedAtOnceOnCancel) {
  Start();
  std::string id = StartRender();
  std::vector<std::unique_ptr<Stream>> streams;
  for (int i = 0; i < 20; ++i) streams.push_back(std::make_unique<Stream>(port_, Api("/jobs/" + id + "/stream")));
  for (auto& s : streams) ASSERT_TRUE(s->WaitFor("event: progress"));
  steps_.Allow(2);
  for (auto& s : streams) ASSERT_TRUE(s->WaitFor("\"frame\":2,"));
  // The server still answers other clients while the streams are open.
  EXPECT_EQ(Do(port_, "GET", "/healthz").status, 200);

  ctx_.Cancel();
  ASSERT_EQ(done_.wait_for(std::chrono::seconds(20)), std::future_status::ready);
  // get() empties the future, which is the case the valid() test in TearDown is there for.
  EXPECT_TRUE(done_.get().has_value());
  for (auto& s : streams) EXPECT_TRUE(s->WaitEnd(std::chrono::seconds(5)));
  EXPECT_FALSE(studiotest::Accepting(port_));
  // The job was cancelled rather than left running.
  for (int i = 0; i < 500 && cancelled_ == 0; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  EXPECT_EQ(cancelled_, 1);
}

TEST_F(LiveTest, KeepAliveAndPipelining) {
  Start();
  // Two requests on one connection, the second sent before the first reply was read.
  int fd = -1;
  {
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_port = htons(static_cast<uint16_t>(port_));
    sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    fd = ::socket(AF_INET, SOCK_STREAM, 0);
    ASSERT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa), 0);
  }
  std::string host = "Host: 127.0.0.1:" + std::to_string(port_) + "\r\n";
  // Only the second request asks for the connection to close. The first must leave it open, and
  // the close after the second reply is what ends the reading loop below.
  std::string req = "GET /healthz HTTP/1.1\r\n" + host + "\r\nGET /api/local/v1/presets HTTP/1.1\r\n" + host +
                    "Connection: close\r\n\r\n";
  // MSG_NOSIGNAL turns a write to a closed connection into an error return; a SIGPIPE would end
  // the whole test program.
  ASSERT_EQ(::send(fd, req.data(), req.size(), MSG_NOSIGNAL), static_cast<ssize_t>(req.size()));
  std::string got;
  char buf[4096];
  for (int i = 0; i < 200; ++i) {
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, 100) <= 0) continue;
    ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n <= 0) break;
    got.append(buf, static_cast<size_t>(n));
  }
  ::close(fd);
  EXPECT_THAT(got, HasSubstr("{\"status\":\"ok\",\"version\":\"0.1.0\"}\n"));
  EXPECT_THAT(got, HasSubstr("\"resolutions\":[\"720p\",\"1080p\",\"4k\"]}\n"));
  EXPECT_THAT(got, HasSubstr("Connection: close"));
}

TEST_F(LiveTest, MalformedRequestsAreRefused) {
  Start();
  struct Case {
    std::string raw;
    std::string want;
  } cases[] = {
      {"GET /healthz HTTP/1.1\r\n\r\n", "HTTP/1.1 400"},                                 // no Host
      {"GET /healthz HTTP/1.1\r\nHost: a:1\r\nHost: b:2\r\n\r\n", "HTTP/1.1 400"},     // two Hosts
      {"NOT A REQUEST\r\n\r\n", "HTTP/1.1 400"},
      {"GET /bad%zz HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n", "HTTP/1.1 400"},
  };
  // Each case has its own connection, so a server that closes after refusing one request does not
  // disturb the next.
  for (auto& c : cases) {
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_port = htons(static_cast<uint16_t>(port_));
    sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    ASSERT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa), 0);
    ::send(fd, c.raw.data(), c.raw.size(), MSG_NOSIGNAL);
    std::string got;
    char buf[4096];
    for (int i = 0; i < 100; ++i) {
      pollfd p{fd, POLLIN, 0};
      if (::poll(&p, 1, 100) <= 0) continue;
      ssize_t n = ::recv(fd, buf, sizeof buf, 0);
      if (n <= 0) break;
      got.append(buf, static_cast<size_t>(n));
    }
    ::close(fd);
    EXPECT_TRUE(got.starts_with(c.want)) << c.raw << " -> " << got;
  }
}

TEST_F(LiveTest, LargeBodiesAreCutAtTheLimit) {
  Start();
  // Over 2 MiB: the JSON is cut and fails to decode, whatever the client does about Expect.
  std::string body = json{{"yaml", std::string(3 << 20, ' ')}}.dump();
  auto headers = SameOrigin(port_);
  headers["Expect"] = "100-continue";
  auto r = Do(port_, "PUT", Api("/project"), headers, body);
  EXPECT_EQ(r.status, 400);
  EXPECT_EQ(r.body, "{\"error\":\"unexpected EOF\"}\n");
  EXPECT_EQ(base::ReadFile(ws_ + "/frim.yaml").value(), kBoard);
}

// A body over the transport's limit gets the endpoint's own reply, as for a body cut at the
// endpoint's limit, whether or not the client waits for the go-ahead: never a bare
// transport error.
TEST_F(LiveTest, BodiesOverTheTransportLimitGetTheEndpointsReply) {
  Start();
  struct Case {
    std::string label, method, path;
    bool expect100;
    int status;
    std::string body;  // the reply's body
  } cases[] = {
      {"project, waiting", "PUT", "/project", true, 400, "{\"error\":\"unexpected EOF\"}\n"},
      {"project, not waiting", "PUT", "/project", false, 400, "{\"error\":\"unexpected EOF\"}\n"},
      {"validate checks the file on disk", "POST", "/project/validate", true, 200, ""},
      {"export", "POST", "/subtitles/export", true, 400, "{\"error\":\"unexpected EOF\"}\n"},
  };
  // One byte over 64 MiB. This length is only announced: the sender below stops after at most 160
  // parts of 64 KiB, which is 10 MiB.
  const size_t declared = (64u << 20) + 1;
  for (auto& c : cases) {
    SCOPED_TRACE(c.label);
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_port = htons(static_cast<uint16_t>(port_));
    sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    ASSERT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa), 0);
    std::string host = "127.0.0.1:" + std::to_string(port_);
    std::string head = c.method + " " + Api(c.path) + " HTTP/1.1\r\nHost: " + host + "\r\nOrigin: http://" + host +
                       "\r\nContent-Type: application/json\r\nContent-Length: " + std::to_string(declared) + "\r\n" +
                       (c.expect100 ? "Expect: 100-continue\r\n" : "") + "\r\n";
    ASSERT_TRUE(::send(fd, head.data(), head.size(), MSG_NOSIGNAL) > 0);
    // The body, as far as the server takes it: a JSON text far longer than any endpoint reads.
    std::thread sender([fd] {
      // The opening of the JSON text is 9 characters, so the first part is exactly 64 KiB like the
      // parts of spaces that follow it.
      std::string part = "{\"yaml\":\"" + std::string(64 * 1024 - 9, ' ');
      for (int i = 0; i < 160; ++i) {
        if (::send(fd, part.data(), part.size(), MSG_NOSIGNAL) <= 0) break;
        part.assign(64 * 1024, ' ');
      }
    });
    std::string got;
    char buf[4096];
    for (int i = 0; i < 200; ++i) {
      pollfd p{fd, POLLIN, 0};
      if (::poll(&p, 1, 100) <= 0) continue;
      ssize_t n = ::recv(fd, buf, sizeof buf, 0);
      if (n <= 0) break;
      got.append(buf, static_cast<size_t>(n));
    }
    ::shutdown(fd, SHUT_RDWR);
    // The shutdown makes a blocked send return, so this join can finish. Closing waits until after
    // it, because the thread still uses the descriptor and a closed number could be given to
    // another socket.
    sender.join();
    ::close(fd);
    if (c.expect100) {
      ASSERT_TRUE(got.starts_with("HTTP/1.1 100 Continue\r\n\r\n")) << got.substr(0, 200);
      // The interim reply is removed so that the final status line stands at the start, where the
      // checks below look for it.
      got.erase(0, std::string("HTTP/1.1 100 Continue\r\n\r\n").size());
    }
    EXPECT_TRUE(got.starts_with("HTTP/1.1 " + std::to_string(c.status) + " ")) << got.substr(0, 300);
    EXPECT_THAT(got, HasSubstr("Content-Type: application/json\r\n"));
    EXPECT_THAT(got, HasSubstr("Connection: close\r\n"));
    auto split = got.find("\r\n\r\n");
    ASSERT_NE(split, std::string::npos);
    std::string body = got.substr(split + 4);
    // An empty expected body marks the validate case, whose reply carries computed values, so only
    // its verdict is checked.
    if (c.body.empty()) {
      EXPECT_THAT(body, HasSubstr("\"valid\":true")) << body;
    } else {
      EXPECT_EQ(body, c.body);
    }
  }
  EXPECT_EQ(base::ReadFile(ws_ + "/frim.yaml").value(), kBoard);
}

}  // namespace
