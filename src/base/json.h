// One JSON writer for every output of the program. Records build an ordered_json with
// their fields in declaration order; ad-hoc objects use json, whose keys sort themselves.
#pragma once

#include <string>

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

// Appends s as a quoted JSON string.
void AppendString(std::string& out, std::string_view s, bool escape_html);

}  // namespace base::json
