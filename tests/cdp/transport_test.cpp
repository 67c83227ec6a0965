// The DevTools transport, launch and attach against a browser stand-in: a shell script that
// prints what a browser prints, and a WebSocket peer that answers as a browser answers.
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <filesystem>
#include <map>
#include <optional>
#include <mutex>
#include <thread>

#include <gtest/gtest.h>

#include "cdp/cdp.h"
#include "base/process.h"
#include "cdp/internal.h"
#include "fake_devtools.h"
#include "helpers.h"
#include "support/support.h"

namespace {

using namespace std::chrono_literals;
using cdptest::FakeDevtools;
using cdptest::json;

::testing::Environment* const kTmp = ::testing::AddGlobalTestEnvironment(new cdptest::PrivateTmp);

base::Context Bg() { return base::Context::Background(); }

// Answers every command with an empty result, except what `special` answers.
FakeDevtools::Responder Answering(std::function<std::optional<json>(const json&)> special = nullptr) {
  // The callback is captured by value, because the responder is kept by the peer after this
  // function has returned. A nullopt from it means "not mine" and falls through to the empty
  // result.
  return [special](const json& cmd) -> std::vector<std::string> {
    if (special) {
      if (auto r = special(cmd)) return {FakeDevtools::Reply(cmd, *r)};
    }
    return {FakeDevtools::Reply(cmd, json::object())};
  };
}

// A browser's standard behaviour during attach, with one page target already open.
std::optional<json> BrowserLike(const json& cmd) {
  // The service worker is listed before the page, so attaching has to choose by type and not take
  // the first entry. Commands not named here get nullopt, which Answering turns into an empty
  // result.
  std::string m = cmd["method"];
  if (m == "Target.getTargets") {
    return json{{"targetInfos", json::array({json{{"targetId", "SW"}, {"type", "service_worker"}},
                                             json{{"targetId", "T1"}, {"type", "page"}}})}};
  }
  if (m == "Target.attachToTarget") return json{{"sessionId", "S1"}};
  return std::nullopt;
}

// A stand-in browser: records its arguments, writes some stderr noise, announces `wsURL`
// and stays alive until killed.
std::string FakeBrowser(const frimtest::Scratch& dir, const std::string& wsURL, int noiseLines = 1) {
  // printf repeats its format for each argument, so the file holds one argument per line. It is
  // written before the DevTools line is announced, so it is complete once Launch has connected.
  std::string script = "#!/bin/sh\nprintf '%s\\n' \"$@\" > " + dir.path() + "/args\n";
  for (int i = 1; i <= noiseLines; ++i) script += "echo 'noise " + std::to_string(i) + "' >&2\n";
  // exec puts sleep in the place of the shell, so the process that was started is the one that
  // stays alive, and killing it leaves no child behind.
  script += "echo 'DevTools listening on " + wsURL + "' >&2\nexec sleep 60\n";
  std::string p = dir.Write("chrome.sh", script);
  ::chmod(p.c_str(), 0755);
  return p;
}

std::vector<std::string> Methods(const std::vector<json>& cmds) {
  std::vector<std::string> out;
  for (auto& c : cmds) out.push_back(c["method"]);
  return out;
}

// ---- pure pieces ----

TEST(LaunchArgs, OrderAndConditions) {
  struct Case {
    bool headless;
    int w, h, scale;
  } cases[] = {{true, 1440, 900, 1}, {false, 800, 600, 2}};
  // The two rows differ in every input, so a swapped width and height or a fixed scale would show
  // in one of them.
  for (const auto& c : cases) {
    auto a = cdp::launchArgs("/tmp/p", c.w, c.h, c.scale, c.headless);
    std::vector<std::string> want;
    if (c.headless) want.push_back("--headless=new");
    for (std::string s : {"--remote-debugging-port=0", "--user-data-dir=/tmp/p", "--no-first-run",
                          "--no-default-browser-check", "--disable-background-networking", "--disable-extensions",
                          "--disable-sync", "--mute-audio", "--hide-scrollbars", "--disable-gpu",
                          "--in-process-gpu"}) {
      want.push_back(s);
    }
    want.push_back("--window-size=" + std::to_string(c.w) + "," + std::to_string(c.h));
    want.push_back("--force-device-scale-factor=" + std::to_string(c.scale));
    // The expectation asks for the effective user just as the running process sees it, so the test
    // holds both for root and for an ordinary user.
    if (::geteuid() == 0) want.push_back("--no-sandbox");
    // The start page is a positional argument and comes after all switches.
    want.push_back("about:blank");
    EXPECT_EQ(a, want) << "headless=" << c.headless;
  }
}

TEST(ExplainNetError, Table) {
  struct {
    std::string in, want;
  } cases[] = {
      {"net::ERR_CONNECTION_REFUSED", "connection refused — nothing is listening at that address"},
      {"net::ERR_CONNECTION_TIMED_OUT", "connection timed out"},
      {"net::ERR_TIMED_OUT", "connection timed out"},
      {"net::ERR_NAME_NOT_RESOLVED", "DNS lookup failed"},
      {"net::ERR_ABORTED", "net::ERR_ABORTED"},
  };
  // Both timeout codes map to the same words, and a code without an explanation comes back
  // unchanged instead of as an empty text.
  for (const auto& c : cases) EXPECT_EQ(cdp::explainNetError(c.in), c.want) << c.in;
}

TEST(NavigationAllowed, Table) {
  // The file rows need a real workspace with a real page in it, so that the path inside the root
  // and the one outside can be told apart.
  frimtest::Scratch ws;
  std::string page = ws.Write("site/index.html", "<p>hi</p>");
  struct {
    std::string url;
    bool allowFile;
    std::string root;
    std::string err;  // empty: allowed
  } cases[] = {
      {"about:blank", false, "", ""},
      {"http://127.0.0.1:8080/x", false, "", ""},
      {"https://example.com/", false, "", ""},
      {"example.com/page", false, "", "url scheme is required"},
      {"http://169.254.169.254/latest/meta-data", false, "", "link-local address is not allowed"},
      {"ftp://example.com/f", false, "", "scheme \"ftp\" is not allowed"},
      {"file://" + page, false, ws.path(), "file urls are disabled"},
      {"file://" + page, true, ws.path(), ""},
      {"file:///etc/passwd", true, ws.path(), "file url escapes workspace"},
  };
  // An empty err means the URL must be allowed; otherwise the message has to match in full. The
  // same file URL appears with allowFile off and on, so only the flag decides between those two
  // rows.
  for (const auto& c : cases) {
    auto r = cdp::navigationAllowed(c.url, c.allowFile, c.root);
    if (c.err.empty()) {
      EXPECT_TRUE(r.has_value()) << c.url << ": " << r.error().message();
    } else {
      ASSERT_FALSE(r.has_value()) << c.url;
      EXPECT_EQ(r.error().message(), c.err) << c.url;
    }
  }
  // The bracket of the IPv6 host is never closed. Only the refusal is checked here, not its
  // wording.
  EXPECT_FALSE(cdp::navigationAllowed("http://[::1", false, "").has_value());
}

TEST(StderrLog, KeepsTheLast40Lines) {
  cdp::stderrLog log;
  // An empty log gives an empty string without the "chrome stderr:" heading, so nothing is
  // appended to an error when the browser printed nothing.
  EXPECT_EQ(log.String(), "");
  for (int i = 1; i <= 41; ++i) log.Add("line " + std::to_string(i));
  std::string s = log.String();
  EXPECT_EQ(s.rfind("chrome stderr:\nline 2\nline 3\n", 0), 0u) << s;
  EXPECT_EQ(s.find("line 1\n"), std::string::npos);
  EXPECT_TRUE(s.ends_with("\nline 41")) << s;
}

TEST(Base64, Decode) {
  struct {
    std::string in, want;
    bool ok;
  } cases[] = {{"aGVsbG8=", "hello", true}, {"aGk=", "hi", true}, {"", "", true}, {"aGVsbG8", "", false},
               {"a*VsbG8=", "", false}, {"aG=k", "", false}};
  // Decoding is strict: seven characters without padding, a character outside the alphabet and an
  // '=' before the end all fail, while an empty input is a valid empty output.
  for (const auto& c : cases) {
    auto r = cdp::decodeBase64(c.in);
    EXPECT_EQ(r.has_value(), c.ok) << c.in;
    if (r && c.ok) {
      EXPECT_EQ(*r, c.want);
    }
  }
}

// ---- transport ----

struct Dialed {
  // Members are destroyed in reverse order, so the browser object goes first, while the peer it is
  // connected to still exists.
  FakeDevtools fake;
  std::unique_ptr<cdp::Browser> b;
  explicit Dialed(FakeDevtools::Responder r = Answering()) {
    // The responder has to be in place before dialing, so that no command can arrive ahead of it.
    fake.SetResponder(std::move(r));
    auto d = cdp::Browser::Dial(Bg(), fake.URL(), false, "");
    // A constructor cannot use the ASSERT macros, which return from the function. A failed dial
    // leaves b null instead, and each test checks that before using it.
    EXPECT_TRUE(d.has_value()) << (d ? "" : d.error().message());
    if (d) b = std::move(*d);
  }
};

TEST(Call, IdsStartAtOneAndMessagesCarryOnlyWhatIsGiven) {
  Dialed d;
  ASSERT_TRUE(d.b);
  ASSERT_TRUE(d.b->call(Bg(), "", "Browser.getVersion").has_value());
  ASSERT_TRUE(d.b->call(Bg(), "S1", "Page.enable", json{{"a", 1}}).has_value());
  ASSERT_TRUE(d.b->call(Bg(), "", "Target.getTargets").has_value());
  auto got = d.fake.Received();
  // Exactly three messages also show that dialing alone sends no command; otherwise the first call
  // would not have id 1.
  ASSERT_EQ(got.size(), 3u);
  // Whole objects are compared, so a params or sessionId key sent with an empty value would fail
  // the test. An empty session string means that the key is left out.
  EXPECT_EQ(got[0], (json{{"id", 1}, {"method", "Browser.getVersion"}}));
  EXPECT_EQ(got[1], (json{{"id", 2}, {"method", "Page.enable"}, {"params", {{"a", 1}}}, {"sessionId", "S1"}}));
  EXPECT_EQ(got[2]["id"], 3);
}

TEST(Call, Replies) {
  struct {
    std::string name;
    std::string reply;  // %ID% is replaced by the command id
    bool ok;
    // A success yields the result's JSON text as it stands. A reply without a result is a success
    // with an empty string, and an error wins even when a result comes with it.
    std::string want;  // the raw result or the error text
  } cases[] = {
      {"result", R"({"id":%ID%,"result":{"x":1}})", true, R"({"x":1})"},
      {"no result", R"({"id":%ID%})", true, ""},
      {"error", R"({"id":%ID%,"error":{"code":-32000,"message":"No node found"}})", false, "No node found"},
      {"result and error", R"({"id":%ID%,"result":{},"error":{"message":"boom"}})", false, "boom"},
  };
  for (const auto& c : cases) {
    Dialed d([&](const json& cmd) -> std::vector<std::string> {
      std::string r = c.reply;
      // The marker is four characters long, and the real id has to take its place, because a reply
      // is matched to its call by id.
      r.replace(r.find("%ID%"), 4, std::to_string(cmd["id"].get<int64_t>()));
      return {r};
    });
    ASSERT_TRUE(d.b);
    auto r = d.b->call(Bg(), "", "X.y");
    ASSERT_EQ(r.has_value(), c.ok) << c.name;
    EXPECT_EQ(r ? *r : r.error().message(), c.want) << c.name;
  }
}

TEST(Call, JunkStrayRepliesAndEventsDoNotDisturb) {
  // Each command first draws broken JSON, a reply to an id that was never issued, an event and a
  // reply whose id is a string. The true reply comes last, so the call gets it only if the reader
  // survives the others.
  Dialed d([](const json& cmd) -> std::vector<std::string> {
    return {"this is not json", R"({"id":987654,"result":{"stale":true}})", R"({"method":"Page.loadEventFired","params":{}})",
            R"({"id":"seven","result":{}})", FakeDevtools::Reply(cmd, {{"fine", true}})};
  });
  ASSERT_TRUE(d.b);
  // Repeating the call shows that the noise leaves no state behind: a stray reply kept from one
  // round would turn up in the next.
  for (int i = 0; i < 3; ++i) {
    auto r = d.b->call(Bg(), "", "X.y");
    ASSERT_TRUE(r.has_value()) << r.error().message();
    EXPECT_EQ(*r, R"({"fine":true})");
  }
}

TEST(Call, DeadlinesAndLateReplies) {
  std::atomic<int> n{0};
  // The responder has to be built before the Dialed it belongs to, so it reaches the peer through
  // this pointer, which is filled in once d exists. No command is sent before that.
  FakeDevtools* fake = nullptr;
  cdptest::LateThreads late;
  Dialed d([&](const json& cmd) -> std::vector<std::string> {
    // The first command is answered only after its caller gave up.
    if (n++ == 0) {
      // The thread copies cmd, because the reference ends when the responder returns. Waiting in a
      // separate thread lets the responder return at once with no reply.
      late.Start([fake, cmd] {
        std::this_thread::sleep_for(400ms);
        fake->Send(FakeDevtools::Reply(cmd, {{"late", true}}));
      });
      return {};
    }
    return {FakeDevtools::Reply(cmd, {{"n", cmd["id"]}})};
  });
  // Declared after d and so destroyed before it: the late thread is joined while the peer it sends
  // through is still alive, even when an ASSERT leaves the test early.
  cdptest::LateThreads::Joined joinLate{late};
  fake = &d.fake;
  ASSERT_TRUE(d.b);
  // The call gives up at 150 ms and the reply is sent at about 400 ms, so the deadline is certain
  // to pass first.
  auto r = d.b->call(base::Context::WithTimeout(Bg(), 150ms), "", "Slow.method");
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().message(), "cdp Slow.method: context deadline exceeded");
  EXPECT_TRUE(r.error().Is(base::Kind::DeadlineExceeded));
  std::this_thread::sleep_for(600ms);  // let the late reply arrive and be dropped
  auto r2 = d.b->call(Bg(), "", "X.y");
  ASSERT_TRUE(r2.has_value()) << r2.error().message();
  // The peer echoes the id it was sent. Getting 2 shows that the dropped reply to command 1 was
  // not handed to this call.
  EXPECT_EQ(*r2, R"({"n":2})");

