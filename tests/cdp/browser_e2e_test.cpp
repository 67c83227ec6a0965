// The browser driver against Debian's real headless Chromium and pages on 127.0.0.1.
// One browser serves most tests; the fault tests start their own.
#include <signal.h>
#include <sys/types.h>

#include <algorithm>
#include <fstream>
#include <sstream>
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

constexpr const char* kChromium = "/usr/bin/chromium";

base::Context Bg() { return base::Context::Background(); }
// Page actions run under a deadline, as filming gives them one.
base::Context Action(base::Duration d = 10s) { return base::Context::WithTimeout(Bg(), d); }

// True once the process has no /proc entry or is a zombie. A killed child keeps its entry until
// its parent waits for it, so looking for the entry alone would report a dead browser as running.
bool Gone(int pid) {
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string s;
  if (!std::getline(stat, s)) return true;
  // The command name stands in parentheses and may itself contain spaces or ')', so the state
  // letter is located from the last ')'. In "12 (a b) Z 1" it is two characters further on.
  size_t close = s.rfind(')');
  return close != std::string::npos && close + 2 < s.size() && s[close + 2] == 'Z';
}

// Looks at every browser and profile of ours, not those of one test, so call it only after the
// browser in hand has been closed or destroyed.
void ExpectNothingLeft() {
  EXPECT_TRUE(cdptest::OurBrowsers().empty()) << "chromium processes of ours are still running";
  EXPECT_TRUE(cdptest::ProfileDirs().empty()) << "a frim-cdp- profile is left behind";
}

// All tests of this fixture share one browser and one server. The page a test leaves open, and
// anything it still has loading, is there when the next one starts, so a test opens the page it
// needs first.
class Page : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    server_ = new frimtest::HttpServer(frimtest::SourceDir() + "/tests/fixtures/cdp");
    auto b = cdp::Launch(Bg(), kChromium, 1440, 900, 1, true, "", false, "");
    // On failure this returns with browser_ still null, which SetUp checks.
    ASSERT_TRUE(b.has_value()) << b.error().message();
    // Ownership passes from the smart pointer to the raw static; TearDownTestSuite deletes it.
    browser_ = b->release();
  }
  // The browser must be destroyed before the check for leftovers, which would otherwise find it
  // running. It also goes before the server its pages come from. Deleting null is harmless, so
  // this works after a failed launch as well.
  static void TearDownTestSuite() {
    delete browser_;
    browser_ = nullptr;
    delete server_;
    server_ = nullptr;
    ExpectNothingLeft();
  }
  void SetUp() override {
    // Without the skip, b() would dereference a null pointer in every test.
    if (!browser_) GTEST_SKIP() << "no browser";
  }

  cdp::Browser& b() { return *browser_; }
  frimtest::HttpServer& srv() { return *server_; }
  // ASSERT returns from this helper only. After a failed navigation the failure is recorded, but
  // the calling test carries on with whatever page is showing.
  void Open(const std::string& path, const std::string& waitUntil = "load") {
    auto r = b().Navigate(Action(), srv().URL(path), waitUntil, 0s);
    ASSERT_TRUE(r.has_value()) << r.error().message();
  }
  // A failed evaluation is recorded here and yields "", so callers can compare the result inline.
  std::string Str(const std::string& expr) {
    auto r = b().evalString(Action(), expr);
    EXPECT_TRUE(r.has_value()) << expr << ": " << (r ? "" : r.error().message());
    return r ? *r : "";
  }
  json Val(const std::string& expr) {
    auto r = b().evalValue(Action(), expr);
    EXPECT_TRUE(r.has_value()) << expr << ": " << (r ? "" : r.error().message());
    // A script that evaluates to undefined succeeds with empty text, which json::parse would throw
    // on, so it becomes a null value here.
    return r && !r->empty() ? json::parse(*r) : json();
  }

  // Static because GoogleTest builds a new fixture object for each test, while these two must last
  // for the whole suite.
  static cdp::Browser* browser_;
  static frimtest::HttpServer* server_;
};
cdp::Browser* Page::browser_ = nullptr;
frimtest::HttpServer* Page::server_ = nullptr;

