// Starting the browser with a private profile, finding its DevTools socket on standard
// error, and preparing one page for filming.
#include <poll.h>
#include <sys/stat.h>
#include <signal.h>
#include <unistd.h>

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
  a.push_back(fmt::format("--window-size={},{}", width, height));
  a.push_back(fmt::format("--force-device-scale-factor={}", deviceScaleFactor));
  // Chromium refuses to run as root with its sandbox on.
  if (::geteuid() == 0) a.push_back("--no-sandbox");
  a.push_back("about:blank");
  return a;
}

void drainStderr(int fd, std::shared_ptr<stderrLog> log, std::shared_ptr<devtoolsAddr> addr,
                 std::shared_ptr<std::atomic<bool>> stop) {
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

  auto dir = TRY(base::TempDir::Make("frim-cdp-"));
  auto st = std::make_shared<Browser::State>();
  st->dirPath = dir.path();
  st->dir = std::move(dir);
  st->ctx = base::Context::WithCancel(ctx);
  st->allowFile = allowFile;
  st->workspace = workspace;

  base::ProcessOptions o;
  o.path = path;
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
  o.out = base::Stream::Null;
  o.err = base::Stream::Pipe;
  o.new_process_group = true;  // the kill must reach the renderers and helpers too
  auto p = base::Process::Start(st->ctx, std::move(o));
  if (!p) {
    st->cancel();
    st->dir.Remove();
    return base::Fail(p.error());
  }
  st->cmd = std::move(*p);
  trackBrowser(st->cmd->pid(), st->dirPath);
  auto addr = std::make_shared<devtoolsAddr>();
  st->stderrThread = std::thread(drainStderr, st->cmd->stderr_fd(), st->stderrTail, addr, st->stderrStop);

  auto stopBrowser = [&] {
    untrackBrowser(st->cmd->pid());
    st->cmd->Kill();
    (void)st->cmd->Wait();
    st->stderrStop->store(true);
    st->stderrThread.join();
    st->cancel();
    st->dir.Remove();
  };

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
  st->startLoops();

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
  json targets = TRY(s.callJSON(ctx, "", "Target.getTargets", nullptr));
  std::string targetId;
  if (auto infos = targets.find("targetInfos"); infos != targets.end() && infos->is_array()) {
    for (const auto& info : *infos) {
      if (info.is_object() && info.value("type", json()) == "page") {
        targetId = info.value("targetId", std::string());
        break;
      }
    }
  }
  if (targetId.empty()) {
    json created = TRY(s.callJSON(ctx, "", "Target.createTarget", {{"url", "about:blank"}}));
    if (created.is_object()) targetId = created.value("targetId", std::string());
  }
  json attached = TRY(s.callJSON(ctx, "", "Target.attachToTarget", {{"targetId", targetId}, {"flatten", true}}));
  std::string sid;
  if (attached.is_object()) {
    if (auto it = attached.find("sessionId"); it != attached.end() && it->is_string()) sid = it->get<std::string>();
  }
  if (sid.empty()) return base::Fail("cdp attach returned no session");
  {
    std::lock_guard lock(s.mu);
    s.session = sid;
  }
  for (const char* m : {"Page.enable", "Runtime.enable", "DOM.enable"}) TRY(s.callJSON(ctx, sid, m, nullptr));
  TRY(s.callJSON(ctx, sid, "Fetch.enable", documentPatterns()));
  // Cross-site frames live in targets of their own; the guard must reach them too.
  TRY(s.callJSON(ctx, sid, "Target.setAutoAttach", autoAttachParams()));
  TRY(s.callJSON(ctx, sid, "Emulation.setDeviceMetricsOverride",
                 {{"width", width}, {"height", height}, {"deviceScaleFactor", scale}, {"mobile", false}}));
  json feature = {{"name", "prefers-color-scheme"}, {"value", colorScheme}};
  (void)s.callJSON(ctx, sid, "Emulation.setEmulatedMedia", {{"features", json::array({feature})}});
  (void)s.callJSON(ctx, "", "Browser.setDownloadBehavior", {{"behavior", "deny"}});
  return {};
}

}  // namespace cdp
