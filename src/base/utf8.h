// UTF-8 helpers: decoding with the replacement-on-error rule JSON and the font code rely on.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <utility>

namespace base::utf8 {

constexpr char32_t kError = 0xFFFD;  // what an invalid byte decodes to

// Decodes the rune starting at s[i]: (rune, byte length). An invalid or truncated
// sequence gives (kError, 1); i at or past the end gives (kError, 0).
std::pair<char32_t, size_t> Decode(std::string_view s, size_t i);
void Append(std::string& out, char32_t r);
bool Valid(std::string_view s);
size_t RuneCount(std::string_view s);
std::u32string ToRunes(std::string_view s);
std::string FromRunes(std::u32string_view rs);
// s with every invalid byte replaced by U+FFFD.
std::string Sanitize(std::string_view s);

}  // namespace base::utf8
