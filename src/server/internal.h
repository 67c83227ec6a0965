// Shared between the studio's source files; not part of its interface.
#pragma once

#include <condition_variable>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "server/server.h"
#include "storyboard/storyboard.h"
#include "storyboard/validate.h"

namespace server {

// Lives as long as anything that may touch it: the Server, every handler built from it and
// every job thread, so a job that outlives the studio's serving loop stays safe.
struct State {
  std::mutex mu;  // guards jobs and every job record
  std::map<std::string, job> jobs;
  std::mutex saveMu;  // one project save at a time: they share the ".tmp" name
  std::mutex runMu;
  std::condition_variable runCv;
  int running = 0;  // job threads not yet ended
};

// Table operations, all under State::mu.
std::string enqueue(State& st, const std::string& kind, const std::string& workspace);
base::Context jobContext(State& st, const std::string& id);
void setProgress(State& st, const std::string& id, const engine::Progress& ev);
void finish(State& st, const std::string& id, const engine::Result* result, const base::Error* err);
std::optional<job> copyJob(State& st, const std::string& id);
// Cancels every job's work (the end of the studio); the records stay.
void cancelAll(State& st);

// The job threads. The Server owns them: its end cancels every job and waits for them, so no
// job outlives the studio; handlers hold only a weak reference.
class jobThreads {
 public:
  ~jobThreads() { close(); }
  // Runs fn on a thread of its own; false when closed or when no thread can be had.
  bool start(std::function<void()> fn);
  // Takes no more jobs and waits for the running ones (cancel them first).
  void close();

 private:
  std::mutex mu_;
  bool closed_ = false;
  uint64_t next_ = 0;
  std::map<uint64_t, std::jthread> threads_;
  std::vector<uint64_t> ended_;  // threads whose work is done: they are only returning
};

// A snapshot of the Server's settings for the handlers, taken by Handler().
struct Studio : std::enable_shared_from_this<Studio> {
  int Port = kDefaultPort;
  std::string Workspace, ProjectPath, ChromePath, FFmpegPath;
  bool AllowFileURL = false;
  RenderFunc Render;
  PolishFunc Polish;
  std::shared_ptr<State> st;
  std::weak_ptr<jobThreads> jobs;

  httpd::Middleware guard();

  base::Result<std::string> projectFile(bool forWrite) const;
  storyboard::Report validate(const storyboard::Storyboard& sb) const;
  struct Project {
    std::string bytes;
    storyboard::Storyboard board;
    storyboard::Report report;
  };
  base::Result<Project> readProject() const;

  void handleHealth(httpd::ResponseWriter& w, httpd::Request& r);
  void handleDoctor(httpd::ResponseWriter& w, httpd::Request& r);
  void handlePresets(httpd::ResponseWriter& w, httpd::Request& r);
  void handleProjectGet(httpd::ResponseWriter& w, httpd::Request& r);
  void handleProjectPut(httpd::ResponseWriter& w, httpd::Request& r);
  void handleValidate(httpd::ResponseWriter& w, httpd::Request& r);
  void handleExport(httpd::ResponseWriter& w, httpd::Request& r);
  void handleRender(httpd::ResponseWriter& w, httpd::Request& r);
  void handlePolish(httpd::ResponseWriter& w, httpd::Request& r);
  void handleJobs(httpd::ResponseWriter& w, httpd::Request& r);
  void handleJob(httpd::ResponseWriter& w, httpd::Request& r);
  void handleJobDelete(httpd::ResponseWriter& w, httpd::Request& r);
  void handleStream(httpd::ResponseWriter& w, httpd::Request& r);
  void handleOutput(httpd::ResponseWriter& w, httpd::Request& r);
  // A picture of the workspace (a logo, a backdrop) for the stage preview: PNG or JPEG only.
  void handleAsset(httpd::ResponseWriter& w, httpd::Request& r);
  // The take the saved project would reuse: its age and size, or null.
  void handleTake(httpd::ResponseWriter& w, httpd::Request& r);
  // One composed frame of the project (or of the storyboard in the body) as a PNG, from its take.
  void handlePreview(httpd::ResponseWriter& w, httpd::Request& r);

  // Starts a job's thread; it holds the studio (and so the table) until it ends. False when
  // no thread could be started; the job is then gone from the table.
  bool startJob(const std::string& id, std::function<void()> work);
};

// Request bodies: the first JSON value of the body cut at `limit` bytes, and typed fields
// read from it. A field of the wrong type is left at zero and remembered as the error.
class Body {
 public:
  Body(std::string_view body, size_t limit);
  // The first problem: a decode error or a field of the wrong type; "" when none.
  const std::string& err() const { return err_; }
  std::string String(const char* key);
  std::vector<std::string> Strings(const char* key);
  int64_t Int(const char* key);
  double Number(const char* key);
  // The raw value of a key; null when absent.
  const base::json::Sorted& Raw(const char* key);

 private:
  void fail(const std::string& msg) {
    if (err_.empty()) err_ = msg;
  }
  base::json::Sorted v_;
  std::string err_;
};

// The frame rate of a render request for validation to judge; 0 when none is asked for.
int64_t requestedFPS(const base::json::Sorted& v);

inline constexpr size_t kProjectLimit = 2 << 20;  // PUT project and validate
inline constexpr size_t kBodyLimit = 1 << 20;     // renders, polish, subtitle export

void writeError(httpd::ResponseWriter& w, int status, const std::string& message);

}  // namespace server
