// The document guard against Debian's real Chromium: every target the page can create is held
// to the URL policy. The browser sends everything that is not loopback through a logging proxy
// of the test's own, so a request for a blocked address that got past the guard shows up in
// its log (and never reaches a network).
#include <sys/stat.h>

#include <algorithm>
#include <cctype>
#include <fstream>
#include <mutex>
#include <thread>

#include <gtest/gtest.h>

#include "cdp/cdp.h"
#include "helpers.h"
#include "support/http_server.h"
#include "support/support.h"

namespace {

using namespace std::chrono_literals;
using json = nlohmann::json;

::testing::Environment* const kTmp = ::testing::AddGlobalTestEnvironment(new cdptest::PrivateTmp);

base::Context Bg() { return base::Context::Background(); }
// The time limit starts when the context is made, so every browser call takes a fresh one instead
// of sharing one across a test.
base::Context Action(base::Duration d = 10s) { return base::Context::WithTimeout(Bg(), d); }

// Polls pred every 25 ms. The last call after the loop catches a condition that came true during
// the final sleep. The limit is checked only between calls, so a pred that itself waits on the
// browser can overrun it. Since pred runs many times, it must be repeatable.
template <typename Pred>
bool WaitFor(Pred pred, base::Duration limit = 5s) {
  auto end = base::Clock::now() + limit;
  while (base::Clock::now() < end) {
    if (pred()) return true;
    std::this_thread::sleep_for(25ms);
  }
  return pred();
}

// One browser, two servers and one scratch directory serve the whole suite, while seen_ starts
// empty in each test because gtest builds a new fixture object every time. A test must therefore
// leave the browser with a single page, which the next one counts on, and should use paths of its
// own on the shared server.
class Guarded : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    // Started before the browser because its port is written into the wrapper script.
    proxy_ = new frimtest::HttpServer();
    server_ = new frimtest::HttpServer();
    dir_ = new frimtest::Scratch();
    // Chromium behind the proxy: loopback stays direct, everything else goes through it.
    std::string wrapper = dir_->Write("chromium.sh", "#!/bin/sh\nexec /usr/bin/chromium --proxy-server=http://127.0.0.1:" +
                                                         std::to_string(proxy_->port()) + " \"$@\"\n");
    ::chmod(wrapper.c_str(), 0755);
    // The wrapper hands on the launcher's own arguments through "$@", and exec replaces the shell,
    // so the process started here becomes the browser itself. If the launch fails, browser_ stays
    // null and SetUp skips the tests.
    auto b = cdp::Launch(Bg(), wrapper, 1000, 700, 1, true, "", false, "");
    ASSERT_TRUE(b.has_value()) << b.error().message();
    // Ownership passes to the raw static pointer; TearDownTestSuite deletes it.
    browser_ = b->release();
  }
  // The browser goes first, while the servers it talks to and the directory of its wrapper still
  // exist. Only then can the two last checks ask whether a process or a profile directory was left
  // behind.
  static void TearDownTestSuite() {
    delete browser_;
    browser_ = nullptr;
    delete server_;
    delete proxy_;
    delete dir_;
    EXPECT_TRUE(cdptest::OurBrowsers().empty());
    EXPECT_TRUE(cdptest::ProfileDirs().empty());
  }
  void SetUp() override {
    if (!browser_) GTEST_SKIP() << "no browser";
    // The callback captures this fixture, which dies after the test while the browser lives on, so
    // TearDown has to remove it. The lock lets it arrive on a thread other than the one running
    // the test body.
    b().SetDocumentObserver([this](const std::string& url, bool allowed) {
      std::lock_guard lock(mu_);
      seen_.emplace_back(url, allowed);
    });
  }
  // Also undoes the resolver that a test may have set, so later tests resolve names the usual way.
  // The proxy's log covers the whole suite, so a request that arrives late is still reported,
  // though perhaps under a later test.
  void TearDown() override {
    if (!browser_) return;
    b().SetDocumentObserver(nullptr);
    b().SetResolver(nullptr);
    // Every blocked address any test uses: none may have reached the proxy.
    for (const char* blocked : {"169.254.169.254", "100.100.100.200", "168.63.129.16", "meta-alias.test",
                                "mapped-alias.test"}) {
      for (const auto& line : proxy_->Log()) EXPECT_EQ(line.find(blocked), std::string::npos) << line;
    }
  }

  cdp::Browser& b() { return *browser_; }
  frimtest::HttpServer& srv() { return *server_; }
  frimtest::HttpServer& proxy() { return *proxy_; }

  // The assertion leaves only this helper when it fails: the failure is recorded, but the calling
  // test runs on.
  void Open(const std::string& path) {
    auto r = b().Navigate(Action(), srv().URL(path), "load", 0s);
    ASSERT_TRUE(r.has_value()) << r.error().message();
  }
  // URL and verdict must both match, so an address seen with the opposite verdict does not count.
  bool Saw(const std::string& url, bool allowed) {
    std::lock_guard lock(mu_);
    return std::find(seen_.begin(), seen_.end(), std::make_pair(url, allowed)) != seen_.end();
  }
  // Searching backwards from position 0 can match only at the start, which makes this a prefix
  // test. It suits blob: URLs, whose tail is generated by the browser and cannot be known
  // beforehand.
  bool SawRefusedStarting(const std::string& prefix) {
    std::lock_guard lock(mu_);
    for (const auto& [url, allowed] : seen_) {
      if (!allowed && url.rfind(prefix, 0) == 0) return true;
    }
    return false;
  }
  // For addresses whose scheme or query may differ from what the page wrote; the caller passes the
  // part that must be there.
  bool SawRefusedContaining(const std::string& part) {
    std::lock_guard lock(mu_);
    for (const auto& [url, allowed] : seen_) {
      if (!allowed && url.find(part) != std::string::npos) return true;
    }
    return false;
  }
  // A failed call is recorded and yields an empty array, so loops over the result do nothing and
  // Pages() returns 0.
  json Targets() {
    auto r = b().call(Action(), "", "Target.getTargets");
    EXPECT_TRUE(r.has_value()) << (r ? "" : r.error().message());
    return r ? json::parse(*r)["targetInfos"] : json::array();
  }
  // Adds one for each target of type "page", popups included; 1 means that only the filmed page is
  // open.
  int Pages() {
    int n = 0;
    for (const auto& t : Targets()) n += t["type"] == "page";
    return n;
  }
  // Yields a null value when evaluation fails or returns nothing, so a comparison with an expected
  // value then fails as well. Inside WaitFor, each failed evaluation is recorded as a test failure
  // even if a later poll succeeds.
  json Val(const std::string& expr) {
    auto r = b().evalValue(Action(), expr);
    EXPECT_TRUE(r.has_value()) << expr << ": " << (r ? "" : r.error().message());
    return r && !r->empty() ? json::parse(*r) : json();
  }
  // Clicks at coordinates instead of calling click() in the page, so the browser sees input and
  // the element needs a visible box. With kBox the centre is x = 20 + 240/2 = 140 and y = 20 +
  // 80/2 = 60.
  void ClickOn(const std::string& selector) {
    auto box = b().Query(Action(), selector);
    ASSERT_TRUE(box.has_value()) << box.error().message();
    auto [x, y] = box->Center();
    ASSERT_TRUE(b().Click(Action(), x, y).has_value());
  }
  // The page we film still answers and can be captured.
  void ExpectPageGoesOn(const std::string& path) {
    // A refused popup or frame must not have moved the page that made it.
    EXPECT_EQ(Val("location.href"), srv().URL(path));
    auto img = cdptest::Capture(b(), Action());
    ASSERT_TRUE(img.has_value()) << img.error().message();
    // The width given to Launch, at a scale of 1.
    EXPECT_EQ(img->w, 1000);
  }
  // Every frame's document, depth first: url, or "!" + the unreachable url of an error page.
  std::vector<std::string> FrameURLs() {
    auto r = b().call(Action(), b().session(), "Page.getFrameTree");
    EXPECT_TRUE(r.has_value());
    std::vector<std::string> out;
    // A std::function because the lambda calls itself by name for the child frames.
    std::function<void(const json&)> walk = [&](const json& node) {
      const json& f = node["frame"];
      // The "!" keeps refused addresses apart from loaded ones: a refused data: frame is listed as
      // "!data:...", so a test for the prefix "data:" does not match it.
      out.push_back(f.contains("unreachableUrl") ? "!" + f["unreachableUrl"].get<std::string>() : f["url"].get<std::string>());
      if (node.contains("childFrames")) {
        for (const auto& c : node["childFrames"]) walk(c);
      }
    };
    if (r) walk(json::parse(*r)["frameTree"]);
    return out;
  }

  static cdp::Browser* browser_;
  static frimtest::HttpServer* server_;
  static frimtest::HttpServer* proxy_;
  static frimtest::Scratch* dir_;
  // Guards seen_, which the observer writes while tests read it.
  std::mutex mu_;
  std::vector<std::pair<std::string, bool>> seen_;
};
cdp::Browser* Guarded::browser_ = nullptr;
frimtest::HttpServer* Guarded::server_ = nullptr;
frimtest::HttpServer* Guarded::proxy_ = nullptr;
frimtest::Scratch* Guarded::dir_ = nullptr;

