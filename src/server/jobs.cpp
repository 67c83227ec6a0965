// The job table, the render and polish jobs, and the endpoints that follow them: list,
// detail, delete, the progress event stream and the files a job produced.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cmath>
#include <cstdio>
#include <thread>

#include "base/fs.h"
#include "http/content.h"
#include "server/internal.h"
#include "server/server.h"
#include "workspace/root.h"
#include "workspace/workspace.h"

namespace server {

using base::json::Ordered;

// ---- records ----

std::string FormatTime(std::chrono::system_clock::time_point t) {
  // Whole seconds and nanoseconds are split so that the fraction can be printed with its trailing
  // zeros cut: 120000000 ns gives ".12", and a whole second gets no fraction at all.
  auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(t.time_since_epoch()).count();
  int64_t secs = ns / 1000000000;
  int64_t frac = ns % 1000000000;
  // Division truncates toward zero, so a time before 1970 leaves a negative remainder. One
  // nanosecond before the epoch gives secs 0 and frac -1, which becomes -1 and 999999999:
  // 23:59:59.999999999 on the last day of 1969.
  if (frac < 0) {
    frac += 1000000000;
    --secs;
  }
  time_t tt = static_cast<time_t>(secs);
  struct tm tm;
  // The reentrant form writes into a local struct; job threads and handlers may format times at
  // once.
  gmtime_r(&tt, &tm);
  char buf[64];
  std::snprintf(buf, sizeof buf, "%04d-%02d-%02dT%02d:%02d:%02d", tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday,
                tm.tm_hour, tm.tm_min, tm.tm_sec);
  std::string out = buf;
  if (frac != 0) {
    char f[16];
    // The padding to nine digits must come before the zeros are cut, or 5 ns would read as half a
    // second. The cutting loop stops because frac is not zero here.
    std::snprintf(f, sizeof f, ".%09lld", static_cast<long long>(frac));
    std::string fs = f;
    while (fs.back() == '0') fs.pop_back();
    out += fs;
  }
  return out + "Z";
}

// Keys appear in the order they are assigned. error, outputs and polish_plan are left out when
// there is nothing to tell, so a client must test for the key rather than for an empty value.
Ordered ToJSON(const job& j) {
  Ordered o;
  o["id"] = j.ID;
  o["kind"] = j.Kind;
  o["status"] = j.Status;
  o["progress"] = engine::ToJSON(j.Progress);
  if (!j.Error.empty()) o["error"] = j.Error;
  if (!j.Outputs.empty()) {
    o["outputs"] = Ordered::array();
    for (auto& out : j.Outputs) o["outputs"].push_back(engine::ToJSON(out));
  }
  if (j.Plan) o["polish_plan"] = polish::ToJSON(*j.Plan);
  o["created_at"] = FormatTime(j.Created);
  return o;
}

std::string newJobID() {
  unsigned char b[8];
  base::FillRandom(b, sizeof b);
  static constexpr char kHex[] = "0123456789abcdef";
  std::string id;
  for (unsigned char c : b) {
    // High half first, then the low one, so 0xa7 becomes "a7" and the eight random bytes give a
    // name of 16 characters.
    id += kHex[c >> 4];
    id += kHex[c & 15];
  }
  return id;
}

// The folder part is cut off first, so a dot in a folder's name does not count: "dir.v2/clip"
// gives "", "out/clip.final.mp4" gives "mp4". The dot itself is not part of the result.
std::string extOf(std::string_view path) {
  auto sep = path.find_last_of("/\\");
  if (sep != std::string_view::npos) path = path.substr(sep + 1);
  auto dot = path.rfind('.');
  return dot == std::string_view::npos ? "" : std::string(path.substr(dot + 1));
}

// ---- the table ----

std::string enqueue(State& st, const std::string& kind, const std::string& workspace) {
  job j;
  j.ID = newJobID();
  auto ctx = base::Context::WithCancel(base::Context::Background());
  // The closure holds its own handle on the context, so cancelling works from the moment the
  // record exists, before a thread has picked the job up.
  j.cancel = [ctx] { ctx.Cancel(); };
  j.ctx = ctx;
  j.Created = std::chrono::system_clock::now();
  j.Status = "queued";
  j.Kind = kind;
  // Only a first guess at where the files will be: for a workspace "/w" it is "/w/out". finish()
  // replaces it with the folder of the first real output.
  j.Dir = workspace.empty() ? "out" : workspace::Clean(workspace + "/out");
  // Copied out before the record is moved into the table, since j must not be read after that.
  std::string id = j.ID;
  std::lock_guard lock(st.mu);
  st.jobs[id] = std::move(j);
  return id;
}

// Called on the job's thread as its work begins. The result is cancelled by a delete or by
// cancelAll, whether that came before this call or comes later.
base::Context jobContext(State& st, const std::string& id) {
  std::lock_guard lock(st.mu);
  auto it = st.jobs.find(id);
  if (it == st.jobs.end()) {
    // Deleted before its work began: that work must not start a browser nobody will see.
    auto gone = base::Context::WithCancel(base::Context::Background());
    gone.Cancel();
    return gone;
  }
  // enqueue() sets cancel on its records; one without it gets a context that nothing cancels.
  if (!it->second.cancel) return base::Context::Background();
  // Derived from the context made at enqueue, so a cancel that came first still counts.
  auto ctx = base::Context::WithCancel(it->second.ctx);
  // The closure takes the old function before the assignment replaces it. One call then cancels
  // both the context the work uses and the one made at enqueue.
  it->second.cancel = [ctx, prev = std::move(it->second.cancel)] {
    ctx.Cancel();
    prev();
  };
  return ctx;
}

// The first event moves a job from queued to running. handlePolish passes no progress callback, so
// its jobs go from queued straight to done or error.
void setProgress(State& st, const std::string& id, const engine::Progress& ev) {
  std::lock_guard lock(st.mu);
  auto it = st.jobs.find(id);
  // The job was deleted while its work went on. The event is dropped; writing through operator[]
  // here would bring the record back.
  if (it == st.jobs.end()) return;
  it->second.Status = "running";
  it->second.Progress = ev;
}

// err decides the outcome: when it is set, result is not looked at and the progress stays where
// the work stopped. Both pointers are only read during the call, so callers may pass locals.
void finish(State& st, const std::string& id, const engine::Result* result, const base::Error* err) {
  std::lock_guard lock(st.mu);
  auto it = st.jobs.find(id);
  if (it == st.jobs.end()) return;
  job& j = it->second;
  if (err) {
    j.Status = "error";
    j.Error = err->message();
    return;
  }
  // Status, progress and outputs change under one lock, so a snapshot never shows "done" with the
  // old percentage or without the files.
  j.Status = "done";
  j.Progress.Phase = "done";
  j.Progress.Percent = 100;
  if (result) {
    j.Outputs = result->Outputs;
    if (!j.Outputs.empty()) {
      const std::string& p = j.Outputs.front().Path;
      auto slash = p.find_last_of('/');
      // handleOutput serves from this folder, so it follows the first output: "/w/out/a.mp4" gives
      // "/w/out", a bare "a.mp4" gives ".", and "/a.mp4" gives "/" rather than an empty string.
      j.Dir = slash == std::string::npos ? "." : workspace::Clean(slash == 0 ? "/" : p.substr(0, slash));
    }
  }
}

// Gives a snapshot that can be read and turned into JSON without the lock. Its cancel is cleared,
// so only the record in the table can stop the work.
std::optional<job> copyJob(State& st, const std::string& id) {
  std::lock_guard lock(st.mu);
  auto it = st.jobs.find(id);
  if (it == st.jobs.end()) return std::nullopt;
  job j = it->second;
  j.cancel = nullptr;
  return j;
}

void cancelAll(State& st) {
  std::lock_guard lock(st.mu);
  // The cancel functions run with st.mu held, so nothing they trigger on this thread may take that
  // mutex again.
  for (auto& [id, j] : st.jobs)
    if (j.cancel) j.cancel();
}

// Finished threads are collected here, on the next start, because a thread cannot join itself. mu_
// is held until the new thread is in the map, and its last step needs mu_ too, so an id in ended_
// always belongs to a thread already stored.
bool jobThreads::start(std::function<void()> fn) {
  std::lock_guard lock(mu_);
  if (closed_) return false;
  for (uint64_t id : ended_) threads_.erase(id);  // joins: each is past its last step
  ended_.clear();
  const uint64_t id = ++next_;
  try {
    std::jthread t([this, id, fn = std::move(fn)] {
      // fn must not throw, since an exception leaving a thread ends the program; startJob wraps
      // the work for that reason.
      fn();
      std::lock_guard l(mu_);
      ended_.push_back(id);
    });
    threads_.emplace(id, std::move(t));
  } catch (const std::system_error&) {
    // The system had no thread to give. Nothing was stored under this id, and a gap in the
    // numbering does no harm.
    return false;
  }
  return true;
}

void jobThreads::close() {
  // The threads are moved out under the lock and joined after it is released. Each of them takes
  // mu_ for its last step, so joining with the lock held would wait forever. A second call finds
  // an empty map and returns at once.
  std::map<uint64_t, std::jthread> running;
  {
    std::lock_guard lock(mu_);
    closed_ = true;
    running.swap(threads_);
    ended_.clear();
  }
  running.clear();  // joins
}

// The id must already be in the table from enqueue(). The work reports its own result through
// finish(); this wrapper adds the thread count, the handling of exceptions and the undoing of a
// failed start.
bool Studio::startJob(const std::string& id, std::function<void()> work) {
  {
    std::lock_guard lock(st->runMu);
    // Counted before the thread exists, so that Listen() cannot see zero while a job is on its
    // way. A failed start takes it back.
    ++st->running;
  }
  // Captures nothing and takes the State as an argument, because it runs both on the job's thread
  // and in the failure path below. Notifying under runMu means the waiter in Listen() cannot miss
  // the change.
  auto ended = [](State& s) {
    std::lock_guard lock(s.runMu);
    --s.running;
    s.runCv.notify_all();
  };
  // Empty once the Server has gone while a handler is still held somewhere; that counts as a
  // failed start. While it is held here, the pool cannot be destroyed during start().
  auto pool = jobs.lock();
  const bool started = pool && pool->start([self = shared_from_this(), id, work = std::move(work), ended] {
    // An exception must not leave the thread (that ends the program): it fails the job.
    try {
      work();
    } catch (const std::exception& e) {
      base::Error err(std::string("job failed: ") + e.what());
      finish(*self->st, id, nullptr, &err);
    } catch (...) {
      base::Error err("job failed");
      finish(*self->st, id, nullptr, &err);
    }
    // Comes after the outcome is recorded, also when the work threw, so a count of zero means that
    // no job still has a result to write.
    ended(*self->st);
  });
  if (!started) {
    // No thread to be had, or the studio is gone: the job never existed.
    ended(*st);
    std::lock_guard lock(st->mu);
    st->jobs.erase(id);
    return false;
  }
  return true;
}

namespace {
void busy(httpd::ResponseWriter& w) {
  // Set before writeError, which sends the status line and with it the headers.
  w.header().Set("Retry-After", "1");
  writeError(w, 503, "the studio is busy: no thread for a new job");
}
}  // namespace

// ---- starting jobs ----

// The frame rate a render request asks for, as validation is to judge it: a whole number as
// given (saturated beyond 64 bits), so 4294967296 or -30 is refused like 45 instead of being
// cut or dropped; a fraction or a value of another type becomes -1, which no render takes.
// Absent, null and 0 leave the storyboard's own rate.
int64_t requestedFPS(const base::json::Sorted& v) {
  if (v.is_null()) return 0;
  // The unsigned test must come first: is_number_integer() is true for unsigned values as well,
  // and reading one above INT64_MAX as signed would turn it negative.
  if (v.is_number_unsigned()) {
    uint64_t u = v.get<uint64_t>();
    return u > static_cast<uint64_t>(INT64_MAX) ? INT64_MAX : static_cast<int64_t>(u);
  }
  if (v.is_number_integer()) return v.get<int64_t>();
  if (v.is_number_float()) {
    double d = v.get<double>();
    // 30.0 passes as 30, while 29.97 is refused through -1.
    if (std::trunc(d) != d) return -1;
    // 2^63 is about 9.223e18, and converting a double outside the range of int64_t is undefined.
    // The limits stop short of it, and such a rate is absurd either way.
    if (d >= 9.2e18) return INT64_MAX;
    if (d <= -9.2e18) return INT64_MIN;
    return static_cast<int64_t>(d);
  }
  return -1;
}

void Studio::handleRender(httpd::ResponseWriter& w, httpd::Request& r) {
  // A body that does not decode counts as an empty request; fields that did decode are used.
  Body body(r.body, kBodyLimit);
  auto locales = body.Strings("locales");
  auto formats = body.Strings("formats");
  auto resolution = body.String("resolution");
  const int64_t fps = requestedFPS(body.Raw("fps"));
  const auto& reuse = body.Raw("reuse_take");
  // Anything but a true boolean means no reuse; the string "true" or the number 1 is ignored
  // without an error.
  const bool reuseTake = reuse.is_boolean() && reuse.get<bool>();

  auto p = readProject();
  if (!p) {
    writeError(w, 400, p.error().message());
    return;
  }
  // The request holds only a bare pointer to the board, so the job's closure captures this shared
  // pointer as well to keep the board alive until the render returns.
  auto board = std::make_shared<storyboard::Storyboard>(std::move(p->board));
  engine::Request req;
  req.Workspace = Workspace;
  req.Board = board.get();
  req.Locales = std::move(locales);
  req.Formats = std::move(formats);
  req.Resolution = std::move(resolution);
  req.FPS = fps;
  req.AllowFileURL = AllowFileURL;
  req.ChromePath = ChromePath;
  req.FFmpegPath = FFmpegPath;
  req.ReuseTake = reuseTake;
  if (auto pf = projectFile(false)) req.BoardPath = *pf;
  // Checked as the render will be, so that a request no render takes makes no job.
  storyboard::Report report = validate(engine::BoardFor(req));
  if (!report.Valid) {
    Ordered out;
    out["error"] = "invalid storyboard";
    out["validation"] = storyboard::ToJSON(report);
    writeJSON(w, 400, out);
    return;
  }

  // Enqueued only now because the progress callback needs the id. The record exists before the
  // thread does, so early events find it.
  std::string id = enqueue(*st, "render", Workspace);
  auto state = st;
  req.Progress = [state, id](const engine::Progress& ev) { setProgress(*state, id, ev); };
  bool started = startJob(id, [state, id, render = Render, board, req = std::move(req)]() mutable {
    // Asked for on the job's thread, so a delete that arrived since the enqueue yields a cancelled
    // context.
    base::Context ctx = jobContext(*state, id);
    auto res = render(ctx, req);
    if (res) {
      finish(*state, id, &*res, nullptr);
    } else {
      finish(*state, id, nullptr, &res.error());
    }
  });
  if (!started) return busy(w);
  writeJSON(w, 202, base::json::Sorted{{"job_id", id}, {"status", "queued"}});
}

void Studio::handlePolish(httpd::ResponseWriter& w, httpd::Request& r) {
  Body body(r.body, kBodyLimit);
  polish::Request req;
  req.Workspace = Workspace;
  req.InputPath = body.String("input_path");
  req.OutputPath = body.String("output_path");
  req.Threshold = body.Number("silence_threshold_db");
  int64_t minSilence = body.Int("min_silence_ms");
  int64_t padding = body.Int("padding_ms");
  req.Preset = body.String("preset");
  req.Aspect = body.String("aspect");
  req.SubtitlesPath = body.String("subtitles_path");
  req.Locales = body.Strings("locales");
  req.StoryboardPath = body.String("storyboard_path");
  req.FFmpegPath = FFmpegPath;
  req.KeepSilence = false;
  // Checked before the casts to int below, which would otherwise change the value: 2147483648 is
  // refused. With a body error already present the test is skipped, so that first error is the one
  // reported.
  if (body.err().empty() && (minSilence > INT32_MAX || minSilence < INT32_MIN || padding > INT32_MAX ||
                             padding < INT32_MIN)) {
    writeError(w, 400, "json: cannot unmarshal number into field of type int: value out of range");
    return;
  }
  if (!body.err().empty()) {
    writeError(w, 400, body.err());
    return;
  }
  req.MinSilence = static_cast<int>(minSilence);
  req.Padding = static_cast<int>(padding);

  std::string id = enqueue(*st, "polish", Workspace);
  auto state = st;
  bool started = startJob(id, [state, id, run = Polish, req = std::move(req)] {
    base::Context ctx = jobContext(*state, id);
    auto res = run(ctx, req);
    if (!res) {
      finish(*state, id, nullptr, &res.error());
      return;
    }
    engine::Result result;
    for (auto& path : res->Outputs) {
      engine::Output o;
      o.Path = path;
      // The plan lists only paths, so the format shown to clients is taken from the file name.
      o.Format = extOf(path);
      result.Outputs.push_back(std::move(o));
    }
    {
      // The plan goes in before finish() marks the job done, so a client that sees "done" finds
      // the plan too. The block ends first because finish() takes the same mutex, which is not
      // recursive.
      std::lock_guard lock(state->mu);
      if (auto it = state->jobs.find(id); it != state->jobs.end())
        it->second.Plan = std::make_shared<const polish::Plan>(res->Plan);
    }
    finish(*state, id, &result, nullptr);
  });
  if (!started) return busy(w);
  writeJSON(w, 202, base::json::Sorted{{"job_id", id}, {"status", "queued"}});
}

// ---- following jobs ----

void Studio::handleJobs(httpd::ResponseWriter& w, httpd::Request&) {
  // Copies are taken under the lock; sorting and writing to a possibly slow client happen without
  // it, so job threads are not held up.
  std::vector<job> list;
  {
    std::lock_guard lock(st->mu);
    list.reserve(st->jobs.size());
    for (auto& [id, j] : st->jobs) {
      list.push_back(j);
      list.back().cancel = nullptr;
    }
  }
  // Newest first; equal times keep the table's order.
  for (size_t i = 1; i < list.size(); ++i)
    for (size_t k = i; k > 0 && list[k].Created > list[k - 1].Created; --k) std::swap(list[k], list[k - 1]);
  Ordered out;
  out["jobs"] = Ordered::array();
  for (auto& j : list) out["jobs"].push_back(ToJSON(j));
  writeJSON(w, 200, out);
}

void Studio::handleJob(httpd::ResponseWriter& w, httpd::Request& r) {
  auto j = copyJob(*st, r.Param("id"));
  if (!j) {
    writeError(w, 404, "job not found");
    return;
  }
  writeJSON(w, 200, ToJSON(*j));
}

void Studio::handleJobDelete(httpd::ResponseWriter& w, httpd::Request& r) {
  bool existed = false;
  {
    std::lock_guard lock(st->mu);
    auto it = st->jobs.find(r.Param("id"));
    if (it != st->jobs.end()) {
      existed = true;
      // Cancel first, then erase: the record owns the only cancel function the table knows. The
      // thread may run on for a while, but its later progress and result find no record and are
      // dropped.
      if (it->second.cancel) it->second.cancel();
      st->jobs.erase(it);
    }
  }
  if (!existed) {
    writeError(w, 404, "job not found");
    return;
  }
  w.WriteHeader(204);
}

namespace {
// One server-sent event; the blank line ends it. The payload must hold no raw line break, as that
// would start a new field.
std::string event(std::string_view name, std::string_view payload) {
  std::string e = "event: ";
  e += name;
  e += "\ndata: ";
  e += payload;
  e += "\n\n";
  return e;
}
}  // namespace

void Studio::handleStream(httpd::ResponseWriter& w, httpd::Request& r) {
  // Tested before any stream header is set, so that the refusal goes out as an ordinary reply.
  if (!w.CanFlush()) {
    httpd::Error(w, "streaming unsupported", 500);
    return;
  }
  w.header().Set("Content-Type", "text/event-stream");
  w.header().Set("Cache-Control", "no-cache");
  const std::string id = r.Param("id");
  // Empty until something was sent, so the first pass always sends the current progress, even for
  // a job that has not moved.
  std::optional<std::string> last;
  for (;;) {
    auto j = copyJob(*st, id);
    if (!j) {
      httpd::Error(w, "job not found", 404);
      return;
    }
    std::string payload = base::json::Dump(engine::ToJSON(j->Progress), base::json::Mode::Stream);
    // The table is polled rather than subscribed to. Equal payloads are skipped, and steps that
    // come and go between two polls are never sent.
    if (!last || payload != *last) {
      if (!w.Write(event("progress", payload)) || !w.Flush()) return;
      last = std::move(payload);
    }
    // Tested after the progress was sent, from the same snapshot, so the client gets 100 percent
    // before the closing event.
    if (j->Status == "done") {
      w.Write(event("done", R"({"status":"done"})"));
      w.Flush();
      return;
    }
    if (j->Status == "error") {
      w.Write(event("error", base::json::Dump(base::json::Sorted{{"error", j->Error}}, base::json::Mode::Stream)));
      w.Flush();
      return;
    }
    // Serves as the pause between polls and ends the loop early when the client has gone.
    if (w.WaitClosed(std::chrono::milliseconds(30))) return;
  }
}

void Studio::handleOutput(httpd::ResponseWriter& w, httpd::Request& r) {
  auto j = copyJob(*st, r.Param("job_id"));
  if (!j || j->Dir.empty()) {
    httpd::NotFound(w, r);
    return;
  }
  // The name is resolved against the job's own folder, so one job's id does not reach files
  // elsewhere in the workspace.
  auto path = workspace::Confine(j->Dir, r.Param("filename"));
  if (!path) {
    httpd::NotFound(w, r);
    return;
  }
  // Opened beneath the workspace root, not by the checked name, and only a regular file
  // (without blocking, so a FIFO planted in the folder cannot hang the request).
  auto ws = workspace::Root::Open(Workspace);
  auto fd = ws ? ws->OpenFile(*path) : base::Result<base::UniqueFd>(base::Fail(ws.error()));
  if (!fd) {
    httpd::NotFound(w, r);
    return;
  }
  // Tells the browser to keep to the declared type instead of guessing one from the content.
  w.header().Set("X-Content-Type-Options", "nosniff");
  httpd::ServeFile(w, r, *path, fd->get());
}

}  // namespace server

