// The studio: a local HTTP service on 127.0.0.1 for editing one storyboard project and
// running renders and polishes as background jobs, with a live progress stream and the
// produced files served back. The embedded front-end answers every other path.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/json.h"
#include "engine/engine.h"
#include "polish/polish.h"
#include "http/http.h"

namespace storyboard {
struct Storyboard;
struct Report;
}  // namespace storyboard

namespace server {

inline constexpr std::string_view kPrefix = "/api/local/v1";
inline constexpr int kDefaultPort = 4340;

using RenderFunc = std::function<base::Result<engine::Result>(const base::Context&, const engine::Request&)>;
using PolishFunc = std::function<base::Result<polish::Result>(const base::Context&, const polish::Request&)>;

// One render or polish run, as the table holds it and clients see it.
struct job {
  std::string ID;      // id: 16 lowercase hex digits
  std::string Kind;    // kind: "render" or "polish"
  std::string Status;  // status: "queued", "running", "done" or "error"
  engine::Progress Progress;                // progress: the last event
  std::string Error;                        // error: left out when empty
  std::vector<engine::Output> Outputs;      // outputs: left out when empty
  std::shared_ptr<const polish::Plan> Plan;  // polish_plan: left out when absent
  std::string Dir;                          // not sent: where the output endpoint looks
  std::chrono::system_clock::time_point Created;  // created_at
  std::function<void()> cancel;             // not sent
  base::Context ctx;                        // not sent: made at enqueue; the work's contexts derive from it
};

base::json::Ordered ToJSON(const job& j);
// RFC 3339 in UTC with up to nine fraction digits, trailing zeros dropped.
std::string FormatTime(std::chrono::system_clock::time_point t);

struct State;
class jobThreads;

class Server {
 public:
  int Port = 0;               // 0 means 4340; Listen stores the port bound
  std::string Workspace;      // resolved workspace root
  std::string ProjectPath;    // relative to the workspace; empty means "frim.yaml"
  std::string ChromePath;     // browser override; empty: discovery
  std::string FFmpegPath;     // FFmpeg override; empty: discovery
  bool AllowFileURL = false;  // file URLs inside the workspace are allowed
  RenderFunc Render;          // empty: engine::Render
  PolishFunc Polish;          // empty: polish::Run

  Server();
  ~Server();
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  // Binds 127.0.0.1:Port and serves until ctx ends; then every connection (event streams
  // included) is closed at once, running jobs are cancelled, and no error is returned.
  base::Result<void> Listen(const base::Context& ctx);
  // The complete route table. Settings are read when it is built.
  httpd::Handler Handler();

  // The job table.
  std::string enqueue(const std::string& kind);
  base::Context jobContext(const std::string& id);
  void setProgress(const std::string& id, const engine::Progress& ev);
  void finish(const std::string& id, const engine::Result* result, const base::Error* err);
  std::optional<job> copyJob(const std::string& id);

 private:
  std::shared_ptr<State> state_;
  std::shared_ptr<jobThreads> jobs_;
};

// The Host header names this machine's loopback interface on exactly this port.
bool loopbackHost(std::string_view host, int port);

// The JSON reply convention: application/json, compact, <>& as they are, one line feed.
void writeJSON(httpd::ResponseWriter& w, int status, const base::json::Ordered& v);
void writeJSON(httpd::ResponseWriter& w, int status, const base::json::Sorted& v);

// 16 lowercase hex digits from the system's cryptographic random source.
std::string newJobID();

// The extension of a path's last element without the dot ("/" and "\" both separate).
std::string extOf(std::string_view path);

}  // namespace server
