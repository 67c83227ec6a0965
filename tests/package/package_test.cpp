// The Debian package of this tree: built with CPack, installed with dpkg, run from where it
// was installed, removed again.
//
// dpkg installs into a throw-away root that starts with a copy of the machine's package
// database, so the package's dependencies are checked against what this machine has, while
// the machine itself (its files and its package database) is left exactly as it was.
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>

#include "base/strings.h"
#include "support/support.h"

namespace {

namespace fs = std::filesystem;
using frimtest::RunProgram;
using frimtest::Scratch;

std::string buildDir() { return fs::path(frimtest::FrimBin()).parent_path().string(); }

std::string slurp(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

std::string architecture() {
  auto r = RunProgram("dpkg", {"--print-architecture"});
  return std::string(base::TrimSpace(r.out));
}

// Builds the package into `dir` and returns its path.
std::string buildPackage(const std::string& dir) {
  auto r = RunProgram("cpack", {"--config", buildDir() + "/CPackConfig.cmake", "-B", dir});
  EXPECT_EQ(r.status, 0) << r.out << r.err;
  return dir + "/frim_0.1.0_" + architecture() + ".deb";
}

// Paths of the regular files a package holds, as "usr/bin/frim".
std::set<std::string> packageFiles(const std::string& deb) {
  auto r = RunProgram("dpkg-deb", {"--fsys-tarfile", deb});
  EXPECT_EQ(r.status, 0) << r.err;
  auto t = RunProgram("tar", {"-t", "--exclude=*/", "-f", "-"}, "", r.out);
  std::set<std::string> out;
  for (auto& line : base::Split(t.out, "\n")) {
    std::string_view l = line;
    if (l.starts_with("./")) l.remove_prefix(2);
    if (!l.empty() && !l.ends_with("/")) out.insert(std::string(l));
  }
  return out;
}

class Package : public testing::Test {
 protected:
  void SetUp() override {
    if (::geteuid() != 0) GTEST_SKIP() << "installing a package takes root, as CI runs";
    for (const char* tool : {"cpack", "dpkg", "dpkg-deb", "dpkg-shlibdeps"}) {
      ASSERT_EQ(RunProgram("sh", {"-c", std::string("command -v ") + tool}).status, 0) << tool << " is missing";
    }
    deb = buildPackage(tmp.path() + "/pkg");
    ASSERT_TRUE(fs::exists(deb)) << deb;
  }
  Scratch tmp;
  std::string deb;
};

TEST_F(Package, DeclaresWhatItNeeds) {
  auto f = [&](const std::string& field) {
    auto r = RunProgram("dpkg-deb", {"--field", deb, field});
    EXPECT_EQ(r.status, 0) << r.err;
    return std::string(base::TrimSpace(r.out));
  };
  EXPECT_EQ(f("Package"), "frim");
  EXPECT_EQ(f("Version"), "0.1.0");
  EXPECT_EQ(f("Architecture"), architecture());
  EXPECT_FALSE(f("Description").empty());
  EXPECT_FALSE(f("Maintainer").empty());
  std::string depends = f("Depends");
  std::set<std::string> names;
  for (auto& d : base::Split(depends, ",")) {
    auto fields = base::Fields(d);
    if (!fields.empty()) names.insert(fields[0]);
  }
  // What it runs and the fonts its captions use, then the shared libraries it links.
  for (const char* want : {"chromium", "ffmpeg", "fonts-dejavu-core", "fonts-noto-cjk", "libc6", "libstdc++6",
                           "libyaml-cpp0.7", "libfreetype6", "libspng0", "libdeflate0", "liburiparser1", "libfmt9"}) {
    EXPECT_TRUE(names.count(want)) << want << " missing from Depends: " << depends;
  }
}

TEST_F(Package, InstallTreeIsThePackageLayout) {
  // `cmake --install --prefix P` lays out what the package puts under /usr.
  std::string prefix = tmp.path() + "/prefix";
  auto r = RunProgram("cmake", {"--install", buildDir(), "--prefix", prefix});
  ASSERT_EQ(r.status, 0) << r.out << r.err;
  std::set<std::string> installed;
  for (const auto& e : fs::recursive_directory_iterator(prefix)) {
    if (e.is_regular_file()) installed.insert("usr/" + fs::relative(e.path(), prefix).string());
  }
  std::set<std::string> packaged = packageFiles(deb);
  EXPECT_EQ(installed, packaged);
  for (const char* want : {"usr/bin/frim", "usr/share/doc/frim/README.md", "usr/share/doc/frim/copyright",
                           "usr/share/bash-completion/completions/frim", "usr/share/zsh/vendor-completions/_frim"}) {
    EXPECT_TRUE(packaged.count(want)) << want;
  }
  // The notices name what the binary and the studio bundle carry.
  std::string notices = slurp(prefix + "/share/doc/frim/copyright");
  for (const char* want : {"Boost.Beast", "BSL-1.0", "JSON for Modern C++", "{fmt}", "preact", "esbuild"}) {
    EXPECT_NE(notices.find(want), std::string::npos) << want;
  }
}

TEST_F(Package, InstallsRunsAndRemoves) {
  const std::string hostStatus = slurp("/var/lib/dpkg/status");
  const bool hostHadFrim = fs::exists("/usr/bin/frim");

  // A root of our own whose package database knows what this machine has installed.
  const fs::path root = tmp.path() + "/root";
  const fs::path admin = root / "var/lib/dpkg";
  for (const char* d : {"info", "updates", "triggers"}) fs::create_directories(admin / d);
  fs::copy_file("/var/lib/dpkg/status", admin / "status");
  std::ofstream(admin / "available").close();
  // Empty file lists: dpkg warns about every package without one.
  auto names = RunProgram("dpkg-query", {"-W", "-f", "${binary:Package}\\n"});
  ASSERT_EQ(names.status, 0) << names.err;
  for (auto& n : base::Split(names.out, "\n")) {
    if (!n.empty()) std::ofstream(admin / "info" / (n + ".list")).close();
  }
  const std::vector<std::string> dpkg = {"--root=" + root.string(), "--log=" + tmp.path() + "/dpkg.log"};
  auto run = [&](std::vector<std::string> args) {
    args.insert(args.begin(), dpkg.begin(), dpkg.end());
    return RunProgram("dpkg", args);
  };

  auto in = run({"--install", deb});
  ASSERT_EQ(in.status, 0) << in.out << in.err;  // fails when a dependency is not installed here
  auto st = RunProgram("dpkg-query", {"--admindir=" + admin.string(), "-W", "-f", "${Status}", "frim"});
  EXPECT_EQ(st.out, "install ok installed");

  const std::string frim = (root / "usr/bin/frim").string();
  auto v = RunProgram(frim, {"version"});
  EXPECT_EQ(v.status, 0) << v.err;
  EXPECT_EQ(v.out, "frim 0.1.0\n");

  Scratch ws;
  auto doc = RunProgram(frim, {"doctor", "--workspace", ws.path()});
  EXPECT_EQ(doc.status, 0) << doc.out << doc.err;
  EXPECT_EQ(doc.out, "chrome: true\nffmpeg: true libx264=true libass=true\n");

  auto init = RunProgram(frim, {"init"}, ws.path());
  ASSERT_EQ(init.status, 0) << init.err;
  auto val = RunProgram(frim, {"validate"}, ws.path());
  EXPECT_EQ(val.status, 0) << val.err;
  EXPECT_EQ(val.out, "valid 1300ms\n");

  // The installed completion is what bash loads for frim.
  auto comp = RunProgram("bash", {"-c", "source " + (root / "usr/share/bash-completion/completions/frim").string() +
                                            " && complete -p frim"});
  EXPECT_EQ(comp.out, "complete -F _frim frim\n") << comp.err;

  auto rm = run({"--purge", "frim"});
  ASSERT_EQ(rm.status, 0) << rm.out << rm.err;
  EXPECT_FALSE(fs::exists(root / "usr/bin/frim"));
  EXPECT_FALSE(fs::exists(root / "usr/share/doc/frim"));
  auto gone = RunProgram("dpkg-query", {"--admindir=" + admin.string(), "-W", "-f", "${Status}", "frim"});
  EXPECT_NE(gone.out, "install ok installed");

  // The machine is as it was.
  EXPECT_EQ(slurp("/var/lib/dpkg/status"), hostStatus);
  EXPECT_EQ(fs::exists("/usr/bin/frim"), hostHadFrim);
}

}  // namespace
