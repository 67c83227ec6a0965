// The storyboard as JSON, the way the studio takes it in a project save: the body's first
// value read with bounded nesting, the record decoded, defaults applied, written as YAML and
// read back, and written as JSON.
#include <cstdlib>

#include "base/json.h"
#include "fuzz.h"
#include "storyboard/storyboard.h"
#include "storyboard/validate.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  base::json::Sorted v;
  try {
    v = base::json::Parse(fuzz::Text(data, size), false);
  } catch (const std::exception&) {
    return 0;
  }
  auto sb = storyboard::FromJSON(v);
  if (!sb) return 0;
  storyboard::ApplyDefaults(*sb);
  (void)base::json::Dump(storyboard::ToJSON(*sb), base::json::Mode::Reply);
  auto yaml = storyboard::ToYAML(*sb);
  if (!yaml) return 0;
  auto back = storyboard::Parse(*yaml);
  if (!back) {
    // Text nested near the JSON bound sits deeper than the YAML bound once inside a
    // document: a clean refusal. Any other failure to read back what we wrote is a bug.
    if (back.error().message().find("nested too deeply") == std::string::npos) std::abort();
    return 0;
  }
  storyboard::Validate(*back, fuzz::Workspace(), true);
  return 0;
}
