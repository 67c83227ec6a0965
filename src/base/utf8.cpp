/*
 * Converts between UTF-8 bytes and code points. Decode is the strict reader and Append the writer;
 * the other functions are loops over these two. Decode advances at least one byte while input
 * remains, which is what ends those loops, and a bad sequence costs one byte, so reading resumes
 * at the very next one.
 */
#include "base/utf8.h"

namespace base::utf8 {

std::pair<char32_t, size_t> Decode(std::string_view s, size_t i) {
  if (i >= s.size()) return {kError, 0};
  auto at = [&](size_t k) { return static_cast<unsigned char>(s[k]); };
  unsigned char b0 = at(i);
  if (b0 < 0x80) return {b0, 1};
  auto cont = [&](size_t k) { return k < s.size() && (at(k) & 0xC0) == 0x80; };
  // 0xC0 and 0xC1 could only start overlong forms of ASCII, so they fall through to the error. C3
  // A9 gives 3 << 6 | 0x29, which is U+00E9.
  if (b0 >= 0xC2 && b0 <= 0xDF) {
    if (!cont(i + 1)) return {kError, 1};
    return {static_cast<char32_t>((b0 & 0x1F) << 6 | (at(i + 1) & 0x3F)), 2};
  }
  if (b0 >= 0xE0 && b0 <= 0xEF) {
    if (!cont(i + 1) || !cont(i + 2)) return {kError, 1};
    unsigned char b1 = at(i + 1);
    if (b0 == 0xE0 && b1 < 0xA0) return {kError, 1};  // overlong
    if (b0 == 0xED && b1 > 0x9F) return {kError, 1};  // surrogate
    return {static_cast<char32_t>((b0 & 0x0F) << 12 | (b1 & 0x3F) << 6 | (at(i + 2) & 0x3F)), 3};
  }
  if (b0 >= 0xF0 && b0 <= 0xF4) {
    if (!cont(i + 1) || !cont(i + 2) || !cont(i + 3)) return {kError, 1};
    unsigned char b1 = at(i + 1);
    if (b0 == 0xF0 && b1 < 0x90) return {kError, 1};
    // A larger second byte would pass U+10FFFF.
    if (b0 == 0xF4 && b1 > 0x8F) return {kError, 1};
    return {static_cast<char32_t>((b0 & 0x07) << 18 | (b1 & 0x3F) << 12 | (at(i + 2) & 0x3F) << 6 | (at(i + 3) & 0x3F)),
            4};
  }
  return {kError, 1};
}

void Append(std::string& out, char32_t r) {
  // Surrogates and values out of range are replaced, so only well-formed UTF-8 is appended.
  if (r > 0x10FFFF || (r >= 0xD800 && r <= 0xDFFF)) r = kError;
  if (r < 0x80) {
    out += static_cast<char>(r);
  } else if (r < 0x800) {
    out += static_cast<char>(0xC0 | (r >> 6));
    out += static_cast<char>(0x80 | (r & 0x3F));
  } else if (r < 0x10000) {
    out += static_cast<char>(0xE0 | (r >> 12));
    out += static_cast<char>(0x80 | ((r >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (r & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (r >> 18));
    out += static_cast<char>(0x80 | ((r >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((r >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (r & 0x3F));
  }
}

bool Valid(std::string_view s) {
  for (size_t i = 0; i < s.size();) {
    auto [r, n] = Decode(s, i);
    // The length matters: EF BF BD also decodes to kError, but with length 3, and is valid.
    if (r == kError && n == 1) return false;
    i += n;
  }
  return true;
}

size_t RuneCount(std::string_view s) {
  size_t c = 0;
  // Each invalid byte counts as one, which matches the length of ToRunes.
  for (size_t i = 0; i < s.size(); ++c) i += Decode(s, i).second;
  return c;
}

std::u32string ToRunes(std::string_view s) {
  std::u32string out;
  for (size_t i = 0; i < s.size();) {
    auto [r, n] = Decode(s, i);
    out += r;
    i += n;
  }
  return out;
}

std::string FromRunes(std::u32string_view rs) {
  std::string out;
  for (char32_t r : rs) Append(out, r);
  return out;
}

// The result can be longer than the input, as one bad byte becomes three.
std::string Sanitize(std::string_view s) { return FromRunes(ToRunes(s)); }

}  // namespace base::utf8