// Contains no quotes, so it can sit inside a quoted style attribute. Absolute positioning keeps
// the click target in view whatever else the page holds.
const char* kBox = "display:block;position:absolute;left:20px;top:20px;width:240px;height:80px";

TEST_F(Guarded, APopupOpenedOnClickIsRefusedAndClosed) {
  // The test later waits for the count to return to 1, which means something only if it started
  // there.
  ASSERT_EQ(Pages(), 1);
  srv().Serve("/popup", "text/html",
              std::string("<button id=b style='") + kBox +
                  "' onclick=\"window.open('http://169.254.169.254/latest/meta-data/')\">open</button>");
  Open("/popup");
  ClickOn("#b");
  // Waiting for the refusal first matters: before the popup exists, Pages() is 1 already and the
  // next check would pass too early.
  EXPECT_TRUE(WaitFor([&] { return Saw("http://169.254.169.254/latest/meta-data/", false); }));
  EXPECT_TRUE(WaitFor([&] { return Pages() == 1; })) << "the popup was not closed";
  ExpectPageGoesOn("/popup");
}

TEST_F(Guarded, NewWindowsFromLinksAreRefusedAndClosed) {
  // The browser may ask for the https form first, and writes hosts in their canonical form.
  struct {
    // host starts at "//" so that it matches either scheme. The third address is one hexadecimal
    // number: A9 is 169 and FE is 254, so 0xA9FEA9FE becomes 169.254.169.254.
    std::string rel, href, host;
  } cases[] = {
      {"", "http://100.100.100.200/latest/meta-data/", "//100.100.100.200/latest/meta-data/"},
      {"noopener", "http://168.63.129.16/machine?comp=goalstate", "//168.63.129.16/machine"},
      {"noreferrer", "http://0xA9FEA9FE/latest/", "//169.254.169.254/latest/"},
  };
  // seen_ is not cleared between cases, so each needs a host of its own; otherwise the refusal
  // from an earlier case would satisfy the wait.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.href);
    srv().Serve("/links", "text/html",
                std::string("<a id=a target=_blank rel='") + c.rel + "' href='" + c.href + "' style='" + kBox + "'>go</a>");
    Open("/links");
    ClickOn("#a");
    EXPECT_TRUE(WaitFor([&] { return SawRefusedContaining(c.host); }));
    EXPECT_TRUE(WaitFor([&] { return Pages() == 1; })) << "the new window was not closed";
    ExpectPageGoesOn("/links");
  }
}