  // A deadline the caller set is kept, even one already past: no 15 s are granted instead.
  auto past = base::Context::WithDeadline(Bg(), base::Clock::now() - 1s);
  auto r3 = d.b->call(past, "", "X.y");
  ASSERT_FALSE(r3.has_value());
  EXPECT_TRUE(r3.error().IsCancellation()) << r3.error().message();
}

TEST(Call, BrokenConnectionFailsTheWaitingCallAndEveryLaterOne) {
  FakeDevtools* fake = nullptr;
  Dialed d([&](const json&) -> std::vector<std::string> {
    // The connection is cut after the command has arrived and without a reply, so the call is
    // already waiting when the failure comes.
    fake->Drop();
    return {};
  });
  fake = &d.fake;
  ASSERT_TRUE(d.b);
  auto r = d.b->call(Bg(), "", "X.y");
  ASSERT_FALSE(r.has_value());
  // The first failure is remembered: later calls have to return this very text and not an error of
  // their own from writing to a dead socket.
  std::string first = r.error().message();
  EXPECT_EQ(first.rfind("devtools read: ", 0), 0u) << first;
  for (int i = 0; i < 2; ++i) {
    auto again = d.b->call(Bg(), "", "X.z");
    ASSERT_FALSE(again.has_value());
    EXPECT_EQ(again.error().message(), first);
  }
  EXPECT_EQ(d.fake.Received().size(), 1u) << "later calls must not be sent";
}

TEST(Call, CloseWhileWaitingSaysBrowserClosed) {
  Dialed d([](const json&) -> std::vector<std::string> { return {}; });
  ASSERT_TRUE(d.b);
  std::thread closer([&] {
    // Close waits until the command has reached the peer, so it ends a call in flight and not one
    // that has yet to be sent.
    d.fake.WaitReceived(1);
    d.b->Close();
  });
  auto r = d.b->call(Bg(), "", "Never.answered");
  closer.join();
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().message(), "browser closed");
  auto later = d.b->call(Bg(), "", "X.y");
  ASSERT_FALSE(later.has_value());
  // The interrupted call is told "browser closed", while a call made after the close only has to
  // fail with an error that counts as a cancellation.
  EXPECT_TRUE(later.error().IsCancellation()) << later.error().message();
}

TEST(Call, OversizedMessageFailsTheTransport) {
  Dialed d([](const json& cmd) -> std::vector<std::string> {
    std::string big = R"({"id":)" + cmd["id"].dump() + R"(,"result":{"data":")";
    // The payload alone is 67108864 + 16 = 67108880 bytes, so the message exceeds 64 MiB even
    // before its JSON wrapping is counted.
    big.append((64 << 20) + 16, 'A');
    big += R"("}})";
    return {std::move(big)};
  });
  ASSERT_TRUE(d.b);
  auto r = d.b->call(Bg(), "", "Page.captureScreenshot");
  ASSERT_FALSE(r.has_value());
  // The size limit surfaces as a read failure with the same prefix as a broken connection. A reply
  // that was cut short must not pass for a result.
  EXPECT_EQ(r.error().message().rfind("devtools read: ", 0), 0u) << r.error().message();
}

// ---- launch and attach against the stand-in ----

struct Launched {
  // The order of the members matters on destruction: b goes first, while the peer and the
  // directory holding the script are still there.
  frimtest::Scratch dir;
  FakeDevtools fake;
  std::unique_ptr<cdp::Browser> b;
  std::string err;
  // Zero sizes, a zero scale and an empty colour scheme leave the choice to Launch. The first test
  // below shows what that gives: 1440 by 900, scale 1 and dark.
  Launched(FakeDevtools::Responder r, const std::string& colorScheme = "", int w = 0, int h = 0, int scale = 0,
           bool allowFile = false, const std::string& workspace = "") {
    fake.SetResponder(std::move(r));
    // The argument after scale is headless and is false here, so the recorded arguments begin with
    // the debugging port and not with a headless switch.
    auto l = cdp::Launch(Bg(), FakeBrowser(dir, fake.URL()), w, h, scale, false, colorScheme, allowFile, workspace);
    if (l) {
      b = std::move(*l);
    } else {
      // A failed launch leaves b null and keeps the message, so that a test's ASSERT on b can
      // print the reason.
      err = l.error().message();
    }
  }
  // Reads back what the script recorded, one argument per line. The file exists only once the
  // script has run.
  std::vector<std::string> Args() {
    std::vector<std::string> out;
    std::istringstream in(dir.Read("args"));
    for (std::string l; std::getline(in, l);) out.push_back(l);
    return out;
  }
};

