/*
 * Turns engine structs into JSON objects for callers to emit. Each overload copies its fields one
 * to one under snake_case keys; the result overload nests the output one for its list, and the
 * take overload adds a readable age computed from the same seconds it reports raw.
 */
#include "engine/engine.h"

namespace engine {

base::json::Ordered ToJSON(const Progress& p) {
  base::json::Ordered j;
  j["phase"] = p.Phase;
  j["frame"] = p.Frame;
  j["total_frames"] = p.TotalFrames;
  j["percent"] = p.Percent;
  j["locale"] = p.Locale;
  j["message"] = p.Message;
  return j;
}

base::json::Ordered ToJSON(const Output& o) {
  base::json::Ordered j;
  j["locale"] = o.Locale;
  j["format"] = o.Format;
  j["path"] = o.Path;
  j["bytes"] = o.Bytes;
  j["width"] = o.Width;
  j["height"] = o.Height;
  j["fps"] = o.FPS;
  j["codec"] = o.Codec;
  j["duration_sec"] = o.DurationSec;
  return j;
}

base::json::Ordered ToJSON(const Result& r) {
  base::json::Ordered j;
  // Set before the loop so a result without outputs still carries an empty array, not a missing
  // key.
  j["outputs"] = base::json::Ordered::array();
  for (const auto& o : r.Outputs) j["outputs"].push_back(ToJSON(o));
  j["duration_ms"] = r.DurationMs;
  return j;
}

namespace {

// "45s", "12 min", "3 h", "2 days": how old, at a glance.
std::string ageText(int64_t sec) {
  // Each division truncates: 89 gives "89s", 90 gives "1 min", 5399 gives "89 min" and 5400 "1 h".
  // Days start at 48 hours, so "1 days" cannot appear.
  if (sec < 90) return std::to_string(sec) + "s";
  if (sec < 90 * 60) return std::to_string(sec / 60) + " min";
  if (sec < 48 * 3600) return std::to_string(sec / 3600) + " h";
  return std::to_string(sec / 86400) + " days";
}

}  // namespace

base::json::Ordered ToJSON(const TakeSummary& t) {
  base::json::Ordered j;
  j["key"] = t.Key;
  j["board"] = t.Board;
  j["project"] = t.Project;
  j["created_ms"] = t.CreatedMs;
  j["age_sec"] = t.AgeSec;
  j["age"] = ageText(t.AgeSec);
  j["bytes"] = t.Bytes;
  j["shots"] = t.Shots;
  j["film_ms"] = t.FilmMs;
  j["problem"] = t.Problem;
  return j;
}

}  // namespace engine
