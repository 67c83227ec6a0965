// The YAML storyboard reader, then everything a read storyboard meets next: validation with
// and without a workspace (confinement, URL policy, timeline estimate), planning, and the
// writer, whose output must read back.
#include <cstdlib>

#include "fuzz.h"
#include "storyboard/plan.h"
#include "storyboard/storyboard.h"
#include "storyboard/validate.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  auto sb = storyboard::Parse(fuzz::Text(data, size));
  if (!sb) return 0;
  storyboard::Validate(*sb, fuzz::Workspace(), true);
  storyboard::Validate(*sb, "", false);
  storyboard::Plan(*sb);
  auto yaml = storyboard::ToYAML(*sb);
  if (!yaml) return 0;
  if (!storyboard::Parse(*yaml)) std::abort();  // what we write, we read
  return 0;
}
