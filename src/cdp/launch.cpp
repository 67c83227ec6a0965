// Starting the browser with a private profile, finding its DevTools socket on standard
// error, and preparing one page for filming.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <sys/un.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <regex>

#include "cdp/internal.h"

extern char** environ;

namespace cdp {

using json = nlohmann::json;

namespace {
constexpr size_t kMaxStderrLine = 1 << 20;
}

void stderrLog::Add(std::string line) {
  std::lock_guard lock(mu);
  lines.push_back(std::move(line));
  while (lines.size() > kMaxLines) lines.pop_front();
}

std::string stderrLog::String() const {
  std::lock_guard lock(mu);
  if (lines.empty()) return "";
  std::string out = "chrome stderr:\n";
  for (size_t i = 0; i < lines.size(); ++i) {
    if (i) out += '\n';
    out += lines[i];
  }
  return out;
}

std::vector<std::string> launchArgs(const std::string& dir, int width, int height, int deviceScaleFactor,
                                    bool headless) {
  std::vector<std::string> a;
  if (headless) a.push_back("--headless=new");
  a.push_back("--remote-debugging-port=0");
  a.push_back("--user-data-dir=" + dir);
  a.push_back("--no-first-run");
  a.push_back("--no-default-browser-check");
  a.push_back("--disable-background-networking");
  a.push_back("--disable-extensions");
  a.push_back("--disable-sync");
  a.push_back("--mute-audio");
  a.push_back("--hide-scrollbars");
  a.push_back("--disable-gpu");
  // With no GPU to drive, its process only composites in software; done in the browser's own
  // process it costs no second process of its own (about 100 MB resident).
  a.push_back("--in-process-gpu");
  a.push_back(fmt::format("--window-size={},{}", width, height));
  a.push_back(fmt::format("--force-device-scale-factor={}", deviceScaleFactor));
  // Chromium refuses to run as root with its sandbox on.
  if (::geteuid() == 0) a.push_back("--no-sandbox");
  a.push_back("about:blank");
  return a;
}

namespace {

// The first bytes of a regular file; nothing for anything else (a FIFO must not block us).
std::string fileHead(const std::string& path, size_t max) {
  base::UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY));
  if (!fd) return "";
  std::string head;
  struct stat st;
  if (::fstat(fd.get(), &st) == 0 && S_ISREG(st.st_mode)) {
    head.resize(max);
    ssize_t n = ::pread(fd.get(), head.data(), head.size(), 0);
    head.resize(n > 0 ? static_cast<size_t>(n) : 0);
  }
  return head;
}

}  // namespace

std::string browserBinary(const std::string& path) {
  const std::string script = fileHead(path, 64 << 10);
  if (!script.starts_with("#!")) return path;
  // Debian's launcher names its binary with two assignments and runs it with one exec line.
  static const std::regex kApp(R"((?:^|\n)APPNAME=([A-Za-z0-9._-]+)\n)");
  static const std::regex kLib(R"((?:^|\n)LIBDIR=(/[A-Za-z0-9._/-]*?)(\$APPNAME)?\n)");
  std::smatch app, lib;
  if (script.find("exec $LIBDIR/$APPNAME ") == std::string::npos || !std::regex_search(script, app, kApp) ||
      !std::regex_search(script, lib, kLib)) {
    return path;
  }
  std::string dir = lib[1].str() + (lib[2].matched ? app[1].str() : "");
  std::string bin = dir + "/" + app[1].str();
  if (bin.find("/../") != std::string::npos || app[1].str() == "..") return path;
  // Only an executable program is a better choice than the script itself.
  if (::access(bin.c_str(), X_OK) != 0 || !fileHead(bin, 4).starts_with("\x7f" "ELF")) return path;
  return bin;
}