TEST(Launch, AttachesToTheExistingPageAndPreparesIt) {
  ::testing::internal::CaptureStderr();
  Launched l(Answering(BrowserLike));
  std::string echoed = ::testing::internal::GetCapturedStderr();
  ASSERT_TRUE(l.b) << l.err;
  // Each line the browser writes to stderr is echoed with a "chrome: " prefix, including the
  // announcement from which the DevTools address is taken.
  EXPECT_NE(echoed.find("chrome: noise 1\n"), std::string::npos) << echoed;
  EXPECT_NE(echoed.find("chrome: DevTools listening on ws://127.0.0.1:"), std::string::npos) << echoed;
  EXPECT_EQ(l.b->session(), "S1");

  auto got = l.fake.Received();
  // The order is part of the contract: the page session is attached first, then the frame guard,
  // the request interception and both auto-attaches are set up, and only then the display
  // settings. A page that is navigated afterwards finds every guard in place.
  EXPECT_EQ(Methods(got), (std::vector<std::string>{"Target.getTargets", "Target.attachToTarget", "Page.enable",
                                                    "Runtime.enable", "DOM.enable",
                                                    "Page.addScriptToEvaluateOnNewDocument", "Fetch.enable",
                                                    "Target.setAutoAttach", "Target.setAutoAttach",
                                                    "Emulation.setDeviceMetricsOverride", "Emulation.setEmulatedMedia",
                                                    "Browser.setDownloadBehavior"}));
  // This has to be an ASSERT, since the checks below index up to got[11].
  ASSERT_EQ(got.size(), 12u);
  // T1 is the second target in the list, so this shows that the service worker was passed over.
  // With flatten on, messages for the session travel over the same connection and carry a
  // sessionId.
  EXPECT_EQ(got[1]["params"], (json{{"targetId", "T1"}, {"flatten", true}}));
  // Attaching is addressed to the browser itself, so there is no sessionId yet; the commands for
  // the page carry the S1 that this one returned.
  EXPECT_FALSE(got[1].contains("sessionId"));
  EXPECT_EQ(got[2]["sessionId"], "S1");
  EXPECT_FALSE(got[2].contains("params"));
  // The frame guard, registered for every document of the page before anything loads.
  EXPECT_EQ(got[5]["sessionId"], "S1");
  EXPECT_EQ(got[5]["params"], cdp::frameGuardParams());
  EXPECT_NE(got[5]["params"]["source"].get<std::string>().find("window.stop()"), std::string::npos);
  EXPECT_EQ(got[6]["params"], (json{{"patterns", json::array({json{{"urlPattern", "*"},
                                                                     {"resourceType", "Document"},
                                                                     {"requestStage", "Request"}}})}}));
  // waitForDebuggerOnStart holds a new frame or worker until it is released, which leaves time to
  // guard it before any of its code runs.
  EXPECT_EQ(got[7]["params"], (json{{"autoAttach", true}, {"waitForDebuggerOnStart", true}, {"flatten", true}}));
  EXPECT_EQ(got[7]["sessionId"], "S1");
  // The browser session attaches every page the page opens, and shared and service workers.
  EXPECT_FALSE(got[8].contains("sessionId"));
  // Filter entries are tried in order and the first match decides, so the three included types
  // must come before the entry that excludes everything else.
  EXPECT_EQ(got[8]["params"],
            (json{{"autoAttach", true},
                  {"waitForDebuggerOnStart", true},
                  {"flatten", true},
                  {"filter", json::array({json{{"type", "page"}}, json{{"type", "service_worker"}},
                                          json{{"type", "shared_worker"}}, json{{"exclude", true}}})}}));
  // Launched passed zeros for width, height and scale, so these numbers are the defaults.
  EXPECT_EQ(got[9]["params"], (json{{"width", 1440}, {"height", 900}, {"deviceScaleFactor", 1}, {"mobile", false}}));
  EXPECT_EQ(got[10]["params"],
            (json{{"features", json::array({json{{"name", "prefers-color-scheme"}, {"value", "dark"}}})}}));
  EXPECT_EQ(got[11]["params"], (json{{"behavior", "deny"}}));
  EXPECT_FALSE(got[11].contains("sessionId"));

  auto args = l.Args();
  ASSERT_FALSE(args.empty());
  // The recorded command line keeps the order launchArgs gives at its start and end. Flags added
  // for the environment must stay between these two.
  EXPECT_EQ(args.front(), "--remote-debugging-port=0");
  EXPECT_EQ(args.back(), "about:blank");
  EXPECT_EQ(args[1], "--user-data-dir=" + l.b->profileDir());
  EXPECT_TRUE(std::filesystem::is_directory(l.b->profileDir()));
  EXPECT_NE(std::find(args.begin(), args.end(), "--window-size=1440,900"), args.end());
  EXPECT_NE(std::find(args.begin(), args.end(), "--force-device-scale-factor=1"), args.end());

  // The name is copied before the close, because the checks that follow need it once the directory
  // is meant to be gone.
  std::string profile = l.b->profileDir();
  l.b->Close();
  EXPECT_FALSE(std::filesystem::exists(profile));
  EXPECT_TRUE(cdptest::ProcessesMentioning(profile).empty());
}

TEST(Launch, CreatesAPageWhenThereIsNone) {
  Launched l(Answering([](const json& cmd) -> std::optional<json> {
    std::string m = cmd["method"];
    // The only target is of type "browser", which cannot be filmed, so a page has to be created
    // and the id from that reply used for attaching.
    if (m == "Target.getTargets") return json{{"targetInfos", json::array({json{{"targetId", "B"}, {"type", "browser"}}})}};
    if (m == "Target.createTarget") return json{{"targetId", "NEW"}};
    if (m == "Target.attachToTarget") return json{{"sessionId", "S9"}};
    return std::nullopt;
  }), "light", 800, 600, 2);
  ASSERT_TRUE(l.b) << l.err;
  auto got = l.fake.Received();
  ASSERT_GE(got.size(), 3u);
  EXPECT_EQ(got[1]["method"], "Target.createTarget");
  EXPECT_EQ(got[1]["params"], (json{{"url", "about:blank"}}));
  EXPECT_EQ(got[2]["params"]["targetId"], "NEW");
  // The two emulation commands are looked up by name, so this test does not depend on how many
  // guard steps come before them. They must carry the size, scale and scheme passed to Launch.
  for (auto& c : got) {
    if (c["method"] == "Emulation.setDeviceMetricsOverride") {
      EXPECT_EQ(c["params"], (json{{"width", 800}, {"height", 600}, {"deviceScaleFactor", 2}, {"mobile", false}}));
    }
    if (c["method"] == "Emulation.setEmulatedMedia") {
      EXPECT_EQ(c["params"]["features"][0]["value"], "light");
    }
  }
}

// Without a session bus (and here without a system bus either), the browser gets an empty bus
// of its own, live while it runs and gone with it; with buses set, their addresses pass as they
// are and nothing else is started.
TEST(Launch, ABrowserWithoutBusesGetsAnEmptyOneOfItsOwn) {
  if (!base::LookPath("dbus-daemon")) GTEST_SKIP() << "no dbus-daemon on this machine";
  // The environment belongs to the whole test binary. The destructor puts it back even when an
  // ASSERT ends the test early, and the optionals keep "unset" apart from "set but empty".
  struct Saved {
    std::optional<std::string> session, system;
    Saved() {
      if (const char* v = std::getenv("DBUS_SESSION_BUS_ADDRESS")) session = v;
      if (const char* v = std::getenv("DBUS_SYSTEM_BUS_ADDRESS")) system = v;
    }
    ~Saved() {
      if (session) ::setenv("DBUS_SESSION_BUS_ADDRESS", session->c_str(), 1); else ::unsetenv("DBUS_SESSION_BUS_ADDRESS");
      if (system) ::setenv("DBUS_SYSTEM_BUS_ADDRESS", system->c_str(), 1); else ::unsetenv("DBUS_SYSTEM_BUS_ADDRESS");
    }
  } saved;
  auto launch = [](frimtest::Scratch& dir, FakeDevtools& fake) {
    fake.SetResponder(Answering(BrowserLike));
    // The script dumps its bus variables before it announces DevTools, so the file is complete
    // when Launch returns. Sorting puts SESSION ahead of SYSTEM whatever order the environment
    // has.
    std::string script = "#!/bin/sh\nenv | grep '^DBUS_' | sort > " + dir.path() +
                         "/env\n"
                         "a=\"${DBUS_SESSION_BUS_ADDRESS#unix:path=}\"; [ -S \"$a\" ] && echo live > " + dir.path() +
                         "/live\n"
                         "echo 'DevTools listening on " + fake.URL() + "' >&2\nexec sleep 60\n";
    // Stripping the "unix:path=" prefix in the script leaves the socket's path, and -S is true
    // only if a socket is there at that moment. The live file therefore appears only when the bus
    // was up before the browser started.
    std::string p = dir.Write("chrome.sh", script);
    ::chmod(p.c_str(), 0755);
    ::testing::internal::CaptureStderr();
    auto b = cdp::Launch(Bg(), p, 0, 0, 0, true, "", false, "");
    (void)::testing::internal::GetCapturedStderr();
    return b;
  };

  ::unsetenv("DBUS_SESSION_BUS_ADDRESS");
  ::setenv("DBUS_SYSTEM_BUS_ADDRESS", "", 1);
  {
    // Here the session address is unset and the system address is set but empty; both count as
    // missing.
    frimtest::Scratch dir;
    FakeDevtools fake;
    auto b = launch(dir, fake);
    ASSERT_TRUE(b.has_value()) << b.error().message();
    const std::string profile = (*b)->profileDir();
    const std::string addr = "unix:path=" + profile + "/bus";
    // Whether a system bus is running depends on the machine, so the expectation has to follow it:
    // where the socket exists the variable stays empty as it was, otherwise it names the same
    // private bus as the session variable.
    const bool systemSocket = ::access("/run/dbus/system_bus_socket", F_OK) == 0 ||
                              ::access("/var/run/dbus/system_bus_socket", F_OK) == 0;
    EXPECT_EQ(dir.Read("env"), "DBUS_SESSION_BUS_ADDRESS=" + addr + "\nDBUS_SYSTEM_BUS_ADDRESS=" +
                                   (systemSocket ? std::string() : addr) + "\n");
    EXPECT_EQ(dir.Read("live"), "live\n") << "the bus was not listening when the browser started";
    // The bus daemon is recognised by the path of its configuration file, which lies in the
    // profile and so belongs to this browser alone.
    EXPECT_FALSE(cdptest::ProcessesMentioning(profile + "/bus.conf").empty());
    (*b)->Close();
    // Close has to end the daemon as well as the browser, and do so before it returns, because the
    // process table is read at once.
    EXPECT_TRUE(cdptest::ProcessesMentioning(profile + "/bus.conf").empty()) << "the bus outlived its browser";
    EXPECT_FALSE(std::filesystem::exists(profile));
  }

  ::setenv("DBUS_SESSION_BUS_ADDRESS", "unix:path=/nonexistent/session", 1);
  ::setenv("DBUS_SYSTEM_BUS_ADDRESS", "unix:path=/nonexistent/system", 1);
  {
    frimtest::Scratch dir;
    FakeDevtools fake;
    auto b = launch(dir, fake);
    ASSERT_TRUE(b.has_value()) << b.error().message();
    // These addresses lead nowhere, yet they are passed on untouched: a value that is set counts
    // as the user's choice and is not tested for a live bus.
    EXPECT_EQ(dir.Read("env"),
              "DBUS_SESSION_BUS_ADDRESS=unix:path=/nonexistent/session\nDBUS_SYSTEM_BUS_ADDRESS=unix:path=/nonexistent/system\n");
    EXPECT_TRUE(cdptest::ProcessesMentioning((*b)->profileDir() + "/bus.conf").empty());
    EXPECT_FALSE(std::filesystem::exists((*b)->profileDir() + "/bus"));
  }
}

