// The document guard: every target the browser creates for the page is attached with the same
// interception before it may run, and every paused document request is decided by the URL
// policy (and, for host names, by what they resolve to). Documents that never reach the
// network (data:, blob:, filesystem:, and what a javascript: URL returns in a frame) cannot be
// paused: a script registered in every frame of every target stops them before their own
// scripts run, and the frame is then sent to about:blank (a page the storyboard did not open is
// closed).
// Everything here runs on the event thread and never waits for a reply: each step sends its
// command and continues in the reply's handler.
#include <arpa/inet.h>
#include <netdb.h>
#include <sys/socket.h>
#include <uriparser/Uri.h>

#include <cstring>

#include "base/strings.h"
#include "cdp/internal.h"
#include "storyboard/url.h"

namespace cdp {

using json = nlohmann::json;

namespace {

std::string lower(std::string s) { return base::ToLowerASCII(s); }

std::string stringField(const json& o, const char* key) {
  if (!o.is_object()) return "";
  auto it = o.find(key);
  return it != o.end() && it->is_string() ? it->get<std::string>() : std::string();
}

// The host of an http(s) URL when it is a name the browser will look up; nullopt for IP
// literals, other schemes and URLs without a host.
std::optional<std::string> hostToResolve(const std::string& url) {
  UriUriA uri{};
  const char* errPos = nullptr;
  if (uriParseSingleUriA(&uri, url.c_str(), &errPos) != URI_SUCCESS) return std::nullopt;
  std::optional<std::string> out;
  auto text = [](const UriTextRangeA& r) {
    return r.first && r.afterLast ? std::string(r.first, r.afterLast) : std::string();
  };
  std::string scheme = lower(text(uri.scheme));
  if ((scheme == "http" || scheme == "https") && !uri.hostData.ip4 && !uri.hostData.ip6 &&
      !uri.hostData.ipFuture.first) {
    std::string host = lower(text(uri.hostText));
    in6_addr v6;
    in_addr v4;
    // The browser hands over canonical hosts, but a literal is never looked up whatever its form.
    if (!host.empty() && inet_pton(AF_INET, host.c_str(), &v4) != 1 && inet_pton(AF_INET6, host.c_str(), &v6) != 1) {
      out = host;
    }
  }
  uriFreeUriMembersA(&uri);
  return out;
}

std::string addressText(const std::string& a) {
  char buf[INET6_ADDRSTRLEN] = {};
  if (a.size() == 4) inet_ntop(AF_INET, a.data(), buf, sizeof buf);
  if (a.size() == 16) inet_ntop(AF_INET6, a.data(), buf, sizeof buf);
  return buf;
}

base::Result<void> judgeAddresses(const std::string& host, const base::Result<std::vector<std::string>>& addrs) {
  if (!addrs) return {};  // a name that does not resolve loads nothing
  for (const auto& a : *addrs) {
    if (auto r = storyboard::rejectAddress(a); !r) {
      return base::Fail(fmt::format("host {} resolves to {}: {}", host, addressText(a), r.error().message()));
    }
  }
  return {};
}

// A few process-wide threads for the guard's name lookups: a lookup can take seconds, and the
// event thread must not, nor should one slow name hold up the others (or another browser's).
// They live as long as the program, so closing a browser never waits for a slow name server;
// a result for a browser already closed is dropped.
struct lookupPool {
  static constexpr int kMaxThreads = 4;
  std::mutex mu;
  std::condition_variable cv;
  std::deque<std::function<void()>> jobs;
  int threads = 0;
  int idle = 0;
  std::vector<std::jthread> workers;  // never joined: the pool lives as long as the program

