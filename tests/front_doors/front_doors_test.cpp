// The command line, the studio and the tool server each turn a user's storyboard and
// overrides into a render request. Given the same storyboard and overrides, preparing what
// each asks for must give the same render, or each must refuse it with the same message.
// The render handed to every door runs engine::Prepare on the request it receives and stops
// there: the browser is never started, but FFmpeg and the browser are really looked for.
#include <fcntl.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <optional>
#include <thread>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "base/fs.h"
#include "cli/render.h"
#include "engine/engine.h"
#include "mcp/mcp.h"
#include "http/http.h"
#include "server/server.h"
#include "storyboard/storyboard.h"
#include "storyboard/template.h"
#include "support/support.h"
#include "workspace/workspace.h"

namespace {

using nlohmann::json;

// What a prepared render holds, in a form that compares and prints.
struct Prepared {
  std::string root, workspace;
  bool headed = false, allowFileURL = false, ci = false;
  storyboard::Storyboard board;
  std::vector<std::string> locales;
  std::string ffmpeg, ffprobe;
  bool libx264 = false, libass = false;
  std::string chrome;
  int width = 0, height = 0;
  storyboard::Timeline plan;
  std::string outDir;
  std::vector<std::string> mp4s;
};

// The values are matched to fields by position, so their order must follow the declaration of
// Prepared. Two neighbouring bools or strings swapped here would still compile, and the comparison
// would then name the wrong field.
Prepared Summarise(const engine::PreparedRender& p) {
  return {p.Root.path(), p.Workspace, p.Headed,      p.AllowFileURL, p.CI,          p.Board,
          p.Locales,     p.Tools.Path, p.Tools.FFprobe, p.Tools.Libx264, p.Tools.Libass, p.Chrome,
          p.Width,       p.Height,    p.Plan,        p.OutDir,       p.MP4s};
}

// Non-fatal checks are used throughout, so one run reports every field in which two doors differ.
// The storyboard and the plan's lists are compared inside EXPECT_TRUE, which gives a short message
// in place of the values.
void ExpectSame(const Prepared& a, const Prepared& b, const std::string& doors) {
  SCOPED_TRACE(doors);
  EXPECT_EQ(a.root, b.root);
  EXPECT_EQ(a.workspace, b.workspace);
  EXPECT_EQ(a.headed, b.headed);
  EXPECT_EQ(a.allowFileURL, b.allowFileURL);
  EXPECT_EQ(a.ci, b.ci);
  EXPECT_TRUE(a.board == b.board) << "the storyboards differ";
  EXPECT_EQ(a.locales, b.locales);
  EXPECT_EQ(a.ffmpeg, b.ffmpeg);
  EXPECT_EQ(a.ffprobe, b.ffprobe);
  EXPECT_EQ(a.libx264, b.libx264);
  EXPECT_EQ(a.libass, b.libass);
  EXPECT_EQ(a.chrome, b.chrome);
  EXPECT_EQ(a.width, b.width);
  EXPECT_EQ(a.height, b.height);
  EXPECT_TRUE(a.plan.Steps == b.plan.Steps) << "the planned steps differ";
  EXPECT_EQ(a.plan.TotalMs, b.plan.TotalMs);
  EXPECT_EQ(a.plan.IntroMs, b.plan.IntroMs);
  EXPECT_EQ(a.plan.OutroMs, b.plan.OutroMs);
  EXPECT_TRUE(a.plan.Cues == b.plan.Cues) << "the caption cues differ";
  EXPECT_TRUE(a.plan.Fades == b.plan.Fades) << "the fades differ";
  EXPECT_EQ(a.outDir, b.outDir);
  EXPECT_EQ(a.mp4s, b.mp4s);
}

// How one door answered: the prepared render its request gave, or the message it reported.
struct Outcome {
  // Empty when the door refused, and then error holds the message. A door that rendered leaves
  // error empty.
  std::optional<Prepared> prepared;
  std::string error;
  std::string detail;  // what the door showed, for failure messages
};

// The render each door is handed: prepare what was asked, remember it, and go no further.
struct Recorder {
  std::optional<Prepared> prepared;
  int calls = 0;
  // The returned function keeps a pointer to this Recorder, so the Recorder must stay alive and in
  // place for as long as a door may call it.
  server::RenderFunc func() {
    return [this](const base::Context&, const engine::Request& req) -> base::Result<engine::Result> {
      ++calls;
      // TRY hands a refusal from Prepare straight back to the door. The call is then already
      // counted but prepared stays empty, which is how a refused render is told from a prepared
      // one.
      engine::PreparedRender p = TRY(engine::Prepare(req));
      prepared = Summarise(p);
      engine::Result r;
      // Only the duration is filled in. No output is listed, which is why the command line is
      // later expected to print an empty outputs array.
      r.DurationMs = static_cast<int>(p.Plan.TotalMs);
      return r;
    };
  }
};

// The same overrides as each door takes them.
struct Overrides {
  // An empty list, an empty string or a zero fps means no override. Each door then leaves out the
  // flag or JSON key altogether, so the stored value applies.
  std::vector<std::string> locales, formats;
  std::string resolution;
  int fps = 0;
};

// Builds the comma-separated form the command line flags take: {"en", "ja"} becomes "en,ja", and
// an empty list becomes an empty string.
std::string Joined(const std::vector<std::string>& v) {
  std::string out;
  for (const auto& s : v) out += (out.empty() ? "" : ",") + s;
  return out;
}

// Standard output and standard error of this process while it lives, read back as text.
class Captured {
 public:
  // Flushing first sends text that is already buffered to the real streams. Otherwise it would
  // land in the capture files and be taken for the command's output.
  Captured() {
    std::fflush(stdout);
    std::fflush(stderr);
    out_ = Redirect(1, &saved_out_);
    err_ = Redirect(2, &saved_err_);
  }
  // Puts the real streams back if the scope is left before Take. After Take this does nothing.
  ~Captured() { Restore(); }
  // Works once per object, because Read closes the files. Restore has to come first: its flush
  // moves the last buffered text into the files before they are read.
  std::pair<std::string, std::string> Take() {
    Restore();
    return {Read(out_), Read(err_)};
  }