namespace server {

void Studio::handleAsset(httpd::ResponseWriter& w, httpd::Request& r) {
  // Through the same checks as the render's own reads: inside the workspace, a regular file,
  // bounded in size.
  auto ws = workspace::Root::Open(Workspace);
  // The limit is 64 MiB (64 shifted left by 20 bits). A file that is missing, refused or too large
  // gives the same 404.
  auto bytes = ws ? ws->ReadUserFile(r.Param("path"), size_t{64} << 20)
                  : base::Result<std::string>(base::Fail(ws.error()));
  if (!bytes) {
    httpd::NotFound(w, r);
    return;
  }
  std::string_view b = *bytes;
  const char* type = nullptr;
  // The type is judged by the leading bytes, not the name, so a text file called logo.png is
  // refused and a JPEG named .png is sent as what it is.
  if (b.starts_with("\x89PNG\r\n\x1a\n")) type = "image/png";
  if (b.size() >= 3 && b.starts_with("\xFF\xD8\xFF")) type = "image/jpeg";
  if (!type) {  // pictures only: the studio does not hand out other files of the workspace
    httpd::NotFound(w, r);
    return;
  }
  w.header().Set("Content-Type", type);
  w.header().Set("X-Content-Type-Options", "nosniff");
  // Only the studio's own page may show it.
  w.header().Set("Cross-Origin-Resource-Policy", "same-origin");
  w.header().Set("Cache-Control", "no-store");
  w.WriteHeader(200);
  w.Write(b);
}

}  // namespace server