  void loop() {
    for (;;) {
      std::function<void()> next;
      {
        std::unique_lock lk(mu);
        ++idle;
        cv.wait(lk, [&] { return !jobs.empty(); });
        --idle;
        next = std::move(jobs.front());
        jobs.pop_front();
      }
      try {
        next();
      } catch (...) {
        // a job reports its own failures; nothing may end this thread
      }
    }
  }
};

lookupPool& lookups() {
  static auto* l = new lookupPool();  // never destroyed: its threads outlive static destruction
  return *l;
}

base::Result<void> postLookup(std::function<void()> job) {
  lookupPool& l = lookups();
  {
    std::lock_guard lock(l.mu);
    if (l.idle <= static_cast<int>(l.jobs.size()) && l.threads < lookupPool::kMaxThreads) {
      try {
        l.workers.emplace_back([&l] { l.loop(); });
        ++l.threads;
      } catch (const std::system_error& e) {
        if (l.threads == 0) return base::Fail(fmt::format("start lookup thread: {}", e.what()));
      }
    }
    l.jobs.push_back(std::move(job));
  }
  l.cv.notify_one();
  return {};
}

// Runs in every new document of every frame, before the document's own scripts (the browser
// evaluates it as the document commits, ahead of parsing). Stopping the load there ends the
// parser, so nothing of the document runs and nothing more of it loads.
// - data:, blob: and filesystem: documents never reach the network, so the request guard never
//   sees them.
// - A frame's document made from the string a javascript: URL returned was never fetched
//   either; it is told apart by its navigation entry, which has no fetch, request or response
//   time (every fetched document, file: ones included, has them). The main frame is left out:
//   its scripts are the page's own, and a wrong guess there would stop the page we film.
// - A javascript: URL given to a frame element (src of iframe, frame and embed, data of object)
//   or to window.open is turned into about:blank in the document that holds it, before the
//   navigation runs: the browser queues that navigation as a task, and the mutation observer's
//   callback runs at the microtask checkpoint ahead of it, whichever setter, realm or parser
//   changed the attribute. The src/data setters and setAttribute(NS) make the change at once
//   (a page writing into a frame it gave javascript:false keeps what it wrote; a later
//   about:blank would replace it). The result document of such a URL in a fresh frame reuses the
//   frame's first window and never meets this script, so it must be stopped before it exists.
//   Shadow roots made by attachShadow are watched too; for the rest (shadow roots the parser
//   makes, documents never scripted) the frame's first document, which meets this script just
//   before the URL's own script runs in it, sends its frame element to about:blank itself.
//   Not caught: a frame's location (or a link targeting the frame) set to a javascript: URL
//   while the frame shows about:blank. A window's location cannot be wrapped, the browser
//   fires no navigate event for such a URL, and the result document, when it meets this
//   script, looks like any about:blank document a page fills itself; where the frame held a
//   fetched document, the check at the end stops the result.
constexpr const char* kFrameGuardScript = R"js((() => {
  const scheme = location.protocol;
  if (scheme === 'data:' || scheme === 'blob:' || scheme === 'filesystem:') {
    window.stop();
    return;
  }
  // Taken before any of the page's scripts can replace them.
  const apply = Reflect.apply;
  const test = RegExp.prototype.test;
  const getAttr = Element.prototype.getAttributeNS;
  const setAttr = Element.prototype.setAttributeNS;
  const queryAll = Element.prototype.querySelectorAll;
  const observeOn = MutationObserver.prototype.observe;
  const attachShadow = Element.prototype.attachShadow;
  const openWindow = window.open;
  // A URL parser drops leading C0 controls and spaces, and tabs and newlines anywhere.
  const jsURL = /^[\x00-\x20]*j[\t\n\r]*a[\t\n\r]*v[\t\n\r]*a[\t\n\r]*s[\t\n\r]*c[\t\n\r]*r[\t\n\r]*i[\t\n\r]*p[\t\n\r]*t[\t\n\r]*:/i;
  const isJs = (v) => typeof v === 'string' && apply(test, jsURL, [v]);
  // localName, not tagName: an XHTML document keeps the lower case.
  const sourceOf = { iframe: 'src', frame: 'src', embed: 'src', object: 'data' };
  const check = (el) => {
    const name = el.namespaceURI === 'http://www.w3.org/1999/xhtml' ? sourceOf[el.localName] : undefined;
    if (!name || !isJs(apply(getAttr, el, [null, name]))) return false;
    apply(setAttr, el, [null, name, 'about:blank']);
    return true;
  };
  const observer = new MutationObserver((records) => {
    for (const r of records) {
      if (r.type === 'attributes') {
        check(r.target);
        continue;
      }
      for (const n of r.addedNodes) {
        if (n.nodeType !== 1) continue;
        check(n);
        for (const el of apply(queryAll, n, ['iframe,frame,embed,object'])) check(el);
      }
    }
  });
  const watch = (root) => apply(observeOn, observer, [root, { subtree: true, childList: true, attributes: true, attributeFilter: ['src', 'data'] }]);
  watch(document);
  // The usual setters give the element about:blank at once, so that what the page writes into
  // the frame next is not replaced by the observer's later about:blank.
  const safe = (v) => {
    v = '' + v;  // once: a value whose text changes between reads gets no second reading
    return isJs(v) ? 'about:blank' : v;
  };
  for (const [type, name] of [[HTMLIFrameElement, 'src'], [HTMLFrameElement, 'src'], [HTMLEmbedElement, 'src'], [HTMLObjectElement, 'data']]) {
    const d = Object.getOwnPropertyDescriptor(type.prototype, name);
    if (!d || !d.set) continue;
    const set = d.set;
    d.set = { set(v) { apply(set, this, [safe(v)]); } }.set;
    Object.defineProperty(type.prototype, name, d);
  }
  const sourceName = (el, name) => {
    const wanted = el instanceof Element && el.namespaceURI === 'http://www.w3.org/1999/xhtml' ? sourceOf[el.localName] : undefined;
    return wanted !== undefined && typeof name === 'string' && name.toLowerCase() === wanted;
  };
  const setAttribute = Element.prototype.setAttribute;
  const setAttributeNS = Element.prototype.setAttributeNS;
  // Methods, as the originals are: same names, not constructors.
  Element.prototype.setAttribute = {
    setAttribute(name, value, ...rest) {
      return apply(setAttribute, this, [name, sourceName(this, name) ? safe(value) : value, ...rest]);
    },
  }.setAttribute;
  Element.prototype.setAttributeNS = {
    setAttributeNS(ns, name, value, ...rest) {
      const plain = ns === null || ns === undefined || ns === '';
      return apply(setAttributeNS, this, [ns, name, plain && sourceName(this, name) ? safe(value) : value, ...rest]);
    },
  }.setAttributeNS;
  Element.prototype.attachShadow = {
    attachShadow(...args) {
      const root = apply(attachShadow, this, args);
      watch(root);
      return root;
    },
  }.attachShadow;
  window.open = {
    open(url, ...rest) {
      if (url !== undefined && url !== null) url = safe(url);
      return apply(openWindow, this, [url, ...rest]);
    },
  }.open;
  // What the observer cannot see (a frame in a shadow root the parser made, or in a document
  // never scripted before): the URL's script runs in the frame's first document, which meets
  // this script just before; sending the frame to about:blank there drops the result. A result
  // document of the frame's own gets no further either.
  if (window.parent !== window) {
    let holder = null;
    try {
      holder = window.frameElement;
    } catch (e) {}
    if (holder && check(holder)) {
      window.stop();
      return;
    }
  }
  if (window.parent === window || !(scheme === 'http:' || scheme === 'https:' || scheme === 'file:')) return;
  const nav = performance.getEntriesByType('navigation')[0];
  if (nav && nav.fetchStart === 0 && nav.requestStart === 0 && nav.responseStart === 0) window.stop();
})();)js";

}  // namespace

