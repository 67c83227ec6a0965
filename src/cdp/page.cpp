// Page operations: each a short sequence of DevTools commands on the attached page.
#include <algorithm>
#include <cctype>

#include "base/json.h"
#include "base/strings.h"
#include "base/utf8.h"
#include "cdp/internal.h"

namespace cdp {

using json = nlohmann::json;
using namespace std::chrono_literals;

namespace {

// Navigate falls back to this when its timeout is zero or negative, and Query when the context has
// no deadline of its own.
constexpr auto kDefaultTimeout = 15s;
// Cap on Page.navigate together with its retries. A 15s navigation timeout gives the command 4s, a
// 2s one gives it 2s.
constexpr auto kNavigateCommand = 4s;
constexpr auto kPoll = 50ms;

// Selectors go into scripts as quoted literals, so a quote or backslash inside one stays part of
// the string instead of ending it.
std::string jsString(const std::string& s) {
  std::string out;
  base::json::AppendString(out, s, true);
  return out;
}

// A missing element and one with zero width or height both give null, so Query has a single "not
// yet" answer to poll on. The coordinates are relative to the viewport, which is what the mouse
// and touch commands expect.
std::string rectScript(const std::string& sel) {
  return "(() => { const sel = " + jsString(sel) +
         "; const el = document.querySelector(sel); if (!el) return null; const r = el.getBoundingClientRect(); "
         "if (r.width === 0 || r.height === 0) return null; return {x:r.x, y:r.y, width:r.width, "
         "height:r.height}; })()";
}

// Assigning el.value from script fires no event, so the input event is dispatched by hand; a page
// that tracks the field through its listeners would otherwise keep the old text.
std::string clearScript(const std::string& sel) {
  return "(() => { const el = document.querySelector(" + jsString(sel) +
         "); if (!el) return false; el.focus(); el.value = ''; el.dispatchEvent(new Event('input', "
         "{bubbles:true})); return true; })()";
}

// The style lives in the document and is lost with it, which is why Navigate adds it again after
// each successful load.
constexpr const char* kHidePointer =
    "(() => { const s = document.createElement('style'); s.textContent = '*{cursor:none !important}'; "
    "document.documentElement.appendChild(s); return true; })()";

// Lets the page settle before a screenshot: two animation frames (so style changes made by
// the last action have started their transitions), then every finite running animation or
// transition, then one more frame to paint the end state. Infinite ones (spinners) are left
// running, and the whole wait gives up after one second.
constexpr const char* kSettle =
    "new Promise((resolve) => {"
    " let done = false;"
    " const finish = () => { if (!done) { done = true; resolve(true); } };"
    " setTimeout(finish, 1000);"
    " const frame = (fn) => requestAnimationFrame(() => fn());"
    " frame(() => frame(() => {"
    "  const all = document.getAnimations ? document.getAnimations() : [];"
    "  const finite = all.filter((a) => {"
    "   if (a.playState !== 'running' || a.playbackRate === 0 || !a.effect) return false;"
    "   const end = a.effect.getComputedTiming().endTime;"
    "   return typeof end === 'number' && isFinite(end);"
    "  });"
    "  if (finite.length === 0) { finish(); return; }"
    "  Promise.all(finite.map((a) => a.finished.catch(() => null))).then(() => frame(finish));"
    " }));"
    "})";

// Separates running out of time from being cancelled: callers turn the first into their own
// time-out message and pass the second on unchanged.
bool isDeadline(const base::Context& ctx) {
  auto e = ctx.err();
  return e && e->Is(base::Kind::DeadlineExceeded);
}

}  // namespace

// Matches by substring, so a prefix such as "net::" does not matter. Text it doesn't recognise
// comes back unchanged.
std::string explainNetError(const std::string& errorText) {
  auto has = [&](const char* s) { return errorText.find(s) != std::string::npos; };
  if (has("ERR_CONNECTION_REFUSED")) return "connection refused — nothing is listening at that address";
  if (has("ERR_CONNECTION_TIMED_OUT") || has("ERR_TIMED_OUT")) return "connection timed out";
  if (has("ERR_NAME_NOT_RESOLVED")) return "DNS lookup failed";
  return errorText;
}

// Strict decoder: whitespace and characters outside the standard alphabet are errors, and the
// length must be a multiple of 4. Empty input gives an empty string. For example, "TWE=" gives the
// values 19, 22, 4 and 0, which pack into the bytes 0x4D 0x61 0x00; with one pad, only "Ma" is
// written.
base::Result<std::string> decodeBase64(std::string_view in) {
  // Built once, on the first call. -1 marks a byte outside the alphabet, and the unsigned casts
  // keep bytes above 127 from indexing below zero.
  static const auto table = [] {
    std::array<int8_t, 256> t;
    t.fill(-1);
    const char* abc = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    for (int i = 0; i < 64; ++i) t[static_cast<uint8_t>(abc[i])] = static_cast<int8_t>(i);
    return t;
  }();
  if (in.size() % 4 != 0) return base::Fail("illegal base64 data at input byte " + std::to_string(in.size()));
  std::string out;
  out.reserve(in.size() / 4 * 3);
  for (size_t i = 0; i < in.size(); i += 4) {
    int v[4];
    size_t pad = 0;
    for (size_t k = 0; k < 4; ++k) {
      char c = in[i + k];
      // Padding counts only in the last two places of the final group. A '=' anywhere else falls
      // through to the table, where it is -1 and fails.
      if (c == '=' && i + 4 == in.size() && k >= 2) {
        v[k] = 0;
        ++pad;
        continue;
      }
      v[k] = table[static_cast<uint8_t>(c)];
      // The pad test rejects a letter that follows padding, as in "TW=E".
      if (v[k] < 0 || pad) return base::Fail("illegal base64 data at input byte " + std::to_string(i + k));
    }
    uint32_t n = (uint32_t(v[0]) << 18) | (uint32_t(v[1]) << 12) | (uint32_t(v[2]) << 6) | uint32_t(v[3]);
    out.push_back(static_cast<char>(n >> 16));
    if (pad < 2) out.push_back(static_cast<char>((n >> 8) & 0xff));
    if (pad < 1) out.push_back(static_cast<char>(n & 0xff));
  }
  return out;
}

// ---- scripts ----

base::Result<std::string> Browser::eval(const base::Context& ctx, const std::string& expression) {
  // The reply is handed back whole, so a script that throws is still a success here, with the
  // exception described inside the reply; evalValue is the one that turns it into an error.
  return call(ctx, session(), "Runtime.evaluate",
              {{"expression", expression}, {"returnByValue", true}, {"awaitPromise", true}});
}

// Answers with the value as JSON text: a page string keeps its quotes, null becomes "null", and
// undefined, which has no value in the reply, becomes an empty string.
base::Result<std::string> Browser::evalValue(const base::Context& ctx, const std::string& expression) {
  json r = TRY(s_->callJSON(ctx, session(), "Runtime.evaluate",
                            {{"expression", expression}, {"returnByValue", true}, {"awaitPromise", true}}));
  if (!r.is_object()) return std::string();
  if (auto ex = r.find("exceptionDetails"); ex != r.end() && !ex->is_null()) {
    // The kind matters: Query stops polling on InvalidArgument, since a selector that throws once
    // will throw again.
    return base::Fail(base::Error("page script failed", base::Kind::InvalidArgument));
  }
  auto res = r.find("result");
  if (res == r.end() || !res->is_object()) return std::string();
  if (auto st = res->find("subtype"); st != res->end() && *st == "null") return std::string("null");
  auto v = res->find("value");
  if (v == res->end()) return std::string();
  return v->dump();
}

// Undoes the JSON quoting of evalValue and insists on a string. An undefined result arrives as
// empty text and is an error here, as is a number or null.
base::Result<std::string> Browser::evalString(const base::Context& ctx, const std::string& expression) {
  std::string raw = TRY(evalValue(ctx, expression));
  if (raw.empty()) return base::Fail("unexpected end of JSON input");
  json v = json::parse(raw, nullptr, false);
  if (v.is_discarded()) return base::Fail("invalid JSON value");
  if (!v.is_string()) return base::Fail(fmt::format("json: cannot unmarshal {} into a string", v.type_name()));
  return v.get<std::string>();
}

// ---- navigation ----


base::Result<void> Browser::Navigate(const base::Context& ctx, const std::string& url, const std::string& waitUntil,
                                     base::Duration timeout) {
  // Checked before anything is sent. Redirects are only known later, and their refusals are picked
  // up through refused() below.
  TRY(navigationAllowed(url, s_->allowFile, s_->workspace));
  base::Duration t = timeout < 1ns ? base::Duration(kDefaultTimeout) : timeout;
  base::Duration navLimit = std::min<base::Duration>(t, kNavigateCommand);
  // Taken before the command goes out, so a refusal left from an earlier navigation is not blamed
  // on this one.
  const uint64_t since = s_->refusalSeq();
  // The guard refused a document in the page's main frame since this navigation began: a
  // redirect of ours, or the page's own navigation racing it.
  auto refused = [&]() -> std::optional<base::Error> {
    auto r = s_->refusedSince(since);
    if (!r) return std::nullopt;
    return base::Errorf("navigation failed for {}: blocked by the URL policy: {} ({})", url, r->url, r->reason);
  };
  // Page.navigate, asked again while the page is between documents (a document of another
  // process taking the frame over, such as an error page, says "not attached" for a moment).
  auto navigate = [&](const base::Context& nctx) -> base::Result<json> {
    for (;;) {
      auto nav = s_->callJSON(nctx, session(), "Page.navigate", {{"url", url}});
      // Only Unavailable is retried. Any other failure, or the end of nctx, returns the latest
      // reply as it stands.
      if (nav || !nav.error().Is(base::Kind::Unavailable) || nctx.done()) return nav;
      if (!nctx.Sleep(kPoll)) return nav;
    }
  };
  auto nav = navigate(base::Context::WithTimeout(ctx, navLimit));
  if (!nav) return base::Fail(wrap(base::Wrapf(nav.error(), "navigation failed for {}: ", url)));
  if (nav->is_object()) {
    if (auto et = nav->find("errorText"); et != nav->end() && et->is_string() && !et->get<std::string>().empty()) {
      // A refused document of the main frame ends the navigation without one (net::ERR_ABORTED).
      std::string text = et->get<std::string>();
      bool stopped = text.find("ERR_ABORTED") != std::string::npos || text.find("ERR_BLOCKED_BY_CLIENT") != std::string::npos;
      // Both conditions are needed: a load can be aborted for reasons other than the policy, and a
      // refusal may be recorded while this navigation failed on something else, such as DNS.
      if (auto r = refused(); r && stopped) return base::Fail(wrap(*r));
      return base::Fail(wrap(base::Errorf("navigation failed for {}: {}", url, explainNetError(text))));
    }
  }
  // The page has t to become ready, and no more than the caller gave: when the caller's
  // deadline (the goto action's own time-out) comes first, that is this navigation timing out.
  auto end = base::Clock::now() + t;
  // With t at 15s and the caller's deadline 6s away, polling ends after 6s.
  if (auto d = ctx.deadline(); d && *d < end) end = *d;
  auto timedOut = [&] { return base::Fail(wrap(base::Errorf("navigation timed out: {}", url))); };
  while (base::Clock::now() < end) {
    // Tested before readyState, because the browser's error page also reaches "complete" and would
    // pass for a successful load.
    if (auto href = evalString(ctx, "location.href"); href && href->starts_with("chrome-error:")) {
      if (auto r = refused()) return base::Fail(wrap(*r));
      return base::Fail(wrap(base::Errorf(
          "navigation failed for {}: page is unreachable (connection refused or DNS failure)", url)));
    }
    // A failed evaluation is not fatal here: the document may be in the middle of being replaced,
    // so the loop simply asks again. "interactive" is enough, meaning the markup is parsed though
    // images may still be loading.
    if (auto rs = evalString(ctx, "document.readyState"); rs && (*rs == "interactive" || *rs == "complete")) {
      // A fixed pause after readiness; other values of waitUntil return without it.
      if (waitUntil == "networkidle") {
        if (auto w = ctx.Sleep(300ms); !w) return isDeadline(ctx) ? timedOut() : base::Fail(w.error());
      }
      (void)evalValue(ctx, kHidePointer);
      return {};
    }
    // Cancellation keeps its own error, while a passed deadline leaves the loop to be reported as
    // a navigation time-out.
    if (auto e = ctx.err()) {
      if (isDeadline(ctx)) break;
      return base::Fail(*e);
    }
    auto left = end - base::Clock::now();
    if (left <= base::Duration::zero()) break;
    // Never sleeps past the end: with 20ms left it waits 20ms, not the full 50.
    if (auto w = ctx.Sleep(std::min<base::Duration>(kPoll, left)); !w) {
      if (isDeadline(ctx)) break;
      return base::Fail(w.error());
    }
  }
  return timedOut();
}

// ---- elements and input ----

base::Result<Box> Browser::Query(const base::Context& ctx, const std::string& selector) {
  // Pages often build their elements after load, so the element is waited for until the
  // operation's deadline rather than looked up once.
  base::Context qctx = ctx.deadline() ? ctx : base::Context::WithTimeout(ctx, kDefaultTimeout);
  const std::string script = rectScript(selector);
  // A cancelled operation reports the cancellation; only time running out is described as the
  // selector not being visible.
  auto notVisible = [&]() -> base::Error {
    if (auto e = qctx.err(); e && !isDeadline(qctx)) return *e;
    return base::Error("selector not visible: " + selector);
  };
  for (;;) {
    auto v = evalValue(qctx, script);
    if (v && !v->empty() && *v != "null") {
      json o = json::parse(*v, nullptr, false);
      if (!o.is_object()) return base::Fail("cannot decode element box");
      Box b;
      // A missing or non-numeric member leaves the field at the value Box starts with.
      auto num = [&](const char* k, double& out) {
        if (auto it = o.find(k); it != o.end() && it->is_number()) out = it->get<double>();
      };
      num("x", b.X);
      num("y", b.Y);
      num("width", b.Width);
      num("height", b.Height);
      return b;
    }
    if (qctx.done()) return base::Fail(notVisible());
    if (!v) {
      // A throwing selector never matches and a broken transport never recovers; other
      // errors (a document being replaced) are worth another look.
      bool broken;
      {
        // The read and event threads can set failed, so it is read under the lock.
        std::lock_guard lock(s_->mu);
        broken = s_->failed.has_value();
      }
      if (broken || s_->ctx.done() || v.error().Is(base::Kind::InvalidArgument)) return base::Fail(v.error());
    }
    if (!qctx.Sleep(kPoll)) return base::Fail(notVisible());
  }
}

// Only press and release name a button; a move with one would look like a drag. A click count of 1
// is what makes the pair register as a click.
base::Result<void> Browser::Mouse(const base::Context& ctx, const std::string& type, double x, double y) {
  json p = {{"type", type}, {"x", x}, {"y", y}};
  if (type == "mousePressed" || type == "mouseReleased") {
    p["button"] = "left";
    p["clickCount"] = 1;
  }
  TRY(s_->callJSON(ctx, session(), "Input.dispatchMouseEvent", p));
  return {};
}

base::Result<void> Browser::Tap(const base::Context& ctx, double x, double y) {
  // Read once, so both halves of the tap go to the same session.
  std::string sess = session();
  json point = {{"x", x}, {"y", y}, {"radiusX", 4}, {"radiusY", 4}, {"force", 1}, {"id", 1}};
  TRY(s_->callJSON(ctx, sess, "Input.dispatchTouchEvent", {{"type", "touchStart"}, {"touchPoints", json::array({point})}}));
  // The list holds the fingers still down, so lifting the only one means sending it empty.
  TRY(s_->callJSON(ctx, sess, "Input.dispatchTouchEvent", {{"type", "touchEnd"}, {"touchPoints", json::array()}}));
  return {};
}

// Once EmulateDevice has set touch, clicks become taps. Otherwise the pointer moves there first,
// so hover handlers run before the press.
base::Result<void> Browser::Click(const base::Context& ctx, double x, double y) {
  if (s_->touch) return Tap(ctx, x, y);
  TRY(Mouse(ctx, "mouseMoved", x, y));
  TRY(Mouse(ctx, "mousePressed", x, y));
  TRY(Mouse(ctx, "mouseReleased", x, y));
  return {};
}

// The order matters: Query waits for the element, the click focuses it, and Input.insertText,
// which takes no selector, then writes to whatever has focus.
base::Result<void> Browser::Type(const base::Context& ctx, const std::string& selector, const std::string& text,
                                 base::Duration delay, bool clear) {
  Box b = TRY(Query(ctx, selector));
  auto [cx, cy] = b.Center();
  TRY(Click(ctx, cx, cy));
  if (clear) TRY(evalValue(ctx, clearScript(selector)));
  std::string sess = session();
  // Sends one code point per command, so a multi-byte character such as "é" is never split.
  for (size_t i = 0; i < text.size();) {
    auto [r, n] = base::utf8::Decode(text, i);
    // Steps at least one byte, so the loop ends even if the decoder reports a length of zero.
    i += n ? n : 1;
    std::string ch;
    base::utf8::Append(ch, r);
    TRY(s_->callJSON(ctx, sess, "Input.insertText", {{"text", ch}}));
    if (delay >= 1ns) TRY(ctx.Sleep(delay));
  }
  return {};
}

// Relative to the current position: positive dy moves down the page, negative up.
base::Result<void> Browser::Scroll(const base::Context& ctx, int dy) {
  TRY(evalValue(ctx, fmt::format("window.scrollBy(0, {})", dy)));
  return {};
}

// ---- device emulation ----

std::string mobileUserAgent(const std::string& desktopUA, bool phone) {
  // "HeadlessChrome/120.0.6099.224" or "Chrome/120.0.6099.224": the version after it.
  size_t at = desktopUA.find("Chrome/");
  if (at == std::string::npos) return "";
  // Skips the 7 characters of "Chrome/". In "HeadlessChrome/120.0.6099.224" the match is at 8, so
  // the version is read from 15 up to 29.
  at += 7;
  size_t end = at;
  while (end < desktopUA.size() && (std::isdigit(static_cast<unsigned char>(desktopUA[end])) || desktopUA[end] == '.'))
    ++end;
  if (end == at) return "";
  const std::string version = desktopUA.substr(at, end - at);
  return "Mozilla/5.0 (Linux; Android 10; K) AppleWebKit/537.36 (KHTML, like Gecko) Chrome/" + version +
         (phone ? " Mobile" : "") + " Safari/537.36";
}

// Any kind other than "phone" is set up as a tablet. Calls must come after a session is attached,
// since the overrides apply to that session.
base::Result<void> Browser::EmulateDevice(const base::Context& ctx, const std::string& kind, int width, int height,
                                          int scale) {
  const bool phone = kind == "phone";
  std::string sess = session();
  // The empty session id addresses the browser itself rather than the page.
  json version = TRY(s_->callJSON(ctx, "", "Browser.getVersion", nullptr));
  std::string desktop = version.is_object() ? version.value("userAgent", std::string()) : std::string();
  std::string ua = mobileUserAgent(desktop, phone);
  if (ua.empty()) return base::Fail("cannot tell the browser's version from its user agent " + base::Quote(desktop));
  // Brand versions carry only the major number: "120.0.6099.224 ..." is cut at its first dot to
  // "120".
  std::string major = ua.substr(ua.find("Chrome/") + 7);
  major = major.substr(0, major.find('.'));
  json metadata = {{"brands", json::array({{{"brand", "Chromium"}, {"version", major}}, {{"brand", "Not_A Brand"}, {"version", "24"}}})},
                   {"platform", "Android"},
                   {"platformVersion", "10.0.0"},
                   {"architecture", ""},
                   {"model", phone ? "Pixel" : "Tablet"},
                   {"mobile", phone}};
  // The metadata feeds the client hints, so it is set together with the user agent string to keep
  // the two in agreement.
  TRY(s_->callJSON(ctx, sess, "Emulation.setUserAgentOverride",
                   {{"userAgent", ua}, {"platform", "Linux armv8l"}, {"userAgentMetadata", metadata}}));
  // 844 by 390 is landscape at 90 degrees; equal sides count as portrait.
  TRY(s_->callJSON(ctx, sess, "Emulation.setDeviceMetricsOverride",
                   {{"width", width}, {"height", height}, {"deviceScaleFactor", scale}, {"mobile", true},
                    {"screenWidth", width}, {"screenHeight", height},
                    {"screenOrientation", width > height ? json{{"type", "landscapePrimary"}, {"angle", 90}}
                                                         : json{{"type", "portraitPrimary"}, {"angle", 0}}}}));
  TRY(s_->callJSON(ctx, sess, "Emulation.setTouchEmulationEnabled", {{"enabled", true}, {"maxTouchPoints", 5}}));
  // Set only after every override has succeeded, since it switches Click over to Tap.
  s_->touch = true;
  return {};
}

// ---- screenshots ----

base::Result<std::string> Browser::CapturePNG(const base::Context& ctx) {
  {
    // Best effort: a page that cannot settle (or a busy script) is captured as it is.
    auto settle = base::Context::WithTimeout(ctx, 1500ms);
    (void)evalValue(settle, kSettle);
    // Looks at the caller's context, not settle: running out of settling time is accepted, but a
    // caller that is finished gets its error.
    if (auto e = ctx.err()) return base::Fail(*e);
  }
  std::string sess = session();
  base::Error last;
  // Up to three tries, 100ms apart, covering both a failed command and a reply with no image data.
  // The last failure is the one reported.
  for (int attempt = 0; attempt < 3; ++attempt) {
    if (attempt > 0) (void)ctx.Sleep(100ms);
    auto r = s_->callJSON(ctx, sess, "Page.captureScreenshot", {{"format", "png"}, {"fromSurface", true}});
    if (!r) {
      last = r.error();
      continue;
    }
    std::string data;
    if (r->is_object()) {
      if (auto d = r->find("data"); d != r->end() && d->is_string()) data = d->get<std::string>();
    }
    if (data.empty()) {
      last = base::Error("empty screenshot");
      continue;
    }
    // A decoding error is returned at once rather than retried.
    return decodeBase64(data);
  }
  return base::Fail(last);
}

}  // namespace cdp