TEST_F(Page, NavigatesWithLoadAndNetworkIdle) {
  // The last entry is no wait mode at all and must still navigate. The lengths 4, 11 and 13 give
  // each round its own query string, so the location check can't be satisfied by the page of the
  // round before.
  for (std::string wait : {"load", "networkidle", "anything else"}) {
    SCOPED_TRACE(wait);
    Open("/basic.html?w=" + std::to_string(wait.size()), wait);
    EXPECT_EQ(Str("location.href"), srv().URL("/basic.html?w=" + std::to_string(wait.size())));
    std::string state = Str("document.readyState");
    EXPECT_TRUE(state == "interactive" || state == "complete") << state;
    // The page's own pointer is hidden after every navigation.
    EXPECT_EQ(Str("getComputedStyle(document.getElementById('go')).cursor"), "none");
  }
  EXPECT_EQ(Val("matchMedia('(prefers-color-scheme: dark)').matches"), true) << "dark is the default scheme";
}

TEST_F(Page, NavigationFailures) {
  // A port nobody listens on: a fresh server's port, freed again.
  int closedPort;
  {
    // The server is destroyed at the closing brace, so its port is already free when the browser
    // tries to connect.
    frimtest::HttpServer tmp;
    closedPort = tmp.port();
  }
  std::string refused = "http://127.0.0.1:" + std::to_string(closedPort) + "/";
  auto r = b().Navigate(Action(), refused, "load", 0s);
  ASSERT_FALSE(r.has_value());
  std::string msg = r.error().message();
  // rfind with position 0 can match only at the very start, which makes it a prefix test. Either
  // wording is accepted, and the text after it is left open.
  bool explained = msg.rfind("navigation failed for " + refused +
                                 ": connection refused — nothing is listening at that address",
                             0) == 0 ||
                   msg.rfind("navigation failed for " + refused +
                                 ": page is unreachable (connection refused or DNS failure)",
                             0) == 0;
  EXPECT_TRUE(explained) << msg;

  // Time-out: a document that never finishes its head keeps the page "loading".
  srv().Handle("/stuck", [](const frimtest::HttpRequest&) {
    frimtest::HttpResponse r = frimtest::HttpResponse::Html("<p>never answered</p>");
    r.delay = 3000ms;
    return r;
  });
  // The answer comes after 3 s and the navigation may take 1 s, while the action's deadline is 10
  // s, so it is the navigation's own limit that runs out.
  auto t = b().Navigate(Action(), srv().URL("/stuck"), "load", 1s);
  ASSERT_FALSE(t.has_value());
  // No response has arrived, so the Page.navigate command itself is still pending and is named in
  // the error. A page that has committed gets the "navigation timed out" message tested below.
  EXPECT_EQ(t.error().message().rfind("navigation failed for " + srv().URL("/stuck") + ": cdp Page.navigate: ", 0), 0u)
      << t.error().message();
}

// A page that commits but never finishes loading (a script in its body that never arrives),
// filmed as a goto is: the action's deadline is the goto's own time-out. The navigation's
// time-out is what the user hears about, with the page's address, when that time comes.
TEST_F(Page, GotoThatNeverFinishesLoadingTimesOutWithItsURL) {
  srv().Handle("/never-loads", [](const frimtest::HttpRequest&) {
    return frimtest::HttpResponse::Html("<!doctype html><p>start</p><script src=\"/never.js\"></script><p>end</p>");
  });
  // A plain script tag blocks the parser until its file arrives, so the load event can't fire for
  // 6 s, well past the 2 s limits below.
  srv().Handle("/never.js", [](const frimtest::HttpRequest&) {
    frimtest::HttpResponse r = frimtest::HttpResponse::Text("window.late = 1;");
    r.delay = 6000ms;
    return r;
  });
  auto start = std::chrono::steady_clock::now();
  // Both limits are 2 s and either may expire first. The checks below demand the navigation's
  // message in both cases, and an error that doesn't count as a cancellation.
  auto r = b().Navigate(Action(2s), srv().URL("/never-loads"), "load", 2s);
  auto took = std::chrono::steady_clock::now() - start;
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().message().rfind("navigation timed out: " + srv().URL("/never-loads"), 0), 0u)
      << r.error().message();
  EXPECT_FALSE(r.error().IsCancellation());
  // Two seconds of slack over the limit, yet still before the script arrives at 6 s, so passing
  // shows that the wait was cut short and not completed.
  EXPECT_LT(took, 4s);
  std::this_thread::sleep_for(4500ms);  // let the script arrive before the next test
}