json frameGuardParams() { return {{"source", kFrameGuardScript}}; }

base::Result<std::vector<std::string>> systemResolve(const std::string& host) {
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* res = nullptr;
  int rc = ::getaddrinfo(host.c_str(), nullptr, &hints, &res);
  if (rc != 0) return base::Fail(fmt::format("lookup {}: {}", host, ::gai_strerror(rc)));
  std::vector<std::string> out;
  for (addrinfo* a = res; a; a = a->ai_next) {
    if (a->ai_family == AF_INET) {
      auto* sin = reinterpret_cast<const sockaddr_in*>(a->ai_addr);
      out.emplace_back(reinterpret_cast<const char*>(&sin->sin_addr), 4);
    } else if (a->ai_family == AF_INET6) {
      auto* sin6 = reinterpret_cast<const sockaddr_in6*>(a->ai_addr);
      out.emplace_back(reinterpret_cast<const char*>(&sin6->sin6_addr), 16);
    }
  }
  ::freeaddrinfo(res);
  return out;
}

base::Result<void> resolvedHostAllowed(const std::string& url, const Resolver& resolve) {
  auto host = hostToResolve(url);
  if (!host || !resolve) return {};
  return judgeAddresses(*host, resolve(*host));
}

// ---- targets ----

// A target the browser attached: its interception first, then the same auto-attach for what it
// creates, and only then may it run. A target that cannot be guarded never runs, and a page the
// storyboard did not ask for is closed.
void Browser::State::attached(const std::string& parent, const json& params) {
  (void)parent;  // every session on this connection is ours: the browser is private
  std::string child = stringField(params, "sessionId");
  if (child.empty()) return;
  json info = params.contains("targetInfo") ? params["targetInfo"] : json();
  std::string targetId = stringField(info, "targetId");
  std::string type = stringField(info, "type");
  bool duplicate = false;
  {
    std::lock_guard lock(mu);
    if (!pageTarget.empty() && targetId == pageTarget) {
      // Our own attach, or the browser-level auto-attach reaching the page we already drive.
      if (session.empty() || child == session) return;
      duplicate = true;
    } else {
      targets[child] = guarded{targetId, type, type == "page", false};
    }
  }
  if (duplicate) {
    send("", "Target.detachFromTarget", {{"sessionId", child}});
    return;
  }
  const bool popup = type == "page";
  auto giveUp = [this, popup, targetId] {
    if (popup) send("", "Target.closeTarget", {{"targetId", targetId}});
  };
  const bool hasFrames = type == "page" || type == "iframe";
  auto autoAttach = [this, child, hasFrames, popup, giveUp] {
    send(child, "Target.setAutoAttach", autoAttachParams(), [this, child, hasFrames, popup, giveUp](rpcResult r) {
      if (r.err && hasFrames) return giveUp();
      send(child, "Runtime.runIfWaitingForDebugger", nullptr);
      // A new window comes to the front and hides the filmed page, whose animation frames then
      // stop; the filmed page is put back in front.
      if (popup) {
        std::string filmed = sessionID();
        if (!filmed.empty()) send(filmed, "Page.bringToFront", nullptr);
      }
    });
  };
  send(child, "Fetch.enable", documentPatterns(), [this, child, type, hasFrames, giveUp, autoAttach](rpcResult r) {
    // Dedicated workers have no Fetch domain: their requests go through their frame's.
    if (r.err && type != "worker") return giveUp();
    // Frame navigations that never reach the network are only seen as Page events. Not waited
    // for: its reply needs the target's renderer, which waits for us. The browser applies it
    // before the commands after it, and those are waited for.
    if (hasFrames) {
      send(child, "Page.enable", nullptr);
      // Registered before the target runs, so its first document is already covered.
      send(child, "Page.addScriptToEvaluateOnNewDocument", frameGuardParams());
    }
    autoAttach();
  });
}

