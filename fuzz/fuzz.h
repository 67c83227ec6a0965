// Shared by the harnesses: the libFuzzer entry point and a scratch workspace.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size);

namespace fuzz {

inline std::string_view Text(const uint8_t* data, size_t size) {
  return {reinterpret_cast<const char*>(data), size};
}

// A workspace made once per process (removed at exit): index.html, site/index.html,
// logo.png and fonts/, so that confinement checks find real files to accept.
const std::string& Workspace();

}  // namespace fuzz
