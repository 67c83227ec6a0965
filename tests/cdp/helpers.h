// Shared by the browser-driver tests: a private temporary directory (so "frim-cdp-" profiles
// of other suites running at the same time never confuse the checks) and process lookups.
#pragma once

#include <dirent.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace cdptest {

// Points TMPDIR at a fresh directory for the whole test binary.
class PrivateTmp : public ::testing::Environment {
 public:
  void SetUp() override {
    std::string tmpl = (std::filesystem::temp_directory_path() / "frim-cdp-test-XXXXXX").string();
    ASSERT_NE(::mkdtemp(tmpl.data()), nullptr);
    dir_ = tmpl;
    ::setenv("TMPDIR", dir_.c_str(), 1);
    Dir() = dir_;
  }
  void TearDown() override {
    std::error_code ec;
    std::filesystem::remove_all(dir_, ec);
  }
  static std::string& Dir() {
    static std::string d;
    return d;
  }

 private:
  std::string dir_;
};

// Profile directories ("frim-cdp-*") left in the private temporary directory.
inline std::vector<std::string> ProfileDirs() {
  std::vector<std::string> out;
  std::error_code ec;
  for (auto& e : std::filesystem::directory_iterator(PrivateTmp::Dir(), ec)) {
    std::string n = e.path().filename().string();
    if (n.rfind("frim-cdp-", 0) == 0) out.push_back(n);
  }
  return out;
}

// Live (non-zombie) processes whose command line mentions `needle`.
inline std::vector<int> ProcessesMentioning(const std::string& needle) {
  std::vector<int> out;
  DIR* d = ::opendir("/proc");
  if (!d) return out;
  while (auto* e = ::readdir(d)) {
    int pid = std::atoi(e->d_name);
    if (pid <= 0 || pid == ::getpid()) continue;
    std::ifstream cmd("/proc/" + std::to_string(pid) + "/cmdline", std::ios::binary);
    std::stringstream ss;
    ss << cmd.rdbuf();
    if (ss.str().find(needle) != std::string::npos) out.push_back(pid);
  }
  ::closedir(d);
  return out;
}

// Processes of the test's private temporary tree (every browser we start has its profile there).
inline std::vector<int> OurBrowsers() { return ProcessesMentioning(PrivateTmp::Dir()); }

}  // namespace cdptest