TEST_F(Page, QueryFindsElementsIncludingQuotedSelectorsAndWaits) {
  Open("/basic.html");
  // The box is compared only in rows with found set. In the raw string the backslash before the
  // apostrophe reaches CSS as an escape, so that row shows that both kinds of quote survive the
  // trip into the page's script.
  struct {
    std::string sel;
    bool found;
    cdp::Box box;
  } cases[] = {
      {"#go", true, {100, 50, 120, 40}},
      {R"([data-label='say "hi", it\'s me'])", true, {300, 60, 50, 30}},
      {"#below", true, {10, 2500, 80, 20}},  // out of view still counts
      {"#empty", false, {}},                   // zero width
      {"#missing", false, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.sel);
    // Query keeps waiting for the element to show up, so a row that never matches uses its whole
    // deadline. The two misses get 400 ms to keep the test short.
    auto r = b().Query(Action(c.found ? 10s : 400ms), c.sel);
    ASSERT_EQ(r.has_value(), c.found) << (r ? "" : r.error().message());
    if (c.found) {
      EXPECT_DOUBLE_EQ(r->X, c.box.X);
      EXPECT_DOUBLE_EQ(r->Y, c.box.Y);
      EXPECT_DOUBLE_EQ(r->Width, c.box.Width);
      EXPECT_DOUBLE_EQ(r->Height, c.box.Height);
    } else {
      // When the deadline passes the caller hears which selector was missing, not that a context
      // expired.
      EXPECT_EQ(r.error().message(), "selector not visible: " + c.sel);
    }
  }
  // A malformed selector is a script error, told apart from a valid one that matches nothing.
  auto bad = b().Query(Action(), "#(");
  ASSERT_FALSE(bad.has_value());
  EXPECT_EQ(bad.error().message(), "page script failed");
}

TEST_F(Page, ClickAndMouse) {
  Open("/basic.html");
  auto box = b().Query(Action(), "#go");
  ASSERT_TRUE(box.has_value());
  auto [x, y] = box->Center();
  ASSERT_TRUE(b().Click(Action(), x, y).has_value());
  // The box is 120 by 40 at (100, 50), so its centre is (100 + 60, 50 + 20) = (160, 70). The page
  // must have received exactly one click, at that point.
  EXPECT_EQ(Val("window.clicks"), json::array({json::array({160, 70})}));
  ASSERT_TRUE(b().Mouse(Action(), "mouseMoved", 5, 5).has_value());
  // Moving the pointer must not add a click to the one already recorded.
  EXPECT_EQ(Val("window.clicks.length"), 1);
}

TEST_F(Page, TypeOneInsertPerCharacterWithDelay) {
  Open("/basic.html");
  ASSERT_TRUE(b().Type(Action(), "#name", "héllo", 50ms, false).has_value());
  EXPECT_EQ(Str("document.getElementById('name').value"), "héllo");
  // Each entry holds the field, the inserted character and the value so far. Five entries for
  // "héllo" show that text is split by character, not by byte: é takes two bytes in UTF-8 but
  // arrives in one insert.
  EXPECT_EQ(Val("window.events"),
            json::array({"name:h:h", "name:é:hé", "name:l:hél", "name:l:héll", "name:o:héllo"}));
}

TEST_F(Page, TypeClearsTheFieldFirst) {
  Open("/basic.html");
  ASSERT_TRUE(b().Type(Action(), "#prefilled", "new", 0s, true).has_value());
  EXPECT_EQ(Str("document.getElementById('prefilled').value"), "new");
  // Emptying the field raises one event of its own, with an empty value, before the first
  // character goes in.
  EXPECT_EQ(Val("window.events"),
            json::array({"prefilled:cleared:", "prefilled:n:n", "prefilled:e:ne", "prefilled:w:new"}));

  // Without clear the text is inserted where the click put the caret: the old text stays.
  Open("/basic.html");
  ASSERT_TRUE(b().Type(Action(), "#prefilled", "!", 0s, false).has_value());
  EXPECT_NE(Str("document.getElementById('prefilled').value").find("old text"), std::string::npos);
}

TEST_F(Page, Scroll) {
  Open("/basic.html");
  ASSERT_TRUE(b().Scroll(Action(), 400).has_value());
  EXPECT_EQ(Val("window.scrollY"), 400);
  // The argument is a distance, not a target: 400 and then -150 leave the page at 250.
  ASSERT_TRUE(b().Scroll(Action(), -150).has_value());
  EXPECT_EQ(Val("window.scrollY"), 250);
  auto below = b().Query(Action(), "#below");
  ASSERT_TRUE(below.has_value());
  // Query's boxes are relative to the viewport. Unscrolled, #below is at y 2500; with the page
  // scrolled by 250 it is at 2250.
  EXPECT_DOUBLE_EQ(below->Y, 2250);
}