// A frame starts loading a data:, blob: or filesystem: document: nothing the request guard can
// pause (no request reaches the network). The frame guard script stops it before it runs; the
// frame is then sent to about:blank so that it does not keep the stopped document, and a page
// the storyboard did not open is closed instead.
void Browser::State::frameNavigating(const std::string& sess, const json& params) {
  std::string frameId = stringField(params, "frameId");
  std::string url = stringField(params, "url");
  if (sess.empty() || frameId.empty()) return;
  // A request to open the document elsewhere (a new window) is for the page that opens.
  if (std::string d = stringField(params, "disposition"); !d.empty() && d != "currentTab") return;
  std::string scheme = lower(url.substr(0, std::min(url.find(':'), url.size())));
  const bool refused = url.find(':') != std::string::npos && (scheme == "data" || scheme == "blob" || scheme == "filesystem");
  std::function<void(const std::string&, bool)> observe;
  std::string closeTarget;
  {
    std::lock_guard lock(mu);
    if (!refused) {
      replaced.erase(frameId);
      return;
    }
    // One navigation is reported twice (requested, then started).
    if (auto it = replaced.find(frameId); it != replaced.end() && it->second == url) return;
    if (replaced.size() >= 1024) replaced.clear();
    replaced[frameId] = url;
    observe = documentObserver;
    if (auto it = targets.find(sess); it != targets.end() && it->second.popup && it->second.targetId == frameId) {
      closeTarget = frameId;
    }
    if (sess == session && frameId == pageTarget) {
      // The browser itself refuses a page's own top-level navigation to a data: URL; the
      // filmed page is not emptied for it.
      if (scheme == "data") return;
      lastRefusal = refusal{lastRefusal.seq + 1, url, "scheme " + base::Quote(scheme) + " is not allowed"};
    }
  }
  if (observe) observe(url, false);
  if (!closeTarget.empty()) {
    send("", "Target.closeTarget", {{"targetId", closeTarget}});
  } else {
    send(sess, "Page.navigate", {{"url", "about:blank"}, {"frameId", frameId}});
  }
}

// ---- document requests ----

void Browser::State::paused(const std::string& sess, const json& params) {
  if (sess.empty()) return;  // flattened sessions always say where the request waits
  std::string requestId = stringField(params, "requestId");
  auto req = params.find("request");
  if (requestId.empty() || req == params.end() || !req->is_object()) return;
  auto u = req->find("url");
  if (u != req->end() && !u->is_string()) return;
  std::string url = u != req->end() ? u->get<std::string>() : std::string();
  std::string frameId = stringField(params, "frameId");
  auto verdict = navigationAllowed(url, allowFile, workspace);
  if (verdict) {
    if (auto host = hostToResolve(url)) {
      lookUp(*host, [this, sess, requestId, url, frameId, host = *host](base::Result<std::vector<std::string>> addrs) {
        decide(sess, requestId, url, frameId, judgeAddresses(host, addrs));
      });
      return;
    }
  }
  decide(sess, requestId, url, frameId, std::move(verdict));
}