 private:
  // Points fd at a fresh temporary file and keeps a duplicate of the original in *saved. The
  // file's name is removed at once, so the file lives only as long as its descriptors and needs no
  // later cleanup.
  static int Redirect(int fd, int* saved) {
    char name[] = "/tmp/frim-doors-XXXXXX";
    int f = ::mkstemp(name);
    ::unlink(name);
    *saved = ::dup(fd);
    ::dup2(f, fd);
    return f;
  }
  // The redirected stream shared its file offset with f, so after the writes f stands at the end.
  // It is moved back to the start before reading, and closed afterwards.
  static std::string Read(int f) {
    std::string s;
    char buf[4096];
    ::lseek(f, 0, SEEK_SET);
    for (ssize_t n; (n = ::read(f, buf, sizeof buf)) > 0;) s.append(buf, static_cast<size_t>(n));
    ::close(f);
    return s;
  }
  // A negative saved_out_ marks the streams as already restored. The flush must happen while
  // descriptors 1 and 2 still lead to the files, or the captured text would end up on the real
  // output.
  void Restore() {
    if (saved_out_ < 0) return;
    std::fflush(stdout);
    std::fflush(stderr);
    ::dup2(saved_out_, 1);
    ::dup2(saved_err_, 2);
    ::close(saved_out_);
    ::close(saved_err_);
    saved_out_ = saved_err_ = -1;
  }
  int out_ = -1, err_ = -1, saved_out_ = -1, saved_err_ = -1;
};

// Where every door of a case works: the workspace and the browser it is told of.
struct Place {
  // The resolved form of the workspace path, since it is compared with the root that Prepare
  // reports.
  std::string root;
  std::string chromePath;
};

// Runs the command in this process and reads its answer from the exit status and the two streams:
// the JSON result on standard output, or the refusal on standard error.
Outcome ThroughCommandLine(const Place& s, const Overrides& o) {
  std::vector<std::string> args = {"frim.yaml", "--workspace", s.root};
  if (!o.locales.empty()) args.insert(args.end(), {"--locales", Joined(o.locales)});
  if (!o.formats.empty()) args.insert(args.end(), {"--formats", Joined(o.formats)});
  if (!o.resolution.empty()) args.insert(args.end(), {"--resolution", o.resolution});
  if (o.fps != 0) args.insert(args.end(), {"--fps", std::to_string(o.fps)});
  if (!s.chromePath.empty()) args.insert(args.end(), {"--chrome-path", s.chromePath});
  Recorder rec;
  // Lives from just before the command until Take. The checks come after Take, so their failure
  // messages reach the real output.
  Captured cap;
  int status = cli::runRender(args, rec.func());
  auto [out, err] = cap.Take();
  Outcome r;
  r.detail = "status " + std::to_string(status) + ", stderr " + err + ", stdout " + out;
  if (status == 0) {
    r.prepared = rec.prepared;
    EXPECT_EQ(json::parse(out)["outputs"], json::array()) << r.detail;
  } else {
    EXPECT_EQ(status, 1) << r.detail;
    EXPECT_TRUE(err.ends_with("\n")) << r.detail;
    // Drops the one newline that ends the message, so the text can be compared exactly with what
    // the other doors return in JSON.
    r.error = err.substr(0, err.size() - (err.ends_with("\n") ? 1 : 0));
  }
  return r;
}

// Calls the studio's handler directly, without a socket. A storyboard may be refused at once with
// 400, or accepted with 202 as a job that has to be polled until it ends. Both kinds of refusal
// fill the same error field.
Outcome ThroughStudio(const Place& s, const Overrides& o) {
  server::Server srv;
  srv.Workspace = s.root;
  srv.Port = 4340;
  srv.ChromePath = s.chromePath;
  Recorder rec;
  srv.Render = rec.func();
  httpd::Handler h = srv.Handler();
  // Host and Origin repeat the port given to srv.Port, so the three have to change together.
  // Origin is sent only with requests other than GET.
  auto call = [&](const std::string& method, const std::string& target, const std::string& body) {
    httpd::Request r;
    EXPECT_TRUE(httpd::SetTarget(r, method, target));
    r.header.Add("Host", "127.0.0.1:4340");
    if (method != "GET") r.header.Add("Origin", "http://127.0.0.1:4340");
    r.body = body;
    httpd::Recorder w;
    h(w, r);
    return std::pair<int, std::string>{w.code(), w.body()};
  };
  json body = json::object();
  if (!o.locales.empty()) body["locales"] = o.locales;
  if (!o.formats.empty()) body["formats"] = o.formats;
  if (!o.resolution.empty()) body["resolution"] = o.resolution;
  if (o.fps != 0) body["fps"] = o.fps;
  auto [code, reply] = call("POST", std::string(server::kPrefix) + "/renders", body.dump());
  Outcome r;
  r.detail = std::to_string(code) + " " + reply;
  if (code == 400) {
    // Refused before any job: the report holds every problem, the others name the first.
    json j = json::parse(reply);
    EXPECT_EQ(j["error"], "invalid storyboard") << r.detail;
    EXPECT_EQ(j["validation"]["valid"], false) << r.detail;
    // Takes the first problem, since the other doors report just one. An empty list gives an empty
    // message, which then fails the comparison with the expected one.
    r.error = j["validation"]["errors"].empty() ? "" : j["validation"]["errors"][0].get<std::string>();
    EXPECT_EQ(rec.calls, 0) << r.detail;
    // A refusal at this stage must leave nothing behind: the render was not called and the job
    // list is still empty.
    EXPECT_EQ(call("GET", std::string(server::kPrefix) + "/jobs", "").second, "{\"jobs\":[]}\n");
    return r;
  }
  EXPECT_EQ(code, 202) << r.detail;
  // Without a 202 the reply may hold no job_id, so parsing stops here and the outcome stays
  // without a render.
  if (code != 202) return r;
  std::string id = json::parse(reply)["job_id"];
  json job;
  // Waits about 30 seconds at most: 3000 tries with 10 ms between them.
  for (int i = 0; i < 3000; ++i) {
    job = json::parse(call("GET", std::string(server::kPrefix) + "/jobs/" + id, "").second);
    if (job["status"] == "done" || job["status"] == "error") break;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  r.detail += "; job " + job.dump();
  if (job["status"] == "done") {
    // Read only once the job reports done, when the render function has finished writing to the
    // recorder.
    r.prepared = rec.prepared;
  } else {
    // Also catches a job that was still unfinished when the polling ran out.
    EXPECT_EQ(job["status"], "error") << r.detail;
    r.error = job.value("error", "");
  }
  return r;
}

// Two kinds of failure are kept apart. A refused render must come back as an ordinary result
// marked isError, with the message in JSON inside its text; an error on the answer itself fails
// the test.
Outcome ThroughToolServer(const Place& s, const Overrides& o) {
  mcp::Settings settings;
  settings.Workspace = s.root;
  settings.ChromePath = s.chromePath;
  Recorder rec;
  settings.Render = rec.func();
  json args = {{"storyboard_path", "frim.yaml"}};
  if (!o.locales.empty()) args["locales"] = o.locales;
  if (!o.formats.empty()) args["formats"] = o.formats;
  if (!o.resolution.empty()) args["resolution"] = o.resolution;
  if (o.fps != 0) args["fps"] = o.fps;
  mcp::Answer a = mcp::callTool(base::Context::Background(),
                                json{{"name", "frim_render"}, {"arguments", args}}.dump(), settings);
  Outcome r;
  EXPECT_FALSE(a.error.has_value());
  if (a.error) return r;
  json text = json::parse(a.result["content"][0]["text"].get<std::string>());
  r.detail = text.dump();
  if (a.result["isError"].get<bool>()) {
    r.error = text.value("error", "");
  } else {
    EXPECT_EQ(text["status"], "done") << r.detail;
    r.prepared = rec.prepared;
  }
  return r;
}

// The edit is applied to the starter board before it is written as YAML, so a case can store a
// value that no render accepts, such as 25 fps.
std::string StarterYAML(const std::function<void(storyboard::Storyboard&)>& edit = {}) {
  storyboard::Storyboard sb = storyboard::Template("", "", "", "", {});
  if (edit) edit(sb);
  auto yaml = storyboard::ToYAML(sb);
  EXPECT_TRUE(yaml.has_value());
  return yaml.value_or("");
}

TEST(FrontDoors, PrepareTheSameRenderOrRefuseAlike) {
  struct Case {
    std::string name;
    std::string yaml;
    Overrides overrides;
    std::string chromePath;  // relative to the workspace when set
    std::string wantError;   // empty: every door renders
  };
  const Case cases[] = {
      {"the stored project as it is", StarterYAML(), {}, "", ""},
      {"every override", StarterYAML(), {{"en", "ja"}, {"gif"}, "720p", 60}, "", ""},
      {"two locales, both formats", StarterYAML(), {{"ja", "en"}, {"mp4", "gif"}, "", 24}, "", ""},
      {"an override mends the stored frame rate", StarterYAML([](auto& sb) { sb.Output.FPS = 25; }),
       {{}, {}, "", 30}, "", ""},
      {"an override mends the stored resolution", StarterYAML([](auto& sb) { sb.Output.Resolution = "8k"; }),
       {{}, {}, "1080p", 0}, "", ""},
      {"a resolution no render has", StarterYAML(), {{}, {}, "8k", 0}, "", "resolution must be 720p, 1080p, or 4k"},
      {"a frame rate no render has", StarterYAML(), {{}, {}, "", 45}, "", "fps must be 24, 30, or 60"},
      {"a format no render makes", StarterYAML(), {{}, {"webm"}, "", 0}, "", "unknown format webm"},
      {"a stored board no override mends", StarterYAML([](auto& sb) { sb.Output.FPS = 25; }),
       {{"en"}, {}, "720p", 0}, "", "fps must be 24, 30, or 60"},
      {"a browser path naming nothing", StarterYAML(), {}, "no-such-browser", "chrome path not found"},
      {"outputs the overrides make collide",
       StarterYAML([](auto& sb) { sb.Output.FilenameTemplate = "{slug}.{ext}"; }), {{"en", "ja"}, {}, "", 0}, "",
       "filename_template must contain {locale} when more than one locale is rendered"},
      {"a format whose file lands on another's",
       StarterYAML([](auto& sb) {
         // The extension is fixed and {ext} is not used, so the gif is given the same name as the
         // mp4: both become out/product-demo-en.mp4.
         sb.Output.FilenameTemplate = "{slug}-{locale}.mp4";
         // The stored board asks for mp4 alone, so the clash appears only when the override adds
         // gif.
         sb.Output.Formats = {"mp4"};
       }),
       {{}, {"mp4", "gif"}, "", 0}, "", "the en mp4 and the en gif would both be written to out/product-demo-en.mp4"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    frimtest::Scratch ws;
    ws.Write("frim.yaml", c.yaml);
    Place s{workspace::ResolveRoot(ws.path()).value(), c.chromePath.empty() ? "" : ws.path() + "/" + c.chromePath};
    // All three doors work in the same workspace one after another, so their paths can be compared
    // as they are.
    const std::pair<const char*, Outcome> doors[] = {
        {"command line", ThroughCommandLine(s, c.overrides)},
        {"studio", ThroughStudio(s, c.overrides)},
        {"tool server", ThroughToolServer(s, c.overrides)},
    };
    for (const auto& [door, got] : doors) {
      if (c.wantError.empty()) {
        EXPECT_TRUE(got.prepared.has_value()) << door << ": " << got.detail;
      } else {
        EXPECT_FALSE(got.prepared.has_value()) << door << ": " << got.detail;
        // The whole message must match, so a door that adds a prefix of its own fails here.
        EXPECT_EQ(got.error, c.wantError) << door << ": " << got.detail;
      }
    }
    // The command line's render is the reference, and comparing the two others with it covers all
    // three. Refusal cases end here.
    const auto& first = doors[0].second;
    if (!first.prepared) continue;
    for (size_t i = 1; i < std::size(doors); ++i) {
      // A door that gave no render was already reported above; skipping it avoids reading an empty
      // optional.
      if (doors[i].second.prepared) ExpectSame(*first.prepared, *doors[i].second.prepared,
                                               std::string("command line vs ") + doors[i].first);
    }
    // What the overrides asked for is what gets rendered.
    const Prepared& p = *first.prepared;
    const Overrides& o = c.overrides;
    EXPECT_EQ(p.root, s.root);
    if (!o.locales.empty()) {
      // Order counts: {"ja", "en"} must not come back sorted.
      EXPECT_EQ(p.locales, o.locales);
    }
    if (!o.formats.empty()) {
      EXPECT_EQ(p.board.Output.Formats, o.formats);
    }
    if (o.fps != 0) {
      EXPECT_EQ(p.board.Output.FPS, o.fps);
    }
    if (o.resolution == "720p") {
      EXPECT_EQ(std::make_pair(p.width, p.height), std::make_pair(1280, 720));
    }
    // One mp4 path is planned for each locale even when only gif is asked for: the case with every
    // override expects two, for en and ja.
    EXPECT_EQ(p.mp4s.size(), p.locales.size());
    for (size_t j = 0; j < p.mp4s.size(); ++j) {
      EXPECT_EQ(p.mp4s[j], s.root + "/out/" + p.board.Project.Slug + "-" + p.locales[j] + ".mp4");
    }
  }
}

}  // namespace