TEST_F(Page, Scripts) {
  Open("/basic.html");
  // For a successful row, want is the JSON text of the result: a string keeps its quotes, and
  // undefined, which has no JSON form, gives empty text. Promises are awaited first, so a rejected
  // one fails just like a thrown error.
  struct {
    std::string expr;
    bool ok;
    std::string want;
  } cases[] = {
      {"null", true, "null"},
      {"undefined", true, ""},
      {"1 + 2", true, "3"},
      {"Promise.resolve('later')", true, "\"later\""},
      {"(() => { throw new Error('boom'); })()", false, "page script failed"},
      {"Promise.reject(new Error('no'))", false, "page script failed"},
      {"no_such_name.x", false, "page script failed"},
  };
  for (const auto& c : cases) {
    auto r = b().evalValue(Action(), c.expr);
    ASSERT_EQ(r.has_value(), c.ok) << c.expr;
    EXPECT_EQ(r ? *r : r.error().message(), c.want) << c.expr;
  }
  // evalString accepts only a string result; a number is an error and is not converted.
  EXPECT_FALSE(b().evalString(Action(), "42").has_value());
}

TEST_F(Page, CaptureIsViewportSizedAndTimed) {
  Open("/basic.html");
  auto img = cdptest::Capture(b(), Action());
  ASSERT_TRUE(img.has_value()) << img.error().message();
  EXPECT_EQ(img->w, 1440);
  EXPECT_EQ(img->h, 900);
  // The button's face is painted where Query says it is (a plain white page elsewhere).
  const uint8_t* bg = img->at(700, 600);
  // The point (700, 600) is far from the button, which covers x 100 to 220 and y 50 to 90.
  EXPECT_EQ(bg[0], 255);
  EXPECT_EQ(bg[1], 255);
  EXPECT_EQ(bg[2], 255);

  auto png = b().CapturePNG(Action());
  ASSERT_TRUE(png.has_value());
  // A PNG file opens with one non-text byte followed by the letters PNG, hence the offset of 1.
  EXPECT_EQ(png->substr(1, 3), "PNG");

  // Reported, never asserted: how long one screenshot of a 1440x900 page takes.
  constexpr int kRuns = 5;
  auto start = base::Clock::now();
  for (int i = 0; i < kRuns; ++i) ASSERT_TRUE(cdptest::Capture(b(), Action()).has_value());
  auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(base::Clock::now() - start).count() / kRuns;
  RecordProperty("capture_ms_1440x900", static_cast<int>(ms));
  std::printf("Capture 1440x900: %lld ms per screenshot\n", static_cast<long long>(ms));
}

TEST_F(Page, ALateButtonIsClickedAndTheSlidingPanelCapturedOpen) {
  Open("/late.html");
  auto box = b().Query(Action(5s), "#open");  // appears 250 ms after load
  ASSERT_TRUE(box.has_value()) << box.error().message();
  auto [x, y] = box->Center();
  ASSERT_TRUE(b().Click(Action(), x, y).has_value());
  // Nothing waits between the click and the capture, so the columns checked below are red only if
  // the slide has finished by the time the picture is taken.
  auto img = cdptest::Capture(b(), Action());
  ASSERT_TRUE(img.has_value()) << img.error().message();
  // Fully open, the red drawer covers x 0..399; half-way it would end near x 200.
  for (int px : {5, 200, 390}) {
    const uint8_t* p = img->at(px, 450);
    EXPECT_EQ(p[0], 255) << "x=" << px;
    EXPECT_EQ(p[1], 0) << "x=" << px;
    EXPECT_EQ(p[2], 0) << "x=" << px;
  }
  const uint8_t* outside = img->at(420, 450);
  // Green is 255 in white and 0 in the drawer's red, so this one channel tells them apart.
  EXPECT_EQ(outside[1], 255) << "page background right of the drawer";
}