TEST_F(Guarded, AnAllowedPopupLoadsAndIsLeftOpen) {
  srv().Serve("/opener", "text/html",
              std::string("<button id=b style='") + kBox + "' onclick=\"window.open('/opened')\">open</button>");
  srv().Serve("/opened", "text/html", "<p>opened</p>");
  Open("/opener");
  ClickOn("#b");
  // A hit on the server shows that the popup's document was really fetched, not merely that a
  // window appeared.
  EXPECT_TRUE(WaitFor([&] { return srv().Hits("/opened") > 0; }));
  EXPECT_TRUE(WaitFor([&] { return Pages() == 2; }));
  // The page we film is still the one filmed, back in front of the popup (so its animation
  // frames keep coming).
  EXPECT_TRUE(WaitFor([&] { return Val("document.visibilityState") == "visible"; }));
  // Whichever callback comes first settles the promise. A page in the background gets no animation
  // frames, so there the timer would answer 'none' after 1000 ms.
  EXPECT_EQ(Val("new Promise((r) => { requestAnimationFrame(() => r('frame')); setTimeout(() => r('none'), 1000); })"),
            "frame");
  ExpectPageGoesOn("/opener");
  // Closes the popup by its address, leaving the filmed page as the only one for the next test.
  for (const auto& t : Targets()) {
    if (t["type"] == "page" && t["url"] == srv().URL("/opened")) {
      (void)b().call(Action(), "", "Target.closeTarget", {{"targetId", t["targetId"]}});
    }
  }
  EXPECT_TRUE(WaitFor([&] { return Pages() == 1; }));
}

