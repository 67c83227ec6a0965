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
  j["outputs"] = base::json::Ordered::array();
  for (const auto& o : r.Outputs) j["outputs"].push_back(ToJSON(o));
  j["duration_ms"] = r.DurationMs;
  return j;
}

}  // namespace engine