std::vector<std::string> extraLaunchArgs(bool bypassedLauncher, uint64_t shmAvailable, bool sessionBus) {
  std::vector<std::string> a;
  if (bypassedLauncher) {
    // From /etc/chromium.d: a small /dev/shm crashes the browser when it draws large pages,
    // pings and the media router reach out to the network. The launcher's other flags are
    // about extensions and the GPU, which launchArgs already turns off.
    if (shmAvailable < 4080218931ull) a.push_back("--disable-dev-shm-usage");
    a.push_back("--disable-pings");
    a.push_back("--media-router=0");
  }
  // A throw-away profile has no secrets to keep, so no keyring is asked for them.
  a.push_back("--password-store=basic");
  // The network service in the browser's own process: one process fewer (about 100 MB resident).
  a.push_back("--enable-features=NetworkServiceInProcess2");
  // Chromium reads one list of features to turn off. A spare renderer is started ahead of the
  // next new site; frim's one tab has no use for it (about 75 MB resident). The omnibox popups
  // are web pages of their own, kept ready in a renderer of their own (about 155 MB) for an
  // address bar nobody sees here. Without a session bus, the portal fallback for notifications
  // only probes for one.
  std::string off = "--disable-features=SpareRendererForSitePerProcess,WebUIOmniboxPopup,WebUIOmniboxAimPopup,"
                    "WebUIOmniboxFullPopup";
  if (!sessionBus) off += ",WebNotificationPortalFallback";
  a.push_back(off);
  return a;
}

standInBuses busesToStandIn(const char* sessionAddress, const char* systemAddress, bool systemSocket) {
  standInBuses b;
  b.session = !sessionAddress || !*sessionAddress;
  b.system = (!systemAddress || !*systemAddress) && !systemSocket;
  return b;
}

std::string unixBusAddress(const std::string& socketPath) {
  std::string out = "unix:path=";
  for (unsigned char c : socketPath) {
    if (std::isalnum(c) || c == '-' || c == '_' || c == '/' || c == '.' || c == '\\' || c == '*') {
      out += static_cast<char>(c);
    } else {
      out += fmt::format("%{:02x}", c);
    }
  }
  return out;
}

namespace {

std::string xmlText(const std::string& s) {
  std::string out;
  for (char c : s) {
    switch (c) {
      case '&': out += "&amp;"; break;
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      default: out += c;
    }
  }
  return out;
}

// An empty message bus in the profile directory: it offers no services and starts none (no
// service directories), and anyone of ours may talk on it. Nothing when the machine has no
// dbus-daemon, or it does not come up within a second: the browser then runs as before, only
// louder.
std::unique_ptr<base::Process> startStandInBus(const base::Context& ctx, const std::string& dir) {
  auto daemon = base::LookPath("dbus-daemon");
  if (!daemon) return nullptr;
  const std::string socket = dir + "/bus";
  if (socket.size() >= sizeof(sockaddr_un{}.sun_path)) return nullptr;
  const std::string config =
      "<!DOCTYPE busconfig PUBLIC \"-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN\"\n"
      " \"http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd\">\n"
      "<busconfig>\n"
      "  <type>session</type>\n"
      "  <listen>" + xmlText(unixBusAddress(socket)) + "</listen>\n"
      "  <auth>EXTERNAL</auth>\n"
      "  <policy context=\"default\">\n"
      "    <allow send_destination=\"*\" eavesdrop=\"false\"/>\n"
      "    <allow receive_sender=\"*\"/>\n"
      "    <allow own=\"*\"/>\n"
      "  </policy>\n"
      "</busconfig>\n";
  const std::string configPath = dir + "/bus.conf";
  if (!base::WriteFile(configPath, config)) return nullptr;
  base::ProcessOptions o;
  o.path = *daemon;
  o.args = {"--config-file=" + configPath, "--nofork", "--nopidfile"};
  o.new_process_group = true;
  o.die_with_parent = true;
  // Not bound to the session: the bus must outlive the browser's last process, which aborts
  // when its bus goes away first. Close stops it after the browser.
  auto p = base::Process::Start(base::Context::Background(), std::move(o));
  if (!p) return nullptr;
  trackBrowser((*p)->pid(), dir);
  for (int i = 0; i < 100; ++i) {
    struct stat st {};
    if (::lstat(socket.c_str(), &st) == 0 && S_ISSOCK(st.st_mode)) return std::move(*p);
    if (ctx.done()) break;
    ::usleep(10 * 1000);
  }
  untrackBrowser((*p)->pid());
  (*p)->Kill();
  (void)(*p)->Wait();
  return nullptr;
}

// The browser's environment (base), with the bus addresses the browser is to use instead.
std::vector<std::string> environmentWith(const std::vector<std::string>& base,
                                         const std::vector<std::pair<std::string, std::string>>& set) {
  std::vector<std::string> env;
  for (const auto& entry : base) {
    std::string_view kv(entry);
    bool replaced = false;
    for (const auto& [k, v] : set) replaced = replaced || (kv.starts_with(k) && kv.size() > k.size() && kv[k.size()] == '=');
    if (!replaced) env.emplace_back(kv);
  }
  for (const auto& [k, v] : set) env.push_back(k + "=" + v);
  return env;
}

void drainStderrLines(int fd, const std::shared_ptr<stderrLog>& log, const std::shared_ptr<devtoolsAddr>& addr,
                      const std::shared_ptr<std::atomic<bool>>& stop);
}

