// One JSON writer for every output of the program. Records build an ordered_json with
// their fields in declaration order; ad-hoc objects use json, whose keys sort themselves.
#pragma once

#include <stdexcept>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

namespace base::json {

using Ordered = nlohmann::ordered_json;
using Sorted = nlohmann::json;

enum class Mode {
  Cli,     // two-space indent; <, >, & escaped
  Reply,   // studio replies: compact; <, >, & left as they are
  Stream,  // event stream and tool server: compact; <, >, & escaped
};

// Numbers in shortest form (100 for a float 100, 0.5, 29.97002997002997), invalid UTF-8 as
// U+FFFD, U+2028/U+2029 always escaped. No trailing newline.
std::string Dump(const Ordered& v, Mode mode);
std::string Dump(const Sorted& v, Mode mode);

// The shortest text that reads back as f, as JSON writes numbers.
std::string FormatNumber(double f);

// Nesting allowed in JSON read from outside (request bodies, tool messages, caption files).
// A storyboard nests six levels; copying, writing and comparing a value recurse once per
// level, so an unbounded depth is a stack overflow waiting for its input.
inline constexpr int kMaxDepth = 200;

// Thrown by Parse when the input nests deeper than kMaxDepth.
struct TooDeep : std::runtime_error {
  TooDeep();
};

// nlohmann's parse with the nesting bounded: throws nlohmann's parse_error for malformed
// input and TooDeep for deep input. strict: only white space may follow the value;
// otherwise the first value is read and whatever follows it is ignored.
Sorted Parse(std::string_view text, bool strict = true);
Ordered ParseOrdered(std::string_view text, bool strict = true);

// Whether text that is already known to be valid JSON nests deeper than max.
bool DeeperThan(std::string_view text, int max);

// Appends s as a quoted JSON string.
void AppendString(std::string& out, std::string_view s, bool escape_html);

}  // namespace base::json
