// The demo's page server (tools/serve_static): the folder it is given, and nothing beyond it.
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "base/process.h"
#include "client.h"
#include "support/support.h"

namespace {

// Starts the page server as a separate process on a scratch folder and sends it a table of
// requests over loopback. A second scratch folder holds a file that must never come back,
// reachable from the first by a file link, a directory link and climbing paths. Each reply is
// checked for its status, for its type and body where the table gives them, and for the absence of
// the outside file's text. The process is killed at the end.
TEST(ServeStatic, ServesTheFolderAndNothingBeyondIt) {
  frimtest::Scratch site, outside;
  site.Write("index.html", "<p>hi</p>");
  site.Write("app.js", "let x;");
  outside.Write("secret.txt", "secret");
  ASSERT_EQ(::symlink((outside.path() + "/secret.txt").c_str(), (site.path() + "/link.txt").c_str()), 0);
  ASSERT_EQ(::symlink(outside.path().c_str(), (site.path() + "/dirlink").c_str()), 0);
  ASSERT_EQ(::mkfifo((site.path() + "/fifo").c_str(), 0600), 0);
  // The climbing targets go up one level and down into this name, so they reach the outside file
  // when both scratch folders share a parent.
  const std::string outsideName = std::filesystem::path(outside.path()).filename();

  const int port = studiotest::FreePort();
  base::ProcessOptions o;
  o.path = SERVE_STATIC;
  o.args = {site.path(), std::to_string(port)};
  auto server = base::Process::Start(base::Context::Background(), std::move(o));
  ASSERT_TRUE(server) << server.error().message();
  // A started process is not yet a listening one, so the port is polled for about five seconds
  // before the first request.
  for (int i = 0; i < 500 && !studiotest::Accepting(port); ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  ASSERT_TRUE(studiotest::Accepting(port));

  struct Case {
    std::string method, target;
    int status;
    std::string type, body;  // empty: not checked
  } cases[] = {
      {"GET", "/", 200, "text/html; charset=utf-8", "<p>hi</p>"},
      {"HEAD", "/index.html", 200, "text/html; charset=utf-8", ""},
      {"GET", "/app.js?v=2", 200, "text/javascript; charset=utf-8", "let x;"},
      {"GET", "/link.txt", 404, "", ""},                              // a link out of the folder
      {"GET", "/dirlink/secret.txt", 404, "", ""},                    // a directory link out of it
      {"GET", "/%2e%2e/" + outsideName + "/secret.txt", 404, "", ""},  // an encoded climb
      {"GET", "/../" + outsideName + "/secret.txt", 404, "", ""},
      {"GET", "/fifo", 404, "", ""},  // answered at once, not a reader that blocks forever
      {"POST", "/", 405, "", ""},
  };
  for (const auto& c : cases) {
    // The five-second limit turns a request that hangs, as opening a FIFO with no writer can, into
    // a failed case.
    auto r = studiotest::Do(port, c.method, c.target, {}, "", std::chrono::seconds(5));
    ASSERT_TRUE(r.ok) << c.method << " " << c.target;
    EXPECT_EQ(r.status, c.status) << c.method << " " << c.target;
    if (!c.type.empty()) {
      EXPECT_EQ(r.header("content-type"), c.type) << c.target;
    }
    if (!c.body.empty()) {
      EXPECT_EQ(r.body, c.body) << c.target;
    }
    EXPECT_EQ(r.body.find("secret"), std::string::npos) << c.target;
  }
  (*server)->Kill();
}

}  // namespace
