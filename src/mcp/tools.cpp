// The six tools: each wraps a service the command line and the studio use as well.
#include <algorithm>

#include "doctor/doctor.h"
#include "mcp/mcp.h"
#include "storyboard/storyboard.h"
#include "storyboard/template.h"
#include "storyboard/validate.h"
#include "subtitle/export.h"
#include "workspace/root.h"
#include "workspace/workspace.h"

namespace mcp {

namespace {

using base::json::Ordered;

// One row of the tools/list answer. The row only describes a tool: runTool picks the handler by
// comparing names itself, so a new tool needs both a row here and a branch there.
struct ToolDef {
  const char* name;
  const char* description;
  // Bare names, because toolDefs publishes each of them with type string. The handler's decodeArgs
  // list sets the real type: fps is read into an int, so 30 is accepted and "30" is refused.
  std::vector<const char*> properties;
};

// Built on the first call and then shared by reference for the life of the process. Row order is
// the order in which tools/list reports the tools.
const std::vector<ToolDef>& table() {
  static const std::vector<ToolDef> t = {
      {"frim_doctor", "Check the local browser, ffmpeg, and fonts.", {}},
      {"frim_init_storyboard", "Write a starter storyboard inside the workspace.",
       {"url", "output_path", "name", "preset", "aspect"}},
      {"frim_validate_storyboard", "Validate a storyboard path inside the workspace.", {"storyboard_path"}},
      {"frim_render", "Render a storyboard to mp4 and gif.", {"storyboard_path", "resolution", "fps"}},
      {"frim_polish_recording", "Trim silence and frame a recording.", {"input_path", "output_path"}},
      {"frim_export_subtitles", "Export ASS, SRT, or VTT subtitles.", {"source_path", "format", "output_dir"}},
  };
  return t;
}

base::Result<Ordered> initTool(const std::string& root, std::string_view arguments) {
  std::string url, output_path, name, preset, aspect;
  std::vector<std::string> locales;
  TRY(decodeArgs(arguments, {{"url", &url},
                             {"output_path", &output_path},
                             {"name", &name},
                             {"preset", &preset},
                             {"aspect", &aspect},
                             {"locales", &locales}}));
  // Covers a missing key, null and an explicit "" alike, since all three leave the string empty.
  if (output_path.empty()) output_path = "frim.yaml";
  std::string path = TRY(workspace::ConfineNew(root, output_path));
  storyboard::Storyboard sb = storyboard::Template(url, name, preset, aspect, locales);
  std::string yaml = TRY(storyboard::ToYAML(sb));
  // Unlike `frim init`, no directories are made: the agent names a place that exists.
  const workspace::Root ws = TRY(workspace::Root::Open(root));
  // The last step that can fail: a refused path or a failed YAML conversion has already returned,
  // so neither leaves a file behind.
  TRY(ws.WriteFile(path, yaml, 0644));
  Ordered out;
  out["path"] = path;
  out["scenes_count"] = sb.Scenes.size();
  out["storyboard_yaml"] = yaml;
  return out;
}

// Confines, reads and parses the storyboard the agent names.
base::Result<storyboard::Storyboard> loadBoard(const std::string& root, const std::string& rel) {
  // Confinement comes before the read, so a path it refuses is never opened.
  std::string path = TRY(storyboard::ConfineBoard(root, rel));
  // Opened beneath the root without blocking: a FIFO gets its error and the next request its
  // answer.
  std::string data = TRY(workspace::ReadFile(root, path));
  return storyboard::Parse(data);
}

// Fails only when the arguments do not decode or the storyboard cannot be confined, read or
// parsed.
base::Result<Ordered> validateTool(const std::string& root, std::string_view arguments, const Settings& s) {
  std::string storyboard_path;
  TRY(decodeArgs(arguments, {{"storyboard_path", &storyboard_path}}));
  storyboard::Storyboard sb = TRY(loadBoard(root, storyboard_path));
  // An invalid storyboard is a successful call: the report says what is wrong.
  return storyboard::ToJSON(storyboard::Validate(sb, root, s.AllowFileURL));
}

base::Result<Ordered> renderTool(const base::Context& ctx, const std::string& root, std::string_view arguments,
                                 const Settings& s) {
  std::string storyboard_path;
  engine::Request req;
  // Stays 0 when fps is missing or null, and that 0 is passed on in req.FPS.
  int fps = 0;
  TRY(decodeArgs(arguments, {{"storyboard_path", &storyboard_path},
                             {"locales", &req.Locales},
                             {"formats", &req.Formats},
                             {"resolution", &req.Resolution},
                             {"fps", &fps},
                             {"ci_mode", &req.CI}}));
  storyboard::Storyboard sb = TRY(loadBoard(root, storyboard_path));
  // From here on the fields come from the server's settings. They are absent from the decodeArgs
  // list above, so an agent that sends such keys has them ignored.
  req.Workspace = root;
  // Borrowed pointer: sb must stay alive and in place until the render call below has returned.
  req.Board = &sb;
  req.FPS = fps;
  req.AllowFileURL = s.AllowFileURL;
  req.ChromePath = s.ChromePath;
  req.FFmpegPath = s.FFmpegPath;
  req.Headed = false;
  // Checked as the render will be, overrides included: the agent reads the first error.
  storyboard::Report report = storyboard::Validate(engine::BoardFor(req), root, s.AllowFileURL);
  // The emptiness test guards front(), which is undefined on an empty vector.
  if (!report.Valid) return base::Fail(report.Errors.empty() ? "invalid storyboard" : report.Errors.front());
  // Calling an empty std::function would throw bad_function_call, hence the test before choosing.
  engine::Result res = TRY(s.Render ? s.Render(ctx, req) : engine::Render(ctx, req));
  // Starts as an array so that a result without outputs is written as [] and not null.
  Ordered outputs = Ordered::array();
  for (const auto& o : res.Outputs) outputs.push_back(engine::ToJSON(o));
  Ordered out;
  out["duration_ms"] = res.DurationMs;
  out["outputs"] = outputs;
  // Constant, because a failed render has already returned through TRY.
  out["status"] = "done";
  return out;
}

base::Result<Ordered> polishTool(const base::Context& ctx, const std::string& root, std::string_view arguments,
                                 const Settings& s) {
  // Decoded straight into the request: a key that is missing or null leaves the field as
  // polish::Request initialises it.
  polish::Request req;
  TRY(decodeArgs(arguments, {{"input_path", &req.InputPath},
                             {"output_path", &req.OutputPath},
                             {"silence_threshold_db", &req.Threshold},
                             {"min_silence_ms", &req.MinSilence},
                             {"padding_ms", &req.Padding},
                             {"preset", &req.Preset},
                             {"aspect", &req.Aspect},
                             {"subtitles_path", &req.SubtitlesPath},
                             {"locales", &req.Locales},
                             {"storyboard_path", &req.StoryboardPath}}));
  req.Workspace = root;
  req.FFmpegPath = s.FFmpegPath;
  req.KeepSilence = false;
  auto res = TRY(s.Polish ? s.Polish(ctx, req) : polish::Run(ctx, req));
  return polish::ToJSON(res);
}

base::Result<Ordered> exportTool(const std::string& root, std::string_view arguments) {
  std::string source_path, format, output_dir;
  std::vector<std::string> locales;
  TRY(decodeArgs(arguments, {{"source_path", &source_path},
                             {"locales", &locales},
                             {"format", &format},
                             {"output_dir", &output_dir}}));
  // Strings the agent did not send arrive here empty, and locales as an empty list.
  auto files = TRY(subtitle::ExportSubtitles(root, source_path, output_dir, format, locales));
  Ordered out;
  // No locale anywhere means no files, reported as null rather than an empty list.
  out["files"] = files.empty() ? Ordered() : subtitle::ToJSON(files);
  return out;
}

}  // namespace

Ordered toolDefs() {
  Ordered tools = Ordered::array();
  for (const auto& d : table()) {
    // Ad-hoc objects: keys, property names included, in alphabetical order.
    std::vector<std::string> names(d.properties.begin(), d.properties.end());
    // Sorts a copy, as the table is const. For frim_init_storyboard, url, output_path, name,
    // preset, aspect becomes aspect, name, output_path, preset, url.
    std::sort(names.begin(), names.end());
    // An explicit object, so frim_doctor, which has no properties, gets {} and not null.
    Ordered props = Ordered::object();
    for (const auto& n : names) props[n] = {{"type", "string"}};
    Ordered schema;
    schema["properties"] = props;
    schema["type"] = "object";
    Ordered def;
    def["description"] = d.description;
    def["inputSchema"] = schema;
    def["name"] = d.name;
    tools.push_back(def);
  }
  return tools;
}

// The root is resolved before the name is looked at, so an unusable workspace fails every tool.
// callTool turns an error from here into a result with isError true, not into a JSON-RPC error.
base::Result<Ordered> runTool(const base::Context& ctx, const std::string& name, std::string_view arguments,
                              const Settings& s) {
  std::string root = TRY(workspace::ResolveRoot(s.Workspace.empty() ? "." : s.Workspace));
  if (name == "frim_doctor") {
    // The arguments are not decoded for this tool, so whatever the agent sends in them is ignored.
    return doctor::ToJSON(doctor::Inspect(ctx, root, s.ChromePath, s.FFmpegPath));
  }
  if (name == "frim_init_storyboard") return initTool(root, arguments);
  if (name == "frim_validate_storyboard") return validateTool(root, arguments, s);
  if (name == "frim_render") return renderTool(ctx, root, arguments, s);
  if (name == "frim_polish_recording") return polishTool(ctx, root, arguments, s);
  if (name == "frim_export_subtitles") return exportTool(root, arguments);
  // Names match exactly, case included. A call without a name ends here too, with nothing after
  // "unknown tool ".
  return base::Fail("unknown tool " + name);
}

}  // namespace mcp
