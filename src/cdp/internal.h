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
#include <thread>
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

// A bounded queue of event messages between the read loop and the event loop.
class eventQueue {
 public:
  explicit eventQueue(size_t cap) : cap_(cap) {}
  // Waits while full; false when ctx ended first.
  bool Push(const base::Context& ctx, std::string msg);
  // Waits while empty; nullopt when ctx ended first.
  std::optional<std::string> Pop(const base::Context& ctx);

 private:
  // Shared with the context hooks that wake waiters, which may run a moment after a wait ends.
  struct Sync {
    std::mutex mu;
    std::condition_variable cv;
    std::deque<std::string> q;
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

struct Browser::State : std::enable_shared_from_this<Browser::State> {
  std::unique_ptr<base::Process> cmd;
  base::TempDir dir;
  std::string dirPath;
  std::unique_ptr<ws::Conn> conn;
  base::Context ctx;  // the session's lifetime; cancel() ends it

  std::mutex mu;  // guards next, pending, failed, session, frames
  int64_t next = 0;
  std::map<int64_t, std::shared_ptr<replySlot>> pending;
  std::optional<base::Error> failed;
  std::string session;
  std::set<std::string> frames;  // sessions of cross-site frames attached under the page
  std::function<void(const std::string&, bool)> documentObserver;

  std::mutex writeMu;
  std::atomic<bool> touch{false};  // an emulated touch device: clicks are taps
  bool allowFile = false;
  std::string workspace;
  eventQueue events{64};
  std::shared_ptr<stderrLog> stderrTail = std::make_shared<stderrLog>();

  std::thread readThread, eventThread, stderrThread;
  std::shared_ptr<std::atomic<bool>> stderrStop = std::make_shared<std::atomic<bool>>(false);
  std::mutex closeMu;
  bool closed = false;

  void cancel() { ctx.Cancel(); }

  base::Result<nlohmann::json> callJSON(const base::Context& ctx, const std::string& sessionId,
                                        const std::string& method, const nlohmann::json& params);
  void readLoop();
  void eventLoop();
  void fail(base::Error err);
  void handleEvent(const std::string& msg);
  void attachedFrame(const std::string& parent, const nlohmann::json& params);
  void startLoops();
  void close();
  base::Error wrap(base::Error err) const;
  std::string sessionID();
};

// Reads the browser's standard error line by line until it ends (drainStderr).
void drainStderr(int fd, std::shared_ptr<stderrLog> log, std::shared_ptr<devtoolsAddr> addr,
                 std::shared_ptr<std::atomic<bool>> stop);

// Browsers alive at program exit are killed and their profiles removed.
void trackBrowser(int pgid, const std::string& dir);
void untrackBrowser(int pgid);

// Fetch.enable's parameters: pause every document request before it is sent.
nlohmann::json documentPatterns();
// Target.setAutoAttach's parameters: attach cross-site frames, paused until released.
nlohmann::json autoAttachParams();

// Standard Base64 (with padding) to bytes.
base::Result<std::string> decodeBase64(std::string_view in);

}  // namespace cdp