TEST_F(Guarded, WorkersRunUnderTheGuardAndServiceWorkerNavigationsAreRefused) {
  // Each worker leaves its mark in window.results: the dedicated and shared workers by answering a
  // ping, the service worker by becoming ready and then taking control of the page.
  srv().Serve("/workers/page", "text/html",
              "<script>window.results = {};"
              "const w = new Worker('/workers/w.js'); w.onmessage = (e) => { results.worker = e.data; }; w.postMessage('ping');"
              "const s = new SharedWorker('/workers/shared.js'); s.port.onmessage = (e) => { results.shared = e.data; };"
              "s.port.postMessage('ping');"
              "navigator.serviceWorker.register('/workers/sw.js').then(() => navigator.serviceWorker.ready)"
              ".then(() => { results.service = 'ready'; });"
              "navigator.serviceWorker.addEventListener('controllerchange', () => { results.controlled = true; });"
              "</script>");
  srv().Serve("/workers/w.js", "text/javascript", "onmessage = () => postMessage('pong');");
  srv().Serve("/workers/shared.js", "text/javascript",
              "onconnect = (e) => { const p = e.ports[0]; p.onmessage = () => p.postMessage('pong'); };");
  // skipWaiting and clients.claim let the worker take over the page that registered it without a
  // reload. Its message handler navigates the sending page to whatever address it is sent, and its
  // fetch handler answers /workers/redirect itself, so the server needs no such path.
  srv().Serve("/workers/sw.js", "text/javascript",
              "self.addEventListener('install', () => self.skipWaiting());"
              "self.addEventListener('activate', (e) => e.waitUntil(clients.claim()));"
              "self.addEventListener('message', (e) => { e.source.navigate(e.data); });"
              "self.addEventListener('fetch', (e) => { if (e.request.url.endsWith('/workers/redirect'))"
              " e.respondWith(Response.redirect('http://169.254.169.254/from-service-worker')); });");
  srv().Serve("/workers/next", "text/html", "<p>next</p>");
  Open("/workers/page");
  // Fatal on failure, since the steps below post to navigator.serviceWorker.controller, which is
  // null until the page is controlled.
  ASSERT_TRUE(WaitFor(
      [&] {
        json r = Val("window.results");
        // The object check comes first because value() throws on anything that is not an object; a
        // key not set yet simply gives the default.
        return r.is_object() && r.value("worker", "") == "pong" && r.value("shared", "") == "pong" &&
               r.value("service", "") == "ready" && r.value("controlled", false);
      },
      10s))
      << Val("JSON.stringify(window.results)");
  // Each of them was attached (and released by the guard: they answered).
  int workers = 0;
  for (const auto& t : Targets()) {
    std::string type = t["type"];
    if (type == "worker" || type == "shared_worker" || type == "service_worker") {
      ++workers;
      EXPECT_TRUE(t["attached"].get<bool>()) << t.dump();
    }
  }
  // A lower bound for the total: one worker of each kind was started above.
  EXPECT_GE(workers, 3);

  // The service worker navigates the page it controls to the metadata address.
  Val("navigator.serviceWorker.controller.postMessage('http://169.254.169.254/client-navigate'), 1");
  EXPECT_TRUE(WaitFor([&] { return Saw("http://169.254.169.254/client-navigate", false); }));
  // A response of the service worker redirects a navigation there.
  auto r = b().Navigate(Action(), srv().URL("/workers/redirect"), "load", 0s);
  ASSERT_FALSE(r.has_value());
  // Compares the beginning only, so the message may carry more text after the reason.
  EXPECT_EQ(r.error().message().rfind("navigation failed for " + srv().URL("/workers/redirect") +
                                          ": blocked by the URL policy: http://169.254.169.254/from-service-worker "
                                          "(link-local address is not allowed)",
                                      0),
            0u)
      << r.error().message();
  // Leaves the refused navigation for a page of the server's own origin, because getRegistrations
  // lists only workers of the current origin. Unregistering them keeps later tests from being
  // served by this worker.
  Open("/workers/next");
  Val("navigator.serviceWorker.getRegistrations().then((rs) => Promise.all(rs.map((x) => x.unregister()))).then(() => 1)");
}

// A cross-site frame navigates itself to a blocked address just as its parent navigates away,
// racing the frame's own target (and interception) against the parent's navigation. The race
// is run with the two moves at several distances from each other.
TEST_F(Guarded, ARacingCrossSiteFrameNeverReachesTheBlockedAddress) {
  // The same server and port under the name localhost. The browser tells sites apart by host, so
  // this frame counts as cross-site although no second server runs.
  const std::string other = "http://localhost:" + std::to_string(srv().port());
  srv().Serve("/race/away", "text/html", "<p>away</p>");
  int run = 0;
  for (int parentMs : {0, 30, 80, 150}) {
    for (int frameMs : {0, 25, 60, 120}) {
      // Numbers the 4 × 4 = 16 runs from 0 to 15, giving each its own pages and blocked address,
      // so a line in the proxy's log names the run it came from.
      std::string n = std::to_string(run++);
      srv().Serve("/race/outer" + n, "text/html",
                  "<iframe src='" + other + "/race/inner" + n + "'></iframe><script>setTimeout(() => { location.href = "
                  "'/race/away'; }, " + std::to_string(parentMs) + ")</script>");
      srv().Serve("/race/inner" + n, "text/html",
                  "<script>setTimeout(() => { location.href = 'http://169.254.169.254/race" + n + "'; }, " +
                      std::to_string(frameMs) + ")</script>");
      auto r = b().Navigate(Action(), srv().URL("/race/outer" + n), "load", 0s);
      ASSERT_TRUE(r.has_value()) << r.error().message();
      // Gives both timers time to fire before the next run replaces the page: from 250 ms up to
      // 250 + 150 + 120 = 520 ms.
      std::this_thread::sleep_for(std::chrono::milliseconds(250 + parentMs + frameMs));
    }
  }
  for (const auto& line : proxy().Log()) EXPECT_EQ(line.find("169.254.169.254/race"), std::string::npos) << line;
  // Ends on a plain page with no timers pending, whatever state the last race left.
  Open("/race/away");
}