void Browser::State::decide(const std::string& sess, const std::string& requestId, const std::string& url,
                            const std::string& frameId, base::Result<void> verdict) {
  const bool allowed = verdict.has_value();
  std::function<void(const std::string&, bool)> observe;
  std::string closeTarget;
  bool mainFrame = false;
  {
    std::lock_guard lock(mu);
    observe = documentObserver;
    if (auto it = targets.find(sess); it != targets.end()) {
      if (!allowed && it->second.popup && !it->second.decided) closeTarget = it->second.targetId;
      it->second.decided = true;
    }
    mainFrame = !session.empty() && sess == session && frameId == pageTarget;
    if (!allowed && mainFrame) lastRefusal = refusal{lastRefusal.seq + 1, url, verdict.error().message()};
  }
  if (observe) observe(url, allowed);
  if (!allowed) {
    if (mainFrame) {
      // The page being filmed stays as it is: a 204 answer ends a navigation without a new
      // document, where a failed request would put the browser's error page in its place, and
      // that error page could land after the storyboard's next navigation.
      send(sess, "Fetch.fulfillRequest", {{"requestId", requestId}, {"responseCode", 204}, {"responseHeaders", json::array()}},
           [this, sess, requestId](rpcResult r) {
             if (r.err) send(sess, "Fetch.failRequest", {{"requestId", requestId}, {"errorReason", "BlockedByClient"}});
           });
      return;
    }
    send(sess, "Fetch.failRequest", {{"requestId", requestId}, {"errorReason", "BlockedByClient"}});
    // A page the storyboard did not open, whose first document is refused, has nothing to show.
    if (!closeTarget.empty()) send("", "Target.closeTarget", {{"targetId", closeTarget}});
    return;
  }
  send(sess, "Fetch.continueRequest", {{"requestId", requestId}});
}

std::optional<Browser::State::refusal> Browser::State::refusedSince(uint64_t seq) {
  std::lock_guard lock(mu);
  if (lastRefusal.seq > seq) return lastRefusal;
  return std::nullopt;
}

uint64_t Browser::State::refusalSeq() {
  std::lock_guard lock(mu);
  return lastRefusal.seq;
}

void Browser::State::lookUp(const std::string& host,
                            std::function<void(base::Result<std::vector<std::string>>)> then) {
  Resolver fn;
  {
    std::lock_guard lock(mu);
    fn = resolve;
  }
  std::weak_ptr<State> weak = weak_from_this();
  auto job = [weak, fn, host, then] {
    base::Result<std::vector<std::string>> addrs = base::Fail("no resolver");
    try {
      if (fn) addrs = fn(host);
    } catch (const std::exception& e) {
      addrs = base::Fail(fmt::format("lookup {}: {}", host, e.what()));
    }
    auto self = weak.lock();
    if (!self) return;
    State* s = self.get();  // the event thread holds the state while it runs what is posted
    s->events.Post([s, then, addrs = std::move(addrs)] {
      --s->lookupsInFlight;
      if (!s->lookupsWaiting.empty()) {
        auto next = std::move(s->lookupsWaiting.front());
        s->lookupsWaiting.pop_front();
        next();
      }
      then(addrs);
    });
  };
  // A page asking for many names at once waits for its own lookups, not other browsers'.
  auto start = [this, job] {
    ++lookupsInFlight;
    if (auto posted = postLookup(job); !posted) {
      job();  // no lookup thread to be had: look the name up here rather than let it through unjudged
    }
  };
  if (lookupsInFlight < kLookupsPerBrowser) {
    start();
  } else {
    lookupsWaiting.push_back(std::move(start));
  }
}

void joinThread(std::jthread& t) {
  if (!t.joinable()) return;
  if (t.get_id() != std::this_thread::get_id()) {
    t.join();
    return;
  }
  auto self = std::make_shared<std::jthread>(std::move(t));
  if (!postLookup([self] { self->join(); })) {
    // No pool thread to be had: kept, never joined, rather than ended from under itself.
    static auto* kept = new std::vector<std::shared_ptr<std::jthread>>();
    static std::mutex mu;
    std::lock_guard lock(mu);
    kept->push_back(std::move(self));
  }
}

}  // namespace cdp