TEST_F(Page, GuardRefusesRedirectsAndFramesToTheMetadataAddress) {
  srv().Redirect("/to-metadata", "http://169.254.169.254/latest/meta-data/");
  auto r = b().Navigate(Action(), srv().URL("/to-metadata"), "load", 0s);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().message().rfind("navigation failed for " + srv().URL("/to-metadata") + ": ", 0), 0u)
      << r.error().message();
  // The refused redirect must not have become the page's address either.
  EXPECT_EQ(Str("location.href").find("169.254"), std::string::npos);

  Open("/frame.html");
  auto tree = b().call(Action(), b().session(), "Page.getFrameTree");
  ASSERT_TRUE(tree.has_value()) << tree.error().message();
  json t = json::parse(*tree);
  // Must stop the test here: without a child frame the lookup below yields null, and value()
  // throws on null.
  ASSERT_TRUE(t["frameTree"].contains("childFrames")) << *tree;
  json child = t["frameTree"]["childFrames"][0]["frame"];
  // The frame shows the browser's error page instead of the document.
  EXPECT_NE(child.value("url", ""), "http://169.254.169.254/latest/meta-data/") << child.dump();
  // Shows that the frame did try this address and was refused. The check above alone would also
  // pass for a frame that never navigated.
  EXPECT_EQ(child.value("unreachableUrl", ""), "http://169.254.169.254/latest/meta-data/") << child.dump();

  // A refused URL is not even sent.
  auto direct = b().Navigate(Action(), "http://169.254.169.254/", "load", 0s);
  ASSERT_FALSE(direct.has_value());
  // The message lacks the "navigation failed for" prefix of the redirect case, which tells a URL
  // refused up front from one stopped on the way.
  EXPECT_EQ(direct.error().message(), "link-local address is not allowed");
}

TEST_F(Page, GuardReachesFramesOfCrossSiteFrames) {
  // 127.0.0.1 frames localhost (another site, so a frame process and target of its own);
  // that frame frames a page of its own and later navigates itself.
  std::string other = "http://localhost:" + std::to_string(srv().port());
  srv().Serve("/outer", "text/html", "<iframe src='" + other + "/inner'></iframe>");
  // The 200 ms give both nested frames time to be requested before the script replaces this
  // document, and them with it.
  srv().Serve("/inner", "text/html",
              "<iframe src='" + srv().URL("/nested") + "'></iframe><iframe src='http://169.254.169.254/'></iframe>"
              "<script>setTimeout(() => { location.href = '" + srv().URL("/moved") + "'; }, 200)</script>");
  srv().Serve("/nested", "text/html", "<p>nested</p>");
  srv().Serve("/moved", "text/html", "<p>moved</p>");
  // The observer is called while the test thread sleeps and polls, so both take this lock to touch
  // the list.
  std::mutex mu;
  std::vector<std::pair<std::string, bool>> seen;
  // The callback refers to locals of this test, while the browser outlives it. It has to be
  // removed before the test returns, so put no ASSERT between here and the call that clears it.
  b().SetDocumentObserver([&](const std::string& url, bool allowed) {
    std::lock_guard lock(mu);
    seen.emplace_back(url, allowed);
  });
  Open("/outer");
  auto saw = [&](const std::string& url, bool allowed) {
    std::lock_guard lock(mu);
    return std::find(seen.begin(), seen.end(), std::make_pair(url, allowed)) != seen.end();
  };
  // Polls for up to 5 s (100 times 50 ms). /moved is the one to wait for because the inner frame
  // sets out for it only after its timer.
  for (int i = 0; i < 100 && !saw(srv().URL("/moved"), true); ++i) std::this_thread::sleep_for(50ms);
  b().SetDocumentObserver(nullptr);
  EXPECT_TRUE(saw(srv().URL("/outer"), true));
  EXPECT_TRUE(saw(other + "/inner", true));
  EXPECT_TRUE(saw(srv().URL("/nested"), true)) << "a frame inside a cross-site frame escaped the guard";
  EXPECT_TRUE(saw("http://169.254.169.254/", false));
  EXPECT_TRUE(saw(srv().URL("/moved"), true)) << "a cross-site frame navigating itself escaped the guard";
}

// ---- a browser of its own ----