TEST(Launch, FailuresLeaveNothingBehind) {
  struct Case {
    std::string name;
    // Receives the case's own directory and peer, so that a script can announce the peer's real
    // address.
    std::function<std::string(frimtest::Scratch&, FakeDevtools&)> browser;  // returns the path
    FakeDevtools::Responder responder;
    std::vector<std::string> wantParts;  // in this order
    std::vector<std::string> absent;
  };
  auto exitsAtOnce = [](frimtest::Scratch& dir, FakeDevtools&) {
    std::string s = "#!/bin/sh\ni=1\nwhile [ $i -le 45 ]; do echo \"line $i\" >&2; i=$((i+1)); done\nexit 1\n";
    std::string p = dir.Write("chrome.sh", s);
    ::chmod(p.c_str(), 0755);
    return p;
  };
  Case cases[] = {
      {"empty path", [](frimtest::Scratch&, FakeDevtools&) { return std::string(); }, nullptr,
       {"chrome path is empty"}, {}},
      {"missing executable", [](frimtest::Scratch& d, FakeDevtools&) { return d.path() + "/nope"; }, nullptr,
       {"fork/exec ", "no such file or directory"}, {}},
      {"exits at once", exitsAtOnce, nullptr,
       {"chrome exited before DevTools was ready\nchrome stderr:\nline 6\nline 7\n", "\nline 45"}, {"line 5\n"}},
      {"no session",
       [](frimtest::Scratch& d, FakeDevtools& f) { return FakeBrowser(d, f.URL()); },
       Answering([](const json& cmd) -> std::optional<json> {
         // Only the target list is answered properly. The attach falls through to an empty result,
         // that is, a success without a sessionId, which has to be reported as a failure of its
         // own.
         if (cmd["method"] == "Target.getTargets") return BrowserLike(cmd);
         return std::nullopt;
       }),
       {"cdp attach returned no session\nchrome stderr:\nnoise 1\n"}, {}},
      {"attach step fails",
       [](frimtest::Scratch& d, FakeDevtools& f) { return FakeBrowser(d, f.URL()); },
       [](const json& cmd) -> std::vector<std::string> {
         // The failing step comes midway through the setup, when the process, the connection and
         // the session already exist, so all of them have to be undone.
         if (cmd["method"] == "Fetch.enable") {
           return {json{{"id", cmd["id"]}, {"error", {{"message", "Fetch domain unavailable"}}}}.dump()};
         }
         if (auto r = BrowserLike(cmd)) return {FakeDevtools::Reply(cmd, *r)};
         return {FakeDevtools::Reply(cmd, json::object())};
       },
       {"Fetch domain unavailable\nchrome stderr:\n"}, {}},
      {"dial refused",
       [](frimtest::Scratch& d, FakeDevtools&) {
         return FakeBrowser(d, "ws://127.0.0.1:1/devtools/browser/x");
       },
       // The DevTools line may or may not have reached the tail yet when the dial fails.
       nullptr, {"devtools dial: ", "\nchrome stderr:\nnoise 1"}, {}},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    frimtest::Scratch dir;
    FakeDevtools fake;
    // Rows without a responder fail before any command is sent, so the peer's own setting can
    // stay.
    if (c.responder) fake.SetResponder(c.responder);
    std::string path = c.browser(dir, fake);
    ::testing::internal::CaptureStderr();
    auto r = cdp::Launch(Bg(), path, 0, 0, 0, true, "", false, "");
    (void)::testing::internal::GetCapturedStderr();
    ASSERT_FALSE(r.has_value());
    std::string msg = r.error().message();
    // The search resumes behind the previous match, so the parts have to appear in the listed
    // order: the cause first, then the heading and the tail of the browser's stderr.
    size_t at = 0;
    for (auto& part : c.wantParts) {
      size_t f = msg.find(part, at);
      EXPECT_NE(f, std::string::npos) << "missing " << part << " in:\n" << msg;
      if (f != std::string::npos) at = f + part.size();
    }
    for (auto& a : c.absent) EXPECT_EQ(msg.find(a), std::string::npos) << msg;
    // Both checks cover the whole private temporary directory and not just this case, so a profile
    // or process left by an earlier test would fail here as well.
    EXPECT_TRUE(cdptest::ProfileDirs().empty());
    EXPECT_TRUE(cdptest::OurBrowsers().empty());
  }
}

// ---- the document guard and page operations against the stand-in ----

TEST(Guard, EveryPausedDocumentRequestIsAnswered) {
  frimtest::Scratch ws;
  std::string page = ws.Write("index.html", "<p>x</p>");
  struct {
    std::string url;
    bool allowFile;
    std::string want;  // the answering method
  } cases[] = {
      {"about:blank", false, "Fetch.continueRequest"},
      {"http://127.0.0.1:9/app", false, "Fetch.continueRequest"},
      {"ftp://files.example.com/a", false, "Fetch.failRequest"},
      {"http://169.254.169.254/latest/meta-data/", false, "Fetch.failRequest"},
      {"file://" + page, true, "Fetch.continueRequest"},
      {"file://" + page, false, "Fetch.failRequest"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.url);
    // The file permission and the workspace are fixed at launch, so each row needs a browser of
    // its own.
    Launched l(Answering(BrowserLike), "", 0, 0, 0, c.allowFile, ws.path());
    ASSERT_TRUE(l.b) << l.err;
    // Commands from the setup are already recorded. The count taken here is also the index at
    // which the answer to the event will appear.
    size_t before = l.fake.Received().size();
    l.fake.Send(json{{"method", "Fetch.requestPaused"},
                     {"sessionId", "S1"},
                     {"params", {{"requestId", "R7"}, {"request", {{"url", c.url}, {"method", "GET"}}}}}}
                    .dump());
    ASSERT_TRUE(l.fake.WaitReceived(before + 1));
    json answer = l.fake.Received()[before];
    // A paused request blocks its document until it is answered, so a refusal has to be sent as a
    // command too; staying silent would leave the page hanging.
    EXPECT_EQ(answer["method"], c.want);
    EXPECT_EQ(answer["sessionId"], "S1");
    EXPECT_EQ(answer["params"]["requestId"], "R7");
    if (c.want == "Fetch.failRequest") {
      EXPECT_EQ(answer["params"]["errorReason"], "BlockedByClient");
    }
  }
}

// Browser events as the stand-in sends them.
std::string AttachedEvent(const std::string& parent, const std::string& child, const std::string& type,
                          const std::string& targetId = "") {
  // Without a targetId the target is named "X" plus the session, for example XF1 for F1, which
  // keeps targets apart unless a test makes them the same on purpose.
  json e = {{"method", "Target.attachedToTarget"},
            {"params",
             {{"sessionId", child},
              {"targetInfo", {{"targetId", targetId.empty() ? "X" + child : targetId}, {"type", type}}},
              {"waitingForDebugger", true}}}};
  // An event without a sessionId comes from the browser's own session. Popups and shared or
  // service workers arrive that way, frames and dedicated workers through their parent's session.
  if (!parent.empty()) e["sessionId"] = parent;
  return e.dump();
}

std::string PausedEvent(const std::string& sess, const std::string& url, const std::string& frameId = "",
                        const std::string& requestId = "") {
  // The default request id is built from session and URL, such as "R-P1-" followed by the URL, so
  // an expected answer can spell it out without passing one.
  json p = {{"requestId", requestId.empty() ? "R-" + sess + "-" + url : requestId},
            {"request", {{"url", url}, {"method", "GET"}}},
            {"resourceType", "Document"}};
  // The frame id is left out when not given. Tests that depend on telling a page's main frame from
  // a subframe have to pass it.
  if (!frameId.empty()) p["frameId"] = frameId;
  return json{{"method", "Fetch.requestPaused"}, {"sessionId", sess}, {"params", p}}.dump();
}

std::string NavigatingEvent(const std::string& method, const std::string& sess, const std::string& frameId,
                            const std::string& url, const std::string& disposition = "") {
  // The two navigation events share this shape; the disposition is added only where a test gives
  // one.
  json p = {{"frameId", frameId}, {"url", url}};
  if (!disposition.empty()) p["disposition"] = disposition;
  return json{{"method", method}, {"sessionId", sess}, {"params", p}}.dump();
}

struct Sent {
  // An empty session stands for a command sent to the browser itself, without a sessionId.
  std::string method, session;
  json params = nullptr;  // compared when not null
};

