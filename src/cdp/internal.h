// The session state shared by a Browser and its threads (read loop, event loop, event
// handlers, standard-error reader), so none of them outlives what it touches.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/context.h"
#include "base/error.h"
#include "base/fs.h"
#include "base/process.h"
#include "cdp/cdp.h"
#include "cdp/websocket.h"

namespace cdp {

// The last 40 lines the browser wrote to its standard error.
struct stderrLog {
  static constexpr size_t kMaxLines = 40;
  mutable std::mutex mu;
  std::deque<std::string> lines;

  void Add(std::string line);
  // "" without lines, else "chrome stderr:\n" and the lines joined with "\n".
  std::string String() const;
};

// One reply, as the read loop hands it to the waiting caller.
struct rpcResult {
  nlohmann::json result;  // the reply's "result" (null when absent)
  std::optional<base::Error> err;
};

// A reply slot with room for exactly one result; also woken when a context the caller
// waits on ends.
struct replySlot {
  std::mutex mu;
  std::condition_variable cv;
  std::optional<rpcResult> res;
  bool woken = false;

  // Puts r without waiting; false when the slot already holds one.
  bool Offer(rpcResult r);
  void Wake();
};

// The event thread's inbox: event messages from the read loop, bounded (the read loop waits
// while it is full), and follow-up work that must never hold the read loop up (reply
// handlers, name lookups finished), unbounded. Work comes out before messages.
class eventQueue {
 public:
  explicit eventQueue(size_t cap) : cap_(cap) {}
  // Waits while full; false when ctx ended first.
  bool Push(const base::Context& ctx, std::string msg);
  // Never waits.
  void Post(std::function<void()> task);
  struct Item {
    std::string msg;
    std::function<void()> task;  // set for work, empty for a message
  };
  // Waits while empty; nullopt when ctx ended first.
  std::optional<Item> Pop(const base::Context& ctx);

 private:
  // Shared with the context hooks that wake waiters, which may run a moment after a wait ends.
  struct Sync {
    std::mutex mu;
    std::condition_variable cv;
    std::deque<std::string> q;
    std::deque<std::function<void()>> tasks;
  };
  size_t cap_;
  std::shared_ptr<Sync> s_ = std::make_shared<Sync>();
};

// Where drainStderr leaves the DevTools address and the end of the browser's output.
struct devtoolsAddr {
  std::mutex mu;
  std::condition_variable cv;
  std::optional<std::string> addr;  // a one-place queue: later addresses are dropped
  bool eof = false;
};

// Holds a profile directory as in use: a lock on the directory and a marker file inside it,
// so that a later launch can tell a profile whose program died (and may sweep it) from one
// in use. Released when destroyed.
class profileLock {
 public:
  static base::Result<profileLock> Take(const std::string& dir);

 private:
  base::UniqueFd fd_;  // the lock goes with the descriptor
};

// Removes "frim-cdp-" profiles under tmpDir that a program which has since ended left behind
// (it held their lock). Profiles without the marker (of other programs, or being created) and
// profiles still locked are left alone.
void sweepProfiles(const std::string& tmpDir);

struct Browser::State : std::enable_shared_from_this<Browser::State> {
  std::unique_ptr<base::Process> cmd;
  std::unique_ptr<base::Process> bus;  // the browser's own empty D-Bus, when it has one
  base::TempDir dir;
  std::string dirPath;
  profileLock dirLock;
  std::unique_ptr<ws::Conn> conn;
  base::Context ctx;  // the session's lifetime; cancel() ends it

