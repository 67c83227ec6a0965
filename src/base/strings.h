// Small string helpers with the exact semantics the command line and messages rely on.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace base {

// Double-quoted with escapes, as messages show user input ("unknown command %q").
std::string Quote(std::string_view s);
// Unicode white space trimmed from both ends.
std::string_view TrimSpace(std::string_view s);
std::string_view Trim(std::string_view s, std::string_view cutset);
bool IsBlank(std::string_view s);
std::vector<std::string> Split(std::string_view s, std::string_view sep);
// Splits at runs of white space, dropping empty fields.
std::vector<std::string> Fields(std::string_view s);
std::string ToLowerASCII(std::string_view s);
std::string Join(const std::vector<std::string>& parts, std::string_view sep);

}  // namespace base