// Sends each event and checks the commands it causes, in order; an empty list means none.
void ExpectSteps(Launched& l, const std::vector<std::pair<std::string, std::vector<Sent>>>& steps) {
  for (const auto& [event, want] : steps) {
    SCOPED_TRACE(event);
    // Steps run one after another against one browser, and each counts from the commands seen so
    // far. A later step may therefore rely on sessions attached by an earlier one.
    size_t before = l.fake.Received().size();
    l.fake.Send(event);
    if (want.empty()) {
      // That nothing is sent can only be observed by waiting for a while, so each step with an
      // empty list costs 200 ms.
      std::this_thread::sleep_for(200ms);
      EXPECT_EQ(l.fake.Received().size(), before);
      continue;
    }
    ASSERT_TRUE(l.fake.WaitReceived(before + want.size()));
    std::this_thread::sleep_for(50ms);  // nothing more than wanted
    auto got = l.fake.Received();
    // A failed ASSERT leaves only this helper, not the test that called it, and the remaining
    // steps are skipped.
    ASSERT_EQ(got.size(), before + want.size());
    for (size_t i = 0; i < want.size(); ++i) {
      const json& c = got[before + i];
      EXPECT_EQ(c["method"], want[i].method) << c.dump();
      // A missing sessionId reads as an empty string here, which matches how Sent writes the
      // browser session.
      EXPECT_EQ(c.value("sessionId", ""), want[i].session) << c.dump();
      if (!want[i].params.is_null()) {
        EXPECT_EQ(c["params"], want[i].params) << c.dump();
      }
    }
  }
}

const json kDocuments = {{"patterns", json::array({json{{"urlPattern", "*"}, {"resourceType", "Document"},
                                                         {"requestStage", "Request"}}})}};
// These are the parameters for a page, frame or worker session. The browser session's own
// auto-attach carries a filter in addition.
const json kAutoAttach = {{"autoAttach", true}, {"waitForDebuggerOnStart", true}, {"flatten", true}};

TEST(Guard, EveryTargetIsGuardedBeforeItRuns) {
  // Dedicated workers have no Fetch domain; the stand-in says so as the browser does.
  Launched l([](const json& cmd) -> std::vector<std::string> {
    // A missing Fetch domain must not stop the worker from being released: it goes on to
    // auto-attach and run. Other errors from the same command do stop a target, as a later test
    // shows.
    if (cmd["method"] == "Fetch.enable" && cmd.value("sessionId", "") == "W1") {
      return {json{{"id", cmd["id"]}, {"error", {{"message", "'Fetch.enable' wasn't found"}}}}.dump()};
    }
    if (auto r = BrowserLike(cmd)) return {FakeDevtools::Reply(cmd, *r)};
    return {FakeDevtools::Reply(cmd, json::object())};
  });
  ASSERT_TRUE(l.b) << l.err;
  // The release has to be the last command. A frame let go earlier could request a document or run
  // script before the interception, the guard script and the auto-attach apply to it.
  auto guardedFrame = [](const std::string& s) {
    return std::vector<Sent>{{"Fetch.enable", s, kDocuments},
                             {"Page.enable", s},
                             {"Page.addScriptToEvaluateOnNewDocument", s, cdp::frameGuardParams()},
                             {"Target.setAutoAttach", s, kAutoAttach},
                             {"Runtime.runIfWaitingForDebugger", s}};
  };
  // Workers have no documents or frames, so the two Page commands are left out. Auto-attach stays,
  // since a worker can start workers of its own.
  auto guardedWorker = [](const std::string& s) {
    return std::vector<Sent>{{"Fetch.enable", s, kDocuments}, {"Target.setAutoAttach", s, kAutoAttach},
                             {"Runtime.runIfWaitingForDebugger", s}};
  };
  // A window the page opens, after which the filmed page is brought back to the front.
  auto popup = [&](const std::string& s) {
    auto v = guardedFrame(s);
    v.push_back({"Page.bringToFront", "S1"});
    return v;
  };
  // The rows build on each other: F2 is a child of F1, and PF1 belongs to the popup P1. F9 was
  // never attached, and its request is answered all the same, because the answer goes to the
  // session named in the event.
  ExpectSteps(l, {
                     {AttachedEvent("S1", "F1", "iframe"), guardedFrame("F1")},
                     {AttachedEvent("F1", "F2", "iframe"), guardedFrame("F2")},  // a frame inside the frame
                     {AttachedEvent("S1", "W1", "worker"), guardedWorker("W1")},
                     {AttachedEvent("", "SW1", "service_worker"), guardedWorker("SW1")},
                     {AttachedEvent("", "SH1", "shared_worker"), guardedWorker("SH1")},
                     {AttachedEvent("", "P1", "page"), popup("P1")},
                     {AttachedEvent("P1", "PF1", "iframe"), guardedFrame("PF1")},
                     // Requests are answered in the session they wait in, whoever attached it.
                     {PausedEvent("F2", "http://169.254.169.254/"), {{"Fetch.failRequest", "F2"}}},
                     {PausedEvent("F1", "http://127.0.0.1:9/ok"), {{"Fetch.continueRequest", "F1"}}},
                     {PausedEvent("PF1", "http://[fd00:ec2::254]/"), {{"Fetch.failRequest", "PF1"}}},
                     {PausedEvent("F9", "http://127.0.0.1:9/x"), {{"Fetch.continueRequest", "F9"}}},
                 });
}

TEST(Guard, InterceptionIsOnBeforeATargetRuns) {
  // Fetch.enable and the frame's auto-attach are answered late: the target must not run before.
  std::atomic<bool> answered{false};
  FakeDevtools* fake = nullptr;
  cdptest::LateThreads late;
  Launched l([&](const json& cmd) -> std::vector<std::string> {
    std::string m = cmd["method"];
    if ((m == "Fetch.enable" || m == "Target.setAutoAttach") && cmd.value("sessionId", "") == "SLOW") {
      // answered is captured by reference, which is sound because joinLate joins these threads
      // before the test's locals go; cmd and m are copies, because they end with the responder.
      late.Start([fake, cmd, m, &answered] {
        std::this_thread::sleep_for(300ms);
        // Set before the reply is sent, so a release caused by that reply cannot find it still
        // false. Only the auto-attach sets it, being the later of the two delayed steps.
        if (m == "Target.setAutoAttach") answered = true;
        fake->Send(FakeDevtools::Reply(cmd, json::object()));
      });
      return {};
    }
    if (m == "Runtime.runIfWaitingForDebugger" && cmd.value("sessionId", "") == "SLOW") {
      EXPECT_TRUE(answered.load()) << "the target ran before its interception and auto-attach were on";
    }
    if (auto r = BrowserLike(cmd)) return {FakeDevtools::Reply(cmd, *r)};
    return {FakeDevtools::Reply(cmd, json::object())};
  });
  cdptest::LateThreads::Joined joinLate{late};
  fake = &l.fake;
  ASSERT_TRUE(l.b) << l.err;
  size_t before = l.fake.Received().size();
  l.fake.Send(AttachedEvent("S1", "SLOW", "iframe"));
  // Meanwhile other events are served.
  l.fake.Send(PausedEvent("S1", "http://127.0.0.1:9/meanwhile"));
  // Six commands are due: five to guard and release SLOW, and one answer to the request paused in
  // S1.
  ASSERT_TRUE(l.fake.WaitReceived(before + 6));
  std::this_thread::sleep_for(100ms);
  auto got = l.fake.Received();
  std::vector<std::string> order;
  for (size_t i = before; i < got.size(); ++i) order.push_back(got[i]["method"].get<std::string>() + "@" + got[i].value("sessionId", ""));
  // The answer for S1 stands second, right after Fetch.enable, so it was sent while that command
  // still waited for its reply. Handling one target must not hold up the others.
  EXPECT_EQ(order, (std::vector<std::string>{"Fetch.enable@SLOW", "Fetch.continueRequest@S1", "Page.enable@SLOW",
                                             "Page.addScriptToEvaluateOnNewDocument@SLOW", "Target.setAutoAttach@SLOW",
                                             "Runtime.runIfWaitingForDebugger@SLOW"}));
}

TEST(Guard, TargetsThatCannotBeGuardedNeverRunAndPopupsAreClosed) {
  Launched l([](const json& cmd) -> std::vector<std::string> {
    std::string s = cmd.value("sessionId", "");
    // BADF and BADP fail at the first step and BADA at the last one before the release, so both
    // ends of the sequence are covered.
    if ((cmd["method"] == "Fetch.enable" && (s == "BADF" || s == "BADP")) ||
        (cmd["method"] == "Target.setAutoAttach" && s == "BADA")) {
      return {json{{"id", cmd["id"]}, {"error", {{"message", "No target with given id found"}}}}.dump()};
    }
    if (auto r = BrowserLike(cmd)) return {FakeDevtools::Reply(cmd, *r)};
    return {FakeDevtools::Reply(cmd, json::object())};
  });
  ASSERT_TRUE(l.b) << l.err;
  // No Runtime.runIfWaitingForDebugger may follow a failed step, so the target stays paused. A
  // frame is simply left that way, while a page is closed as well, by its target id and through
  // the browser session.
  ExpectSteps(l, {
                     {AttachedEvent("S1", "BADF", "iframe"), {{"Fetch.enable", "BADF"}}},
                     {AttachedEvent("", "BADP", "page", "TP"),
                      {{"Fetch.enable", "BADP"}, {"Target.closeTarget", "", json{{"targetId", "TP"}}}}},
                     {AttachedEvent("S1", "BADA", "iframe"),
                      {{"Fetch.enable", "BADA"},
                       {"Page.enable", "BADA"},
                       {"Page.addScriptToEvaluateOnNewDocument", "BADA"},
                       {"Target.setAutoAttach", "BADA"}}},
                 });
}

