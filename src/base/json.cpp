/*
 * Reads JSON text into nlohmann values and writes such values back as text. Parsing runs
 * nlohmann's event parser over a builder that counts open arrays and objects and throws once they
 * nest past kMaxDepth. Writing is one recursive template that appends to a single string, handing
 * strings and keys to AppendString and floating-point numbers to FormatNumber. It has no depth
 * limit of its own, so values built by other means must stay shallow.
 */
#include "base/json.h"

#include <charconv>
#include <cmath>

#include "base/utf8.h"

namespace base::json {

namespace {

constexpr char kHex[] = "0123456789abcdef";

void AppendU(std::string& out, uint32_t r) {
  out += "\\u";
  out += kHex[(r >> 12) & 0xF];
  out += kHex[(r >> 8) & 0xF];
  out += kHex[(r >> 4) & 0xF];
  out += kHex[r & 0xF];
}

// depth is the level of v itself and matters only for Cli indentation: in {"a":[1]} the object has
// depth 0, the array 1 and the number 2, which puts it after four spaces.
template <typename J>
void Write(std::string& out, const J& v, Mode mode, int depth) {
  const bool indent = mode == Mode::Cli;
  const bool html = mode != Mode::Reply;
  auto newline = [&](int d) {
    out += '\n';
    out.append(static_cast<size_t>(d) * 2, ' ');
  };
  switch (v.type()) {
    case nlohmann::json::value_t::null:
    case nlohmann::json::value_t::discarded:
      out += "null";
      return;
    case nlohmann::json::value_t::boolean:
      out += v.template get<bool>() ? "true" : "false";
      return;
    case nlohmann::json::value_t::number_integer:
      // Integers do not pass through double, which would lose digits above 2^53: 9007199254740993
      // would become 9007199254740992.
      out += std::to_string(v.template get<int64_t>());
      return;
    case nlohmann::json::value_t::number_unsigned:
      out += std::to_string(v.template get<uint64_t>());
      return;
    case nlohmann::json::value_t::number_float:
      out += FormatNumber(v.template get<double>());
      return;
    case nlohmann::json::value_t::string:
      AppendString(out, v.template get_ref<const std::string&>(), html);
      return;
    case nlohmann::json::value_t::binary:
      out += "null";
      return;
    case nlohmann::json::value_t::array: {
      if (v.empty()) {
        out += "[]";
        return;
      }
      out += '[';
      bool first = true;
      for (const auto& e : v) {
        if (!first) out += ',';
        first = false;
        if (indent) newline(depth + 1);
        Write(out, e, mode, depth + 1);
      }
      if (indent) newline(depth);
      out += ']';
      return;
    }
    case nlohmann::json::value_t::object: {
      if (v.empty()) {
        out += "{}";
        return;
      }
      out += '{';
      bool first = true;
      for (auto it = v.begin(); it != v.end(); ++it) {
        if (!first) out += ',';
        first = false;
        if (indent) newline(depth + 1);
        AppendString(out, it.key(), html);
        out += indent ? ": " : ":";
        Write(out, it.value(), mode, depth + 1);
      }
      if (indent) newline(depth);
      out += '}';
      return;
    }
  }
}

// The DOM builder with a depth count; sax_parse calls it by its static type, so hiding
// the base's members is enough.
template <typename J>
class BoundedBuilder : public nlohmann::detail::json_sax_dom_parser<J> {
  using Base = nlohmann::detail::json_sax_dom_parser<J>;

 public:
  // The true lets the base throw parse_error on malformed text, which is why ParseBounded can
  // ignore the bool from sax_parse.
  explicit BoundedBuilder(J& result) : Base(result, true) {}
  bool start_object(std::size_t n) {
    enter();
    return Base::start_object(n);
  }
  bool end_object() {
    --depth_;
    return Base::end_object();
  }
  bool start_array(std::size_t n) {
    enter();
    return Base::start_array(n);
  }
  bool end_array() {
    --depth_;
    return Base::end_array();
  }

 private:
  void enter() {
    if (++depth_ > kMaxDepth) throw TooDeep();
  }
  int depth_ = 0;
};

template <typename J>
J ParseBounded(std::string_view text, bool strict) {
  J result;
  BoundedBuilder<J> sax(result);
  J::sax_parse(text, &sax, nlohmann::json::input_format_t::json, strict);
  return result;
}

}  // namespace

TooDeep::TooDeep() : std::runtime_error("nested too deeply (more than " + std::to_string(kMaxDepth) + " levels)") {}

Sorted Parse(std::string_view text, bool strict) { return ParseBounded<Sorted>(text, strict); }
Ordered ParseOrdered(std::string_view text, bool strict) { return ParseBounded<Ordered>(text, strict); }

bool DeeperThan(std::string_view text, int max) {
  int depth = 0;
  bool inString = false;
  for (size_t i = 0; i < text.size(); ++i) {
    char c = text[i];
    if (inString) {
      if (c == '\\') ++i;
      else if (c == '"') inString = false;
    } else if (c == '"') {
      inString = true;
    } else if (c == '[' || c == '{') {
      if (++depth > max) return true;
    } else if (c == ']' || c == '}') {
      --depth;
    }
  }
  return false;
}

std::string FormatNumber(double f) {
  if (!std::isfinite(f)) return "null";
  double a = std::fabs(f);
  // Zero is kept out of the small range and prints as 0. Otherwise 0.000001 stays fixed, while
  // 1e21 becomes 1e+21.
  bool sci = a != 0 && (a < 1e-6 || a >= 1e21);
  char buf[64];
  auto r = std::to_chars(buf, buf + sizeof buf, f, sci ? std::chars_format::scientific : std::chars_format::fixed);
  std::string s(buf, r.ptr);
  if (sci) {
    // e-07 -> e-7, as JavaScript and Go write it.
    size_t n = s.size();
    // to_chars pads the exponent to two digits. 1e-10 has no zero to drop, and positive exponents
    // start at 21 here, so only e-07 to e-09 match.
    if (n >= 4 && s[n - 4] == 'e' && s[n - 3] == '-' && s[n - 2] == '0') s.erase(n - 2, 1);
  }
  return s;
}

void AppendString(std::string& out, std::string_view s, bool escape_html) {
  out += '"';
  size_t i = 0;
  while (i < s.size()) {
    unsigned char b = static_cast<unsigned char>(s[i]);
    if (b < 0x80) {
      switch (b) {
        case '"': out += "\\\""; break;
        case '\\': out += "\\\\"; break;
        case '\b': out += "\\b"; break;
        case '\f': out += "\\f"; break;
        case '\n': out += "\\n"; break;
        case '\r': out += "\\r"; break;
        case '\t': out += "\\t"; break;
        default:
          if (b < 0x20 || (escape_html && (b == '<' || b == '>' || b == '&'))) {
            AppendU(out, b);
          } else {
            out += static_cast<char>(b);
          }
      }
      ++i;
      continue;
    }
    auto [r, size] = utf8::Decode(s, i);
    if (r == utf8::kError && size == 1) {
      out += "\\ufffd";
    } else if (r == 0x2028 || r == 0x2029) {
      AppendU(out, r);
    } else {
      out.append(s.substr(i, size));
    }
    i += size;
  }
  out += '"';
}

// Two overloads share the template so that neither type is converted to the other; going through
// Sorted would lose the field order.
std::string Dump(const Ordered& v, Mode mode) {
  std::string out;
  Write(out, v, mode, 0);
  return out;
}

std::string Dump(const Sorted& v, Mode mode) {
  std::string out;
  Write(out, v, mode, 0);
  return out;
}

}  // namespace base::json
