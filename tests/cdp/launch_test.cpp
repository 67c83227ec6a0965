// Which program the browser path starts, and the flags added to the browser's command line.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>

#include "cdp/cdp.h"
#include "support/support.h"

namespace {

namespace fs = std::filesystem;
using frimtest::Scratch;

// A launcher script in the shape of Debian's /usr/bin/chromium.
std::string launcher(const std::string& libdir, const std::string& app = "chromium",
                     const std::string& exec = "exec $LIBDIR/$APPNAME $CHROMIUM_FLAGS \"$@\"") {
  // The text sets APPNAME before LIBDIR because libdir may itself contain $APPNAME. With libdir
  // "/t/lib/$APPNAME" and app "chromium", the exec line stands for /t/lib/chromium/chromium.
  // Passing another exec string changes only the last line.
  return "#!/bin/sh\n\n# Chromium launcher\n\nAPPNAME=" + app + "\n\nGDB=/usr/bin/gdb\nLIBDIR=" + libdir +
         "\nCHROMIUM_FLAGS=\"\"\n\nfor file in /etc/chromium.d/*; do . $file; done\n\n" + exec + "\n";
}

class BrowserBinary : public testing::Test {
 protected:
  void SetUp() override {
    // A real program to stand for the browser binary.
    fs::create_directories(tmp.path() + "/lib/chromium");
    // This is the path a launcher with LIBDIR lib/$APPNAME and APPNAME chromium expands to, so a
    // bypassed script must yield exactly this string.
    elf = tmp.path() + "/lib/chromium/chromium";
    // copy_file carries the permission bits over with the content, so the copy is executable
    // without a chmod.
    fs::copy_file("/bin/true", elf);
  }
  // The same name gives the same path on every call, so the table below can run each text through
  // one file.
  std::string script(const std::string& name, const std::string& text) {
    std::string p = tmp.Write(name, text);
    ::chmod(p.c_str(), 0755);
    return p;
  }
  Scratch tmp;
  std::string elf;
};

TEST_F(BrowserBinary, TheLauncherGivesWayToItsBinary) {
  std::string lib = tmp.path() + "/lib";
  struct Case {
    const char* name;
    std::string text;
    // True expects the path of the binary, false expects the script's own path handed back
    // unchanged.
    bool bypass;
  } cases[] = {
      {"Debian's form", launcher(lib + "/$APPNAME"), true},
      {"a literal directory", launcher(lib + "/chromium"), true},
      {"no exec line", launcher(lib + "/$APPNAME", "chromium", "$LIBDIR/$APPNAME \"$@\""), false},
      {"a name with shell in it", launcher(lib + "/$APPNAME", "chromium$(id)"), false},
      {"a directory climbing out", launcher(lib + "/../lib/$APPNAME"), false},
      {"a relative directory", launcher("lib/$APPNAME"), false},
      {"a binary that is not there", launcher(lib + "/$APPNAME", "chrome"), false},
      {"not a script", "\x7f" "ELF not really", false},
      {"empty", "", false},
  };
  // The refused rows differ from a good launcher in one respect each. The climbing directory would
  // even reach the existing binary if it were followed, so that row shows that ".." alone is
  // enough to keep the script.
  for (const auto& c : cases) {
    std::string p = script("bin/chromium", c.text);
    EXPECT_EQ(cdp::browserBinary(p), c.bypass ? elf : p) << c.name;
  }
}

TEST_F(BrowserBinary, OnlyAnExecutableProgramReplacesTheScript) {
  std::string p = script("bin/chromium", launcher(tmp.path() + "/lib/$APPNAME"));
  // The bypass has to work first; otherwise the two refusals below could come from the script
  // rather than from the state of the binary.
  ASSERT_EQ(cdp::browserBinary(p), elf);
  ::chmod(elf.c_str(), 0644);  // not executable
  EXPECT_EQ(cdp::browserBinary(p), p);
  fs::remove(elf);
  // The chmod that follows makes this file executable again, so its content is the only thing left
  // to refuse.
  tmp.Write("lib/chromium/chromium", "#!/bin/sh\nexit 0\n");  // a script, not a program
  ::chmod(elf.c_str(), 0755);
  EXPECT_EQ(cdp::browserBinary(p), p);
}

TEST_F(BrowserBinary, OddPathsAreStartedAsTheyAre) {
  // Nobody opens the write end, so an ordinary blocking open for reading would hang the test here.
  std::string fifo = tmp.path() + "/fifo";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0644), 0);
  EXPECT_EQ(cdp::browserBinary(fifo), fifo);  // read nothing, and did not block
  EXPECT_EQ(cdp::browserBinary(tmp.path()), tmp.path());
  EXPECT_EQ(cdp::browserBinary(tmp.path() + "/missing"), tmp.path() + "/missing");
  // A link to a launcher is a launcher.
  std::string p = script("bin/chromium", launcher(tmp.path() + "/lib/$APPNAME"));
  // The answer for the link is the binary, neither the link nor the script it points to.
  fs::create_symlink(p, tmp.path() + "/link");
  EXPECT_EQ(cdp::browserBinary(tmp.path() + "/link"), elf);
  // A huge script is read only as far as its head.
  std::string big = launcher(tmp.path() + "/lib/$APPNAME") + std::string(4 << 20, '#');
  EXPECT_EQ(cdp::browserBinary(script("bin/big", big)), elf);
}