TEST(Guard, APageTheStoryboardDidNotOpenIsClosedWhenItsFirstDocumentIsRefused) {
  Launched l(Answering(BrowserLike));
  ASSERT_TRUE(l.b) << l.err;
  // The parameters are left null and so are not compared; an earlier test has checked them, and
  // here only the order and the session count.
  auto guarded = [](const std::string& s) {
    return std::vector<Sent>{{"Fetch.enable", s},
                             {"Page.enable", s},
                             {"Page.addScriptToEvaluateOnNewDocument", s},
                             {"Target.setAutoAttach", s},
                             {"Runtime.runIfWaitingForDebugger", s}};
  };
  auto popup = [&](const std::string& s) {
    auto v = guarded(s);
    v.push_back({"Page.bringToFront", "S1"});
    return v;
  };
  // A page's main frame has the page's target id, which is why the frame ids here repeat TP1 and
  // TP2. P1 is refused its first document and closed. P2 has loaded one before its refusal, so its
  // window stays, and F1 is a frame and not a page.
  ExpectSteps(l, {
                     {AttachedEvent("", "P1", "page", "TP1"), popup("P1")},
                     {PausedEvent("P1", "http://169.254.169.254/latest/meta-data/", "TP1"),
                      {{"Fetch.failRequest", "P1", json{{"requestId", "R-P1-http://169.254.169.254/latest/meta-data/"},
                                                         {"errorReason", "BlockedByClient"}}},
                       {"Target.closeTarget", "", json{{"targetId", "TP1"}}}}},
                     // One whose first document loads stays open; a later refusal only refuses.
                     {AttachedEvent("", "P2", "page", "TP2"), popup("P2")},
                     {PausedEvent("P2", "http://127.0.0.1:9/popup", "TP2"), {{"Fetch.continueRequest", "P2"}}},
                     {PausedEvent("P2", "http://100.100.100.200/", "TP2"), {{"Fetch.failRequest", "P2"}}},
                     // Frames of the page refuse without closing anything.
                     {AttachedEvent("S1", "F1", "iframe", "TF1"), guarded("F1")},
                     {PausedEvent("F1", "http://168.63.129.16/", "TF1"), {{"Fetch.failRequest", "F1"}}},
                 });
}

TEST(Guard, ThePageItselfAttachedAgainIsLetGo) {
  Launched l(Answering(BrowserLike));
  ASSERT_TRUE(l.b) << l.err;
  // The first event reports the session Launch itself opened and needs no answer. The second is
  // another session on the same target; it is detached and not closed, because closing target T1
  // would take the filmed page away.
  ExpectSteps(l, {
                     {AttachedEvent("", "S1", "page", "T1"), {}},  // the attach of our own
                     {AttachedEvent("", "DUP", "page", "T1"),
                      {{"Target.detachFromTarget", "", json{{"sessionId", "DUP"}}}}},
                 });
}

TEST(Guard, TheFilmedPageStaysWhenItsOwnNavigationIsRefused) {
  Launched l(Answering(BrowserLike));
  ASSERT_TRUE(l.b) << l.err;
  // T1 is the page's main frame. A 204 answer makes the browser keep the document it already
  // shows, where a failed request would put an error page into the film. The same URL in a
  // subframe is failed as usual, so the frame id decides and not the URL.
  ExpectSteps(l, {
                     {PausedEvent("S1", "http://169.254.169.254/", "T1", "R1"),
                      {{"Fetch.fulfillRequest", "S1",
                        json{{"requestId", "R1"}, {"responseCode", 204}, {"responseHeaders", json::array()}}}}},
                     {PausedEvent("S1", "http://169.254.169.254/", "SUBFRAME", "R2"),
                      {{"Fetch.failRequest", "S1", json{{"requestId", "R2"}, {"errorReason", "BlockedByClient"}}}}},
                 });
}

TEST(Guard, FramesStartingDocumentsWithoutRequestsAreSentToAboutBlank) {
  Launched l(Answering(BrowserLike));
  ASSERT_TRUE(l.b) << l.err;
  std::vector<std::pair<std::string, bool>> seen;
  std::mutex seenMu;
  l.b->SetDocumentObserver([&](const std::string& url, bool allowed) {
    // The observer is called while the events are being served and not from the test's own thread,
    // so the list needs a lock on both sides.
    std::lock_guard lock(seenMu);
    seen.emplace_back(url, allowed);
  });
  const std::string started = "Page.frameStartedNavigating", requested = "Page.frameRequestedNavigation";
  // The navigation names the frame, so only that frame goes to about:blank and the rest of the
  // page stays as it is.
  auto blank = [](const std::string& s, const std::string& frame) {
    return std::vector<Sent>{{"Page.navigate", s, json{{"url", "about:blank"}, {"frameId", frame}}}};
  };
  // A data, blob or filesystem document makes no request that Fetch could pause, so it is caught
  // by its navigation events. One navigation may raise both events and is answered once. After FR1
  // has started about:blank, the next data URL counts as new, whatever the case of its scheme. A
  // "newWindow" request is left alone in the frame that asked, and a popup's own main frame is
  // closed instead of blanked.
  ExpectSteps(l, {
                     {NavigatingEvent(requested, "S1", "FR1", "data:text/html,<p>x</p>", "currentTab"), blank("S1", "FR1")},
                     {NavigatingEvent(started, "S1", "FR1", "data:text/html,<p>x</p>"), {}},  // the same one again
                     {NavigatingEvent(started, "S1", "FR1", "about:blank"), {}},
                     {NavigatingEvent(started, "S1", "FR1", "DATA:text/html,again"), blank("S1", "FR1")},
                     {NavigatingEvent(started, "S1", "FR2", "blob:http://127.0.0.1:9/0b1c"), blank("S1", "FR2")},
                     {NavigatingEvent(started, "S1", "FR3", "filesystem:http://127.0.0.1:9/temporary/x.html"),
                      blank("S1", "FR3")},
                     {NavigatingEvent(started, "S1", "FR4", "about:srcdoc"), {}},
                     {NavigatingEvent(started, "S1", "FR4", "http://127.0.0.1:9/"), {}},  // Fetch's to judge
                     {NavigatingEvent(requested, "S1", "FR5", "data:text/html,w", "newWindow"), {}},
                     {AttachedEvent("", "P1", "page", "TP1"),
                      {{"Fetch.enable", "P1"},
                       {"Page.enable", "P1"},
                       {"Page.addScriptToEvaluateOnNewDocument", "P1"},
                       {"Target.setAutoAttach", "P1"},
                       {"Runtime.runIfWaitingForDebugger", "P1"},
                       {"Page.bringToFront", "S1"}}},
                     {NavigatingEvent(started, "P1", "TP1", "blob:http://127.0.0.1:9/pop"),
                      {{"Target.closeTarget", "", json{{"targetId", "TP1"}}}}},
                 });
  std::lock_guard lock(seenMu);
  // Each refused document is reported once, although the first raised two events. The about: and
  // http documents and the new window request are not reported at all from these events.
  EXPECT_EQ(seen, (std::vector<std::pair<std::string, bool>>{{"data:text/html,<p>x</p>", false},
                                                             {"DATA:text/html,again", false},
                                                             {"blob:http://127.0.0.1:9/0b1c", false},
                                                             {"filesystem:http://127.0.0.1:9/temporary/x.html", false},
                                                             {"blob:http://127.0.0.1:9/pop", false}}));
}

// The event thread never waits for a reply: a flood of events that arrives while a reply is
// outstanding (more than the event queue holds, so the read loop has to wait for room) is
// served, and the reply still gets through.
TEST(Guard, AFloodOfEventsBehindAnOutstandingReplyIsServed) {
  constexpr int kFlood = 300;
  Launched l([](const json& cmd) -> std::vector<std::string> {
    if (cmd["method"] == "Fetch.enable" && cmd.value("sessionId", "") == "F1") {
      std::vector<std::string> out;
      // All the paused requests are sent ahead of the reply to Fetch.enable. If the thread that
      // serves events waited for that reply, the queue would fill, the reader would stop and the
      // reply behind the flood would never be read.
      for (int i = 0; i < kFlood; ++i) out.push_back(PausedEvent("S1", "http://127.0.0.1:9/" + std::to_string(i)));
      out.push_back(FakeDevtools::Reply(cmd, json::object()));
      return out;
    }
    if (auto r = BrowserLike(cmd)) return {FakeDevtools::Reply(cmd, *r)};
    return {FakeDevtools::Reply(cmd, json::object())};
  });
  ASSERT_TRUE(l.b) << l.err;
  size_t before = l.fake.Received().size();
  l.fake.Send(AttachedEvent("S1", "F1", "iframe"));
  // Fetch.enable, every answer, then Page.enable, the frame guard, the auto-attach and the release.
  ASSERT_TRUE(l.fake.WaitReceived(before + 1 + kFlood + 4));
  int continued = 0;
  bool ran = false;
  for (const auto& c : l.fake.Received()) {
    // The comparison counts as 0 or 1, so the sum is the number of requests answered; none may be
    // dropped or answered twice.
    continued += c["method"] == "Fetch.continueRequest";
    ran = ran || (c["method"] == "Runtime.runIfWaitingForDebugger" && c["sessionId"] == "F1");
  }
  EXPECT_EQ(continued, kFlood);
  EXPECT_TRUE(ran);
  // And the page session still answers at once.
  auto r = l.b->call(base::Context::WithTimeout(Bg(), 2s), "S1", "X.y");
  EXPECT_TRUE(r.has_value()) << r.error().message();
}

