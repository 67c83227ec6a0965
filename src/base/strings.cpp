/*
 * Text helpers that go rune by rune where white space or printability matters and byte by byte
 * elsewhere. Quote, TrimSpace and Fields step through their input with utf8::Decode and tell a
 * broken byte from a genuine U+FFFD by the length 1 that comes with kError. No state is shared.
 * The trimming functions return views into their argument, so the caller's bytes must outlive the
 * result, while Split, Fields and Join build new strings.
 */
#include "base/strings.h"

#include "base/utf8.h"

namespace base {

namespace {

bool IsSpaceRune(char32_t r) {
  switch (r) {
    case '\t': case '\n': case '\v': case '\f': case '\r': case ' ': case 0x85: case 0xA0:
    case 0x1680: case 0x2028: case 0x2029: case 0x202F: case 0x205F: case 0x3000:
      return true;
    default:
      return r >= 0x2000 && r <= 0x200A;
  }
}

// Runes shown as they are inside a quoted string; the rest are escaped. As in Go's %q, the
// only space shown as it is is the ASCII one: a no-break or ideographic space would look
// like it and is not.
bool IsPrintRune(char32_t r) {
  if (r < 0x20 || r == 0x7F) return false;
  if (r == 0xA0 || r == 0x1680 || (r >= 0x2000 && r <= 0x200A) || r == 0x202F || r == 0x205F || r == 0x3000)
    return false;
  if (r == 0x180E || r == 0x061C || (r >= 0x0600 && r <= 0x0605) || r == 0x06DD || r == 0x070F) return false;
  if (r >= 0xE0000 && r <= 0xE007F) return false;  // tags
  if (r >= 0x80 && r <= 0x9F) return false;
  if (r == 0xAD) return false;
  if (r >= 0x2028 && r <= 0x202E) return false;  // separators and bidi controls
  if (r >= 0x200B && r <= 0x200F) return false;
  if (r >= 0x2060 && r <= 0x206F) return false;
  if (r == 0xFEFF) return false;
  if (r >= 0xD800 && r <= 0xDFFF) return false;
  if (r >= 0xE000 && r <= 0xF8FF) return false;  // private use
  // Clearing the lowest bit catches the last two code points of every plane at once: 0x1FFFE and
  // 0x1FFFF both mask to 0xFFFE.
  if ((r & 0xFFFE) == 0xFFFE) return false;      // noncharacters
  if (r >= 0xFFF9 && r <= 0xFFFB) return false;
  return r <= 0x10FFFF;
}

}  // namespace

std::string Quote(std::string_view s) {
  static constexpr char hex[] = "0123456789abcdef";
  std::string out = "\"";
  for (size_t i = 0; i < s.size();) {
    auto [r, n] = utf8::Decode(s, i);
    // A broken byte keeps its value in the output, 0xFF becoming \xff; a U+FFFD really present in
    // the input has length 3 and is printed as it is.
    if (r == utf8::kError && n == 1) {
      unsigned char b = static_cast<unsigned char>(s[i]);
      out += "\\x";
      out += hex[b >> 4];
      out += hex[b & 0xF];
      i += 1;
      continue;
    }
    i += n;
    switch (r) {
      case '"': out += "\\\""; continue;
      case '\\': out += "\\\\"; continue;
      case '\a': out += "\\a"; continue;
      case '\b': out += "\\b"; continue;
      case '\f': out += "\\f"; continue;
      case '\n': out += "\\n"; continue;
      case '\r': out += "\\r"; continue;
      case '\t': out += "\\t"; continue;
      case '\v': out += "\\v"; continue;
      default: break;
    }
    if (IsPrintRune(r)) {
      utf8::Append(out, r);
    } else if (r < 0x80) {
      // Only control characters without a short escape, and DEL, get here, so two digits are
      // enough: 0x1B gives \x1b.
      out += "\\x";
      out += hex[r >> 4];
      out += hex[r & 0xF];
    } else if (r < 0x10000) {
      out += "\\u";
      for (int sh = 12; sh >= 0; sh -= 4) out += hex[(r >> sh) & 0xF];
    } else {
      out += "\\U";
      for (int sh = 28; sh >= 0; sh -= 4) out += hex[(r >> sh) & 0xF];
    }
  }
  out += '"';
  return out;
}

std::string_view TrimSpace(std::string_view s) {
  size_t b = 0;
  while (b < s.size()) {
    auto [r, n] = utf8::Decode(s, b);
    if (!IsSpaceRune(r) || (r == utf8::kError && n == 1)) break;
    b += n;
  }
  size_t e = s.size();
  while (e > b) {
    // Step back to the start of the last rune.
    size_t k = e - 1;
    while (k > b && (static_cast<unsigned char>(s[k]) & 0xC0) == 0x80 && e - k < 4) --k;
    auto [r, n] = utf8::Decode(s, k);
    // The rune has to end exactly at e. In "a \x80" the step back passes the stray byte and lands
    // on the space, but 1 + 1 is not 3, so trimming stops instead of dropping the bad byte along
    // with the space.
    if (k + n != e || !IsSpaceRune(r)) break;
    e = k;
  }
  return s.substr(b, e - b);
}

// The cutset is a set of bytes, not runes, so a multi-byte character in it could cut other
// characters apart. An empty cutset removes nothing.
std::string_view Trim(std::string_view s, std::string_view cutset) {
  size_t b = s.find_first_not_of(cutset);
  if (b == std::string_view::npos) return {};
  size_t e = s.find_last_not_of(cutset);
  return s.substr(b, e - b + 1);
}

bool IsBlank(std::string_view s) { return TrimSpace(s).empty(); }

std::vector<std::string> Split(std::string_view s, std::string_view sep) {
  std::vector<std::string> out;
  // An empty separator would match at start without ever advancing, so the input comes back whole.
  if (sep.empty()) {
    out.emplace_back(s);
    return out;
  }
  size_t start = 0;
  for (;;) {
    size_t p = s.find(sep, start);
    if (p == std::string_view::npos) {
      // The rest is added even when empty, so there is one more part than separators: "a,,b" gives
      // "a", "", "b", and empty input gives one empty string.
      out.emplace_back(s.substr(start));
      return out;
    }
    out.emplace_back(s.substr(start, p - start));
    start = p + sep.size();
  }
}

std::vector<std::string> Fields(std::string_view s) {
  std::vector<std::string> out;
  std::string cur;
  for (size_t i = 0; i < s.size();) {
    auto [r, n] = utf8::Decode(s, i);
    if (IsSpaceRune(r) && !(r == utf8::kError && n == 1)) {
      if (!cur.empty()) out.push_back(std::move(cur));
      // A moved-from string has an unspecified value, so it is emptied before the next field.
      cur.clear();
    } else {
      cur.append(s.substr(i, n));
    }
    i += n;
  }
  if (!cur.empty()) out.push_back(std::move(cur));
  return out;
}

std::string ToLowerASCII(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    // Bytes of multi-byte sequences lie outside A to Z, so UTF-8 text stays intact.
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

std::string Join(const std::vector<std::string>& parts, std::string_view sep) {
  std::string out;
  for (size_t i = 0; i < parts.size(); ++i) {
    if (i) out += sep;
    out += parts[i];
  }
  return out;
}

}  // namespace base
