/*
 * Runs the base string helpers and the UTF-8 decoder on literal inputs and compares the results
 * with fixed expectations. The tables are walked with EXPECT, not ASSERT, so one wrong row prints
 * its input and the rows after it still run. Tests share no state and can run in any order.
 */
#include "base/strings.h"

#include <gtest/gtest.h>

#include "base/utf8.h"

namespace {

TEST(Strings, Quote) {
  struct Case {
    std::string in, want;
  } cases[] = {
      {"Render", "\"Render\""},
      {"a\"b\\c", "\"a\\\"b\\\\c\""},
      {"tab\there\n", "\"tab\\there\\n\""},
      {"\x01", "\"\\x01\""},
      {"\x7f", "\"\\x7f\""},
      {"日本", "\"日本\""},
      {"bad\xff", "\"bad\\xff\""},
      {"\u2028", "\"\\u2028\""},
      // As Go's %q: every space but the ASCII one is escaped, and so is NUL.
      {std::string("a\0b", 3), "\"a\\x00b\""},
      {"a b", "\"a b\""},
      {"\u00a0", "\"\\u00a0\""},
      {"\u1680", "\"\\u1680\""},
      {"\u2000", "\"\\u2000\""},
      {"\u200a", "\"\\u200a\""},
      {"\u202f", "\"\\u202f\""},
      {"\u205f", "\"\\u205f\""},
      {"\u3000", "\"\\u3000\""},
      {"\u180e", "\"\\u180e\""},
      {"\u0600", "\"\\u0600\""},
      {"\U000e0041", "\"\\U000e0041\""},
      {"\u0085", "\"\\u0085\""},
      {"\u00e9\u2010\u3001", "\"\u00e9\u2010\u3001\""},  // letters and punctuation stay
  };
  for (const auto& c : cases) EXPECT_EQ(base::Quote(c.in), c.want) << c.in;
}

TEST(Strings, TrimAndFields) {
  // U+3000 at the end goes too, so trimming isn't limited to ASCII blanks.
  EXPECT_EQ(base::TrimSpace(" \t x y \u3000"), "x y");
  EXPECT_EQ(base::TrimSpace("   "), "");
  EXPECT_TRUE(base::IsBlank("\n \t"));
  EXPECT_EQ(base::Fields("  a  b\tc \n"), (std::vector<std::string>{"a", "b", "c"}));
  EXPECT_EQ(base::Split("a,,b", ","), (std::vector<std::string>{"a", "", "b"}));
  // The second argument is a set of characters, not a literal prefix or suffix.
  EXPECT_EQ(base::Trim("[[::1]]", "[]"), "::1");
}

TEST(UTF8, DecodeRejectsMalformed) {
  struct Case {
    std::string in;
    size_t runes;
    bool valid;
  } cases[] = {
      {"abc", 3, true}, {"é日😀", 3, true}, {"\xc0\x80", 2, false}, {"\xed\xa0\x80", 3, false}, {"\xe6\x97", 2, false},
  };
  for (const auto& c : cases) {
    // Each byte of these malformed sequences counts as one rune: ED A0 80 gives 3.
    EXPECT_EQ(base::utf8::RuneCount(c.in), c.runes) << c.in;
    EXPECT_EQ(base::utf8::Valid(c.in), c.valid) << c.in;
  }
}

}  // namespace