TEST(Guard, HostNamesAreLookedUpWithoutHoldingOtherDocuments) {
  Launched l(Answering(BrowserLike));
  ASSERT_TRUE(l.b) << l.err;
  // The resolver returns addresses as raw bytes in network order, four for IPv4. The explicit
  // length is needed because some contain zero bytes, at which a plain C string would end.
  l.b->SetResolver([](const std::string& host) -> base::Result<std::vector<std::string>> {
    if (host == "slow.test") {
      std::this_thread::sleep_for(600ms);
      return std::vector<std::string>{std::string("\x7f\0\0\x01", 4)};
    }
    if (host == "meta.test") return std::vector<std::string>{std::string("\xa9\xfe\xa9\xfe", 4)};
    if (host == "gone.test") return base::Fail("lookup gone.test: Name or service not known");
    return std::vector<std::string>{std::string("\x0a\0\0\x08", 4)};
  });
  // The slow request is sent first. Lookups made one after another would hold the three behind it
  // for 600 ms.
  size_t before = l.fake.Received().size();
  l.fake.Send(PausedEvent("S1", "http://slow.test/", "", "RS"));
  l.fake.Send(PausedEvent("S1", "http://127.0.0.1:9/literal", "", "RL"));
  l.fake.Send(PausedEvent("S1", "http://meta.test/latest", "", "RM"));
  l.fake.Send(PausedEvent("S1", "https://gone.test/", "", "RG"));
  ASSERT_TRUE(l.fake.WaitReceived(before + 4));
  auto got = l.fake.Received();
  // Answers arrive in the order they are decided and not the order of the requests, so they are
  // matched up by request id.
  std::map<std::string, std::string> answer;
  std::vector<std::string> order;
  for (size_t i = before; i < got.size(); ++i) {
    std::string id = got[i]["params"]["requestId"];
    answer[id] = got[i]["method"];
    order.push_back(id);
  }
  EXPECT_EQ(answer["RS"], "Fetch.continueRequest");
  EXPECT_EQ(answer["RL"], "Fetch.continueRequest");
  EXPECT_EQ(answer["RM"], "Fetch.failRequest");
  EXPECT_EQ(answer["RG"], "Fetch.continueRequest") << "a name that does not resolve loads nothing";
  // Only the last place is fixed; the three quick ones may finish in any order among themselves.
  EXPECT_EQ(order.back(), "RS") << "the slow lookup held up the other documents";
}

// More names than a browser looks up at once: the rest wait their turn and every one is decided.
TEST(Guard, ManyNamesAreAllLookedUp) {
  Launched l(Answering(BrowserLike));
  ASSERT_TRUE(l.b) << l.err;
  std::atomic<int> running{0}, most{0};
  l.b->SetResolver([&](const std::string& host) -> base::Result<std::vector<std::string>> {
    int now = ++running;
    // Raises the recorded maximum to now. A failed exchange reloads m with the current value, so
    // the loop ends either when this thread has stored its count or when another has stored one at
    // least as high.
    for (int m = most.load(); now > m && !most.compare_exchange_weak(m, now);) {
    }
    std::this_thread::sleep_for(40ms);
    --running;
    if (host.starts_with("bad")) return std::vector<std::string>{std::string("\xa9\xfe\x01\x02", 4)};
    return std::vector<std::string>{std::string("\x0a\0\0\x08", 4)};
  });
  constexpr int kNames = 30;
  size_t before = l.fake.Received().size();
  for (int i = 0; i < kNames; ++i) {
    // Every third name is a bad one: i = 0, 3, up to 27 gives 10 of the 30. Each name is
    // different, so no answer can stand in for another.
    l.fake.Send(PausedEvent("S1", "http://" + std::string(i % 3 ? "good" : "bad") + std::to_string(i) + ".test/", "",
                            "N" + std::to_string(i)));
  }
  // Names beyond the number looked up at once have to be queued. If they were dropped, their
  // requests would never be answered and this wait would fail.
  ASSERT_TRUE(l.fake.WaitReceived(before + kNames));
  auto got = l.fake.Received();
  int failed = 0, continued = 0;
  for (size_t i = before; i < got.size(); ++i) {
    failed += got[i]["method"] == "Fetch.failRequest";
    continued += got[i]["method"] == "Fetch.continueRequest";
  }
  EXPECT_EQ(failed, kNames / 3);
  EXPECT_EQ(continued, kNames - kNames / 3);
  // Only a lower bound is checked, since how many lookups overlap depends on scheduling.
  EXPECT_GT(most.load(), 1) << "lookups ran one at a time";
}

TEST(ResolvedHostAllowed, Table) {
  std::vector<std::string> asked;
  cdp::Resolver fake = [&](const std::string& host) -> base::Result<std::vector<std::string>> {
    // Recording each name shows both that a lookup was made and, for literals and other schemes,
    // that none was.
    asked.push_back(host);
    if (host == "meta.test") return std::vector<std::string>{std::string("\xa9\xfe\xa9\xfe", 4)};
    if (host == "mixed.test") {
      // The first address is acceptable and the second is not. One refused address is enough,
      // because the browser may connect to any of them.
      return std::vector<std::string>{std::string("\x5d\xb8\xd8\x22", 4), std::string("\x64\x64\x64\xc8", 4)};
    }
    if (host == "mapped.test") {
      // An IPv4 address in IPv6 mapped form: ten zero bytes, two of ff, then the four IPv4 bytes.
      // It has to be judged by the embedded address, or the mapping would lead around the check.
      return std::vector<std::string>{std::string("\0\0\0\0\0\0\0\0\0\0\xff\xff\xa8\x3f\x81\x10", 16)};
    }
    if (host == "v6ll.test") return std::vector<std::string>{std::string("\xfe\x80\0\0\0\0\0\0\0\0\0\0\0\0\0\x01", 16)};
    if (host == "gone.test") return base::Fail("lookup gone.test: Name or service not known");
    return std::vector<std::string>{std::string("\x5d\xb8\xd8\x22", 4), std::string("\x7f\0\0\x01", 4)};
  };
  struct {
    std::string url;
    std::string want;    // "" allowed
    std::string looked;  // the name looked up, "" for none
  } cases[] = {
      {"http://meta.test/latest/", "host meta.test resolves to 169.254.169.254: link-local address is not allowed",
       "meta.test"},
      {"https://META.test:8443/", "host meta.test resolves to 169.254.169.254: link-local address is not allowed",
       "meta.test"},
      {"http://mixed.test/", "host mixed.test resolves to 100.100.100.200: metadata address is not allowed", "mixed.test"},
      {"http://mapped.test/", "host mapped.test resolves to ::ffff:168.63.129.16: metadata address is not allowed",
       "mapped.test"},
      {"http://v6ll.test/", "host v6ll.test resolves to fe80::1: link-local address is not allowed", "v6ll.test"},
      {"http://example.test/", "", "example.test"},
      {"http://gone.test/", "", "gone.test"},
      {"http://127.0.0.1:8080/", "", ""},
      {"http://[::1]/", "", ""},
      {"http://169.254.169.254/", "", ""},  // a literal is the URL policy's to judge
      {"file:///tmp/x.html", "", ""},
      {"about:blank", "", ""},
      {"not a url", "", ""},
  };
  // The host is lowercased and its port removed before the lookup, so META.test:8443 is asked for
  // as meta.test. A failed lookup allows the URL, since a name without an address loads nothing.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.url);
    asked.clear();
    auto r = cdp::resolvedHostAllowed(c.url, fake);
    EXPECT_EQ(r ? "" : r.error().message(), c.want);
    // The whole list is compared, so a second lookup of the same name would fail as well.
    EXPECT_EQ(asked, c.looked.empty() ? std::vector<std::string>{} : std::vector<std::string>{c.looked});
  }
  // The real resolver knows localhost.
  auto local = cdp::systemResolve("localhost");
  ASSERT_TRUE(local.has_value()) << local.error().message();
  EXPECT_FALSE(local->empty());
  EXPECT_TRUE(cdp::resolvedHostAllowed("http://localhost:3000/", cdp::systemResolve).has_value());
}

// The error a refused navigation causes names the refused document.
TEST(Navigate, ARefusedDocumentIsNamed) {
  // Keeps the navigate command while the guard decides, since its reply may come only after the
  // paused request has been answered. The lock covers it because the responder writes it for one
  // command and reads it for another.
  json pendingNav;
  std::mutex navMu;
  Launched l([&](const json& cmd) -> std::vector<std::string> {
    std::string m = cmd["method"];
    if (m == "Page.navigate") {
      std::lock_guard lock(navMu);
      pendingNav = cmd;
      // The page's document redirects to the metadata address; the browser waits for the guard.
      return {PausedEvent("S1", "http://169.254.169.254/latest/meta-data/", "T1", "RN")};
    }
    if (m == "Fetch.fulfillRequest" || m == "Fetch.failRequest") {
      std::lock_guard lock(navMu);
      // Two replies go out together: one to the guard's own command and one to the navigation,
      // which by then has been aborted.
      return {FakeDevtools::Reply(cmd, json::object()),
              FakeDevtools::Reply(pendingNav, {{"frameId", "T1"}, {"loaderId", "L1"}, {"errorText", "net::ERR_ABORTED"}})};
    }
    if (auto r = BrowserLike(cmd)) return {FakeDevtools::Reply(cmd, *r)};
    return {FakeDevtools::Reply(cmd, json::object())};
  });
  ASSERT_TRUE(l.b) << l.err;
  auto r = l.b->Navigate(Bg(), "http://app.test/go", "load", 0s);
  ASSERT_FALSE(r.has_value());
  std::string msg = r.error().message();
  // Only the first line is compared. It names both the URL asked for and the document that was
  // refused, in place of the bare net::ERR_ABORTED the browser reported.
  EXPECT_EQ(msg.substr(0, msg.find('\n')),
            "navigation failed for http://app.test/go: blocked by the URL policy: "
            "http://169.254.169.254/latest/meta-data/ (link-local address is not allowed)");
}