void drainStderr(int fd, std::shared_ptr<stderrLog> log, std::shared_ptr<devtoolsAddr> addr,
                 std::shared_ptr<std::atomic<bool>> stop) {
  try {
    drainStderrLines(fd, log, addr, stop);
  } catch (const std::exception& e) {
    log->Add(fmt::format("(frim: reading stopped: {})", e.what()));
  } catch (...) {
    log->Add("(frim: reading stopped)");
  }
  // A launch still waiting for the address learns that none will come.
  {
    std::lock_guard lock(addr->mu);
    addr->eof = true;
  }
  addr->cv.notify_all();
}

namespace {
void drainStderrLines(int fd, const std::shared_ptr<stderrLog>& log, const std::shared_ptr<devtoolsAddr>& addr,
                      const std::shared_ptr<std::atomic<bool>>& stop) {
  static const std::regex kListening(R"(DevTools listening on (ws://\S+))");
  auto signalEnd = [&] {
    {
      std::lock_guard lock(addr->mu);
      addr->eof = true;
    }
    addr->cv.notify_all();
  };
  auto line = [&](std::string l) {
    if (!l.empty() && l.back() == '\r') l.pop_back();
    std::string echo = "chrome: " + l + "\n";
    for (size_t off = 0; off < echo.size();) {
      ssize_t w = ::write(2, echo.data() + off, echo.size() - off);
      if (w < 0 && errno == EINTR) continue;
      if (w <= 0) break;
      off += static_cast<size_t>(w);
    }
    std::smatch m;
    if (l.find("DevTools listening on") != std::string::npos && std::regex_search(l, m, kListening)) {
      {
        std::lock_guard lock(addr->mu);
        if (!addr->addr) addr->addr = m[1].str();
      }
      addr->cv.notify_all();
    }
    log->Add(std::move(l));
  };

  std::string buf;
  bool overlong = false;  // a line over 1 MiB ends the reading; the rest is drained unread
  std::vector<char> chunk(64 << 10);
  for (;;) {
    pollfd p{fd, POLLIN, 0};
    int r = ::poll(&p, 1, 100);
    if (r < 0 && errno == EINTR) continue;
    if (r == 0) {
      if (stop->load()) break;  // the browser is gone but something still holds the pipe
      continue;
    }
    ssize_t n = ::read(fd, chunk.data(), chunk.size());
    if (n < 0 && (errno == EINTR || errno == EAGAIN)) continue;
    if (n <= 0) break;
    if (overlong) continue;
    buf.append(chunk.data(), static_cast<size_t>(n));
    size_t start = 0;
    for (size_t nl; (nl = buf.find('\n', start)) != std::string::npos; start = nl + 1) {
      line(buf.substr(start, nl - start));
    }
    buf.erase(0, start);
    if (buf.size() > kMaxStderrLine) {
      overlong = true;
      buf.clear();
      signalEnd();
    }
  }
  if (!overlong && !buf.empty()) line(std::move(buf));
  signalEnd();
}
}  // namespace

