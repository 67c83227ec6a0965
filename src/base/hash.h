// SHA-256, for content that must be recognised again later (footage keys, damage checks).
#pragma once

#include <string>
#include <string_view>

namespace base {

// 64 lowercase hex digits.
std::string Sha256Hex(std::string_view data);

}  // namespace base
