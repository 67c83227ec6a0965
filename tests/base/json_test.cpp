/*
 * Fixes the exact text the JSON writer produces: number formats, the three output modes, key order
 * and the handling of broken UTF-8. Results are compared as whole strings, so a change in spacing
 * or escaping shows up here.
 */
#include "base/json.h"

#include <gtest/gtest.h>

namespace {

using base::json::Dump;
using base::json::Mode;
using base::json::Ordered;
using base::json::Sorted;

// The bounds of plain notation are tested from both sides: 0.000001 is written out but 1e-7 takes
// an exponent, as does 1e21. Whole doubles lose their fraction, so 100.0 gives "100".
TEST(JSON, Numbers) {
  struct Case {
    double in;
    const char* want;
  } cases[] = {
      {100.0, "100"}, {0.5, "0.5"}, {29.97002997002997, "29.97002997002997"}, {-3, "-3"},
      {1e21, "1e+21"}, {1e-7, "1e-7"}, {0.000001, "0.000001"}, {123456789.125, "123456789.125"}, {0, "0"},
  };
  for (const auto& c : cases) EXPECT_EQ(base::json::FormatNumber(c.in), c.want) << c.in;
}

TEST(JSON, Modes) {
  Ordered v;
  // The keys are not in alphabetical order, so sorted output would fail. Stream and Cli escape the
  // angle brackets and ampersand; Reply leaves them.
  v["z"] = "<a&b>";
  v["a"] = Ordered::array({1, 2.5});
  v["e"] = Ordered::object();
  v["l"] = Ordered::array();
  v["s"] = "line\u2028sep\x01\t";
  EXPECT_EQ(Dump(v, Mode::Stream),
            R"({"z":"\u003ca\u0026b\u003e","a":[1,2.5],"e":{},"l":[],"s":"line\u2028sep\u0001\t"})");
  EXPECT_EQ(Dump(v, Mode::Reply), R"({"z":"<a&b>","a":[1,2.5],"e":{},"l":[],"s":"line\u2028sep\u0001\t"})");
  EXPECT_EQ(Dump(v, Mode::Cli),
            "{\n  \"z\": \"\\u003ca\\u0026b\\u003e\",\n  \"a\": [\n    1,\n    2.5\n  ],\n  \"e\": {},\n  \"l\": [],\n"
            "  \"s\": \"line\\u2028sep\\u0001\\t\"\n}");
}

TEST(JSON, AdHocObjectsSortKeys) {
  Sorted v;
  v["b"] = 1;
  v["a"] = nullptr;
  v["c"] = true;
  EXPECT_EQ(Dump(v, Mode::Stream), R"({"a":null,"b":1,"c":true})");
}

TEST(JSON, InvalidUTF8BecomesReplacement) {
  // The literal is split because a hex escape takes in every hex digit after it, and "b" is one.
  Ordered v = std::string("a\xff") + "b";
  // nlohmann refuses to build invalid strings in some paths; the writer must not.
  EXPECT_EQ(Dump(v, Mode::Reply), "\"a\\ufffdb\"");
}

}  // namespace