TEST(DebianChromium, LauncherGivesWayToTheBinary) {
  // The paths below are fixed, so the test means something only where that package is installed.
  if (!fs::exists("/usr/lib/chromium/chromium")) GTEST_SKIP() << "Debian's chromium is not installed";
  EXPECT_EQ(cdp::browserBinary("/usr/bin/chromium"), "/usr/lib/chromium/chromium");
  EXPECT_EQ(cdp::browserBinary("/usr/lib/chromium/chromium"), "/usr/lib/chromium/chromium");
}

TEST(ExtraLaunchArgs, Table) {
  // 64 MiB and 16 GiB lie on either side of the shared memory size below which a bypassed launcher
  // gets --disable-dev-shm-usage; 0 counts as small too.
  const uint64_t small = 64ull << 20, big = 16ull << 30;
  const std::string on = "--enable-features=NetworkServiceInProcess2";
  const std::string off =
      "--disable-features=SpareRendererForSitePerProcess,WebUIOmniboxPopup,WebUIOmniboxAimPopup,WebUIOmniboxFullPopup";
  // Without a bus one more feature joins the same comma-separated switch, instead of a second
  // --disable-features being added.
  const std::string offNoBus = off + ",WebNotificationPortalFallback";
  struct Case {
    bool bypassed;
    uint64_t shm;
    bool bus;
    std::vector<std::string> want;
  } cases[] = {
      {false, small, true, {"--password-store=basic", on, off}},
      {false, small, false,
       {"--password-store=basic", on, offNoBus}},
      {true, big, true,
       {"--disable-pings", "--media-router=0", "--password-store=basic", on,
        off}},
      {true, small, true,
       {"--disable-dev-shm-usage", "--disable-pings", "--media-router=0", "--password-store=basic", on,
        off}},
      {true, 0, false,
       {"--disable-dev-shm-usage", "--disable-pings", "--media-router=0", "--password-store=basic", on,
        offNoBus}},
  };
  // The vectors are compared whole, so the order of the flags counts as well. The small size
  // without a bypass adds no shared memory flag.
  for (const auto& c : cases) {
    EXPECT_EQ(cdp::extraLaunchArgs(c.bypassed, c.shm, c.bus), c.want) << c.bypassed << " " << c.shm << " " << c.bus;
  }
}

TEST(StandInBuses, OnlyForBusesThatAreNotThere) {
  struct Case {
    const char* session;
    const char* system;
    bool systemSocket;
    bool wantSession, wantSystem;
  } cases[] = {
      {nullptr, nullptr, false, true, true},  // a container: neither bus
      {"", "", false, true, true},            // set but empty is not set
      {nullptr, nullptr, true, true, false},  // a server: the system bus is there
      {"unix:path=/run/user/0/bus", nullptr, false, false, true},
      {"unix:path=/run/user/0/bus", nullptr, true, false, false},  // a desktop
      {nullptr, "unix:path=/elsewhere", false, true, false},
      {"disabled:", "unix:path=/elsewhere", false, false, false},  // the user's choice stands
  };
  for (const auto& c : cases) {
    auto b = cdp::busesToStandIn(c.session, c.system, c.systemSocket);
    EXPECT_EQ(b.session, c.wantSession) << (c.session ? c.session : "(unset)") << " " << (c.system ? c.system : "(unset)");
    EXPECT_EQ(b.system, c.wantSystem) << (c.session ? c.session : "(unset)") << " " << (c.system ? c.system : "(unset)");
    // any() must agree with the two flags in each row, including the rows where both are false.
    EXPECT_EQ(b.any(), c.wantSession || c.wantSystem);
  }
}

TEST(StandInBuses, SocketPathsAreEscapedForTheAddress) {
  EXPECT_EQ(cdp::unixBusAddress("/tmp/frim-cdp-Ab12_x.y/bus"), "unix:path=/tmp/frim-cdp-Ab12_x.y/bus");
  // Separators of the address syntax and anything else outside its plain set are escaped.
  EXPECT_EQ(cdp::unixBusAddress("/tmp/a,b;c=d e/bus"), "unix:path=/tmp/a%2cb%3bc%3dd%20e/bus");
  // Escaping works byte by byte: the two bytes c3 a9 of one UTF-8 letter become %c3%a9, and a
  // percent sign itself becomes %25 so that it cannot be read as an escape.
  EXPECT_EQ(cdp::unixBusAddress("/tmp/%/\xc3\xa9"), "unix:path=/tmp/%25/%c3%a9");
}

}  // namespace
