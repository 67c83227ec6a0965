// A hostile workspace for the confinement tests: "ws" beside an "outside" directory whose
// bytes no command may change, links planted at the names frim writes, and the frim binary run
// under a time limit so that a hang fails the test instead of stalling it.
#pragma once

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <functional>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "support/support.h"

namespace confinement {

namespace fs = std::filesystem;

// Long enough for a loaded machine, short enough that a command blocked for ever is caught.
inline constexpr int kLimitSeconds = 20;

// Runs frim under coreutils' timeout; status 137 means it had to be killed.
inline frimtest::RunResult RunFrimBounded(const std::vector<std::string>& args, const std::string& input = "",
                                          int seconds = kLimitSeconds,
                                          const std::map<std::string, std::string>& env = {}) {
  std::vector<std::string> full = {"-s", "KILL", std::to_string(seconds), frimtest::FrimBin()};
  full.insert(full.end(), args.begin(), args.end());
  return frimtest::RunProgram("timeout", full, "", input, env);
}

// Every entry under dir, recursively, relative to it, with the size and a hash of each
// regular file's bytes.
inline std::vector<std::string> Snapshot(const std::string& dir) {
  std::vector<std::string> out;
  for (auto it = fs::recursive_directory_iterator(dir); it != fs::recursive_directory_iterator(); ++it) {
    std::string rel = fs::relative(it->path(), dir).string();
    if (it->is_regular_file()) {
      std::ifstream f(it->path(), std::ios::binary);
      std::string bytes(std::istreambuf_iterator<char>(f), {});
      rel += " " + std::to_string(bytes.size()) + " bytes #" + std::to_string(std::hash<std::string>{}(bytes));
    }
    out.push_back(rel);
  }
  std::sort(out.begin(), out.end());
  return out;
}

class Hostile : public testing::Test {
 protected:
  void SetUp() override {
    ws = tmp.path() + "/ws";
    outside = tmp.path() + "/outside";
    ResetOutside();
    fs::create_directories(ws);
    before = Snapshot(outside);
  }
  // Puts the outside back as it was, so that one row's damage does not fail the next.
  void ResetOutside() {
    std::error_code ec;
    fs::remove_all(outside, ec);
    tmp.Write("outside/victim.txt", "precious bytes\n");
  }
  void TearDown() override { EXPECT_EQ(Snapshot(outside), before) << "the outside directory changed"; }

  // Plants a link at rel (replacing what is there) pointing at target.
  void Plant(const std::string& rel, const std::string& target) {
    std::string p = ws + "/" + rel;
    fs::create_directories(fs::path(p).parent_path());
    std::error_code ec;
    fs::remove_all(p, ec);
    fs::create_symlink(target, p);
  }
  std::string Read(const std::string& rel) const { return tmp.Read("ws/" + rel); }

  frimtest::Scratch tmp;
  std::string ws, outside;
  std::vector<std::string> before;
};

}  // namespace confinement
