// Ids and tool arguments travel as raw JSON text: an id comes back exactly as the client
// wrote it (a big integer keeps its digits, an object its key order), and arguments are
// decoded field by field. These helpers walk text that the JSON parser has already accepted,
// so they only need to find where values start and end. The walk is iterative: deep nesting
// in a line cannot exhaust the stack.
#include <nlohmann/json.hpp>

#include "mcp/mcp.h"

namespace mcp::rawjson {

namespace {

bool IsSpace(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; }

size_t SkipSpace(std::string_view s, size_t i) {
  while (i < s.size() && IsSpace(s[i])) ++i;
  return i;
}

// s[i] is the opening quote; returns the index just past the closing quote.
size_t SkipString(std::string_view s, size_t i) {
  for (++i; i < s.size(); ++i) {
    if (s[i] == '\\') {
      ++i;
    } else if (s[i] == '"') {
      return i + 1;
    }
  }
  return s.size();
}

// s[i] starts a value; returns the index just past it.
size_t SkipValue(std::string_view s, size_t i) {
  if (i >= s.size()) return i;
  char c = s[i];
  if (c == '"') return SkipString(s, i);
  if (c == '{' || c == '[') {
    int depth = 0;
    while (i < s.size()) {
      char d = s[i];
      if (d == '"') {
        i = SkipString(s, i);
        continue;
      }
      if (d == '{' || d == '[') ++depth;
      if (d == '}' || d == ']') {
        if (--depth == 0) return i + 1;
      }
      ++i;
    }
    return i;
  }
  while (i < s.size() && !IsSpace(s[i]) && s[i] != ',' && s[i] != '}' && s[i] != ']') ++i;
  return i;
}

}  // namespace

const char* KindOf(std::string_view text) {
  size_t i = SkipSpace(text, 0);
  if (i >= text.size()) return "null";
  switch (text[i]) {
    case '{': return "object";
    case '[': return "array";
    case '"': return "string";
    case 't':
    case 'f': return "bool";
    case 'n': return "null";
    default: return "number";
  }
}

base::Result<std::vector<Member>> Members(std::string_view text) {
  size_t i = SkipSpace(text, 0);
  if (i >= text.size() || text[i] != '{') return base::Fail(KindOf(text));
  std::vector<Member> out;
  ++i;
  for (;;) {
    i = SkipSpace(text, i);
    if (i >= text.size()) break;
    if (text[i] == '}') break;
    if (text[i] == ',') {
      ++i;
      continue;
    }
    if (text[i] != '"') return base::Fail("malformed object");
    size_t key_end = SkipString(text, i);
    Member m;
    try {
      m.key = nlohmann::json::parse(text.substr(i, key_end - i)).get<std::string>();
    } catch (const std::exception&) {
      return base::Fail("malformed object key");
    }
    i = SkipSpace(text, key_end);
    if (i >= text.size() || text[i] != ':') return base::Fail("malformed object");
    i = SkipSpace(text, i + 1);
    size_t end = SkipValue(text, i);
    m.raw = text.substr(i, end - i);
    out.push_back(std::move(m));
    i = end;
  }
  return out;
}

std::string Compact(std::string_view text) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  out.reserve(text.size());
  bool in_string = false;
  for (size_t i = 0; i < text.size(); ++i) {
    char c = text[i];
    if (!in_string) {
      if (IsSpace(c)) continue;
      if (c == '"') in_string = true;
      out += c;
      continue;
    }
    if (c == '\\' && i + 1 < text.size()) {
      out += c;
      out += text[++i];
      continue;
    }
    if (c == '"') {
      in_string = false;
      out += c;
      continue;
    }
    if (c == '<' || c == '>' || c == '&') {
      out += "\\u00";
      out += kHex[(static_cast<unsigned char>(c) >> 4) & 0xF];
      out += kHex[static_cast<unsigned char>(c) & 0xF];
      continue;
    }
    // U+2028 and U+2029 (E2 80 A8/A9) break JavaScript string literals.
    if (static_cast<unsigned char>(c) == 0xE2 && i + 2 < text.size() && static_cast<unsigned char>(text[i + 1]) == 0x80 &&
        (static_cast<unsigned char>(text[i + 2]) == 0xA8 || static_cast<unsigned char>(text[i + 2]) == 0xA9)) {
      out += static_cast<unsigned char>(text[i + 2]) == 0xA8 ? "\\u2028" : "\\u2029";
      i += 2;
      continue;
    }
    out += c;
  }
  return out;
}

}  // namespace mcp::rawjson
