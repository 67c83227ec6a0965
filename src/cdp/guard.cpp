// The document guard: every target the browser creates for the page is attached with the same
// interception before it may run, and every paused document request is decided by the URL
// policy (and, for host names, by what they resolve to). Documents that never reach the
// network (data:, blob:, filesystem:) cannot be paused, so a frame that starts loading one is
// sent to about:blank instead (a page the storyboard did not open is closed).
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
        std::thread([&l] { l.loop(); }).detach();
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

}  // namespace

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
    if (hasFrames) send(child, "Page.enable", nullptr);
    autoAttach();
  });
}

// A frame starts loading a data:, blob: or filesystem: document: nothing the guard can pause
// (no request reaches the network), and the document may already be committing. The frame is
// sent to about:blank at once; a page the storyboard did not open is closed instead.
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

}  // namespace cdp
