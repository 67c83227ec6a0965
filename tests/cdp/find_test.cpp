// Browser discovery: an explicit path, FRIM_CHROME_PATH, then the usual install places in order.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdlib>
#include <memory>
#include <optional>

#include "cdp/cdp.h"
#include "support/support.h"

namespace {

using frimtest::ScopedEnv;

// Writes the file and makes it executable; 0755 adds the execute bits for everybody. The body can
// be a bare shebang, because the tests compare paths and nothing else about the browser.
std::string Exe(const frimtest::Scratch& s, const std::string& rel, const std::string& body) {
  std::string p = s.Write(rel, body);
  ::chmod(p.c_str(), 0755);
  return p;
}

// An environment with no browser anywhere FindChrome looks, unless a case adds one.
struct Isolated {
  // Must stay the first member: path and home call s.path() in their initialisers, and members are
  // initialised in declaration order. Destruction runs in reverse, so the variables go before the
  // directory.
  frimtest::Scratch s;
  ScopedEnv chrome{"FRIM_CHROME_PATH", std::nullopt};
  ScopedEnv pf{"ProgramFiles", std::nullopt};
  ScopedEnv pf86{"ProgramFiles(x86)", std::nullopt};
  ScopedEnv lad{"LocalAppData", std::nullopt};
  // Replaces the whole search path, so a browser installed on the machine running the test cannot
  // be picked up through it.
  ScopedEnv path{"PATH", s.path() + "/bin"};
  ScopedEnv home{"HOME", s.path() + "/home"};
};

TEST(FindChrome, ExplicitPathOnly) {
  Isolated iso;
  std::string chrome = Exe(iso.s, "chrome", "#!/bin/sh\n");
  // A decoy: with an explicit path given, the two failing cases must not fall back to this
  // browser.
  std::string onPath = Exe(iso.s, "bin/chromium", "#!/bin/sh\n");
  // Written only to bring the directory adir into being.
  iso.s.Write("adir/x", "");
  struct Case {
    std::string explicitPath, want, err;
  };
  const Case cases[] = {
      {chrome, chrome, ""},
      {iso.s.path() + "/adir", "", "chrome path not found"},  // a directory, though a browser is on PATH
      {iso.s.path() + "/missing", "", "chrome path not found"},
  };
  // An empty err marks a case that must succeed with want; otherwise the message must match err
  // exactly.
  for (const auto& c : cases) {
    auto r = cdp::FindChrome(c.explicitPath);
    if (c.err.empty()) {
      ASSERT_TRUE(r) << c.explicitPath;
      EXPECT_EQ(*r, c.want);
    } else {
      ASSERT_FALSE(r) << c.explicitPath;
      EXPECT_EQ(r.error().message(), c.err);
    }
  }
}

TEST(FindChrome, DiscoveryOrder) {
  struct Case {
    std::string name;
    std::vector<std::string> files;                          // created (relative to the scratch dir)
    std::vector<std::pair<const char*, std::string>> vars;   // variable -> value (relative, "" = absolute as is)
    std::string want;                                        // relative; empty: "chrome not found"
  };
  // On a POSIX file system a backslash is an ordinary character, so each "pf\\Google\\..." entry
  // is a single file name in the scratch directory. With ProgramFiles set to <scratch>/pf, the
  // expected result is <scratch>/pf\Google\Chrome\Application\chrome.exe, the same string as the
  // file created.
  const Case cases[] = {
      {"nothing anywhere", {}, {}, ""},
      {"variable names a file", {"env/chrome", "bin/chromium"}, {{"FRIM_CHROME_PATH", "env/chrome"}}, "env/chrome"},
      {"variable naming a missing file is ignored",
       {"bin/chromium"},
       {{"FRIM_CHROME_PATH", "env/missing"}},
       "bin/chromium"},
      {"Chrome before Edge within a base",
       {"pf\\Google\\Chrome\\Application\\chrome.exe", "pf\\Microsoft\\Edge\\Application\\msedge.exe"},
       {{"ProgramFiles", "pf"}},
       "pf\\Google\\Chrome\\Application\\chrome.exe"},
      {"bases keep their order",
       {"x86\\Google\\Chrome\\Application\\chrome.exe", "pf\\Microsoft\\Edge\\Application\\msedge.exe"},
       {{"ProgramFiles", "pf"}, {"ProgramFiles(x86)", "x86"}},
       "pf\\Microsoft\\Edge\\Application\\msedge.exe"},
      {"without ProgramFiles the x86 base comes first",
       {"x86\\Microsoft\\Edge\\Application\\msedge.exe", "lad\\Google\\Chrome\\Application\\chrome.exe"},
       {{"ProgramFiles(x86)", "x86"}, {"LocalAppData", "lad"}},
       "x86\\Microsoft\\Edge\\Application\\msedge.exe"},
      {"Windows locations before PATH",
       {"lad\\Google\\Chrome\\Application\\chrome.exe", "bin/google-chrome"},
       {{"LocalAppData", "lad"}},
       "lad\\Google\\Chrome\\Application\\chrome.exe"},
      {"PATH names in order", {"bin/chromium", "bin/google-chrome-stable"}, {}, "bin/google-chrome-stable"},
      {"Edge on PATH", {"bin/microsoft-edge"}, {}, "bin/microsoft-edge"},
      {"macOS bundle under HOME",
       {"home/Applications/Chromium.app/Contents/MacOS/Chromium"},
       {},
       "home/Applications/Chromium.app/Contents/MacOS/Chromium"},
      {"PATH before bundles",
       {"home/Applications/Chromium.app/Contents/MacOS/Chromium", "bin/chromium-browser"},
       {},
       "bin/chromium-browser"},
  };
  for (const auto& c : cases) {
    // Built anew for each case, so files and variables of one case cannot decide the next.
    Isolated iso;
    for (const auto& f : c.files) Exe(iso.s, f, "#!/bin/sh\n");
    // Keeps the overrides alive until FindChrome has run. Declared after iso, they are destroyed
    // before it, so the case's values come off before those of Isolated.
    std::vector<std::unique_ptr<ScopedEnv>> vars;
    for (const auto& [k, v] : c.vars) vars.push_back(std::make_unique<ScopedEnv>(k, iso.s.path() + "/" + v));
    auto r = cdp::FindChrome("");
    if (c.want.empty()) {
      // The message may read *r because it is evaluated only when the assertion fails, that is,
      // when r does hold a path.
      ASSERT_FALSE(r) << c.name << ": " << *r;
      EXPECT_EQ(r.error().message(), "chrome not found") << c.name;
    } else {
      ASSERT_TRUE(r) << c.name << ": " << r.error().message();
      EXPECT_EQ(*r, iso.s.path() + "/" + c.want) << c.name;
    }
  }
}

}  // namespace
