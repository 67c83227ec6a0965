#include "engine/engine.h"

namespace engine {

// Placeholder until the engine lands: fails honestly.
base::Result<Result> Render(const base::Context&, const Request&) {
  return base::Fail("render engine is not available in this build yet");
}

}  // namespace engine