namespace {

// Browsers still running, by process group, with their profiles. The browser runs in a
// process group of its own, so it would outlive a program that ends without Close (a
// studio stopped while a render job runs): the exit hook kills what is left.
struct liveBrowsers {
  std::mutex mu;
  std::map<int, std::string> dirs;
};

liveBrowsers& live() {
  static auto* l = new liveBrowsers();  // never destroyed: the exit hook may run late
  return *l;
}

void killLeftovers() {
  std::map<int, std::string> left;
  {
    std::lock_guard lock(live().mu);
    left.swap(live().dirs);
  }
  if (left.empty()) return;
  for (auto& [pgid, dir] : left) ::kill(-pgid, SIGKILL);
  for (int pass = 0; pass < 2; ++pass) {
    if (pass) ::usleep(100 * 1000);  // a dying browser may still write a file or two
    for (auto& [pgid, dir] : left) {
      std::error_code ec;
      std::filesystem::remove_all(dir, ec);
    }
  }
}

}  // namespace

void trackBrowser(int pgid, const std::string& dir) {
  static std::once_flag once;
  std::call_once(once, [] { std::atexit(killLeftovers); });
  std::lock_guard lock(live().mu);
  live().dirs[pgid] = dir;
}

void untrackBrowser(int pgid) {
  std::lock_guard lock(live().mu);
  live().dirs.erase(pgid);
}

namespace {

base::Result<std::string> waitDevtools(const base::Context& ctx, const std::shared_ptr<devtoolsAddr>& addr,
                                       const stderrLog& log) {
  auto hook = ctx.OnDone([addr] {
    std::lock_guard lock(addr->mu);
    addr->cv.notify_all();
  });
  std::unique_lock lock(addr->mu);
  for (;;) {
    if (addr->addr) return *addr->addr;
    if (addr->eof) return base::Fail("chrome exited before DevTools was ready\n" + log.String());
    if (auto e = ctx.err()) return base::Fail(base::Error::Wrap("timed out waiting for DevTools\n" + log.String(), *e));
    addr->cv.wait(lock);
  }
}

}  // namespace

std::vector<std::string> browserEnv(const std::string& tmpDir) {
  std::vector<std::string> env;
  for (char** e = environ; e && *e; ++e) {
    std::string_view kv(*e);
    if (kv.starts_with("TMPDIR=")) continue;
    env.emplace_back(kv);
  }
  env.push_back("TMPDIR=" + tmpDir);
  return env;
}