TEST(Browser, ScaleFactorTwoDoublesTheScreenshot) {
  frimtest::HttpServer srv(frimtest::SourceDir() + "/tests/fixtures/cdp");
  auto b = cdp::Launch(Bg(), kChromium, 640, 400, 2, true, "light", false, "");
  ASSERT_TRUE(b.has_value()) << b.error().message();
  ASSERT_TRUE((*b)->Navigate(Action(), srv.URL("/basic.html"), "load", 0s).has_value());
  auto img = cdptest::Capture(**b, Action());
  ASSERT_TRUE(img.has_value()) << img.error().message();
  // The viewport is 640 by 400 CSS pixels and the picture is in device pixels, so a scale of 2
  // gives 1280 by 800.
  EXPECT_EQ(img->w, 1280);
  EXPECT_EQ(img->h, 800);
  auto dark = (*b)->evalValue(Action(), "matchMedia('(prefers-color-scheme: dark)').matches");
  ASSERT_TRUE(dark.has_value());
  // evalValue returns JSON text, so the boolean is compared as a word. This browser was launched
  // with "light".
  EXPECT_EQ(*dark, "false");
  // Destroys the browser while the test is still running; left to the end of the scope, it would
  // be found by the check below.
  b->reset();
  ExpectNothingLeft();
}

// The browser keeps to the processes filming needs: one renderer for the page, the network
// service inside the browser process, no renderer kept ready for address-bar popups (which
// Chromium starts a few seconds after the first page is shown).
TEST(Browser, OneRendererAndNoProcessesForUnusedServices) {
  frimtest::HttpServer srv(frimtest::SourceDir() + "/tests/fixtures/cdp");
  auto b = cdp::Launch(Bg(), kChromium, 640, 400, 1, true, "", false, "");
  ASSERT_TRUE(b.has_value()) << b.error().message();
  ASSERT_TRUE((*b)->Navigate(Action(), srv.URL("/basic.html"), "load", 0s).has_value());
  // Counting straight after the page has loaded would miss a spare renderer, which starts only
  // some seconds later.
  std::this_thread::sleep_for(4500ms);
  int renderers = 0, network = 0;
  std::vector<std::string> seen;
  for (int pid : cdptest::OurBrowsers()) {
    std::string cmd = cdptest::CommandLine(pid);
    // Arguments are separated by NUL bytes, which would garble the failure message.
    std::replace(cmd.begin(), cmd.end(), '\0', ' ');
    if (cmd.find("--type=renderer") != std::string::npos) ++renderers;
    if (cmd.find("--utility-sub-type=network.") != std::string::npos) ++network;
    // Shortened for the failure message only; the searches above have seen the whole command line.
    seen.push_back(cmd.substr(0, 200));
  }
  std::string all;
  for (const auto& s : seen) all += s + "\n";
  EXPECT_EQ(renderers, 1) << all;
  EXPECT_EQ(network, 0) << all;
  b->reset();
  ExpectNothingLeft();
}

// A phone: its viewport and scale, touch, a mobile user agent of this very browser, and
// clicks that arrive as taps (touch events first, then the click the tap makes).
TEST(Browser, PhoneEmulationServesTheMobileLayoutAndTaps) {
  frimtest::HttpServer srv(frimtest::SourceDir() + "/tests/fixtures/cdp");
  auto b = cdp::Launch(Bg(), kChromium, 390, 844, 3, true, "", false, "");
  ASSERT_TRUE(b.has_value()) << b.error().message();
  cdp::Browser& br = **b;
  // Taken before the emulation replaces it, as the source of the version expected further down.
  auto desktop = br.evalString(Action(), "navigator.userAgent");
  ASSERT_TRUE(desktop.has_value());
  // Comes before the navigation so that the page is requested and laid out as on a phone from the
  // start.
  ASSERT_TRUE(br.EmulateDevice(Action(), "phone", 390, 844, 3).has_value());
  ASSERT_TRUE(br.Navigate(Action(), srv.URL("/mobile.html"), "load", 0s).has_value());
  auto layout = br.evalString(Action(), "getComputedStyle(document.getElementById('layout'), '::after').content");
  ASSERT_TRUE(layout.has_value());
  // The computed value of CSS content includes its quotes.
  EXPECT_EQ(*layout, "\"mobile\"");
  auto ua = br.evalString(Action(), "navigator.userAgent");
  ASSERT_TRUE(ua.has_value());
  EXPECT_NE(ua->find("Mobile"), std::string::npos) << *ua;
  EXPECT_NE(ua->find("Android"), std::string::npos) << *ua;
  // The version is the running browser's own.
  size_t at = desktop->find("Chrome/");
  ASSERT_NE(at, std::string::npos) << *desktop;
  // "Chrome/" is 7 characters long, and the version runs from there to the next space:
  // "HeadlessChrome/120.0.6099.224 Safari" gives "120.0.6099.224". If no space follows, substr
  // stops at the end of the string.
  std::string version = desktop->substr(at + 7, desktop->find(' ', at) - at - 7);
  EXPECT_NE(ua->find("Chrome/" + version + " Mobile"), std::string::npos) << *ua;
  auto facts = br.evalValue(Action(), "[innerWidth, innerHeight, devicePixelRatio, navigator.maxTouchPoints > 0, 'ontouchstart' in window]");
  ASSERT_TRUE(facts.has_value());
  EXPECT_EQ(json::parse(*facts), json::parse("[390, 844, 3, true, true]"));
  auto box = br.Query(Action(), "#tap");
  ASSERT_TRUE(box.has_value());
  auto [x, y] = box->Center();
  ASSERT_TRUE(br.Click(Action(), x, y).has_value());
  // The click reaches the page after the touch events, so the list is read 300 ms later; evalValue
  // waits for the promise.
  auto events = br.evalValue(Action(), "new Promise(r => setTimeout(() => r(window.events), 300))");
  ASSERT_TRUE(events.has_value());
  json ev = json::parse(*events);
  ASSERT_TRUE(ev.is_array()) << *events;
  // Guards the two indexed reads below.
  ASSERT_GE(ev.size(), 2u) << *events;
  EXPECT_EQ(ev[0], "touchstart") << *events;
  EXPECT_EQ(ev[1], "touchend") << *events;
  // Its position isn't fixed, as other events may come between the touch and the click.
  EXPECT_NE(std::find(ev.begin(), ev.end(), "click"), ev.end()) << "a tap clicks too: " << *events;
  auto img = cdptest::Capture(br, Action());
  ASSERT_TRUE(img.has_value());
  // Still in device pixels under emulation: 1170 by 2532.
  EXPECT_EQ(img->w, 390 * 3);
  EXPECT_EQ(img->h, 844 * 3);
  b->reset();
  ExpectNothingLeft();
}

