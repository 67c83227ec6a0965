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

void eventQueue::Post(std::function<void()> task) {
  {
    std::lock_guard lock(s_->mu);
    s_->tasks.push_back(std::move(task));
  }
  s_->cv.notify_all();
}

std::optional<eventQueue::Item> eventQueue::Pop(const base::Context& ctx) {
  auto s = s_;
  auto hook = ctx.OnDone([s] {
    std::lock_guard lock(s->mu);
    s->cv.notify_all();
  });
  std::unique_lock lock(s->mu);
  for (;;) {
    if (ctx.done()) return std::nullopt;
    if (!s->tasks.empty() || !s->q.empty()) break;
    s->cv.wait(lock);
  }
  Item it;
  if (!s->tasks.empty()) {
    it.task = std::move(s->tasks.front());
    s->tasks.pop_front();
  } else {
    it.msg = std::move(s->q.front());
    s->q.pop_front();
  }
  s->cv.notify_all();
  return it;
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

void Browser::State::send(const std::string& sessionId, const std::string& method, const json& params,
                          std::function<void(rpcResult)> then) {
  auto answer = [this](std::function<void(rpcResult)> h, base::Error e) {
    if (h) events.Post([h = std::move(h), e = std::move(e)] { h(rpcResult{nullptr, e}); });
  };
  int64_t id;
  {
    std::lock_guard lock(mu);
    if (failed) return answer(std::move(then), *failed);
    id = ++next;
    if (then) onReply[id] = then;
  }
  json cmd = json::object();
  cmd["id"] = id;
  cmd["method"] = method;
  if (!params.is_null()) cmd["params"] = params;
  if (!sessionId.empty()) cmd["sessionId"] = sessionId;
  // Page text (URLs, headers) is not always valid UTF-8; the browser gets it back as sent or
  // with replacement characters, never as an exception here.
  std::string text = cmd.dump(-1, ' ', false, json::error_handler_t::replace);
  base::Result<void> w;
  {
    std::lock_guard lock(writeMu);
    w = conn->Write(base::Context::WithTimeout(ctx, kCallTimeout), text);
  }
  if (!w) {
    std::function<void(rpcResult)> h;
    {
      std::lock_guard lock(mu);
      if (auto it = onReply.find(id); it != onReply.end()) {
        h = std::move(it->second);
        onReply.erase(it);
      }
    }
    answer(std::move(h), w.error());
  }
}

void Browser::State::fail(base::Error err) {
  std::map<int64_t, std::function<void(rpcResult)>> handlers;
  {
    std::lock_guard lock(mu);
    if (!failed) failed = err;
    for (auto& [id, slot] : pending) slot->Offer(rpcResult{nullptr, *failed});
    pending.clear();
    handlers.swap(onReply);
  }
  for (auto& [id, h] : handlers) {
    events.Post([h = std::move(h), e = *failed] { h(rpcResult{nullptr, e}); });
  }
}

namespace {
// The events the guard acts on; every other event is dropped as it is read.
bool guardEvent(const json& j) {
  auto method = j.find("method");
  if (method == j.end() || !method->is_string()) return false;
  for (const char* m : {"Fetch.requestPaused", "Target.attachedToTarget", "Target.detachedFromTarget",
                        "Page.frameRequestedNavigation", "Page.frameStartedNavigating"}) {
    if (*method == m) return true;
  }
  return false;
}

// The protocol names its errors only in text (its codes are shared by unrelated failures), so
// the ones callers act on are told apart here, once: a page between documents is transient.
base::Error protocolError(std::string text) {
  const bool transient = text == "Not attached to an active page";
  return base::Error(std::move(text), transient ? base::Kind::Unavailable : base::Kind::Plain);
}
}  // namespace

void Browser::State::readLoop() {
  try {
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
          r.err = protocolError(std::move(text));
        }
        std::shared_ptr<replySlot> slot;
        std::function<void(rpcResult)> handler;
        {
          std::lock_guard lock(mu);
          if (auto it = pending.find(id); it != pending.end()) {
            slot = it->second;
          } else if (auto h = onReply.find(id); h != onReply.end()) {
            handler = std::move(h->second);
            onReply.erase(h);
          }
        }
        if (slot) slot->Offer(std::move(r));  // a caller that gave up leaves no slot: dropped
        // Handed to the event thread, never run here: a handler may send, and the read loop
        // must keep reading whatever happens.
        if (handler) events.Post([h = std::move(handler), r = std::move(r)]() mutable { h(std::move(r)); });
        continue;
      }
      if (!guardEvent(j)) continue;
      if (!events.Push(ctx, std::move(*m))) return;
    }
  } catch (const std::exception& e) {
    fail(base::Errorf("devtools read: {}", e.what()));
  } catch (...) {
    fail(base::Error("devtools read: unexpected failure"));
  }
}

