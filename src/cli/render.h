// The render command with the render itself handed in: engine::Render for `frim render`, a
// stand-in where a test watches what the command asks of it.
#pragma once

#include <functional>
#include <string>
#include <vector>

#include "engine/engine.h"

namespace cli {

using RenderFunc = std::function<base::Result<engine::Result>(const base::Context&, const engine::Request&)>;
int runRender(const std::vector<std::string>& args, const RenderFunc& render);

}  // namespace cli