TEST(Navigate, ThePageBetweenDocumentsIsAskedAgain) {
  std::atomic<int> navs{0};
  Launched l([&](const json& cmd) -> std::vector<std::string> {
    std::string m = cmd["method"];
    // The counter moves on every navigate command, also on the successful one: two attempts fail,
    // the third goes through, and the final count is 3.
    if (m == "Page.navigate" && navs++ < 2) {
      return {json{{"id", cmd["id"]}, {"error", {{"message", "Not attached to an active page"}}}}.dump()};
    }
    if (m == "Runtime.evaluate") {
      std::string expr = cmd["params"]["expression"];
      // After the navigation the page is asked for its address and its ready state. Fitting
      // answers let the wait for "load" end.
      if (expr == "location.href") return {FakeDevtools::Reply(cmd, {{"result", {{"type", "string"}, {"value", "http://app.test/"}}}})};
      if (expr == "document.readyState") return {FakeDevtools::Reply(cmd, {{"result", {{"type", "string"}, {"value", "complete"}}}})};
    }
    if (auto r = BrowserLike(cmd)) return {FakeDevtools::Reply(cmd, *r)};
    return {FakeDevtools::Reply(cmd, json::object())};
  });
  ASSERT_TRUE(l.b) << l.err;
  auto r = l.b->Navigate(Bg(), "http://app.test/", "load", 0s);
  EXPECT_TRUE(r.has_value()) << r.error().message();
  EXPECT_EQ(navs.load(), 3);
}

TEST(Profiles, OnlyProfilesWhoseProgramEndedAreSwept) {
  const std::string tmp = cdptest::PrivateTmp::Dir();
  // A marked profile carries the .frim-profile file but no lock on it, which is what a program
  // that has ended leaves behind. The nested file makes sure a sweep has to remove a tree and not
  // just an empty directory.
  auto mk = [&](const std::string& name, bool marked) {
    std::string p = tmp + "/" + name;
    std::filesystem::create_directories(p + "/Default");
    std::ofstream(p + "/Default/Preferences") << "{}";
    if (marked) std::ofstream(p + "/.frim-profile");
    return p;
  };
  std::string stale = mk("frim-cdp-stale1", true);
  std::string unmarked = mk("frim-cdp-other", false);
  // Created without the mark, because taking the lock below adds it.
  std::string live = mk("frim-cdp-live01", false);
  auto held = cdp::profileLock::Take(live);  // marks and locks it, as a running program does
  ASSERT_TRUE(held.has_value()) << held.error().message();
  std::string outside = tmp + "/not-a-profile";
  std::filesystem::create_directories(outside);
  std::ofstream(outside + "/keep") << "x";
  // The link has a profile's name but points outside. The sweep must neither follow it and empty
  // the target nor remove the link itself.
  std::filesystem::create_symlink(outside, tmp + "/frim-cdp-link");
  std::ofstream(tmp + "/frim-cdp-file") << "x";

  cdp::sweepProfiles(tmp);
  EXPECT_FALSE(std::filesystem::exists(stale));
  // The prefix alone is not enough: a directory without the mark may belong to some other program
  // and is left alone.
  EXPECT_TRUE(std::filesystem::exists(unmarked + "/Default/Preferences"));
  EXPECT_TRUE(std::filesystem::exists(live + "/Default/Preferences"));
  EXPECT_TRUE(std::filesystem::exists(outside + "/keep"));
  EXPECT_TRUE(std::filesystem::is_symlink(tmp + "/frim-cdp-link"));
  EXPECT_TRUE(std::filesystem::exists(tmp + "/frim-cdp-file"));

  // Once its program lets go, the live one is stale too.
  *held = cdp::profileLock();
  cdp::sweepProfiles(tmp);
  EXPECT_FALSE(std::filesystem::exists(live));
  // Other tests require that no profile is left in this directory, so the survivors are removed
  // here. For a symlink, remove_all deletes the link and not what it points to.
  for (auto p : {unmarked, outside, tmp + "/frim-cdp-link", tmp + "/frim-cdp-file"}) std::filesystem::remove_all(p);
}

TEST(Guard, ARefusedNavigationSendsNothing) {
  Launched l(Answering(BrowserLike));
  ASSERT_TRUE(l.b) << l.err;
  size_t before = l.fake.Received().size();
  // "localhost:3000" without a scheme parses as the scheme "localhost", which is why it is refused
  // with that message and not as a missing scheme.
  struct {
    std::string url, err;
  } cases[] = {{"http://169.254.169.254/", "link-local address is not allowed"},
               {"javascript:alert(1)", "scheme \"javascript\" is not allowed"},
               {"localhost:3000", "scheme \"localhost\" is not allowed"}};
  for (const auto& c : cases) {
    auto r = l.b->Navigate(Bg(), c.url, "load", 0s);
    ASSERT_FALSE(r.has_value());
    // The policy's message comes back bare, without the "navigation failed for" prefix, because no
    // navigation was started.
    EXPECT_EQ(r.error().message(), c.err);
  }
  std::this_thread::sleep_for(100ms);
  // The refusal has to happen before anything reaches the browser. The short wait above gives a
  // wrongly sent command time to arrive.
  EXPECT_EQ(l.fake.Received().size(), before);
}

constexpr const char* kOnePixelPNG =
    "iVBORw0KGgoAAAANSUhEUgAAAAEAAAABCAYAAAAfFcSJAAAADUlEQVR42mNk+M9QDwADhgGAWjR9awAAAABJRU5ErkJggg==";

TEST(Capture, Attempts) {
  struct Case {
    std::string name;
    std::vector<json> replies;  // successive screenshot replies; an object with "error" is an error reply
    bool ok;
    std::string err;
    // The number of screenshot commands expected. It is 3 at most, so a page that never yields an
    // image does not hold up the caller for good.
    size_t attempts;
  } cases[] = {
      {"first empty", {json{{"data", ""}}, json{{"data", kOnePixelPNG}}}, true, "", 2},
      {"errors then data", {json{{"error", "busy"}}, json{{"error", "busy"}}, json{{"data", kOnePixelPNG}}}, true, "", 3},
      {"three failures", {json{{"error", "a"}}, json{{"data", ""}}, json{{"error", "last one"}}}, false, "last one", 3},
      {"three empties", {json{{"data", ""}}, json{{"data", ""}}, json{{"data", ""}}}, false, "empty screenshot", 3},
      {"bad base64 is not retried", {json{{"data", "@@@"}}, json{{"data", kOnePixelPNG}}}, false, "", 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The responder is stored inside the peer while the test reads the count at the end, so both
    // share ownership of the counter.
    auto shots = std::make_shared<std::atomic<size_t>>(0);
    Launched l([&c, shots](const json& cmd) -> std::vector<std::string> {
      if (cmd["method"] == "Page.captureScreenshot") {
        size_t i = (*shots)++;
        // A request beyond the listed replies gets an error and still raises the count, so an
        // extra attempt shows in the final comparison.
        json r = i < c.replies.size() ? c.replies[i] : json{{"error", "too many"}};
        if (r.contains("error")) return {json{{"id", cmd["id"]}, {"error", {{"message", r["error"]}}}}.dump()};
        return {FakeDevtools::Reply(cmd, r)};
      }
      if (auto r = BrowserLike(cmd)) return {FakeDevtools::Reply(cmd, *r)};
      return {FakeDevtools::Reply(cmd, json::object())};
    });
    ASSERT_TRUE(l.b) << l.err;
    // The picture goes through decoding as well, so a success means a readable PNG and not just a
    // non-empty reply.
    auto img = cdptest::Capture(*l.b, Bg());
    EXPECT_EQ(img.has_value(), c.ok) << (img ? "" : img.error().message());
    if (img && c.ok) {
      EXPECT_EQ(img->w, 1);
      EXPECT_EQ(img->h, 1);
    }
    // After three failures the last error is the one reported: "a", then an empty picture, then
    // "last one" gives "last one". The bad base64 row leaves err empty, so its wording is not
    // fixed, only that it fails on the first attempt.
    if (!c.ok && !c.err.empty()) {
      EXPECT_EQ(img.error().message(), c.err);
    }
    EXPECT_EQ(shots->load(), c.attempts);
  }
}

TEST(Eval, Values) {
  struct {
    std::string name;
    json reply;
    bool ok;
    // The value comes back as JSON text, so a string keeps its quotes. An undefined value gives an
    // empty string and is thereby told apart from null, which gives "null".
    std::string want;
  } cases[] = {
      {"string", {{"result", {{"type", "string"}, {"value", "complete"}}}}, true, "\"complete\""},
      {"null", {{"result", {{"type", "object"}, {"subtype", "null"}, {"value", nullptr}}}}, true, "null"},
      {"undefined", {{"result", {{"type", "undefined"}}}}, true, ""},
      {"object", {{"result", {{"type", "object"}, {"value", {{"x", 1}}}}}}, true, R"({"x":1})"},
      {"throws",
       {{"result", {{"type", "object"}, {"subtype", "error"}}},
        {"exceptionDetails", {{"text", "Uncaught"}, {"exception", {{"description", "Error: secret detail"}}}}}},
       false,
       "page script failed"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Launched l(Answering([&](const json& cmd) -> std::optional<json> {
      if (cmd["method"] == "Runtime.evaluate") return c.reply;
      return BrowserLike(cmd);
    }));
    ASSERT_TRUE(l.b) << l.err;
    auto v = l.b->evalValue(Bg(), "whatever");
    ASSERT_EQ(v.has_value(), c.ok);
    // A throwing script gives only the general message; the description sent by the page must not
    // appear in it.
    EXPECT_EQ(v ? *v : v.error().message(), c.want);
    // The evaluation is the newest command sent, so it is the last one recorded, whatever the
    // setup sent before it.
    auto cmd = l.fake.Received().back();
    // returnByValue brings the value itself and not a handle to an object in the page, and
    // awaitPromise waits for an expression that yields a promise.
    EXPECT_EQ(cmd["params"], (json{{"expression", "whatever"}, {"returnByValue", true}, {"awaitPromise", true}}));
    EXPECT_EQ(cmd["sessionId"], "S1");
  }
}

}  // namespace