base::Result<std::unique_ptr<Browser>> Launch(const base::Context& ctx, const std::string& path, int width,
                                              int height, int deviceScaleFactor, bool headless,
                                              const std::string& colorScheme, bool allowFile,
                                              const std::string& workspace) {
  if (path.empty()) return base::Fail("chrome path is empty");
  if (width < 1) width = 1440;
  if (height < 1) height = 900;
  if (deviceScaleFactor < 1) deviceScaleFactor = 1;
  std::string scheme = colorScheme.empty() ? "dark" : colorScheme;

  {
    std::error_code ec;
    auto tmp = std::filesystem::temp_directory_path(ec);
    sweepProfiles(ec ? std::string("/tmp") : tmp.string());
  }
  auto dir = TRY(base::TempDir::Make("frim-cdp-"));
  auto lock = profileLock::Take(dir.path());
  if (!lock) return base::Fail(lock.error());  // dir removes itself
  auto st = std::make_shared<Browser::State>();
  st->dirPath = dir.path();
  st->dir = std::move(dir);
  st->dirLock = std::move(*lock);
  st->resolve = systemResolve;
  st->ctx = base::Context::WithCancel(ctx);
  st->allowFile = allowFile;
  st->workspace = workspace;

  base::ProcessOptions o;
  o.path = browserBinary(path);
  o.args = launchArgs(st->dirPath, width, height, deviceScaleFactor, headless);
  // The browser's own temporary files (its singleton socket and cookie) go inside the profile,
  // which goes when the browser does: killed, it never removes them itself.
  {
    std::string tmp = st->dirPath + "/tmp";
    if (::mkdir(tmp.c_str(), 0700) != 0) {
      int e = errno;
      st->cancel();
      st->dir.Remove();
      return base::Fail(base::PathError("mkdir", tmp, e));
    }
    o.env = browserEnv(tmp);
  }
  {
    struct statvfs shm {};
    uint64_t shmFree = ::statvfs("/dev/shm", &shm) == 0 ? uint64_t(shm.f_bavail) * shm.f_frsize : 0;
    const char* bus = std::getenv("DBUS_SESSION_BUS_ADDRESS");
    auto extra = extraLaunchArgs(o.path != path, shmFree, bus && *bus);
    o.args.insert(o.args.end() - 1, extra.begin(), extra.end());  // the page stays last
  }
  {
    struct stat sock {};
    const bool systemSocket = ::stat("/var/run/dbus/system_bus_socket", &sock) == 0 ||
                              ::stat("/run/dbus/system_bus_socket", &sock) == 0;
    auto buses = busesToStandIn(std::getenv("DBUS_SESSION_BUS_ADDRESS"), std::getenv("DBUS_SYSTEM_BUS_ADDRESS"),
                                systemSocket);
    if (buses.any()) st->bus = startStandInBus(st->ctx, st->dirPath);
    if (st->bus) {
      std::vector<std::pair<std::string, std::string>> set;
      const std::string addr = unixBusAddress(st->dirPath + "/bus");
      if (buses.session) set.emplace_back("DBUS_SESSION_BUS_ADDRESS", addr);
      if (buses.system) set.emplace_back("DBUS_SYSTEM_BUS_ADDRESS", addr);
      o.env = environmentWith(*o.env, set);  // the temporary directory set above stays
    }
  }
  o.out = base::Stream::Null;
  o.err = base::Stream::Pipe;
  o.new_process_group = true;  // the kill must reach the renderers and helpers too
  o.die_with_parent = true;    // and a program killed outright takes its browser along
  auto p = base::Process::Start(st->ctx, std::move(o));
  if (!p) {
    if (st->bus) {
      untrackBrowser(st->bus->pid());
      st->bus.reset();  // killed and reaped
    }
    st->cancel();
    st->dir.Remove();
    return base::Fail(p.error());
  }
  st->cmd = std::move(*p);
  trackBrowser(st->cmd->pid(), st->dirPath);
  auto addr = std::make_shared<devtoolsAddr>();
  auto stopBrowser = [&] {
    untrackBrowser(st->cmd->pid());
    st->cmd->Kill();
    (void)st->cmd->Wait();
    if (st->bus) {
      untrackBrowser(st->bus->pid());
      st->bus->Kill();
      (void)st->bus->Wait();
    }
    st->stderrStop->store(true);
    if (st->stderrThread.joinable()) st->stderrThread.join();
    st->cancel();
    st->dir.Remove();
  };
  try {
    st->stderrThread = std::jthread(drainStderr, st->cmd->stderr_fd(), st->stderrTail, addr, st->stderrStop);
  } catch (const std::system_error& e) {
    stopBrowser();
    return base::Fail(fmt::format("start stderr reader: {}", e.what()));
  }

  auto url = waitDevtools(base::Context::WithTimeout(ctx, std::chrono::seconds(15)), addr, *st->stderrTail);
  if (!url) {
    stopBrowser();
    // Cancelled by the caller: nothing timed out, and the browser's stderr explains nothing.
    if (auto e = ctx.err(); e && e->Is(base::Kind::Canceled)) return base::Fail(*e);
    return base::Fail(url.error());
  }
  auto conn = ws::Conn::Dial(base::Context::WithTimeout(ctx, std::chrono::seconds(8)), *url);
  if (!conn) {
    if (auto c = ctx.err(); c && c->Is(base::Kind::Canceled)) {
      stopBrowser();
      return base::Fail(*c);
    }
    base::Error e = base::Error::Wrap(
        fmt::format("devtools dial: {}\n{}", conn.error().message(), st->stderrTail->String()), conn.error());
    stopBrowser();
    return base::Fail(std::move(e));
  }
  (*conn)->SetReadLimit(64ull << 20);
  st->conn = std::move(*conn);
  if (auto started = st->startLoops(); !started) {
    stopBrowser();
    return base::Fail(started.error());
  }

  std::unique_ptr<Browser> b(new Browser());
  b->s_ = st;
  auto a = b->attach(base::Context::WithTimeout(ctx, std::chrono::seconds(12)), width, height, deviceScaleFactor,
                     scheme);
  if (!a) {
    b->Close();
    if (auto c = ctx.err(); c && c->Is(base::Kind::Canceled)) return base::Fail(*c);
    return base::Fail(st->wrap(a.error()));
  }
  return b;
}