TEST(Browser, TabletUserAgentIsNotAPhones) {
  auto b = cdp::Launch(Bg(), kChromium, 820, 1180, 2, true, "", false, "");
  ASSERT_TRUE(b.has_value()) << b.error().message();
  ASSERT_TRUE((*b)->EmulateDevice(Action(), "tablet", 820, 1180, 2).has_value());
  // A blank page is enough, since only the user agent is read, and so no server is needed.
  ASSERT_TRUE((*b)->Navigate(Action(), "about:blank", "load", 0s).has_value());
  auto ua = (*b)->evalString(Action(), "navigator.userAgent");
  ASSERT_TRUE(ua.has_value());
  EXPECT_NE(ua->find("Android"), std::string::npos) << *ua;
  // The missing word "Mobile" is all that separates this user agent from a phone's.
  EXPECT_EQ(ua->find("Mobile"), std::string::npos) << *ua;
  b->reset();
  ExpectNothingLeft();
}

TEST(MobileUserAgent, Table) {
  // Only the version is carried over from the desktop string, and it ends at the first character
  // that can't belong to one: 1.2" onload=x gives 1.2. Without a version the result is empty.
  // HeadlessChrome becomes plain Chrome, and the phone flag adds "Mobile".
  const struct {
    std::string desktop;
    bool phone;
    std::string want;
  } cases[] = {
      {"Mozilla/5.0 (X11; Linux x86_64) AppleWebKit/537.36 (KHTML, like Gecko) HeadlessChrome/120.0.6099.224 Safari/537.36",
       true,
       "Mozilla/5.0 (Linux; Android 10; K) AppleWebKit/537.36 (KHTML, like Gecko) Chrome/120.0.6099.224 Mobile "
       "Safari/537.36"},
      {"Mozilla/5.0 Chrome/131.0.1.2 Safari/537.36", false,
       "Mozilla/5.0 (Linux; Android 10; K) AppleWebKit/537.36 (KHTML, like Gecko) Chrome/131.0.1.2 Safari/537.36"},
      {"Mozilla/5.0 Chrome/", true, ""},
      {"Mozilla/5.0 Chrome/1.2\" onload=x", true,
       "Mozilla/5.0 (Linux; Android 10; K) AppleWebKit/537.36 (KHTML, like Gecko) Chrome/1.2 Mobile Safari/537.36"},
      {"", true, ""},
  };
  for (const auto& c : cases) EXPECT_EQ(cdp::mobileUserAgent(c.desktop, c.phone), c.want) << c.desktop;
}

