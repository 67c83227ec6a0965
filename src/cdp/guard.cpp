// The document guard: every target the browser creates for the page is attached with the same
// interception before it may run, every paused document request is decided by the URL policy
// (and, for host names, by what they resolve to), and every document that can hold frames is
// delivered with a policy that keeps data:, blob: and filesystem: documents out of its frames.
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

// A document larger than this is refused rather than held whole in memory (and in one message).
constexpr size_t kMaxDocument = 32u << 20;
constexpr int kReadChunk = 4 << 20;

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

std::string headerValue(const json& headers, const std::string& name) {
  if (!headers.is_array()) return "";
  for (const auto& h : headers) {
    if (lower(stringField(h, "name")) == name) return stringField(h, "value");
  }
  return "";
}

// One process-wide thread for the guard's name lookups: a lookup can take seconds, and the
// event thread must not. It lives as long as the program, so closing a browser never waits
// for a slow name server; a result for a browser already closed is dropped.
struct lookupThread {
  std::mutex mu;
  std::condition_variable cv;
  std::deque<std::function<void()>> jobs;
  bool running = false;
};

lookupThread& lookups() {
  static auto* l = new lookupThread();  // never destroyed: its thread outlives static destruction
  return *l;
}

base::Result<void> postLookup(std::function<void()> job) {
  lookupThread& l = lookups();
  {
    std::lock_guard lock(l.mu);
    if (!l.running) {
      try {
        std::thread([&l] {
          for (;;) {
            std::function<void()> next;
            {
              std::unique_lock lk(l.mu);
              l.cv.wait(lk, [&] { return !l.jobs.empty(); });
              next = std::move(l.jobs.front());
              l.jobs.pop_front();
            }
            try {
              next();
            } catch (...) {
              // a job reports its own failures; nothing may end this thread
            }
          }
        }).detach();
      } catch (const std::system_error& e) {
        return base::Fail(fmt::format("start lookup thread: {}", e.what()));
      }
      l.running = true;
    }
    l.jobs.push_back(std::move(job));
  }
  l.cv.notify_all();
  return {};
}

}  // namespace

const char* const kFramePolicy = "frame-src http: https: file:; object-src http: https: file:";

bool canHoldFrames(const std::string& contentType) {
  std::string t = lower(std::string(base::Trim(contentType.substr(0, contentType.find(';')), " \t")));
  return t.empty() || t == "text/html" || t.ends_with("/xml") || t.ends_with("+xml");
}

json framePolicyHeaders(const json& original) {
  json out = json::array();
  if (original.is_array()) {
    for (const auto& h : original) {
      std::string name = lower(stringField(h, "name"));
      if (name.empty() || name == "content-length" || name == "content-encoding" || name == "transfer-encoding") continue;
      out.push_back(json{{"name", stringField(h, "name")}, {"value", stringField(h, "value")}});
    }
  }
  out.push_back(json{{"name", "Content-Security-Policy"}, {"value", kFramePolicy}});
  return out;
}

std::string encodeBase64(std::string_view in) {
  static constexpr char abc[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  out.reserve((in.size() + 2) / 3 * 4);
  size_t i = 0;
  for (; i + 3 <= in.size(); i += 3) {
    uint32_t n = (uint32_t(uint8_t(in[i])) << 16) | (uint32_t(uint8_t(in[i + 1])) << 8) | uint8_t(in[i + 2]);
    out += abc[n >> 18];
    out += abc[(n >> 12) & 63];
    out += abc[(n >> 6) & 63];
    out += abc[n & 63];
  }
  if (size_t rest = in.size() - i; rest > 0) {
    uint32_t n = uint32_t(uint8_t(in[i])) << 16;
    if (rest == 2) n |= uint32_t(uint8_t(in[i + 1])) << 8;
    out += abc[n >> 18];
    out += abc[(n >> 12) & 63];
    out += rest == 2 ? abc[(n >> 6) & 63] : '=';
    out += '=';
  }
  return out;
}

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
  send(child, "Fetch.enable", documentPatterns(), [this, child, type, giveUp](rpcResult r) {
    // Dedicated workers have no Fetch domain: their requests go through their frame's.
    if (r.err && type != "worker") return giveUp();
    send(child, "Target.setAutoAttach", autoAttachParams(), [this, child, type, giveUp](rpcResult r2) {
      if (r2.err && (type == "page" || type == "iframe")) return giveUp();
      send(child, "Runtime.runIfWaitingForDebugger", nullptr);
    });
  });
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
  if (params.contains("responseStatusCode") || params.contains("responseErrorReason")) {
    pausedResponse(sess, params);
    return;
  }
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
  {
    std::lock_guard lock(mu);
    observe = documentObserver;
    if (auto it = targets.find(sess); it != targets.end()) {
      if (!allowed && it->second.popup && !it->second.decided) closeTarget = it->second.targetId;
      it->second.decided = true;
    }
    if (!allowed && sess == session && frameId == pageTarget) {
      lastRefusal = refusal{lastRefusal.seq + 1, url, verdict.error().message()};
    }
  }
  if (observe) observe(url, allowed);
  if (!allowed) {
    send(sess, "Fetch.failRequest", {{"requestId", requestId}, {"errorReason", "BlockedByClient"}});
    // A page the storyboard did not open, whose first document is refused, has nothing to show.
    if (!closeTarget.empty()) send("", "Target.closeTarget", {{"targetId", closeTarget}});
    return;
  }
  // The response comes back to the guard, which adds the frame policy to it.
  send(sess, "Fetch.continueRequest", {{"requestId", requestId}, {"interceptResponse", true}},
       [this, sess, requestId](rpcResult r) {
         if (r.err) send(sess, "Fetch.continueRequest", {{"requestId", requestId}});
       });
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
    if (auto self = weak.lock()) self->events.Post([then, addrs = std::move(addrs)] { then(addrs); });
  };
  if (auto posted = postLookup(job); !posted) {
    job();  // no lookup thread to be had: look the name up here rather than let it through unjudged
  }
}

