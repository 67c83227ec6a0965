/*
 * Turns command-line words into typed values. Commands register their variables on a FlagSet, then
 * parseFlags reorders the arguments and runs Parse, which calls parseOne until the flags end.
 * parseOne finds the flag by name and calls its stored setter, which converts the text with
 * ParseInt, ParseFloat or ParseBool and writes to the caller's variable. What is left over becomes
 * Args().
 */
#include "cli/flags.h"

#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <limits>

#include "base/strings.h"

namespace cli {

namespace {

base::Error ParseError() { return base::Error("parse error"); }
base::Error RangeError() { return base::Error("value out of range"); }

// Underscores must sit between digits (or right after a base prefix), as in source code.
bool UnderscoreOK(const std::string& s) {
  char saw = '^';  // ^ start, 0 digit or prefix, _ underscore, ! other
  size_t i = 0;
  bool hex = false;
  if (s.size() >= 2 && s[0] == '0') {
    // Setting bit 0x20 lowers an ASCII letter, so "0X" and "0x" are treated alike.
    char c = static_cast<char>(s[1] | 0x20);
    if (c == 'x' || c == 'o' || c == 'b') {
      hex = c == 'x';
      i = 2;
      // The prefix counts as a digit, which is what allows "0x_ff".
      saw = '0';
    }
  }
  for (; i < s.size(); ++i) {
    char c = s[i];
    bool digit = (c >= '0' && c <= '9') || (hex && ((c | 0x20) >= 'a' && (c | 0x20) <= 'f'));
    if (digit) {
      saw = '0';
    } else if (c == '_') {
      // Rejects a leading or doubled underscore: "1_000" passes, "_1" and "1__0" do not.
      if (saw != '0') return false;
      saw = '_';
    } else {
      if (saw == '_') return false;
      saw = '!';
    }
  }
  // An underscore as the last character has no digit after it, as in "10_".
  return saw != '_';
}

}  // namespace

// Strips the sign, picks the base from the prefix, then builds the magnitude unsigned and applies
// the sign last. bits must be 1 to 64, since it sets a shift width.
base::Result<int64_t> ParseInt(const std::string& in, int bits) {
  std::string s = in;
  bool neg = false;
  if (!s.empty() && (s[0] == '+' || s[0] == '-')) {
    neg = s[0] == '-';
    s = s.substr(1);
  }
  if (s.empty()) return base::Fail(ParseError());
  int base = 10;
  bool prefixed = false;
  std::string digits = s;
  // A leading zero alone means octal: "010" is 8 and "08" is a parse error. A single "0" stays
  // decimal, because stripping it would leave no digits.
  if (s[0] == '0') {
    if (s.size() >= 2 && (s[1] == 'x' || s[1] == 'X')) {
      base = 16, digits = s.substr(2), prefixed = true;
    } else if (s.size() >= 2 && (s[1] == 'o' || s[1] == 'O')) {
      base = 8, digits = s.substr(2), prefixed = true;
    } else if (s.size() >= 2 && (s[1] == 'b' || s[1] == 'B')) {
      base = 2, digits = s.substr(2), prefixed = true;
    } else if (s.size() > 1) {
      base = 8, digits = s.substr(1);
    }
  }
  if (s.find('_') != std::string::npos) {
    if (!UnderscoreOK(s)) return base::Fail(ParseError());
  }
  (void)prefixed;
  uint64_t v = 0;
  bool overflow = false;
  bool any = false;
  // The negative side reaches one further: with 8 bits the limit is 128 after a minus and 127
  // otherwise.
  const uint64_t limit = neg ? (uint64_t{1} << (bits - 1)) : (uint64_t{1} << (bits - 1)) - 1;
  for (char c : digits) {
    if (c == '_') continue;
    int d;
    if (c >= '0' && c <= '9') d = c - '0';
    else if ((c | 0x20) >= 'a' && (c | 0x20) <= 'z') d = (c | 0x20) - 'a' + 10;
    else return base::Fail(ParseError());
    // Letters were mapped to 10 and up, so this one test rejects "12a", "0b2" and "0xg".
    if (d >= base) return base::Fail(ParseError());
    any = true;
    // After an overflow the loop still checks the remaining characters, so a long number with a
    // stray letter reports a parse error, not a range error.
    if (!overflow) {
      // Tested before multiplying, because the unsigned product would wrap and could land below
      // limit.
      if (v > (std::numeric_limits<uint64_t>::max() - static_cast<uint64_t>(d)) / static_cast<uint64_t>(base)) {
        overflow = true;
      } else {
        v = v * static_cast<uint64_t>(base) + static_cast<uint64_t>(d);
        if (v > limit) overflow = true;
      }
    }
  }
  // Catches a bare prefix such as "0x".
  if (!any) return base::Fail(ParseError());
  if (overflow) return base::Fail(RangeError());
  // Negated while unsigned: for 2^63 this gives the bit pattern of the smallest int64_t, where
  // negating a signed value would overflow.
  if (neg) return static_cast<int64_t>(0 - v);
  return static_cast<int64_t>(v);
}

// Checks the notation by hand and leaves the conversion to strtod. Infinities and NaN are valid
// results, so a caller that needs a finite number must test for it, as parseAt does.
base::Result<double> ParseFloat(const std::string& in) {
  std::string s = in;
  if (s.find('_') != std::string::npos) {
    // Underscores only in prefixed (hexadecimal) literals, between digits.
    std::string body = (!s.empty() && (s[0] == '+' || s[0] == '-')) ? s.substr(1) : s;
    if (!(body.size() > 2 && body[0] == '0' && (body[1] | 0x20) == 'x') || !UnderscoreOK(body)) {
      return base::Fail(ParseError());
    }
    std::string t;
    for (char c : s)
      if (c != '_') t += c;
    s = t;
  }
  std::string lower = base::ToLowerASCII(s);
  std::string body = lower;
  double sign = 1;
  if (!body.empty() && (body[0] == '+' || body[0] == '-')) {
    sign = body[0] == '-' ? -1 : 1;
    body = body.substr(1);
  }
  if (body == "inf" || body == "infinity") return sign * std::numeric_limits<double>::infinity();
  if (body == "nan") return std::numeric_limits<double>::quiet_NaN();
  // Only the characters of decimal or hexadecimal float notation; strtod is lenient about the rest.
  if (body.empty()) return base::Fail(ParseError());
  bool hex = body.size() > 2 && body[0] == '0' && body[1] == 'x';
  bool digits = false, dot = false, exp = false;
  for (size_t i = hex ? 2 : 0; i < body.size(); ++i) {
    char c = body[i];
    // In hexadecimal "e" is a digit, so the exponent there is marked by "p". Exponent digits are
    // decimal in both notations.
    bool isdig = (c >= '0' && c <= '9') || (hex && !exp && c >= 'a' && c <= 'f');
    if (isdig) {
      digits = true;
    } else if (c == '.' && !dot && !exp) {
      dot = true;
    } else if (((!hex && c == 'e') || (hex && c == 'p')) && digits && !exp) {
      exp = true;
      if (i + 1 < body.size() && (body[i + 1] == '+' || body[i + 1] == '-')) ++i;
      if (i + 1 >= body.size()) return base::Fail(ParseError());
      // exponent digits must be decimal
      for (size_t k = i + 1; k < body.size(); ++k)
        if (body[k] < '0' || body[k] > '9') return base::Fail(ParseError());
      break;
    } else {
      return base::Fail(ParseError());
    }
  }
  // Stops "." on its own, which passes the loop without a single digit.
  if (!digits) return base::Fail(ParseError());
  if (hex && !exp) return base::Fail(ParseError());  // hexadecimal floats need a p exponent
  errno = 0;
  char* end = nullptr;
  double v = std::strtod(s.c_str(), &end);
  if (end != s.c_str() + s.size()) return base::Fail(ParseError());
  // ERANGE is also set on underflow. Only an overflow such as "1e999" is an error; "1e-999"
  // returns the tiny or zero value strtod produced.
  if (errno == ERANGE && std::isinf(v)) return base::Fail(RangeError());
  return v;
}

base::Result<bool> ParseBool(const std::string& s) {
  if (s == "1" || s == "t" || s == "T" || s == "TRUE" || s == "true" || s == "True") return true;
  if (s == "0" || s == "f" || s == "F" || s == "FALSE" || s == "false" || s == "False") return false;
  return base::Fail(ParseError());
}

// Writes the default at once, so the target is set even if the flag never appears. The setter
// keeps the raw pointer, so the variable must outlive parsing; the same holds for the other three
// kinds.
void FlagSet::String(const std::string& name, std::string* target, std::string def) {
  *target = std::move(def);
  flags_[name] = Flag{false, [target](const std::string& v) -> base::Result<void> {
                        *target = v;
                        return {};
                      }};
}

void FlagSet::Bool(const std::string& name, bool* target, bool def) {
  *target = def;
  flags_[name] = Flag{true, [target](const std::string& v) -> base::Result<void> {
                        *target = TRY(ParseBool(v));
                        return {};
                      }};
}

void FlagSet::Int(const std::string& name, int* target, int def) {
  *target = def;
  flags_[name] = Flag{false, [target](const std::string& v) -> base::Result<void> {
                        // Go's int is 64 bits; beyond ours is still out of range.
                        int64_t x = TRY(ParseInt(v, 64));
                        // Tested before the narrowing cast, so an out-of-range value leaves the
                        // target unchanged.
                        if (x < std::numeric_limits<int>::min() || x > std::numeric_limits<int>::max())
                          return base::Fail(RangeError());
                        *target = static_cast<int>(x);
                        return {};
                      }};
}

void FlagSet::Float(const std::string& name, double* target, double def) {
  *target = def;
  flags_[name] = Flag{false, [target](const std::string& v) -> base::Result<void> {
                        *target = TRY(ParseFloat(v));
                        return {};
                      }};
}

// Handles one flag at the front of args and removes the words it used. More means a flag was set;
// Done means the rest is positional.
base::Result<FlagSet::Step> FlagSet::parseOne(std::vector<std::string>& args) {
  if (args.empty()) return Step::Done;
  const std::string s = args.front();
  // An empty word and a lone "-" are positional and stay in args, while a bare "--" below is
  // removed.
  if (s.size() < 2 || s[0] != '-') return Step::Done;
  size_t minuses = 1;
  if (s[1] == '-') {
    minuses = 2;
    if (s.size() == 2) {
      args.erase(args.begin());
      return Step::Done;
    }
  }
  std::string name = s.substr(minuses);
  if (name.empty() || name[0] == '-' || name[0] == '=') return base::Fail("bad flag syntax: " + s);
  args.erase(args.begin());
  bool has_value = false;
  std::string value;
  // Starts at 1 because an "=" at 0 was rejected above. The first "=" splits, so "a=b=c" is flag a
  // with value "b=c".
  for (size_t i = 1; i < name.size(); ++i) {
    if (name[i] == '=') {
      value = name.substr(i + 1);
      has_value = true;
      name = name.substr(0, i);
      break;
    }
  }
  auto it = flags_.find(name);
  if (it == flags_.end()) {
    // Help is looked at only after the lookup fails, so a command could register its own "h" flag.
    if (name == "help" || name == "h") return Step::Help;
    return base::Fail("flag provided but not defined: -" + name);
  }
  // A boolean never takes the next word: "-open false" sets open to true and leaves "false" as a
  // positional argument.
  if (it->second.is_bool) {
    if (has_value) {
      if (auto r = it->second.set(value); !r) {
        return base::Fail(fmt::format("invalid boolean value {} for -{}: {}", base::Quote(value), name, r.error().message()));
      }
    } else {
      (void)it->second.set("true");
    }
  } else {
    // The next word is taken even if it starts with a dash, which is how "--silence-threshold -35"
    // works.
    if (!has_value && !args.empty()) {
      has_value = true;
      value = args.front();
      args.erase(args.begin());
    }
    if (!has_value) return base::Fail("flag needs an argument: -" + name);
    if (auto r = it->second.set(value); !r) {
      return base::Fail(fmt::format("invalid value {} for flag -{}: {}", base::Quote(value), name, r.error().message()));
    }
  }
  return Step::More;
}

base::Result<Parsed> FlagSet::Parse(const std::vector<std::string>& in) {
  std::vector<std::string> args = in;
  for (;;) {
    Step step = TRY(parseOne(args));
    if (step == Step::Help) return Parsed::Help;
    if (step == Step::Done) break;
  }
  // Reached only when the flags end normally; after help or an error, Args() keeps its former
  // content.
  rest_ = std::move(args);
  return Parsed::Flags;
}

// Lets flags follow positional arguments, which Parse alone would not allow: "a.yaml --fps 30"
// becomes "--fps 30 a.yaml". Order within each group is kept.
std::vector<std::string> reorder(const std::vector<std::string>& args, const std::set<std::string>& bools) {
  std::vector<std::string> flags, positional;
  for (size_t i = 0; i < args.size(); ++i) {
    const std::string& t = args[i];
    if (t == "--") {
      for (size_t k = i + 1; k < args.size(); ++k) positional.push_back(args[k]);
      break;
    }
    if (t.empty() || t[0] != '-' || t == "-") {
      positional.push_back(t);
      continue;
    }
    flags.push_back(t);
    std::string name = t.substr(0, t.find('='));
    name.erase(0, name.find_first_not_of('-') == std::string::npos ? name.size() : name.find_first_not_of('-'));
    // Has to agree with parseOne on which flags use the next word. Help is excluded so that it
    // does not pull a positional argument forward.
    bool takes_value = name != "h" && name != "help" && !bools.count(name) && t.find('=') == std::string::npos;
    if (takes_value && i + 1 < args.size()) {
      flags.push_back(args[i + 1]);
      ++i;
    }
  }
  flags.insert(flags.end(), positional.begin(), positional.end());
  return flags;
}

std::vector<std::string> splitList(const std::string& value) {
  std::vector<std::string> out;
  if (base::IsBlank(value)) return out;
  for (const auto& piece : base::Split(value, ",")) {
    auto t = base::TrimSpace(piece);
    if (!t.empty()) out.emplace_back(t);
  }
  return out;
}

// bools must name every boolean flag of fs. If "ci" were left out, "--ci a.yaml --fps 30" would
// keep a.yaml right behind --ci; Parse would stop there and --fps would end up in Args().
ParseOutcome parseFlags(FlagSet& fs, const std::vector<std::string>& args, const std::set<std::string>& bools,
                        const std::string& usage) {
  auto r = fs.Parse(reorder(args, bools));
  if (r && *r == Parsed::Flags) return {true, 0};
  // A result that is not Flags can only be Help here.
  if (r) {
    std::fputs((usage + "\n").c_str(), stdout);
    std::fflush(stdout);
    return {false, 0};
  }
  std::fputs((r.error().message() + "\n").c_str(), stderr);
  return {false, 2};
}

}  // namespace cli