TEST_F(Guarded, DataBlobAndFilesystemDocumentsInFramesAreRefused) {
  srv().Serve("/frames", "text/html",
              "<iframe id=d src=\"data:text/html,<p>data</p>\"></iframe>"
              "<iframe id=b></iframe>"
              "<iframe id=s srcdoc=\"<p>srcdoc</p><iframe src='data:text/html,nested'></iframe>\"></iframe>"
              "<iframe id=e src='about:blank'></iframe>"
              "<script>document.getElementById('b').src = URL.createObjectURL(new Blob(['<p>blob</p>'], "
              "{type: 'text/html'}));</script>");
  Open("/frames");
  // The first two URLs are known in full, the second from a frame nested inside the srcdoc
  // document; the blob: URL is known only by its origin.
  EXPECT_TRUE(WaitFor([&] {
    return Saw("data:text/html,<p>data</p>", false) && Saw("data:text/html,nested", false) &&
           SawRefusedStarting("blob:" + srv().URL("/"));
  }));
  // No frame keeps such a document; about:blank and about:srcdoc stay.
  EXPECT_TRUE(WaitFor([&] {
    // Polled because a refusal may be reported before the frame's old entry in the tree has been
    // replaced.
    auto urls = FrameURLs();
    for (const auto& u : urls) {
      if (u.rfind("data:", 0) == 0 || u.rfind("blob:", 0) == 0) return false;
    }
    return true;
  }));
  auto urls = FrameURLs();
  EXPECT_NE(std::find(urls.begin(), urls.end(), "about:srcdoc"), urls.end());
  // A srcdoc frame shares its parent's origin, so the page can read into it and show that its
  // content survived the refusal of the frame inside it.
  EXPECT_EQ(Val("document.getElementById('s').contentDocument.body.firstChild.textContent"), "srcdoc");
  ExpectPageGoesOn("/frames");

  // A page opening a blob: document in a window of its own has it closed.
  srv().Serve("/blob-popup", "text/html",
              std::string("<button id=b style='") + kBox +
                  "' onclick=\"window.open(URL.createObjectURL(new Blob(['<p>blob</p>'], {type: 'text/html'})))\">"
                  "open</button>");
  Open("/blob-popup");
  ClickOn("#b");
  EXPECT_TRUE(WaitFor([&] { return SawRefusedStarting("blob:" + srv().URL("/")) && Pages() == 1; }));
  ExpectPageGoesOn("/blob-popup");
}

