// The browser driver: starts a private Chromium-family browser, speaks the DevTools
// protocol to it over one WebSocket, keeps every document the page loads inside the URL
// policy, and performs the page operations filming needs (navigate, find, point, click,
// type, scroll, capture, evaluate).
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/context.h"
#include "base/error.h"
#include "image/image.h"

namespace cdp {

// An element's rectangle in CSS pixels relative to the viewport's top-left corner.
struct Box {
  double X = 0;
  double Y = 0;
  double Width = 0;
  double Height = 0;
  std::pair<double, double> Center() const { return {X + Width * 0.5, Y + Height * 0.5}; }
};

// Whether the page may load a document at url: "about:blank", otherwise an absolute URL
// that storyboard::CheckURL accepts.
base::Result<void> navigationAllowed(const std::string& url, bool allowFile, const std::string& workspace);

// "connection refused — nothing is listening at that address" and friends, for the
// browser's net::ERR_* texts.
std::string explainNetError(const std::string& errorText);

// The guard's rule for host names: a document whose http(s) host resolves to any address the
// host rule refuses (link-local, a metadata address, an IPv4-mapped form of one) is refused
// too. `resolve` looks a name up and gives its addresses as 4- or 16-byte strings in network
// order. IP literals, other schemes, and names that do not resolve pass (the URL policy judged
// the literals; the browser fails on the rest).
using Resolver = std::function<base::Result<std::vector<std::string>>(const std::string& host)>;
base::Result<void> resolvedHostAllowed(const std::string& url, const Resolver& resolve);
// The system's resolver (getaddrinfo).
base::Result<std::vector<std::string>> systemResolve(const std::string& host);

// ---- discovery ----

// The browser a render starts, found the way ffmpeg::Find finds FFmpeg. An explicit path must
// name a file ("chrome path not found"); otherwise FRIM_CHROME_PATH, the Windows install
// locations, the usual browser names on PATH and the macOS application bundles are tried in
// that order ("chrome not found").
base::Result<std::string> FindChrome(const std::string& explicitPath);

// Every place FindChrome looks without an explicit path or FRIM_CHROME_PATH, in order
// (PATH entries already resolved).
std::vector<std::string> chromeCandidates();

class Browser;

// The user agent a phone ("phone") or tablet (anything else) running this browser sends: the
// browser's own version from its desktop user agent, on Android. Empty when the desktop
// string names no Chrome version.
std::string mobileUserAgent(const std::string& desktopUA, bool phone);

// Starts the browser at `path` with a fresh "frim-cdp-" profile, connects to its DevTools
// socket and attaches to one prepared page. width/height < 1 mean 1440x900, scale < 1
// means 1, an empty colorScheme means "dark". allowFile and workspace feed the URL policy.
// Every failure leaves no process and no profile directory behind.
base::Result<std::unique_ptr<Browser>> Launch(const base::Context& ctx, const std::string& path, int width,
                                              int height, int deviceScaleFactor, bool headless,
                                              const std::string& colorScheme, bool allowFile,
                                              const std::string& workspace);

// The browser command line for a profile directory, in launch order.
std::vector<std::string> launchArgs(const std::string& dir, int width, int height, int deviceScaleFactor,
                                    bool headless);
// The browser's environment: ours, with TMPDIR pointing at tmpDir (inside its profile).
std::vector<std::string> browserEnv(const std::string& tmpDir);

// Holds a "frim-render-" temporary directory as in use, like a browser profile: when its program
// dies without removing it, the next launch sweeps it. Released when the result is dropped.
base::Result<std::shared_ptr<void>> HoldTempDir(const std::string& dir);

// Debian's /usr/bin/chromium is a shell script that sources /etc/chromium.d and execs
// /usr/lib/chromium/chromium. For such a launcher this is the binary it runs, so frim can
// start that directly (no shell, no warnings from the script's shell); any other path comes
// back unchanged.
std::string browserBinary(const std::string& path);

// Flags that go after launchArgs' own, before the page: the launcher's flags that matter
// when its binary is started directly (`bypassedLauncher`; `shmAvailable` is the free space
// of /dev/shm in bytes), and those that keep Chromium from reaching for a D-Bus session
// that is not there (`sessionBus` false).
std::vector<std::string> extraLaunchArgs(bool bypassedLauncher, uint64_t shmAvailable, bool sessionBus);

// Which D-Bus buses the browser is given an empty bus of its own for: the session bus when no
// address is set, the system bus when no address is set and no system bus socket is there.
// Chromium logs a line for every attempt to reach a bus that is not there (and it tries many
// times, for Bluetooth, battery, screen saver, portals and shutdown notices, none of which a
// switch turns off); an empty bus answers those attempts quietly.
struct standInBuses {
  bool session = false;
  bool system = false;
  bool any() const { return session || system; }
};
standInBuses busesToStandIn(const char* sessionAddress, const char* systemAddress, bool systemSocket);

// The D-Bus address of a unix socket, with the path escaped as the address syntax asks.
std::string unixBusAddress(const std::string& socketPath);

// One DevTools session. Created by Launch (or Dial); usable from any thread; Close (or the
// destructor) stops the browser and removes its profile.
class Browser {
 public:
  ~Browser();
  Browser(const Browser&) = delete;
  Browser& operator=(const Browser&) = delete;

