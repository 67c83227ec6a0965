// The take manifest reader: a take is outside input (a cloned project may ship one). The input
// is read as a whole manifest, and again as a manifest body under a header with its right hash,
// so that the JSON reader behind the hash check is reached too. Takes that parse are laid over
// a small board's plan.
#include "base/hash.h"
#include "engine/take.h"
#include "fuzz.h"
#include "storyboard/plan.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view text = fuzz::Text(data, size);
  (void)engine::parseTake(text);
  std::string wrapped = "frim-take 1 " + base::Sha256Hex(text) + "\n" + std::string(text);
  auto t = engine::parseTake(wrapped);
  if (t) {
    static const storyboard::Storyboard sb = [] {
      storyboard::Storyboard b;
      b.Version = 1;
      storyboard::Scene s;
      s.ID = "a";
      storyboard::Action go;
      go.Type = "goto";
      go.URL = "http://127.0.0.1/";
      storyboard::Action wait;
      wait.Type = "wait";
      wait.Ms = 500;
      s.Actions = {go, wait, wait};
      b.Scenes = {s};
      storyboard::ApplyDefaults(b);
      return b;
    }();
    static const storyboard::Timeline plan = storyboard::Plan(sb);
    (void)engine::takeVisuals(*t, sb, plan);
    (void)engine::takeManifest(*t);
  }
  return 0;
}