TEST(Browser, KilledMidCallFailsThatCallAndEveryLaterOne) {
  auto launched = cdp::Launch(Bg(), kChromium, 800, 600, 1, true, "", false, "");
  ASSERT_TRUE(launched.has_value()) << launched.error().message();
  auto& b = *launched;
  int pid = b->pid();
  ASSERT_GT(pid, 0);
  // The kill comes 500 ms into a call that would take 30 s, so the call is surely waiting for its
  // answer.
  std::thread killer([pid] {
    std::this_thread::sleep_for(500ms);
    ::kill(pid, SIGKILL);
  });
  // The background context has no deadline, so only the lost connection can end this call early.
  auto r = b->evalValue(Bg(), "new Promise((r) => setTimeout(r, 30000))");
  // Joined before any ASSERT can return: destroying a std::thread that is still joinable
  // terminates the program.
  killer.join();
  ASSERT_FALSE(r.has_value());
  std::string readErr = r.error().message();
  EXPECT_EQ(readErr.rfind("devtools read: ", 0), 0u) << readErr;
  for (int i = 0; i < 2; ++i) {
    auto later = b->evalValue(Bg(), "1");
    ASSERT_FALSE(later.has_value());
    // Later calls repeat the first read error word for word, so the original cause isn't hidden by
    // a secondary one.
    EXPECT_EQ(later.error().message(), readErr);
  }
  // The process is already dead, but its profile directory must still be removed, which the check
  // below confirms.
  b->Close();
  ExpectNothingLeft();
}

TEST(Browser, CancelledContextKillsTheBrowser) {
  // This context governs the browser's life. The calls below use the background context instead,
  // so what ends them is the browser going away and not a deadline of their own.
  auto ctx = base::Context::WithCancel(Bg());
  auto launched = cdp::Launch(ctx, kChromium, 800, 600, 1, true, "", false, "");
  ASSERT_TRUE(launched.has_value()) << launched.error().message();
  auto& b = *launched;
  int pid = b->pid();
  // Noted while the browser is alive, for the checks after its end.
  std::string profile = b->profileDir();
  std::thread canceller([&] {
    std::this_thread::sleep_for(300ms);
    ctx.Cancel();
  });
  auto waiting = b->evalValue(Bg(), "new Promise((r) => setTimeout(r, 30000))");
  canceller.join();
  ASSERT_FALSE(waiting.has_value());
  // The call caught waiting reports the closing, while calls made afterwards report a
  // cancellation, as checked below.
  EXPECT_EQ(waiting.error().message(), "browser closed");
  // The kill comes from the context alone, before anyone calls Close.
  for (int i = 0; i < 100 && !Gone(pid); ++i) std::this_thread::sleep_for(50ms);
  // A zombie counts as gone here, because the process may not have been waited for yet.
  EXPECT_TRUE(Gone(pid)) << "the browser outlived its context";
  auto later = b->evalValue(Bg(), "1");
  ASSERT_FALSE(later.has_value());
  EXPECT_TRUE(later.error().IsCancellation()) << later.error().message();
  b->Close();
  // By the time Close returns the profile directory has to be off the disk.
  EXPECT_FALSE(std::filesystem::exists(profile));
  ExpectNothingLeft();
}

TEST(Browser, AProgramEndingWithoutCloseTakesItsBrowserAlong) {
  // The helper program prints its browser's process id and profile directory, then exits with
  // status 0.
  auto r = frimtest::RunProgram(CDP_LEAKER, {kChromium});
  ASSERT_EQ(r.status, 0) << r.err;
  std::istringstream out(r.out);
  int pid = 0;
  std::string profile;
  out >> pid >> profile;
  // Output that is missing or not a number leaves pid at 0, so it stops here and the checks below
  // never look up a bogus process.
  ASSERT_GT(pid, 0) << r.out;
  ASSERT_FALSE(profile.empty());
  for (int i = 0; i < 100 && !Gone(pid); ++i) std::this_thread::sleep_for(50ms);
  EXPECT_TRUE(Gone(pid));
  EXPECT_FALSE(std::filesystem::exists(profile));
  // Child processes of the browser can outlast the main one for a moment. Those that name this
  // profile get up to 2 s more (40 times 50 ms) before the final check.
  for (int i = 0; i < 40 && !cdptest::ProcessesMentioning(profile).empty(); ++i) std::this_thread::sleep_for(50ms);
  ExpectNothingLeft();
}

}  // namespace