  // Connects to a DevTools browser endpoint that is already running (ws://host:port/...)
  // without starting a process or attaching a page: the transport alone. Launch uses it;
  // so do tests that play the browser's part.
  static base::Result<std::unique_ptr<Browser>> Dial(const base::Context& ctx, const std::string& wsURL,
                                                     bool allowFile, const std::string& workspace);

  // Stops everything; safe to call more than once and from any thread.
  void Close();

  // --- page operations (on the attached page session) ---

  // waitUntil "networkidle" adds 300 ms after readiness; anything else means "load".
  // timeout <= 0 means 15 s.
  base::Result<void> Navigate(const base::Context& ctx, const std::string& url, const std::string& waitUntil,
                              base::Duration timeout);
  // Waits (polling every 50 ms) until an element matches with a non-zero size; fails with
  // "selector not visible: <selector>" when the context's deadline (15 s without one) ends.
  base::Result<Box> Query(const base::Context& ctx, const std::string& selector);
  // type: "mouseMoved", "mousePressed" or "mouseReleased".
  base::Result<void> Mouse(const base::Context& ctx, const std::string& type, double x, double y);
  // A click; on an emulated touch device a tap (Tap).
  base::Result<void> Click(const base::Context& ctx, double x, double y);
  // One finger down and up at (x, y) through Input.dispatchTouchEvent.
  base::Result<void> Tap(const base::Context& ctx, double x, double y);

  // Makes the page a touch device: "phone" or "tablet" with a viewport of width x height CSS
  // pixels at `scale`, touch events, a mobile user agent of this browser. Clicks become taps
  // from then on. Call before the first navigation.
  base::Result<void> EmulateDevice(const base::Context& ctx, const std::string& kind, int width, int height,
                                   int scale);
  // One Input.insertText per character; waits `delay` after each when it is positive.
  base::Result<void> Type(const base::Context& ctx, const std::string& selector, const std::string& text,
                          base::Duration delay, bool clear);
  base::Result<void> Scroll(const base::Context& ctx, int dy);
  // Screenshot of the settled page (finite animations finished, at most 1 s) as PNG bytes.
  // Its size is the viewport times the device scale factor.
  base::Result<std::string> CapturePNG(const base::Context& ctx);

  // Runtime.evaluate with returnByValue and awaitPromise: the raw reply.
  base::Result<std::string> eval(const base::Context& ctx, const std::string& expression);
  // The value as raw JSON ("null" for null, empty for undefined); "page script failed"
  // (Kind::InvalidArgument) when it throws.
  base::Result<std::string> evalValue(const base::Context& ctx, const std::string& expression);
  base::Result<std::string> evalString(const base::Context& ctx, const std::string& expression);

  // --- transport ---

  // Sends one command and waits for its reply's raw "result". An empty sessionId is a
  // browser-level command; null params sends no "params". Without a deadline on ctx the
  // call gets 15 s.
  base::Result<std::string> call(const base::Context& ctx, const std::string& sessionId, const std::string& method,
                                 const nlohmann::json& params = nullptr);

  // err followed by "\n" and the browser's stderr tail, when there is one.
  base::Error wrap(base::Error err) const;

  // Called (on the event thread) with every document request the guard decides, in the
  // page, its frames, the pages it opens and their frames, and whether it was let through.
  // For diagnostics and tests.
  void SetDocumentObserver(std::function<void(const std::string& url, bool allowed)> fn);
  // Replaces the name lookups of the guard (systemResolve by default). For tests.
  void SetResolver(Resolver fn);

  // The attached page's session id (empty before attach).
  std::string session() const;
  // The browser's process id (-1 without a process) and profile directory (empty without one).
  int pid() const;
  std::string profileDir() const;

  struct State;  // shared with the session's threads

 private:
  Browser() = default;
  friend base::Result<std::unique_ptr<Browser>> Launch(const base::Context&, const std::string&, int, int, int, bool,
                                                       const std::string&, bool, const std::string&);
  base::Result<void> attach(const base::Context& ctx, int width, int height, int scale,
                            const std::string& colorScheme);
  std::shared_ptr<State> s_;
};

}  // namespace cdp
