// Helpers shared by the tests: run the real frim binary, make scratch directories.
#pragma once

#include <cstdlib>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace frimtest {

struct RunResult {
  int status = -1;
  std::string out;
  std::string err;
};

// Path of the frim binary under test (FRIM_BIN, set by ctest).
std::string FrimBin();
// Source tree root (FRIM_SOURCE_DIR, set by ctest).
std::string SourceDir();

// Runs frim with args in dir (empty: current), feeding `input` on stdin.
RunResult RunFrim(const std::vector<std::string>& args, const std::string& dir = "", const std::string& input = "",
                  const std::map<std::string, std::string>& env = {});
// Runs any program the same way.
RunResult RunProgram(const std::string& path, const std::vector<std::string>& args, const std::string& dir = "",
                     const std::string& input = "", const std::map<std::string, std::string>& env = {});

// A fresh directory under the system temp location, removed at destruction.
class Scratch {
 public:
  Scratch();
  ~Scratch();
  Scratch(const Scratch&) = delete;
  Scratch& operator=(const Scratch&) = delete;
  const std::string& path() const { return path_; }
  // Writes a file (creating parent directories) and returns its absolute path.
  std::string Write(const std::string& rel, const std::string& content) const;
  std::string Read(const std::string& rel) const;
  bool Exists(const std::string& rel) const;

 private:
  std::string path_;
};

// Sets (or unsets, with nullopt) an environment variable until the end of the scope.
class ScopedEnv {
 public:
  ScopedEnv(const char* name, std::optional<std::string> value) : name_(name) {
    if (const char* old = std::getenv(name)) old_ = old;
    if (value) setenv(name, value->c_str(), 1);
    else unsetenv(name);
  }
  ~ScopedEnv() {
    if (old_) setenv(name_, old_->c_str(), 1);
    else unsetenv(name_);
  }
  ScopedEnv(const ScopedEnv&) = delete;
  ScopedEnv& operator=(const ScopedEnv&) = delete;

 private:
  const char* name_;
  std::optional<std::string> old_;
};

}  // namespace frimtest