// Documents that never come from the network (data:, blob:, filesystem:, and what a javascript:
// URL returns) run nothing, in any frame of any target: top-level frames of the page, nested
// ones, same-process and cross-site, created by the parser or by script after load, and in a
// window the page opens. javascript: URLs reach frames by the parser, a script-created frame, a
// src set later (also spelled with the blanks a URL parser drops), setAttribute, a frame in a
// closed shadow root (attached by script, by the parser, or by setHTMLUnsafe), and window.open
// into a named frame. Each would tell a local listener it ran; the allowed documents next to
// them (about:srcdoc, about:blank, http frames) tell it too, which shows the signals get through.
// Run a bounded number of times: the refusal must hold every time, not usually.
TEST_F(Guarded, DocumentsThatNeverCameFromTheNetworkRunNothingInAnyFrame) {
  constexpr int kRuns = 15;
  const std::string cross = "http://localhost:" + std::to_string(srv().port());
  // Signals twice: a beacon straight to the server, and a message to the top document, which the
  // forward listener sends on as msg-<tag>. A document that ran is noticed even if one way fails.
  // The snippet has single quotes only, which makes it easier to embed.
  auto sig = [&](const std::string& tag) {
    return "navigator.sendBeacon('" + srv().URL("/signal/" + tag) + "');try{top.postMessage('" + tag + "','*')}catch(e){}";
  };
  auto doc = [&](const std::string& tag) { return "<p>" + tag + "</p><script>" + sig(tag) + "</script>"; };
  // Encodes everything except ASCII letters and digits, so no quote, '&' or '#' is left to end an
  // attribute or begin a fragment. '<' is 0x3C: the high half gives '3', the low half 12 gives
  // 'C', hence %3C. The unsigned type keeps isalnum and the shift well defined for bytes above
  // 127.
  auto pct = [](const std::string& in) {
    std::string out;
    for (unsigned char c : in) {
      if (std::isalnum(c)) {
        out += static_cast<char>(c);
      } else {
        out += '%';
        out += "0123456789ABCDEF"[c >> 4];
        out += "0123456789ABCDEF"[c & 15];
      }
    }
    return out;
  };
  auto data = [&](const std::string& html) { return "data:text/html," + pct(html); };
  // Escapes text for a double-quoted attribute in one pass, so an '&' it adds is not escaped
  // again. Each level of nested HTML needs one call: a quote becomes &quot; inside and &amp;quot;
  // one level further out.
  auto attr = [](std::string v) {
    std::string out;
    for (char c : v) out += c == '&' ? std::string("&amp;") : c == '"' ? std::string("&quot;") : std::string(1, c);
    return out;
  };
  // A JSON string also serves as a JavaScript string literal. "</" is rewritten because
  // "</script>" would end the surrounding script element even inside a string; JavaScript reads
  // "<\/" as the same text. The loop ends because the replacement no longer contains "</".
  auto js = [](const std::string& v) {
    std::string out = json(v).dump();
    for (size_t at; (at = out.find("</")) != std::string::npos;) out.replace(at, 2, "<\\/");
    return out;
  };
  // A javascript: URL whose result is a document that signals.
  auto jsURL = [&](const std::string& tag) { return "javascript:" + js(doc(tag)); };
  // Yields a JavaScript expression, not a URL: the blob: address comes into being only when the
  // page evaluates it.
  auto blob = [&](const std::string& html, const std::string& type = "text/html") {
    return "URL.createObjectURL(new Blob([" + js(html) + "], {type: '" + type + "'}))";
  };
  const std::string mk = "const mk = (src) => { const f = document.createElement('iframe'); f.src = src; "
                         "document.body.appendChild(f); return f; };";
  // Needed in every top-level document, the popup included, because top.postMessage goes to the
  // top of the window it is called in.
  const std::string forward = "addEventListener('message', (e) => navigator.sendBeacon('/signal/msg-' + e.data));";
  // A document that may run (it says so), with refused documents inside it.
  auto host = [&](const std::string& p) {
    // For p = "same-3" the tag same-3-ok must arrive, while same-3-data, same-3-js-parser,
    // same-3-blob and same-3-js-script must not.
    return "<script>" + sig(p + "-ok") + mk + forward + "</script><iframe src=\"" + attr(data(doc(p + "-data"))) +
           "\"></iframe><iframe src=\"" + attr(jsURL(p + "-js-parser")) + "\"></iframe><script>mk(" + blob(doc(p + "-blob")) +
           ");mk(" + js(jsURL(p + "-js-script")) + ");</script>";
  };
  srv().Serve("/nonet/plain", "text/html", "<p>plain</p>");
  // Grows across the runs, because the final check reads the server's log for all of them at once.
  std::vector<std::string> allowed;
  for (int run = 0; run < kRuns; ++run) {
    SCOPED_TRACE(run);
    const std::string n = std::to_string(run);
    for (const char* p : {"same", "cross", "popup"}) srv().Serve("/nonet/" + std::string(p) + "/" + n, "text/html", host(p + std::string("-") + n));
    // The helpers nest as the syntax does, innermost first: doc makes the HTML, data or jsURL
    // turns it into a URL, and attr or js fits that into an attribute or a script. Where js is
    // applied twice, the inner call writes the literal inside the javascript: URL and the outer
    // one the literal in the page's script. The second button appends top:120px, which overrides
    // the top in kBox, so the two do not overlap.
    std::string page =
        "<!doctype html><body>"
        "<button id=pop style='" + std::string(kBox) + "' onclick=\"window.open('/nonet/popup/" + n + "')\">open</button>"
        "<button id=blobpop style='" + std::string(kBox) + ";top:120px' onclick=\"window.open(" + attr(blob(doc("blob-window-" + n))) +
        ")\">blob</button>"
        "<iframe src=\"" + attr(data(doc("data-" + n))) + "\"></iframe>"
        "<iframe srcdoc=\"" + attr("<script>" + sig("srcdoc-ok-" + n) + "</script><iframe src=\"" + attr(data(doc("data-in-srcdoc-" + n))) + "\"></iframe>") + "\"></iframe>"
        "<iframe src=\"" + attr(data("<iframe src=\"" + attr(data(doc("data-inner-" + n))) + "\"></iframe>" + doc("data-outer-" + n))) + "\"></iframe>"
        "<iframe src='/nonet/same/" + n + "'></iframe>"
        "<iframe src='" + cross + "/nonet/cross/" + n + "'></iframe>"
        "<iframe id=js src='/nonet/plain'></iframe>"
        "<iframe src=\"" + attr(jsURL("js-parser-" + n)) + "\"></iframe>"
        "<iframe id=jsattr></iframe><iframe id=jsblank src='about:blank'></iframe>"
        "<iframe name=jsnamed src='about:blank'></iframe><div id=shadow></div><div id=shadowhtml></div>"
        "<div><template shadowrootmode=closed><iframe src=\"" + attr(jsURL("js-parsed-shadow-" + n)) + "\"></iframe></template></div>"
        "<script>" + mk + forward +
        "mk(" + blob(doc("blob-" + n)) + ");"
        "mk(" + blob("<svg xmlns='http://www.w3.org/2000/svg'><script>" + sig("svg-" + n) + "</script></svg>", "image/svg+xml") + ");"
        "const blank = mk('about:blank');"
        "blank.contentDocument.write(" + js("<script>" + sig("blank-ok-" + n) + "</script><iframe src=\"" + attr(data(doc("data-in-blank-" + n))) + "\"></iframe>") + ");"
        "blank.contentDocument.close();"
        "mk(" + js(jsURL("js-script-" + n)) + ");"
        // The old idiom for an empty frame to write into: what is written stays and runs.
        "const jf = mk('javascript:false');"
        "jf.contentDocument.write(" + js("<script>" + sig("written-ok-" + n) + "</script>") + ");"
        "jf.contentDocument.close();"
        "document.getElementById('jsattr').setAttribute('src', " + js(jsURL("js-attr-" + n)) + ");"
        "{ const f = document.createElement('iframe'); f.src = " + js(jsURL("js-shadow-" + n)) + ";"
        "  document.getElementById('shadow').attachShadow({mode: 'closed'}).appendChild(f); }"
        "document.getElementById('shadowhtml').setHTMLUnsafe(" + js("<div><template shadowrootmode=closed><iframe src=\"" + attr(jsURL("js-html-shadow-" + n)) + "\"></iframe></template></div>") + ");"
        "addEventListener('load', () => setTimeout(() => {"
        "  mk(" + js(data(doc("data-late-" + n))) + ");"
        "  mk(" + blob(doc("blob-late-" + n)) + ");"
        "  document.getElementById('js').src = 'javascript:' + " + js(js(doc("js-" + n))) + ";"
        "  document.getElementById('jsblank').src = ' \\tjava\\nscript:' + " + js(js(doc("js-blank-" + n))) + ";"
        "  window.open(" + js(jsURL("js-named-" + n)) + ", 'jsnamed');"
        "  if (window.webkitRequestFileSystem) webkitRequestFileSystem(TEMPORARY, 1 << 16, (fs) => fs.root.getFile('f" + n + ".html', {create: true},"
        "    (fe) => fe.createWriter((w) => { w.onwriteend = () => mk(fe.toURL()); w.write(new Blob([" + js(doc("fs-" + n)) + "], {type: 'text/html'})); })));"
        "}, 0));"
        "</script></body>";
    srv().Serve("/nonet/" + n, "text/html", page);
    Open("/nonet/" + n);
    ClickOn("#pop");
    ClickOn("#blobpop");
    // One tag for each allowed document of this run. They are the control: without them, silence
    // from the refused documents could just mean that signals do not arrive.
    const std::vector<std::string> mustRun = {"srcdoc-ok-" + n, "blank-ok-" + n, "written-ok-" + n, "same-" + n + "-ok",
                                              "cross-" + n + "-ok", "popup-" + n + "-ok"};
    allowed.insert(allowed.end(), mustRun.begin(), mustRun.end());
    EXPECT_TRUE(WaitFor([&] {
      auto log = srv().Log();
      for (const auto& tag : mustRun) {
        // The tag must follow "/signal/" directly, so only the document's own beacon counts here,
        // not the copy relayed with msg- in front.
        if (std::none_of(log.begin(), log.end(), [&](const std::string& l) { return l.find("/signal/" + tag) != std::string::npos; })) return false;
      }
      return true;
    })) << "the allowed documents did not all run";
    std::this_thread::sleep_for(300ms);  // time for a late signal of a refused one
    EXPECT_TRUE(WaitFor([&] { return SawRefusedStarting("blob:" + srv().URL("/")) && SawRefusedStarting("data:text/html,"); }));
    // The allowed popup stays open by design, so every page other than this run's is closed before
    // the next run starts.
    for (const auto& t : Targets()) {
      if (t["type"] == "page" && t["url"] != srv().URL("/nonet/" + n)) {
        (void)b().call(Action(), "", "Target.closeTarget", {{"targetId", t["targetId"]}});
      }
    }
    EXPECT_TRUE(WaitFor([&] { return Pages() == 1; }));
  }
  std::this_thread::sleep_for(300ms);
  for (const auto& line : srv().Log()) {
    auto at = line.find("/signal/");
    if (at == std::string::npos) continue;
    // "/signal/" is 8 characters long, so the tag is what follows it to the end of the line. A
    // line ending in /signal/msg-srcdoc-ok-3 gives msg-srcdoc-ok-3, and dropping the 4 characters
    // of msg- leaves srcdoc-ok-3.
    std::string tag = line.substr(at + 8);
    if (tag.rfind("msg-", 0) == 0) tag = tag.substr(4);
    // Checked against what may run instead of what may not, so a document added to the page is
    // covered without being listed, unless it is meant to run.
    EXPECT_NE(std::find(allowed.begin(), allowed.end(), tag), allowed.end()) << "ran: " << line;
  }
  ExpectPageGoesOn("/nonet/" + std::to_string(kRuns - 1));
}