  std::mutex mu;  // guards everything below up to writeMu
  int64_t next = 0;
  std::map<int64_t, std::shared_ptr<replySlot>> pending;
  // Commands the event thread sent without waiting: their replies are handed back to it.
  std::map<int64_t, std::function<void(rpcResult)>> onReply;
  std::optional<base::Error> failed;
  std::string session;
  std::string pageTarget;  // the attached page's target id (also its main frame's id)
  // Every other target the browser attached (frames, pages the page opened, workers), by session.
  struct guarded {
    std::string targetId;
    std::string type;
    bool popup = false;    // a page the storyboard did not ask for
    bool decided = false;  // its first document request was decided
  };
  std::map<std::string, guarded> targets;
  // The last document refused in the page's main frame, for the error of the navigation it ends.
  struct refusal {
    uint64_t seq = 0;
    std::string url;
    std::string reason;
  };
  refusal lastRefusal;
  // Frames sent to about:blank, with the document they started to load.
  std::map<std::string, std::string> replaced;
  std::function<void(const std::string&, bool)> documentObserver;
  Resolver resolve;

  std::mutex writeMu;
  std::atomic<bool> touch{false};  // an emulated touch device: clicks are taps
  bool allowFile = false;
  std::string workspace;
  eventQueue events{64};
  // Name lookups under way and waiting their turn (event thread only).
  static constexpr int kLookupsPerBrowser = 8;
  int lookupsInFlight = 0;
  std::deque<std::function<void()>> lookupsWaiting;
  std::shared_ptr<stderrLog> stderrTail = std::make_shared<stderrLog>();

  std::jthread readThread, eventThread, stderrThread;
  std::shared_ptr<std::atomic<bool>> stderrStop = std::make_shared<std::atomic<bool>>(false);
  std::mutex closeMu;
  bool closed = false;

  void cancel() { ctx.Cancel(); }

  base::Result<nlohmann::json> callJSON(const base::Context& ctx, const std::string& sessionId,
                                        const std::string& method, const nlohmann::json& params);
  // Sends a command without waiting for its reply; `then`, when given, runs on the event
  // thread with the reply (or the transport's failure). For the event thread, which must
  // never wait on the read loop.
  void send(const std::string& sessionId, const std::string& method, const nlohmann::json& params,
            std::function<void(rpcResult)> then = nullptr);
  void readLoop();
  void eventLoop();
  void fail(base::Error err);
  void handleEvent(const std::string& msg);
  base::Result<void> startLoops();
  void close();
  base::Error wrap(base::Error err) const;
  std::string sessionID();

  // The guard (guard.cpp), on the event thread.
  void attached(const std::string& parent, const nlohmann::json& params);
  void paused(const std::string& sess, const nlohmann::json& params);
  void decide(const std::string& sess, const std::string& requestId, const std::string& url,
              const std::string& frameId, base::Result<void> verdict);
  // A frame starting to load a document that never reaches the network.
  void frameNavigating(const std::string& sess, const nlohmann::json& params);
  void lookUp(const std::string& host, std::function<void(base::Result<std::vector<std::string>>)> then);
  // The refusal in the main frame after seq, if any; and the current seq.
  std::optional<refusal> refusedSince(uint64_t seq);
  uint64_t refusalSeq();

};

// Reads the browser's standard error line by line until it ends (drainStderr).
void drainStderr(int fd, std::shared_ptr<stderrLog> log, std::shared_ptr<devtoolsAddr> addr,
                 std::shared_ptr<std::atomic<bool>> stop);

// Browsers alive at program exit are killed and their profiles removed.
void trackBrowser(int pgid, const std::string& dir);
void untrackBrowser(int pgid);

// Fetch.enable's parameters: pause every document request before it is sent.
nlohmann::json documentPatterns();
// Target.setAutoAttach's parameters for a page or frame session: attach what it creates
// (cross-site frames, workers), paused until released.
nlohmann::json autoAttachParams();
// The same for the browser session: every page the page opens, and shared and service
// workers, paused until released.
nlohmann::json browserAutoAttachParams();

// Page.addScriptToEvaluateOnNewDocument's parameters: the script that stops, in every frame,
// documents that never came from the network before any of their own scripts run.
nlohmann::json frameGuardParams();

// Standard Base64 (with padding) to bytes.
base::Result<std::string> decodeBase64(std::string_view in);

// Joins t; when t is the calling thread (what owned it went away on it), one of the lookup
// pool's threads joins it once it has ended instead.
void joinThread(std::jthread& t);

}  // namespace cdp
