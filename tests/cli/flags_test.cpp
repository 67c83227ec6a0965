/*
 * Feeds argument lists to the flag parser, the argument reorderer and the list splitter in
 * process, and compares the results with tables. Parse returns either an error with a message or a
 * status, and writes flag values through pointers into a fixture that is built anew for each case.
 * Parsing stops at the first word that is not a flag, which is why reorder exists: it brings flags
 * to the front before such a parse. The rows are the specification, so a change of behaviour shows
 * up as a changed row.
 */
#include "cli/flags.h"

#include <gtest/gtest.h>

namespace {

using cli::FlagSet;
using cli::reorder;
using cli::splitList;
using V = std::vector<std::string>;

// One flag of each kind the tests need. The set receives the addresses of the fields, so the
// object must stay in place while fs is used. The fields start as empty, false or 0, so a case
// that expects 30 or "frim.yaml" also shows that the default was stored.
struct Flags {
  FlagSet fs;
  std::string out;
  bool json = false;
  int fps = 0;
  double scale = 0;
  Flags() {
    fs.String("out", &out, "frim.yaml");
    fs.Bool("json", &json, false);
    fs.Int("fps", &fps, 30);
    fs.Float("scale", &scale, 1);
  }
};

// A boolean takes a value only after '=', so in "--json false" the word is left as the first
// positional. Integers follow their prefix: 030 is octal, 3*8 = 24, and 0o17 is 15. A lone "--" is
// dropped from the rest, while a lone "-" is kept and ends the flags.
TEST(Flags, AcceptedSyntax) {
  struct Case {
    V args;
    std::string out;
    bool json;
    int fps;
    double scale;
    V rest;
  } cases[] = {
      {{"-fps", "60"}, "frim.yaml", false, 60, 1, {}},
      {{"--fps=60", "x.yaml"}, "frim.yaml", false, 60, 1, {"x.yaml"}},
      {{"--json", "false"}, "frim.yaml", true, 30, 1, {"false"}},
      {{"--json=false"}, "frim.yaml", false, 30, 1, {}},
      {{"-json=T", "--json=F", "--json=1"}, "frim.yaml", true, 30, 1, {}},
      {{"--fps", "0x1e"}, "frim.yaml", false, 30, 1, {}},
      {{"--fps", "030"}, "frim.yaml", false, 24, 1, {}},
      {{"--fps", "0o17"}, "frim.yaml", false, 15, 1, {}},
      {{"--fps", "0b101"}, "frim.yaml", false, 5, 1, {}},
      {{"--fps", "1_000"}, "frim.yaml", false, 1000, 1, {}},
      {{"--fps", "-7"}, "frim.yaml", false, -7, 1, {}},
      {{"--scale", "2.5e-1"}, "frim.yaml", false, 30, 0.25, {}},
      {{"--scale", "1E3"}, "frim.yaml", false, 30, 1000, {}},
      {{"--out", "-x"}, "-x", false, 30, 1, {}},
      {{"a", "--fps", "5"}, "frim.yaml", false, 30, 1, {"a", "--fps", "5"}},
      {{"--", "--fps"}, "frim.yaml", false, 30, 1, {"--fps"}},
      {{"-", "--fps"}, "frim.yaml", false, 30, 1, {"-", "--fps"}},
  };
  for (const auto& c : cases) {
    Flags f;
    // The result must be tested before error() is read; the streamed message is evaluated only
    // when the assertion fails.
    auto r = f.fs.Parse(c.args);
    ASSERT_TRUE(r) << testing::PrintToString(c.args) << ": " << r.error().message();
    EXPECT_EQ(f.out, c.out);
    EXPECT_EQ(f.json, c.json) << testing::PrintToString(c.args);
    EXPECT_EQ(f.fps, c.fps) << testing::PrintToString(c.args);
    EXPECT_DOUBLE_EQ(f.scale, c.scale);
    EXPECT_EQ(f.fs.Args(), c.rest);
  }
}

// Messages name the flag with one dash however it was typed. Too large is told apart from
// malformed: 9999999999 has valid digits but exceeds a 32-bit int, while 08 fails because 8 is no
// octal digit.
TEST(Flags, Errors) {
  struct Case {
    V args;
    std::string want;
  } cases[] = {
      {{"--bogus"}, "flag provided but not defined: -bogus"},
      {{"--fps"}, "flag needs an argument: -fps"},
      {{"--fps", "demo.yaml"}, "invalid value \"demo.yaml\" for flag -fps: parse error"},
      {{"--fps", "99999999999999999999"}, "invalid value \"99999999999999999999\" for flag -fps: value out of range"},
      {{"--fps", "9999999999"}, "invalid value \"9999999999\" for flag -fps: value out of range"},
      {{"--fps", "1__0"}, "invalid value \"1__0\" for flag -fps: parse error"},
      {{"--fps", "_1"}, "invalid value \"_1\" for flag -fps: parse error"},
      {{"--fps", "08"}, "invalid value \"08\" for flag -fps: parse error"},
      {{"--scale", "1e999"}, "invalid value \"1e999\" for flag -scale: value out of range"},
      {{"--scale", "1.2.3"}, "invalid value \"1.2.3\" for flag -scale: parse error"},
      {{"--json=yes"}, "invalid boolean value \"yes\" for -json: parse error"},
      {{"---fps"}, "bad flag syntax: ---fps"},
      {{"-=x"}, "bad flag syntax: -=x"},
  };
  for (const auto& c : cases) {
    Flags f;
    auto r = f.fs.Parse(c.args);
    ASSERT_FALSE(r) << testing::PrintToString(c.args);
    EXPECT_EQ(r.error().message(), c.want);
  }
}

// Help is a successful parse with its own status, not an error, and it is recognised after other
// flags too.
TEST(Flags, HelpRequests) {
  for (const char* h : {"-h", "-help", "--h", "--help"}) {
    Flags f;
    auto r = f.fs.Parse({"--fps", "5", h});
    ASSERT_TRUE(r) << h;
    EXPECT_EQ(*r, cli::Parsed::Help) << h;
  }
}

TEST(Flags, Reorder) {
  // Names without dashes of the flags that take no value. Others pull the next word along: --fps
  // moves with 60, but --headed moves alone.
  std::set<std::string> bools = {"headed", "json"};
  struct Case {
    V in, want;
  } cases[] = {
      {{"demo.yaml", "--fps", "60", "--headed"}, {"--fps", "60", "--headed", "demo.yaml"}},
      {{"demo.yaml", "--fps"}, {"--fps", "demo.yaml"}},
      {{"--out", "-x"}, {"--out", "-x"}},
      {{"a", "--", "--b"}, {"a", "--b"}},
      {{"--", "-x"}, {"-x"}},
      {{"--json", "false"}, {"--json", "false"}},
      {{"x", "--name=Demo", "y"}, {"--name=Demo", "x", "y"}},
      {{"x", "--name", "Demo"}, {"--name", "Demo", "x"}},
      {{"-h", "x"}, {"-h", "x"}},
      {{"", "-", "--fps=3"}, {"--fps=3", "", "-"}},
  };
  for (const auto& c : cases) EXPECT_EQ(reorder(c.in, bools), c.want) << testing::PrintToString(c.in);
}

// Items are trimmed and empty ones dropped, so "en, ja,,fr " gives three items and " , " none.
TEST(Flags, SplitList) {
  struct Case {
    std::string in;
    V want;
  } cases[] = {
      {"en, ja,,fr ", {"en", "ja", "fr"}}, {" , ", {}}, {"", {}}, {"   ", {}}, {"mp4,gif", {"mp4", "gif"}},
  };
  for (const auto& c : cases) EXPECT_EQ(splitList(c.in), c.want) << c.in;
}

}  // namespace
