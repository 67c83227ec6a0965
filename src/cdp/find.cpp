// Browser discovery: which executable a render starts when none is named.
#include <sys/stat.h>

#include <cstdlib>

#include "base/process.h"
#include "cdp/cdp.h"

namespace cdp {

namespace {

std::string env(const char* name) {
  const char* v = std::getenv(name);
  return v ? v : "";
}

// The path's metadata can be read and it is not a directory.
bool existsFile(const std::string& path) {
  struct stat st;
  return ::stat(path.c_str(), &st) == 0 && !S_ISDIR(st.st_mode);
}

}  // namespace

std::vector<std::string> chromeCandidates() {
  std::vector<std::string> out;
  for (const char* var : {"ProgramFiles", "ProgramFiles(x86)", "LocalAppData"}) {
    std::string base = env(var);
    if (base.empty()) continue;
    out.push_back(base + "\\Google\\Chrome\\Application\\chrome.exe");
    out.push_back(base + "\\Microsoft\\Edge\\Application\\msedge.exe");
  }
  // Linux and other Unix desktops: the names the browser packages install on PATH.
  for (const char* name : {"google-chrome", "google-chrome-stable", "chromium", "chromium-browser", "microsoft-edge"}) {
    if (auto p = base::LookPath(name)) out.push_back(*p);
  }
  // macOS application bundles, system-wide then per user.
  static constexpr const char* kBundles[] = {
      "/Applications/Google Chrome.app/Contents/MacOS/Google Chrome",
      "/Applications/Chromium.app/Contents/MacOS/Chromium",
      "/Applications/Microsoft Edge.app/Contents/MacOS/Microsoft Edge",
  };
  for (const char* b : kBundles) out.push_back(b);
  if (std::string home = env("HOME"); !home.empty()) {
    for (const char* b : kBundles) out.push_back(home + b);
  }
  return out;
}

base::Result<std::string> FindChrome(const std::string& explicitPath) {
  if (!explicitPath.empty()) {
    if (existsFile(explicitPath)) return explicitPath;
    return base::Fail("chrome path not found");
  }
  if (std::string p = env("FRIM_CHROME_PATH"); !p.empty() && existsFile(p)) return p;
  for (const auto& c : chromeCandidates()) {
    if (existsFile(c)) return c;
  }
  return base::Fail("chrome not found");
}

}  // namespace cdp
