// The studio's listener, route table, guard, reply convention and project endpoints.
#include "server/server.h"

#include <sstream>

#include "base/fs.h"
#include "base/strings.h"
#include "base/version.h"
#include "doctor/doctor.h"
#include "http/router.h"
#include "http/serve.h"
#include "server/internal.h"
#include "storyboard/storyboard.h"
#include "subtitle/export.h"
#include "ui/ui.h"
#include "workspace/root.h"
#include "workspace/workspace.h"


namespace server {

using base::json::Ordered;
using base::json::Sorted;

// ---- reply convention ----

namespace {
// Both writeJSON overloads end here. The type must be set before WriteHeader, after which headers
// no longer count. The body is taken by value so that the closing newline can be added in place.
void writeJSONText(httpd::ResponseWriter& w, int status, std::string body) {
  w.header().Set("Content-Type", "application/json");
  w.WriteHeader(status);
  body += '\n';
  w.Write(body);
}
}  // namespace

// For replies whose keys should stand in the order the handler assigned them; the Sorted overload
// orders them by name.
void writeJSON(httpd::ResponseWriter& w, int status, const Ordered& v) {
  writeJSONText(w, status, base::json::Dump(v, base::json::Mode::Reply));
}

void writeJSON(httpd::ResponseWriter& w, int status, const Sorted& v) {
  writeJSONText(w, status, base::json::Dump(v, base::json::Mode::Reply));
}

void writeError(httpd::ResponseWriter& w, int status, const std::string& message) {
  writeJSON(w, status, Sorted{{"error", message}});
}

// ---- request bodies ----

namespace {

std::string decodeError(const nlohmann::json::parse_error& e, size_t size) {
  // Input that ends inside a value (a body cut at the limit, say) reads as a short stream.
  if (e.byte >= size) return "unexpected EOF";
  // nlohmann's messages start with "[json.exception.parse_error.101] " and end by quoting
  // what was read, which may be the whole body; keep the sentence.
  std::string msg = e.what();
  if (auto i = msg.find("] "); msg.starts_with("[json.exception") && i != std::string::npos) msg = msg.substr(i + 2);
  if (auto i = msg.find("; last read"); i != std::string::npos) msg.resize(i);
  return "invalid JSON: " + msg;
}

// Names the JSON type for the "cannot unmarshal" messages of the getters below.
const char* typeName(const Sorted& v) {
  if (v.is_string()) return "string";
  if (v.is_number()) return "number";
  if (v.is_boolean()) return "bool";
  if (v.is_array()) return "array";
  if (v.is_object()) return "object";
  return "null";
}

// What Raw() returns for a key that is absent. It lives as long as the program, so the returned
// reference stays valid.
const Sorted kNull;

}  // namespace

// Never throws for bad input: the problem goes into err_ and v_ is left null, so the getters then
// return zero values. Each handler decides for itself whether err() refuses the request or is
// ignored.
Body::Body(std::string_view body, size_t limit) {
  // Cut rather than refused: a value that ends within the limit still decodes, and one that runs
  // past it reads as "unexpected EOF".
  if (body.size() > limit) body = body.substr(0, limit);
  if (base::IsBlank(body)) {
    err_ = "EOF";
    return;
  }
  // Only the first value counts, as with a streaming decoder; what follows it is not read.
  try {
    v_ = base::json::Parse(body, false);
  } catch (const nlohmann::json::parse_error& e) {
    v_ = nullptr;
    err_ = decodeError(e, body.size());
    return;
  } catch (const std::exception& e) {
    v_ = nullptr;
    err_ = std::string("invalid JSON: ") + e.what();
    return;
  }
  // A bare null counts as a request without fields. Arrays, strings and numbers are errors, and v_
  // is cleared so that no getter looks into them.
  if (!v_.is_object() && !v_.is_null()) {
    err_ = std::string("json: cannot unmarshal ") + typeName(v_) + " into request body";
    v_ = nullptr;
  }
}

// The reference points into this Body or to kNull, so it must not be used after the Body is gone.
// Raw itself records no error, and a key set to null looks the same as an absent one.
const Sorted& Body::Raw(const char* key) {
  if (!v_.is_object()) return kNull;
  auto it = v_.find(key);
  return it == v_.end() ? kNull : *it;
}

// The getters share one rule: absent or null gives the zero value without an error, a wrong type
// gives the zero value with one. As fail() keeps only the first error, the order in which a
// handler reads its fields decides which one is reported.
std::string Body::String(const char* key) {
  const Sorted& v = Raw(key);
  if (v.is_null()) return "";
  if (v.is_string()) return v.get<std::string>();
  fail(fmt::format("json: cannot unmarshal {} into field {} of type string", typeName(v), key));
  return "";
}

std::vector<std::string> Body::Strings(const char* key) {
  const Sorted& v = Raw(key);
  std::vector<std::string> out;
  if (v.is_null()) return out;
  if (!v.is_array()) {
    fail(fmt::format("json: cannot unmarshal {} into field {} of type []string", typeName(v), key));
    return out;
  }
  for (auto& e : v) {
    if (e.is_string()) {
      out.push_back(e.get<std::string>());
    } else {
      if (!e.is_null()) fail(fmt::format("json: cannot unmarshal {} into field {} of type string", typeName(e), key));
      // An entry that is not a string still takes its place as "", so positions are kept: ["en",
      // null, 3] gives "en", "", "" and an error for the 3 only.
      out.emplace_back();
    }
  }
  return out;
}

int64_t Body::Int(const char* key) {
  const Sorted& v = Raw(key);
  if (v.is_null()) return 0;
  if (v.is_number_integer()) {
    // Larger values would wrap to negative ones when read as int64_t. is_number_integer() above is
    // true for signed and unsigned values alike.
    if (v.is_number_unsigned() && v.get<uint64_t>() > static_cast<uint64_t>(INT64_MAX)) {
      fail(fmt::format("json: cannot unmarshal number into field {} of type int", key));
      return 0;
    }
    return v.get<int64_t>();
  }
  // A number written with a fraction or an exponent, such as 2.0, is held as a float and ends up
  // here.
  fail(fmt::format("json: cannot unmarshal {} into field {} of type int", v.is_number() ? "number" : typeName(v), key));
  return 0;
}

double Body::Number(const char* key) {
  const Sorted& v = Raw(key);
  if (v.is_null()) return 0;
  if (v.is_number()) return v.get<double>();
  fail(fmt::format("json: cannot unmarshal {} into field {} of type float64", typeName(v), key));
  return 0;
}

// ---- guard ----

bool loopbackHost(std::string_view host, int port) {
  std::string_view h, p;
  if (host.starts_with("[")) {
    auto close = host.find(']');
    // An IPv6 address needs its brackets and a port after them. "[::1]:8080" has its bracket at 4,
    // giving "::1" and "8080"; "[::1]" alone is refused before the index could run past the end.
    if (close == std::string_view::npos || close + 1 >= host.size() || host[close + 1] != ':') return false;
    h = host.substr(1, close - 1);
    p = host.substr(close + 2);
  } else {
    auto colon = host.rfind(':');
    if (colon == std::string_view::npos) return false;
    h = host.substr(0, colon);
    p = host.substr(colon + 1);
    // A bare "::1:8080" would split at the last colon into "::1" and "8080"; without brackets that
    // is ambiguous, so it is refused, as are stray brackets.
    if (h.find(':') != std::string_view::npos || h.find('[') != std::string_view::npos ||
        h.find(']') != std::string_view::npos)
      return false;
  }
  // Compared as text, so the port must be written plainly: "08080" does not match 8080, nor does
  // an empty port.
  if (p != std::to_string(port)) return false;
  std::string lower = base::ToLowerASCII(h);
  return lower == "127.0.0.1" || lower == "localhost" || lower == "::1";
}

httpd::Middleware Studio::guard() {
  // Copied, so the port must be final before guard() is called; a later change to Port has no
  // effect on handlers already built.
  int port = Port;
  return [port](httpd::Handler next) -> httpd::Handler {
    return [port, next = std::move(next)](httpd::ResponseWriter& w, httpd::Request& r) {
      std::string host = r.Host();
      if (!loopbackHost(host, port)) {
        httpd::Error(w, "forbidden", 403);
        return;
      }
      // Writes must come from the studio's own page: a page elsewhere cannot forge Origin.
      if (r.method == "POST" || r.method == "PUT" || r.method == "DELETE") {
        // An exact comparison with the Host just checked: a page opened as localhost cannot write
        // through 127.0.0.1. GET requests skip this test, so a route that changes something must
        // use one of the three methods.
        if (r.header.Get("Origin") != "http://" + host) {
          httpd::Error(w, "forbidden", 403);
          return;
        }
      }
      next(w, r);
    };
  };
}

// ---- project ----

base::Result<std::string> Studio::projectFile(bool forWrite) const {
  std::string rel = ProjectPath.empty() ? "frim.yaml" : ProjectPath;
  // Reading and writing go through different checks, so callers must say which they intend; only
  // handleProjectPut asks for writing.
  return forWrite ? workspace::ConfineNew(Workspace, rel) : storyboard::ConfineBoard(Workspace, rel);
}

storyboard::Report Studio::validate(const storyboard::Storyboard& sb) const {
  return storyboard::Validate(sb, Workspace, AllowFileURL);
}

// Each TRY returns its error to the caller at once. A storyboard that parses but breaks the rules
// is no error here: it comes back with a report whose Valid is false, and callers must look at
// that themselves.
base::Result<Studio::Project> Studio::readProject() const {
  Project p;
  std::string path = TRY(projectFile(false));
  // The text is kept beside the parsed board, so handleProjectGet can return the file exactly as
  // read, comments included.
  p.bytes = TRY(workspace::ReadFile(Workspace, path));
  p.board = TRY(storyboard::Parse(p.bytes));
  p.report = validate(p.board);
  return p;
}

void Studio::handleHealth(httpd::ResponseWriter& w, httpd::Request&) {
  writeJSON(w, 200, Sorted{{"status", "ok"}, {"version", base::Version()}});
}

void Studio::handleDoctor(httpd::ResponseWriter& w, httpd::Request& r) {
  // The request's own context is passed on, so the inspection is tied to this request and not to
  // the studio.
  writeJSON(w, 200, doctor::ToJSON(doctor::Inspect(r.ctx, Workspace, ChromePath, FFmpegPath)));
}

void Studio::handlePresets(httpd::ResponseWriter& w, httpd::Request&) {
  // The tables may differ in type, hence the generic parameter; each entry is copied into a JSON
  // string.
  auto list = [](auto& arr) {
    Sorted a = Sorted::array();
    for (auto s : arr) a.push_back(std::string(s));
    return a;
  };
  // The studio's editors offer exactly these lists, so they are read from the
  // same tables validation checks against.
  writeJSON(w, 200,
            Sorted{{"action_types", list(storyboard::ActionTypes)},
                   {"aspects", list(storyboard::Aspects)},
                   {"easings", list(storyboard::EasingNames)},
                   {"formats", list(storyboard::Formats)},
                   {"locales", list(storyboard::SupportedLocales)},
                   {"presets", list(storyboard::StagePresets)},
                   {"resolutions", list(storyboard::Resolutions)}});
}

void Studio::handleProjectGet(httpd::ResponseWriter& w, httpd::Request&) {
  // Only a project that cannot be read or parsed gives 404. An invalid one still gets 200 with its
  // report, so that the editor can open it and show what is wrong.
  auto p = readProject();
  if (!p) {
    writeError(w, 404, p.error().message());
    return;
  }
  Ordered out;  // keys in alphabetical order
  out["path"] = ProjectPath;
  out["storyboard"] = storyboard::ToJSON(p->board);
  out["validation"] = storyboard::ToJSON(p->report);
  out["yaml"] = p->bytes;
  writeJSON(w, 200, out);
}

void Studio::handleProjectPut(httpd::ResponseWriter& w, httpd::Request& r) {
  Body body(r.body, kProjectLimit);
  std::string text = body.String("yaml");
  std::optional<storyboard::Storyboard> record;
  // The record is decoded only when the body had no error so far. A "yaml" of the wrong type
  // therefore skips this step and is reported below.
  if (const Sorted& raw = body.Raw("storyboard"); body.err().empty() && !raw.is_null()) {
    auto sb = storyboard::FromJSON(raw);
    if (!sb) {
      writeError(w, 400, sb.error().message());
      return;
    }
    record = std::move(*sb);
  }
  if (!body.err().empty()) {
    writeError(w, 400, body.err());
    return;
  }

  // The record wins over the text when both are sent.
  std::string bytes = text;
  if (record) {
    // Defaults are filled in before the text is made, so the saved file spells them out.
    storyboard::ApplyDefaults(*record);
    auto y = storyboard::ToYAML(*record);
    if (!y) {
      writeError(w, 400, y.error().message());
      return;
    }
    bytes = std::move(*y);
  }
  // Also done for a record just turned into YAML: what is checked is the very text that will be
  // saved, so the next read parses the same bytes.
  auto sb = storyboard::Parse(bytes);
  if (!sb) {
    writeError(w, 400, sb.error().message());
    return;
  }
  storyboard::Report report = validate(*sb);
  if (!report.Valid) {
    Ordered out;
    out["error"] = "invalid storyboard";
    out["validation"] = storyboard::ToJSON(report);
    writeJSON(w, 400, out);
    return;
  }
  auto path = projectFile(true);
  if (!path) {
    writeError(w, 400, path.error().message());
    return;
  }
  {
    // Held only for the write, since parsing and checking touch no shared state. When two saves
    // overlap, the later writer's text remains.
    std::lock_guard lock(st->saveMu);
    auto ws = workspace::Root::Open(Workspace);
    auto wr = ws ? ws->WriteFile(*path, bytes, 0644) : base::Result<void>(base::Fail(ws.error()));
    if (!wr) {
      // The request itself was sound by now, so a failure to write is answered as the server's
      // error, unlike the 400s above.
      writeError(w, 500, wr.error().message());
      return;
    }
  }
  Ordered out;
  out["path"] = *path;
  out["validation"] = storyboard::ToJSON(report);
  writeJSON(w, 200, out);
}

void Studio::handleValidate(httpd::ResponseWriter& w, httpd::Request& r) {
  // A body that does not decode counts as empty: validate the file on disk.
  Body body(r.body, kProjectLimit);
  std::string text = body.String("yaml");
  storyboard::Report report;
  // A text of nothing but blanks counts as none, as does a "yaml" field of the wrong type; both
  // lead to the project on disk.
  if (!base::IsBlank(text)) {
    auto sb = storyboard::Parse(text);
    if (!sb) {
      writeError(w, 400, sb.error().message());
      return;
    }
    report = validate(*sb);
  } else {
    auto p = readProject();
    if (!p) {
      writeError(w, 400, p.error().message());
      return;
    }
    report = std::move(p->report);
  }
  // An invalid storyboard is a successful answer here: 200, with Valid false in the report. Only
  // text or a file that cannot be read or parsed gives 400.
  writeJSON(w, 200, storyboard::ToJSON(report));
}

void Studio::handleExport(httpd::ResponseWriter& w, httpd::Request& r) {
  Body body(r.body, kBodyLimit);
  std::string source = body.String("source_path");
  std::vector<std::string> locales = body.Strings("locales");
  std::string format = body.String("format");
  std::string outDir = body.String("output_dir");
  // Refused before the export starts, so a request with one bad field writes no files.
  if (!body.err().empty()) {
    writeError(w, 400, body.err());
    return;
  }
  auto files = subtitle::ExportSubtitles(Workspace, source, outDir, format, locales);
  if (!files) {
    writeError(w, 400, files.error().message());
    return;
  }
  Ordered out;
  // No file written gives null, not an empty list.
  if (files->empty()) {
    out["files"] = nullptr;
  } else {
    out["files"] = Ordered::array();
    for (auto& f : *files) out["files"].push_back(subtitle::ToJSON(f));
  }
  writeJSON(w, 200, out);
}

// ---- the route table ----

httpd::Handler Server::Handler() {
  // Must come before guard() copies the port. Listen() has already stored the bound port by the
  // time it calls this.
  if (Port == 0) Port = kDefaultPort;
  auto s = std::make_shared<Studio>();
  s->Port = Port;
  s->Workspace = Workspace;
  s->ProjectPath = ProjectPath;
  s->ChromePath = ChromePath;
  s->FFmpegPath = FFmpegPath;
  s->AllowFileURL = AllowFileURL;
  // A Render or Polish set on the Server takes the place of the real engine, which lets a caller
  // run the studio without a browser or encoder.
  s->Render = Render ? Render : RenderFunc(engine::Render);
  s->Polish = Polish ? Polish : PolishFunc(polish::Run);
  // Stored as a weak pointer. A job thread holds the Studio, so if the Studio owned the pool, the
  // last reference could be dropped on a job thread, which would then try to join itself.
  s->jobs = jobs_;
  // Shared and not copied: handlers from several calls, and the Server's own methods, work on one
  // job table.
  s->st = state_;

  // Each bound handler keeps the Studio alive, so the handler returned here may outlive the
  // Server; jobs can then no longer be started, as the weak pointer is empty.
  auto bind = [s](void (Studio::*fn)(httpd::ResponseWriter&, httpd::Request&)) -> httpd::Handler {
    return [s, fn](httpd::ResponseWriter& w, httpd::Request& r) { ((*s).*fn)(w, r); };
  };

  auto root = httpd::Router::Make();
  // Registered on the root and so outside the guard: it answers whatever Host the request names.
  root->Handle("GET", "/healthz", bind(&Studio::handleHealth));

  auto api = httpd::Router::Make();
  api->Use(s->guard());
  api->Handle("GET", "/doctor", bind(&Studio::handleDoctor));
  api->Handle("GET", "/presets", bind(&Studio::handlePresets));
  api->Handle("GET", "/project", bind(&Studio::handleProjectGet));
  api->Handle("PUT", "/project", bind(&Studio::handleProjectPut));
  api->Handle("POST", "/project/validate", bind(&Studio::handleValidate));
  api->Handle("POST", "/renders", bind(&Studio::handleRender));
  api->Handle("POST", "/polish", bind(&Studio::handlePolish));
  api->Handle("GET", "/jobs", bind(&Studio::handleJobs));
  api->Handle("GET", "/jobs/{id}", bind(&Studio::handleJob));
  api->Handle("DELETE", "/jobs/{id}", bind(&Studio::handleJobDelete));
  api->Handle("GET", "/jobs/{id}/stream", bind(&Studio::handleStream));
  api->Handle("GET", "/outputs/{job_id}/{filename}", bind(&Studio::handleOutput));
  api->Handle("GET", "/assets/{path}", bind(&Studio::handleAsset));
  api->Handle("POST", "/subtitles/export", bind(&Studio::handleExport));
  api->Handle("GET", "/take", bind(&Studio::handleTake));
  api->Handle("POST", "/preview", bind(&Studio::handlePreview));
  // The guard covers the routes of api alone. A new endpoint that reads or changes the workspace
  // belongs there, not on root.
  root->Mount(std::string(kPrefix), api);

  // Paths that match no route go to the page's own files, also without the guard.
  root->NotFound(ui::Handler());
  return root->handler();
}

// ---- Server ----

Server::Server() : state_(std::make_shared<State>()), jobs_(std::make_shared<jobThreads>()) {}

// The jobs end with the studio: cancelled, then waited for.
Server::~Server() {
  // Cancel before close: close() joins without a time limit, so jobs that were not told to stop
  // would hold the destructor until their work was complete.
  cancelAll(*state_);
  jobs_->close();
}

base::Result<void> Server::Listen(const base::Context& ctx) {
  if (Port == 0) Port = kDefaultPort;
  auto l = TRY(httpd::Listener::Bind("127.0.0.1", Port));
  // Stored before Handler() runs, because the guard compares Host and Origin with this number.
  Port = l->port();
  // Blocks until serving ends; its result is kept and returned only after the jobs had their
  // chance to stop.
  auto r = httpd::Serve(ctx, *l, Handler());
  // The studio is going away: stop the jobs' browsers and encoders rather than orphan them.
  // A cancelled render returns within moments, removing its temporary files on the way; a
  // job stuck in work that ignores its context is not waited for beyond that.
  cancelAll(*state_);
  {
    std::unique_lock lock(state_->runMu);
    // The condition is tested before sleeping, so with no job running this returns at once. The
    // limit applies here only; the destructor still waits for whatever is left.
    state_->runCv.wait_for(lock, std::chrono::milliseconds(500), [&] { return state_->running == 0; });
  }
  return r;
}

// This and the methods below run the same table operations on the Server's own state. The
// namespace must be written out, or the call would find the member itself.
std::string Server::enqueue(const std::string& kind) { return server::enqueue(*state_, kind, Workspace); }
base::Context Server::jobContext(const std::string& id) { return server::jobContext(*state_, id); }
void Server::setProgress(const std::string& id, const engine::Progress& ev) {
  server::setProgress(*state_, id, ev);
}
void Server::finish(const std::string& id, const engine::Result* result, const base::Error* err) {
  server::finish(*state_, id, result, err);
}
std::optional<job> Server::copyJob(const std::string& id) { return server::copyJob(*state_, id); }

}  // namespace server
