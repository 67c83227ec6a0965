// The YAML writer: four-space indentation, keys in record order, empty omit-fields left out,
// absent flags as null, map entries sorted by key, and strings quoted whenever a plain
// scalar would read back as something else (so "7" stays a string).
#include <charconv>
#include <cmath>
#include <algorithm>

#include "base/utf8.h"
#include "storyboard/fields.h"
#include "storyboard/storyboard.h"
#include "storyboard/yaml_internal.h"

namespace storyboard {

namespace {

std::string pad(int n) { return std::string(static_cast<size_t>(n), ' '); }

// Tests one code point for use in a plain scalar. plainOK() calls this for each decoded code
// point, and a single false sends the whole string to quoted().
bool printable(char32_t r) {
  if (r == '\t' || r == '\n' || r == '\r') return false;  // plain scalars stay on one line
  if (r < 0x20 || r == 0x7F || (r >= 0x80 && r <= 0x9F)) return false;
  if (r == 0x2028 || r == 0x2029 || r == 0xFEFF || r == base::utf8::kError) return false;
  return true;
}

bool isDigit(char c) { return c >= '0' && c <= '9'; }

// The older YAML words for booleans.
bool oldBool(std::string_view s) {
  // The match is on the whole word and case-sensitive: "Yes" is caught, while "yEs" and
  // "yesterday" are not.
  static constexpr std::string_view words[] = {"y",  "Y",  "yes", "Yes", "YES", "n",  "N",   "no",  "No",
                                               "NO", "on", "On",  "ON",  "off", "Off", "OFF"};
  return std::find(std::begin(words), std::end(words), s) != std::end(words);
}

// YAML 1.1 sexagesimal numbers: [-+]?[0-9][0-9_]*(:[0-5]?[0-9])+(\.[0-9_]*)? as a whole.
// Scanned by hand: std::regex recurses once per character and a long run of digits
// overflows the stack.
bool base60(std::string_view s) {
  // "1:30" matches: one digit, then a group of 30, then the end. "1:75" does not, because 7 is
  // above 5 and is taken as a one-digit group, which leaves the 5 unread.
  size_t i = 0, n = s.size();
  if (i < n && (s[i] == '+' || s[i] == '-')) ++i;
  if (i >= n || !isDigit(s[i])) return false;
  while (i < n && (isDigit(s[i]) || s[i] == '_')) ++i;
  int groups = 0;
  while (i < n && s[i] == ':') {
    ++i;
    // Two digits are tried before one. No backtracking is needed, since a group may only be
    // followed by another colon, a dot or the end.
    if (i + 1 < n && s[i] <= '5' && isDigit(s[i]) && isDigit(s[i + 1])) {
      i += 2;
    } else if (i < n && isDigit(s[i])) {
      ++i;
    } else {
      return false;
    }
    ++groups;
  }
  // Without a colon group this is at most an ordinary number, which is not this function's
  // concern.
  if (groups == 0) return false;
  if (i < n && s[i] == '.') {
    ++i;
    while (i < n && (isDigit(s[i]) || s[i] == '_')) ++i;
  }
  return i == n;
}

// Decides whether s can be written bare. The flag skips only the plainIsString() test, so a key
// such as 7 may stay unquoted in a map whose keys are not all strings; the syntax checks below
// still apply.
bool plainOK(const std::string& s, bool asKeyOfNonStringMap) {
  if (s.empty()) return false;
  if (!asKeyOfNonStringMap && !yamlin::plainIsString(s)) return false;
  if (oldBool(s) || base60(s)) return false;
  // These characters have a meaning of their own at the start of a scalar. The dot is listed only
  // to reach the finer test below: ".env" passes it, ".5" and "..." do not.
  if (std::string_view("-?:,[]{}#&*!|>'\"%@`. ").find(s[0]) != std::string_view::npos) {
    // A leading dot is fine unless it could read as a number or a document marker.
    if (s[0] != '.' || s.starts_with("...") || (s.size() > 1 && s[1] >= '0' && s[1] <= '9')) return false;
  }
  // A trailing space would be dropped on reading, and a trailing colon would turn the text into a
  // mapping key.
  if (s.back() == ' ' || s.back() == ':') return false;
  // Colon-space would split the text into key and value, and space-hash would start a comment.
  // "a:b" and "a#b" pass.
  if (s.find(": ") != std::string::npos || s.find(" #") != std::string::npos) return false;
  for (size_t i = 0; i < s.size();) {
    auto [r, n] = base::utf8::Decode(s, i);
    if (!printable(r)) return false;
    i += n;
  }
  return true;
}

// Builds a double-quoted scalar, the fallback for whatever plainOK() refuses. The text is
// sanitized before the loop decodes it, and ordinary non-ASCII characters are copied as they are.
std::string quoted(const std::string& raw) {
  static constexpr char hex[] = "0123456789ABCDEF";
  std::string s = base::utf8::Sanitize(raw);
  std::string out = "\"";
  for (size_t i = 0; i < s.size();) {
    auto [r, n] = base::utf8::Decode(s, i);
    i += n;
    switch (r) {
      case '"': out += "\\\""; continue;
      case '\\': out += "\\\\"; continue;
      case '\n': out += "\\n"; continue;
      case '\t': out += "\\t"; continue;
      case '\r': out += "\\r"; continue;
      case 0: out += "\\0"; continue;
      default: break;
    }
    if (r < 0x20 || r == 0x7F) {
      // Two hex digits are enough here: 0x1B becomes \x1B.
      out += "\\x";
      out += hex[r >> 4];
      out += hex[r & 0xF];
    } else if ((r >= 0x80 && r <= 0x9F) || r == 0x2028 || r == 0x2029 || r == 0xFEFF) {
      out += "\\u";
      // Each code point in this branch fits in four hex digits. 0x2028 is shifted by 12, 8, 4 and
      // 0, giving 2, 0, 2, 8.
      for (int sh = 12; sh >= 0; sh -= 4) out += hex[(r >> sh) & 0xF];
    } else {
      base::utf8::Append(out, r);
    }
  }
  return out + "\"";
}

std::string str(const std::string& s) { return plainOK(s, false) ? s : quoted(s); }

// The flag is inverted for plainOK(): with stringKeys set, a key must also read back as a string,
// so "7" is quoted.
std::string key(const std::string& s, bool stringKeys) { return plainOK(s, !stringKeys) ? s : quoted(s); }

std::string decimal(double f) {
  if (std::isnan(f)) return ".nan";
  if (std::isinf(f)) return f > 0 ? ".inf" : "-.inf";
  char buf[64];
  // to_chars without a precision gives the shortest text that reads back to the same double, well
  // within 64 bytes.
  auto [end, ec] = std::to_chars(buf, buf + sizeof buf, f);
  std::string s(buf, end);
  // Keep it a decimal when read back (2.0, not 2).
  if (s.find_first_of(".eE") == std::string::npos) s += ".0";
  return s;
}

// Replaces the indentation of the first line of a block with "- " at the item's column.
std::string asItem(std::string block, int itemIndent) {
  // The block must have been rendered at itemIndent + 2, because that many leading characters are
  // overwritten. With itemIndent 4, six spaces become four spaces and "- ", so the later lines
  // still align with the first key.
  block.replace(0, static_cast<size_t>(itemIndent + 2), pad(itemIndent) + "- ");
  return block;
}

// A generic value (the action text) as YAML. Containers produce a block at `ind`;
// scalars produce their inline text.
bool inlineValue(const base::json::Sorted& v, std::string& out) {
  // Returns false only for a non-empty object or array, leaving out untouched; the caller then
  // renders a block.
  switch (v.type()) {
    case nlohmann::json::value_t::null: out = "null"; return true;
    case nlohmann::json::value_t::boolean: out = v.get<bool>() ? "true" : "false"; return true;
    case nlohmann::json::value_t::number_integer: out = std::to_string(v.get<int64_t>()); return true;
    case nlohmann::json::value_t::number_unsigned: out = std::to_string(v.get<uint64_t>()); return true;
    case nlohmann::json::value_t::number_float: out = decimal(v.get<double>()); return true;
    case nlohmann::json::value_t::string: out = str(v.get<std::string>()); return true;
    case nlohmann::json::value_t::object:
      // An empty container has to be inline, since a key with an empty block under it would read
      // back as null.
      if (v.empty()) { out = "{}"; return true; }
      return false;
    case nlohmann::json::value_t::array:
      if (v.empty()) { out = "[]"; return true; }
      return false;
    default: out = "null"; return true;
  }
}

std::string valueBlock(const base::json::Sorted& v, int ind, bool stringKeys);

// "key: value\n" or "key:\n" followed by the nested block.
std::string keyed(const std::string& k, const base::json::Sorted& v, int ind, bool stringKeys) {
  // k is written as given, so the caller must already have quoted it where needed.
  std::string text;
  if (inlineValue(v, text)) return pad(ind) + k + ": " + text + "\n";
  return pad(ind) + k + ":\n" + valueBlock(v, ind + 4, stringKeys);
}

std::string valueBlock(const base::json::Sorted& v, int ind, bool stringKeys) {
  std::string out;
  if (v.is_object()) {
    // stringKeys governs only the keys of this map; maps nested below are written with string
    // keys.
    for (auto it = v.begin(); it != v.end(); ++it) out += keyed(key(it.key(), stringKeys), it.value(), ind, true);
  } else {
    for (const auto& e : v) {
      std::string text;
      if (inlineValue(e, text)) {
        out += pad(ind) + "- " + text + "\n";
      } else {
        // Rendered two columns deeper, as asItem() requires. A list inside a list therefore starts
        // with "- - ".
        out += asItem(valueBlock(e, ind + 2, true), ind);
      }
    }
  }
  return out;
}

// Visitor handed to fields::visitConst(), which calls it with a key, a field and the omit setting.
// Overloads choose the layout by field type and append to out at column ind.
struct Writer {
  int ind;
  std::string out;