TEST_F(Guarded, HostNamesAreJudgedByWhatTheyResolveTo) {
  // Addresses are raw bytes in network order, 4 for IPv4 and 16 for IPv6. The lengths are given
  // explicitly because a string built from a bare literal would stop at the first zero byte.
  b().SetResolver([](const std::string& host) -> base::Result<std::vector<std::string>> {
    if (host == "meta-alias.test") return std::vector<std::string>{std::string("\x7f\0\0\x01", 4), std::string("\xa9\xfe\xa9\xfe", 4)};
    if (host == "mapped-alias.test") {
      // An IPv4 address in its IPv6-mapped form: after ten zero bytes and ff ff come 64 64 64 c8,
      // that is 100.100.100.200.
      return std::vector<std::string>{std::string("\0\0\0\0\0\0\0\0\0\0\xff\xff\x64\x64\x64\xc8", 16)};
    }
    if (host == "fine-alias.test") return std::vector<std::string>{std::string("\x5d\xb8\xd8\x22", 4)};
    // Other names are resolved as usual, so only the three aliases are made up.
    return cdp::systemResolve(host);
  });
  auto r = b().Navigate(Action(), "http://meta-alias.test/latest/", "load", 0s);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().message().rfind("navigation failed for http://meta-alias.test/latest/: blocked by the URL "
                                      "policy: http://meta-alias.test/latest/ (host meta-alias.test resolves to "
                                      "169.254.169.254: link-local address is not allowed)",
                                      0),
            0u)
      << r.error().message();

  srv().Serve("/aliases", "text/html",
              "<iframe src='http://mapped-alias.test/x'></iframe><iframe src='http://fine-alias.test/y'></iframe>");
  Open("/aliases");
  EXPECT_TRUE(WaitFor([&] { return Saw("http://mapped-alias.test/x", false) && Saw("http://fine-alias.test/y", true); }));
  // The allowed name went on to the network (here: the proxy).
  EXPECT_TRUE(WaitFor([&] {
    // The name is not loopback, so the browser sends the request to the proxy, whose log then
    // shows the full address.
    for (const auto& line : proxy().Log()) {
      if (line.find("fine-alias.test/y") != std::string::npos) return true;
    }
    return false;
  }));
  ExpectPageGoesOn("/aliases");
}