// ---- document responses ----

namespace {

bool boolField(const json& o, const char* key) {
  if (!o.is_object()) return false;
  auto it = o.find(key);
  return it != o.end() && it->is_boolean() && it->get<bool>();
}

// The body of one document response, read from its stream chunk by chunk, then delivered
// again with the frame policy. Once the body is taken the browser cannot continue the original
// response, so any failure after that ends the request.
struct bodyRead {
  std::string sess, requestId, handle;
  int status = 200;
  std::string phrase;
  json headers;
  std::string body;
};

void failDocument(Browser::State* s, const std::string& sess, const std::string& requestId) {
  s->send(sess, "Fetch.failRequest", {{"requestId", requestId}, {"errorReason", "Failed"}});
}

void finishBody(Browser::State* s, const std::shared_ptr<bodyRead>& rd, bool ok) {
  s->send(rd->sess, "IO.close", {{"handle", rd->handle}});
  if (!ok) return failDocument(s, rd->sess, rd->requestId);
  json p = {{"requestId", rd->requestId},
            {"responseCode", rd->status},
            {"responseHeaders", framePolicyHeaders(rd->headers)},
            {"body", encodeBase64(rd->body)}};
  if (!rd->phrase.empty()) p["responsePhrase"] = rd->phrase;
  rd->body = std::string();
  s->send(rd->sess, "Fetch.fulfillRequest", p, [s, rd](rpcResult r) {
    if (r.err) failDocument(s, rd->sess, rd->requestId);
  });
}

void readBody(Browser::State* s, std::shared_ptr<bodyRead> rd) {
  s->send(rd->sess, "IO.read", {{"handle", rd->handle}, {"size", kReadChunk}}, [s, rd](rpcResult r) {
    if (r.err || !r.result.is_object()) return finishBody(s, rd, false);
    std::string data = stringField(r.result, "data");
    if (boolField(r.result, "base64Encoded")) {
      auto bytes = decodeBase64(data);
      if (!bytes) return finishBody(s, rd, false);
      data = std::move(*bytes);
    }
    if (rd->body.size() + data.size() > kMaxDocument) return finishBody(s, rd, false);
    rd->body += data;
    if (boolField(r.result, "eof")) return finishBody(s, rd, true);
    readBody(s, rd);
  });
}

}  // namespace

void Browser::State::pausedResponse(const std::string& sess, const json& params) {
  std::string requestId = stringField(params, "requestId");
  auto code = params.find("responseStatusCode");
  if (code == params.end() || !code->is_number_integer()) {
    // The request failed on its way (responseErrorReason): let the browser show its error.
    send(sess, "Fetch.continueRequest", {{"requestId", requestId}});
    return;
  }
  int status = code->get<int>();
  json headers = params.contains("responseHeaders") ? params["responseHeaders"] : json::array();
  bool redirect = status >= 300 && status < 400 && !headerValue(headers, "location").empty();
  if (redirect || status == 204 || status == 205 || status == 304 || !canHoldFrames(headerValue(headers, "content-type"))) {
    send(sess, "Fetch.continueResponse", {{"requestId", requestId}}, [this, sess, requestId](rpcResult r) {
      if (r.err) failDocument(this, sess, requestId);
    });
    return;
  }
  auto rd = std::make_shared<bodyRead>();
  rd->sess = sess;
  rd->requestId = requestId;
  rd->status = status;
  rd->phrase = stringField(params, "responseStatusText");
  rd->headers = std::move(headers);
  send(sess, "Fetch.takeResponseBodyAsStream", {{"requestId", requestId}}, [this, rd](rpcResult r) {
    rd->handle = stringField(r.result, "stream");
    if (r.err || rd->handle.empty()) {
      // The body was not taken, so the response can still go on as it came.
      send(rd->sess, "Fetch.continueResponse", {{"requestId", rd->requestId}}, [this, rd](rpcResult r2) {
        if (r2.err) failDocument(this, rd->sess, rd->requestId);
      });
      return;
    }
    readBody(this, rd);
  });
}

}  // namespace cdp
