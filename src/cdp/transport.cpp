// The DevTools message layer: commands and their replies, the read and event loops, and
// the guard that answers every paused document request through the URL policy.
#include <uriparser/Uri.h>

#include "base/strings.h"
#include "cdp/internal.h"
#include "storyboard/url.h"

namespace cdp {

using json = nlohmann::json;

namespace {
constexpr auto kCallTimeout = std::chrono::seconds(15);
constexpr uint64_t kReadLimit = 64ull << 20;
}  // namespace

// ---- small synchronisation pieces ----

bool replySlot::Offer(rpcResult r) {
  {
    std::lock_guard lock(mu);
    if (res) return false;
    res = std::move(r);
  }
  cv.notify_all();
  return true;
}

void replySlot::Wake() {
  {
    std::lock_guard lock(mu);
    woken = true;
  }
  cv.notify_all();
}

bool eventQueue::Push(const base::Context& ctx, std::string msg) {
  auto s = s_;
  auto hook = ctx.OnDone([s] {
    std::lock_guard lock(s->mu);
    s->cv.notify_all();
  });
  std::unique_lock lock(s->mu);
  for (;;) {
    if (ctx.done()) return false;
    if (s->q.size() < cap_) break;
    s->cv.wait(lock);
  }
  s->q.push_back(std::move(msg));
  s->cv.notify_all();
  return true;
}

std::optional<std::string> eventQueue::Pop(const base::Context& ctx) {
  auto s = s_;
  auto hook = ctx.OnDone([s] {
    std::lock_guard lock(s->mu);
    s->cv.notify_all();
  });
  std::unique_lock lock(s->mu);
  for (;;) {
    if (ctx.done()) return std::nullopt;
    if (!s->q.empty()) break;
    s->cv.wait(lock);
  }
  std::string m = std::move(s->q.front());
  s->q.pop_front();
  s->cv.notify_all();
  return m;
}

// ---- the URL guard ----

base::Result<void> navigationAllowed(const std::string& url, bool allowFile, const std::string& workspace) {
  if (url == "about:blank") return {};
  UriUriA uri;
  const char* err = nullptr;
  if (uriParseSingleUriA(&uri, url.c_str(), &err) != URI_SUCCESS || url.find('\0') != std::string::npos) {
    return base::Fail(fmt::format("parse {}: invalid URL", base::Quote(url)));
  }
  bool hasScheme = uri.scheme.first != nullptr && uri.scheme.afterLast != uri.scheme.first;
  uriFreeUriMembersA(&uri);
  if (!hasScheme) return base::Fail("url scheme is required");
  return storyboard::CheckURL(url, allowFile, workspace);
}

// ---- commands ----

base::Result<json> Browser::State::callJSON(const base::Context& cctx, const std::string& sessionId,
                                            const std::string& method, const json& params) {
  auto slot = std::make_shared<replySlot>();
  int64_t id;
  // A session that has ended has failed, even before the read loop wakes up to say so.
  if (auto e = ctx.err()) fail(base::Wrapf(*e, "devtools read: "));
  {
    std::lock_guard lock(mu);
    if (failed) return base::Fail(*failed);
    id = ++next;
    pending[id] = slot;
  }
  struct Forget {
    State* s;
    int64_t id;
    ~Forget() {
      std::lock_guard lock(s->mu);
      s->pending.erase(id);
    }
  } forget{this, id};

  json cmd = json::object();
  cmd["id"] = id;
  cmd["method"] = method;
  if (!params.is_null()) cmd["params"] = params;
  if (!sessionId.empty()) cmd["sessionId"] = sessionId;
  std::string text;
  try {
    text = cmd.dump();
  } catch (const json::exception& e) {
    return base::Fail(fmt::format("json: {}", e.what()));
  }

  base::Context callCtx = cctx.deadline() ? cctx : base::Context::WithTimeout(cctx, kCallTimeout);
  {
    std::lock_guard lock(writeMu);
    auto w = conn->Write(callCtx, text);
    if (!w) return base::Fail(w.error());
  }

  auto h1 = ctx.OnDone([slot] { slot->Wake(); });
  auto h2 = callCtx.OnDone([slot] { slot->Wake(); });
  std::unique_lock lock(slot->mu);
  for (;;) {
    if (slot->woken) {
      // A closed session answers "browser closed" even when the read loop has already
      // failed this command with the broken connection it caused.
      slot->woken = false;
      lock.unlock();
      if (ctx.done()) return base::Fail("browser closed");
      lock.lock();
      if (!slot->res) {
        lock.unlock();
        if (auto e = callCtx.err()) return base::Fail(base::Wrapf(*e, "cdp {}: ", method));
        lock.lock();
        continue;
      }
    }
    if (slot->res) {
      rpcResult r = std::move(*slot->res);
      if (r.err) {
        // The read loop may fail the command before the session's end wakes us: same answer.
        lock.unlock();
        if (ctx.done()) return base::Fail("browser closed");
        return base::Fail(*r.err);
      }
      return std::move(r.result);
    }
    slot->cv.wait(lock);
  }
}

base::Result<std::string> Browser::call(const base::Context& ctx, const std::string& sessionId,
                                        const std::string& method, const json& params) {
  auto r = TRY(s_->callJSON(ctx, sessionId, method, params));
  if (r.is_null()) return std::string();
  return r.dump();
}

void Browser::State::fail(base::Error err) {
  std::lock_guard lock(mu);
  if (!failed) failed = err;
  for (auto& [id, slot] : pending) slot->Offer(rpcResult{nullptr, *failed});
  pending.clear();
}

void Browser::State::readLoop() {
  for (;;) {
    auto m = conn->Read(ctx);
    if (!m) {
      fail(m.error());
      return;
    }
    json j = json::parse(*m, nullptr, false);
    if (j.is_discarded() || !j.is_object()) continue;
    auto idIt = j.find("id");
    if (idIt != j.end() && !idIt->is_null()) {
      if (!idIt->is_number_integer()) continue;
      int64_t id = idIt->get<int64_t>();
      rpcResult r;
      if (auto res = j.find("result"); res != j.end()) r.result = std::move(*res);
      if (auto e = j.find("error"); e != j.end() && !e->is_null()) {
        if (!e->is_object()) continue;
        std::string text;
        if (auto msg = e->find("message"); msg != e->end() && !msg->is_null()) {
          if (!msg->is_string()) continue;
          text = msg->get<std::string>();
        }
        r.err = base::Error(text);
      }
      std::shared_ptr<replySlot> slot;
      {
        std::lock_guard lock(mu);
        if (auto it = pending.find(id); it != pending.end()) slot = it->second;
      }
      if (slot) slot->Offer(std::move(r));  // a caller that gave up leaves no slot: dropped
      continue;
    }
    if (!events.Push(ctx, std::move(*m))) return;
  }
}

void Browser::State::eventLoop() {
  for (;;) {
    auto m = events.Pop(ctx);
    if (!m) return;
    // Only paused requests and newly attached frames are acted on; the rest need no task.
    if (m->find("Fetch.requestPaused") == std::string::npos && m->find("Target.attachedToTarget") == std::string::npos) {
      continue;
    }
    std::thread([self = shared_from_this(), msg = std::move(*m)] { self->handleEvent(msg); }).detach();
  }
}

json documentPatterns() {
  return {{"patterns", json::array({json{{"urlPattern", "*"}, {"resourceType", "Document"}, {"requestStage", "Request"}}})}};
}

json autoAttachParams() { return {{"autoAttach", true}, {"waitForDebuggerOnStart", true}, {"flatten", true}}; }

void Browser::State::handleEvent(const std::string& msg) {
  json j = json::parse(msg, nullptr, false);
  if (j.is_discarded() || !j.is_object()) return;
  auto method = j.find("method");
  if (method == j.end() || !method->is_string()) return;
  auto params = j.find("params");
  if (params == j.end() || !params->is_object()) return;
  std::string from;
  if (auto sid = j.find("sessionId"); sid != j.end() && sid->is_string()) from = sid->get<std::string>();

  if (*method == "Target.attachedToTarget") {
    attachedFrame(from, *params);
    return;
  }
  if (*method != "Fetch.requestPaused") return;
  auto rid = params->find("requestId");
  auto req = params->find("request");
  if (rid == params->end() || !rid->is_string() || req == params->end() || !req->is_object()) return;
  std::string requestId = rid->get<std::string>();
  std::string url;
  if (auto u = req->find("url"); u != req->end()) {
    if (!u->is_string()) return;
    url = u->get<std::string>();
  }
  if (requestId.empty()) return;
  std::string sess;
  {
    std::lock_guard lock(mu);
    if (session.empty()) return;
    // A request paused in a cross-site frame is answered in that frame's own session.
    sess = frames.count(from) ? from : session;
  }
  bool allowed = navigationAllowed(url, allowFile, workspace).has_value();
  std::function<void(const std::string&, bool)> observe;
  {
    std::lock_guard lock(mu);
    observe = documentObserver;
  }
  if (observe) observe(url, allowed);
  if (!allowed) {
    (void)callJSON(ctx, sess, "Fetch.failRequest", {{"requestId", requestId}, {"errorReason", "BlockedByClient"}});
  } else {
    (void)callJSON(ctx, sess, "Fetch.continueRequest", {{"requestId", requestId}});
  }
}

// A cross-site frame runs in a target of its own, whose later navigations (and frames) the
// page session never sees. Each one is attached while it waits, gets the same document
// interception (and attaches its own frames likewise), and only then may run.
void Browser::State::attachedFrame(const std::string& parent, const json& params) {
  auto sid = params.find("sessionId");
  if (sid == params.end() || !sid->is_string() || sid->get<std::string>().empty()) return;
  std::string child = sid->get<std::string>();
  std::string type;
  if (auto info = params.find("targetInfo"); info != params.end() && info->is_object()) {
    if (auto t = info->find("type"); t != info->end() && t->is_string()) type = t->get<std::string>();
  }
  bool ours;
  {
    std::lock_guard lock(mu);
    ours = !session.empty() && (parent == session || frames.count(parent));
    if (ours && type == "iframe") frames.insert(child);
  }
  if (!ours) return;
  if (type == "iframe") {
    (void)callJSON(ctx, child, "Fetch.enable", documentPatterns());
    (void)callJSON(ctx, child, "Target.setAutoAttach", autoAttachParams());
  }
  (void)callJSON(ctx, child, "Runtime.runIfWaitingForDebugger", nullptr);
}

std::string Browser::State::sessionID() {
  std::lock_guard lock(mu);
  return session;
}

void Browser::State::startLoops() {
  auto self = shared_from_this();
  readThread = std::thread([self] { self->readLoop(); });
  eventThread = std::thread([self] { self->eventLoop(); });
}

base::Error Browser::State::wrap(base::Error err) const {
  // The user cancelled: the browser did nothing wrong, and its chatter explains nothing.
  if (err.Is(base::Kind::Canceled)) return err;
  std::string tail = stderrTail->String();
  if (tail.empty()) return err;
  std::string msg = err.message() + "\n" + tail;
  return base::Error::Wrap(std::move(msg), std::move(err));
}

namespace {
void joinThread(std::thread& t) {
  if (!t.joinable()) return;
  if (t.get_id() == std::this_thread::get_id()) {
    t.detach();
  } else {
    t.join();
  }
}
}  // namespace

void Browser::State::close() {
  {
    std::lock_guard lock(closeMu);
    if (closed) return;
    closed = true;
  }
  cancel();
  if (conn) conn->Close(1001, "close");
  if (cmd) {
    untrackBrowser(cmd->pid());
    cmd->Kill();
    (void)cmd->Wait();
  }
  stderrStop->store(true);
  joinThread(stderrThread);
  joinThread(readThread);
  joinThread(eventThread);
  dir.Remove();
}

// ---- Browser ----

Browser::~Browser() { Close(); }

void Browser::Close() {
  if (s_) s_->close();
}

base::Error Browser::wrap(base::Error err) const { return s_ ? s_->wrap(std::move(err)) : err; }

void Browser::SetDocumentObserver(std::function<void(const std::string& url, bool allowed)> fn) {
  std::lock_guard lock(s_->mu);
  s_->documentObserver = std::move(fn);
}

std::string Browser::session() const { return s_ ? s_->sessionID() : std::string(); }

int Browser::pid() const { return s_ && s_->cmd ? s_->cmd->pid() : -1; }

std::string Browser::profileDir() const { return s_ ? s_->dirPath : std::string(); }

base::Result<std::unique_ptr<Browser>> Browser::Dial(const base::Context& ctx, const std::string& wsURL,
                                                     bool allowFile, const std::string& workspace) {
  auto st = std::make_shared<State>();
  st->ctx = base::Context::WithCancel(ctx);
  st->allowFile = allowFile;
  st->workspace = workspace;
  auto conn = ws::Conn::Dial(base::Context::WithTimeout(ctx, std::chrono::seconds(8)), wsURL);
  if (!conn) {
    st->cancel();
    return base::Fail(conn.error());
  }
  (*conn)->SetReadLimit(kReadLimit);
  st->conn = std::move(*conn);
  st->startLoops();
  std::unique_ptr<Browser> b(new Browser());
  b->s_ = std::move(st);
  return b;
}

}  // namespace cdp