// One long-lived thread serves every event in order. Its handlers never wait for a reply
// (they send and continue in a reply handler), so the read loop, which may wait for room in
// the queue, is never waited on in turn.
void Browser::State::eventLoop() {
  try {
    for (;;) {
      auto item = events.Pop(ctx);
      if (!item) return;
      if (item->task) {
        item->task();
      } else {
        handleEvent(item->msg);
      }
    }
  } catch (const std::exception& e) {
    // A guard that stopped deciding leaves documents paused: the session fails instead.
    fail(base::Errorf("devtools events: {}", e.what()));
  } catch (...) {
    fail(base::Error("devtools events: unexpected failure"));
  }
}

json documentPatterns() {
  return {{"patterns", json::array({json{{"urlPattern", "*"}, {"resourceType", "Document"}, {"requestStage", "Request"}}})}};
}

json autoAttachParams() { return {{"autoAttach", true}, {"waitForDebuggerOnStart", true}, {"flatten", true}}; }

json browserAutoAttachParams() {
  json p = autoAttachParams();
  // Pages the page opens and the workers that outlive a frame; frames and dedicated workers
  // come through the session of the page or frame that creates them. The browser's own
  // interface targets are left alone.
  p["filter"] = json::array(
      {json{{"type", "page"}}, json{{"type", "service_worker"}}, json{{"type", "shared_worker"}}, json{{"exclude", true}}});
  return p;
}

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
    attached(from, *params);
  } else if (*method == "Target.detachedFromTarget") {
    if (auto sid = params->find("sessionId"); sid != params->end() && sid->is_string()) {
      std::lock_guard lock(mu);
      targets.erase(sid->get<std::string>());
    }
  } else if (*method == "Fetch.requestPaused") {
    paused(from, *params);
  } else if (*method == "Page.frameRequestedNavigation" || *method == "Page.frameStartedNavigating") {
    frameNavigating(from, *params);
  }
}

std::string Browser::State::sessionID() {
  std::lock_guard lock(mu);
  return session;
}

base::Result<void> Browser::State::startLoops() {
  auto self = shared_from_this();
  try {
    readThread = std::jthread([self] { self->readLoop(); });
    eventThread = std::jthread([self] { self->eventLoop(); });
  } catch (const std::system_error& e) {
    cancel();  // a read loop already running ends with the session
    return base::Fail(fmt::format("devtools: start thread: {}", e.what()));
  }
  return {};
}

base::Error Browser::State::wrap(base::Error err) const {
  // The user cancelled: the browser did nothing wrong, and its chatter explains nothing.
  if (err.Is(base::Kind::Canceled)) return err;
  std::string tail = stderrTail->String();
  if (tail.empty()) return err;
  std::string msg = err.message() + "\n" + tail;
  return base::Error::Wrap(std::move(msg), std::move(err));
}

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
  if (bus) {
    untrackBrowser(bus->pid());
    bus->Kill();
    (void)bus->Wait();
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

void Browser::SetResolver(Resolver fn) {
  std::lock_guard lock(s_->mu);
  s_->resolve = fn ? std::move(fn) : Resolver(systemResolve);
}

std::string Browser::session() const { return s_ ? s_->sessionID() : std::string(); }

int Browser::pid() const { return s_ && s_->cmd ? s_->cmd->pid() : -1; }

std::string Browser::profileDir() const { return s_ ? s_->dirPath : std::string(); }

base::Result<std::unique_ptr<Browser>> Browser::Dial(const base::Context& ctx, const std::string& wsURL,
                                                     bool allowFile, const std::string& workspace) {
  auto st = std::make_shared<State>();
  st->ctx = base::Context::WithCancel(ctx);
  st->resolve = systemResolve;
  st->allowFile = allowFile;
  st->workspace = workspace;
  auto conn = ws::Conn::Dial(base::Context::WithTimeout(ctx, std::chrono::seconds(8)), wsURL);
  if (!conn) {
    st->cancel();
    return base::Fail(conn.error());
  }
  (*conn)->SetReadLimit(kReadLimit);
  st->conn = std::move(*conn);
  if (auto started = st->startLoops(); !started) {
    st->close();
    return base::Fail(started.error());
  }
  std::unique_ptr<Browser> b(new Browser());
  b->s_ = std::move(st);
  return b;
}

}  // namespace cdp