TEST_F(Guarded, ABlockedNavigationNamesTheBlockedURL) {
  srv().Redirect("/to-metadata", "http://169.254.169.254/latest/meta-data/");
  auto r = b().Navigate(Action(), srv().URL("/to-metadata"), "load", 0s);
  ASSERT_FALSE(r.has_value());
  // The message names both addresses: the one asked for and the one the redirect led to, which is
  // what the policy refused.
  std::string want = "navigation failed for " + srv().URL("/to-metadata") +
                     ": blocked by the URL policy: http://169.254.169.254/latest/meta-data/ (link-local address is not "
                     "allowed)";
  std::string msg = r.error().message();
  // Only the first line is compared; without a line break find returns npos and substr keeps the
  // whole message.
  EXPECT_EQ(msg.substr(0, msg.find('\n')), want);
}

// The page navigates itself to a blocked address just as the storyboard's next goto starts.
TEST_F(Guarded, AGotoAfterARefusedNavigationStillNavigates) {
  // Twelve runs shift the two moves against each other. In the first six, the page's timer grows
  // from 0 to 60 ms and the next goto follows at once. In the last six, the goto also waits 0 to
  // 75 ms: run 9 has a timer of 3 × 12 = 36 ms and a wait of 3 × 15 = 45 ms.
  for (int i = 0; i < 12; ++i) {
    SCOPED_TRACE(i);
    std::string n = std::to_string(i);
    srv().Serve("/self/" + n, "text/html",
                "<p>self</p><script>setTimeout(() => { location.href = 'http://169.254.169.254/self" + n + "'; }, " +
                    std::to_string((i % 6) * 12) + ")</script>");
    srv().Serve("/next/" + n, "text/html", "<p>next</p>");
    Open("/self/" + n);
    if (i >= 6) std::this_thread::sleep_for(std::chrono::milliseconds((i - 6) * 15));
    Open("/next/" + n);
    // A successful Open is not enough: the page's own refused move could still have displaced the
    // document that the goto loaded.
    EXPECT_EQ(Val("location.href"), srv().URL("/next/" + n));
  }
}

}  // namespace
