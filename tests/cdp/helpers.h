// Shared by the browser-driver tests: a private temporary directory (so "frim-cdp-" profiles
// of other suites running at the same time never confuse the checks) and process lookups.
#pragma once

#include <dirent.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "cdp/cdp.h"
#include "image/image.h"

namespace cdptest {

// Threads a stand-in browser starts to answer a command late. Declared before the stand-in
// (whose handler starts them) and joined by a Joined declared after it, so that none outlives
// what it sends through.
class LateThreads {
 public:
  void Start(std::function<void()> fn) {
    std::lock_guard lock(mu_);
    threads_.emplace_back(std::move(fn));
  }
  void Join() {
    std::vector<std::jthread> all;
    {
      std::lock_guard lock(mu_);
      all.swap(threads_);
    }
  }
  struct Joined {
    LateThreads& late;
    ~Joined() { late.Join(); }
  };

 private:
  std::mutex mu_;
  std::vector<std::jthread> threads_;
};

// The page's settled screenshot, decoded: what the frame pipeline receives.
inline base::Result<image::RGBA> Capture(cdp::Browser& b, const base::Context& ctx) {
  std::string png = TRY(b.CapturePNG(ctx));
  return image::DecodePNG(png);
}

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

// A process's command line, its arguments NUL-separated as the kernel keeps them.
inline std::string CommandLine(int pid) {
  std::ifstream cmd("/proc/" + std::to_string(pid) + "/cmdline", std::ios::binary);
  std::stringstream ss;
  ss << cmd.rdbuf();
  return ss.str();
}

// Live (non-zombie) processes whose command line mentions `needle`.
inline std::vector<int> ProcessesMentioning(const std::string& needle) {
  std::vector<int> out;
  DIR* d = ::opendir("/proc");
  if (!d) return out;
  while (auto* e = ::readdir(d)) {
    int pid = std::atoi(e->d_name);
    if (pid <= 0 || pid == ::getpid()) continue;
    if (CommandLine(pid).find(needle) != std::string::npos) out.push_back(pid);
  }
  ::closedir(d);
  return out;
}

// Processes of the test's private temporary tree (every browser we start has its profile there).
inline std::vector<int> OurBrowsers() { return ProcessesMentioning(PrivateTmp::Dir()); }

}  // namespace cdptest