  void line(const char* k, const std::string& text) { out += pad(ind) + k + ": " + text + "\n"; }

  void operator()(const char* k, const std::string& f, bool omit) {
    if (!(omit && f.empty())) line(k, str(f));
  }
  void operator()(const char* k, const int64_t& f, bool omit) {
    if (!(omit && f == 0)) line(k, std::to_string(f));
  }
  void operator()(const char* k, const double& f, bool omit) {
    if (!(omit && f == 0)) line(k, decimal(f));
  }
  void operator()(const char* k, const bool& f, bool omit) {
    if (!(omit && !f)) line(k, f ? "true" : "false");
  }
  void operator()(const char* k, const Flag& f, bool omit) {
    // Omit drops only an absent flag; one that is set to false is still written.
    if (omit && !f) return;
    line(k, !f ? "null" : (*f ? "true" : "false"));
  }
  void operator()(const char* k, const std::vector<std::string>& f, bool omit) {
    if (f.empty()) {
      if (!omit) line(k, "[]");
      return;
    }
    out += pad(ind) + k + ":\n";
    for (const auto& s : f) out += pad(ind + 4) + "- " + str(s) + "\n";
  }
  void operator()(const char* k, const std::map<std::string, std::string>& f, bool omit) {
    if (f.empty()) {
      if (!omit) line(k, "{}");
      return;
    }
    out += pad(ind) + k + ":\n";
    for (const auto& [mk, mv] : f) out += pad(ind + 4) + key(mk, true) + ": " + str(mv) + "\n";
  }
  void operator()(const char* k, const Text& f, bool omit) {
    if (omit && f.Absent()) return;
    out += keyed(k, f.Value, ind, f.StringKeys);
  }
  template <class R> void operator()(const char* k, const std::vector<R>& f, bool omit) {
    if (f.empty()) {
      if (!omit) line(k, "[]");
      return;
    }
    out += pad(ind) + k + ":\n";
    for (const R& r : f) {
      // Fields go at ind + 6 so that asItem() can put the dash at ind + 4. An item with no output
      // becomes "- {}", which keeps the list's length.
      Writer w{ind + 6, {}};
      fields::visitConst(w, r);
      out += w.out.empty() ? pad(ind + 4) + "- {}\n" : asItem(std::move(w.out), ind + 4);
    }
  }
  template <class R> void operator()(const char* k, const R& f, bool omit) {
    if (omit && fields::isZero(f)) return;
    // A separate writer shows whether any field was written before the key line is chosen: "{}" on
    // the same line, or a nested block.
    Writer w{ind + 4, {}};
    fields::visitConst(w, f);
    if (w.out.empty()) {
      line(k, "{}");
    } else {
      out += pad(ind) + k + ":\n" + w.out;
    }
  }
};

}  // namespace

// Walks the whole record with one writer at column 0; nested records and lists add their own
// indentation.
base::Result<std::string> ToYAML(const Storyboard& sb) {
  Writer w{0, {}};
  fields::visitConst(w, sb);
  return w.out;
}

}  // namespace storyboard