base::Result<void> Browser::attach(const base::Context& ctx, int width, int height, int scale,
                                   const std::string& colorScheme) {
  State& s = *s_;
  auto text = [](const json& o, const char* key) {
    if (!o.is_object()) return std::string();
    auto it = o.find(key);
    return it != o.end() && it->is_string() ? it->get<std::string>() : std::string();
  };
  json targets = TRY(s.callJSON(ctx, "", "Target.getTargets", nullptr));
  std::string targetId;
  if (auto infos = targets.find("targetInfos"); infos != targets.end() && infos->is_array()) {
    for (const auto& info : *infos) {
      if (text(info, "type") == "page") {
        targetId = text(info, "targetId");
        break;
      }
    }
  }
  if (targetId.empty()) {
    json created = TRY(s.callJSON(ctx, "", "Target.createTarget", {{"url", "about:blank"}}));
    targetId = text(created, "targetId");
  }
  {
    std::lock_guard lock(s.mu);
    s.pageTarget = targetId;
  }
  json attached = TRY(s.callJSON(ctx, "", "Target.attachToTarget", {{"targetId", targetId}, {"flatten", true}}));
  std::string sid = text(attached, "sessionId");
  if (sid.empty()) return base::Fail("cdp attach returned no session");
  {
    std::lock_guard lock(s.mu);
    s.session = sid;
  }
  for (const char* m : {"Page.enable", "Runtime.enable", "DOM.enable"}) TRY(s.callJSON(ctx, sid, m, nullptr));
  // Every document of the page's frames (same-process ones included) meets the frame guard first.
  TRY(s.callJSON(ctx, sid, "Page.addScriptToEvaluateOnNewDocument", frameGuardParams()));
  TRY(s.callJSON(ctx, sid, "Fetch.enable", documentPatterns()));
  // Cross-site frames live in targets of their own; the guard must reach them too.
  TRY(s.callJSON(ctx, sid, "Target.setAutoAttach", autoAttachParams()));
  // So do the pages the page opens (popups, new windows) and its shared and service workers.
  TRY(s.callJSON(ctx, "", "Target.setAutoAttach", browserAutoAttachParams()));
  TRY(s.callJSON(ctx, sid, "Emulation.setDeviceMetricsOverride",
                 {{"width", width}, {"height", height}, {"deviceScaleFactor", scale}, {"mobile", false}}));
  json feature = {{"name", "prefers-color-scheme"}, {"value", colorScheme}};
  (void)s.callJSON(ctx, sid, "Emulation.setEmulatedMedia", {{"features", json::array({feature})}});
  (void)s.callJSON(ctx, "", "Browser.setDownloadBehavior", {{"behavior", "deny"}});
  return {};
}

}  // namespace cdp
