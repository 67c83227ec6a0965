// Command-line flags with the syntax users know from Go tools: one or two dashes, "=value",
// boolean spellings, integers in source notation. The parser prints nothing; it returns errors.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "base/error.h"

namespace cli {

// What the arguments asked for: flags to act on, or the usage text (not a failure).
enum class Parsed { Flags, Help };

class FlagSet {
 public:
  void String(const std::string& name, std::string* target, std::string def);
  void Bool(const std::string& name, bool* target, bool def);
  void Int(const std::string& name, int* target, int def);
  void Float(const std::string& name, double* target, double def);

  // Parses flags up to the first positional argument; -h/-help stops there with Parsed::Help.
  base::Result<Parsed> Parse(const std::vector<std::string>& args);
  const std::vector<std::string>& Args() const { return rest_; }

 private:
  struct Flag {
    bool is_bool = false;
    std::function<base::Result<void>(const std::string&)> set;
  };
  enum class Step { More, Done, Help };
  base::Result<Step> parseOne(std::vector<std::string>& args);
  std::map<std::string, Flag> flags_;
  std::vector<std::string> rest_;
};

// Moves every flag token (with its value) ahead of the positional arguments.
std::vector<std::string> reorder(const std::vector<std::string>& args, const std::set<std::string>& bools);

// "en, ja,,fr " -> en, ja, fr.
std::vector<std::string> splitList(const std::string& value);

// Integer and decimal notations accepted for flag values; errors read "parse error" or
// "value out of range".
base::Result<int64_t> ParseInt(const std::string& s, int bits);
base::Result<double> ParseFloat(const std::string& s);
base::Result<bool> ParseBool(const std::string& s);

struct ParseOutcome {
  bool ok;
  int status;
};
// Runs fs over reorder(args, bools). Help: usage + "\n" on stdout, {false, 0}. Any other error:
// its text + "\n" on stderr, {false, 2}.
ParseOutcome parseFlags(FlagSet& fs, const std::vector<std::string>& args, const std::set<std::string>& bools,
                        const std::string& usage);

}  // namespace cli
