// The filming stage: launch, then the board performed on its own thread beside the encode.
#include "engine/filming.h"

#include "cdp/cdp.h"
#include "storyboard/storyboard.h"

namespace engine {

base::Result<std::unique_ptr<cdp::Browser>> launchBrowser(const base::Context& ctx, const Prepared& p,
                                                          const Request& req) {
  const auto& sb = p.sb;
  p.report(Progress{"launching", 0, 0, 0, "", "Launching Chrome"});
  std::unique_ptr<cdp::Browser> browser =
      TRY(cdp::Launch(ctx, p.chrome, static_cast<int>(sb.Browser.Viewport.Width),
                      static_cast<int>(sb.Browser.Viewport.Height), static_cast<int>(sb.Browser.DeviceScaleFactor),
                      !req.Headed && storyboard::HeadlessOrDefault(sb.Browser), sb.Browser.ColorScheme,
                      req.AllowFileURL, req.Workspace));
  if (!sb.Browser.Device.empty()) {
    TRY(browser->EmulateDevice(base::Context::WithTimeout(ctx, std::chrono::seconds(15)), sb.Browser.Device,
                               static_cast<int>(sb.Browser.Viewport.Width),
                               static_cast<int>(sb.Browser.Viewport.Height),
                               static_cast<int>(sb.Browser.DeviceScaleFactor)));
  }
  return browser;
}

FilmWork filmInto(cdp::Browser& browser, const Prepared& p, Footage& footage,
                  std::function<void(const visual&)> kept) {
  return [&browser, &p, &footage, kept](const base::Context& fctx) -> base::Result<void> {
    {
      auto page = pageOf(browser);
      bool room = true;
      TRY(film(fctx, *page, p.sb, p.plan, [&](visual&& v) {
        if (kept) kept(v);
        room = footage.add(std::move(v)) && room;
      }));
      if (!room) return base::Fail("filming made more visuals than the plan has steps");
    }
    footage.end();
    browser.Close();
    return {};
  };
}

base::Result<std::string> findBrowser(const Request& req) { return cdp::FindChrome(req.ChromePath); }

Take takeMeta(const Prepared& p, const Request& req, const std::string& key) {
  Take t;
  t.key = key;
  t.frim = kTakeFrimVersion;
  std::string board = req.BoardPath;
  const std::string& root = p.ws.path();
  if (board.starts_with(root + "/")) board = board.substr(root.size() + 1);
  t.board = board;
  t.project = p.sb.Project.Name;
  t.chrome = p.chrome;
  return t;
}

std::string takeAge(const Take& t) {
  using namespace std::chrono;
  int64_t now = duration_cast<milliseconds>(system_clock::now().time_since_epoch()).count();
  int64_t sec = std::max<int64_t>(0, (now - t.createdMs) / 1000);
  if (sec < 90) return std::to_string(sec) + "s";
  if (sec < 90 * 60) return std::to_string(sec / 60) + " min";
  if (sec < 48 * 3600) return std::to_string(sec / 3600) + " h";
  return std::to_string(sec / 86400) + " days";
}

base::Result<FilmWork> replayTake(const Prepared& p, const Take& t, Footage& footage) {
  auto shotOf = std::make_shared<std::vector<int>>();
  auto vis = std::make_shared<std::vector<visual>>(TRY(takeVisuals(t, p.sb, p.plan, shotOf.get())));
  return FilmWork([&p, &t, &footage, vis, shotOf](const base::Context& fctx) -> base::Result<void> {
    // Visuals sharing a screenshot share its bytes, read once while any of them is held.
    std::vector<std::weak_ptr<const std::string>> read(t.shots.size());
    for (size_t i = 0; i < vis->size(); ++i) {
      if (auto e = fctx.err()) return base::Fail(*e);
      const int s = (*shotOf)[i];
      std::shared_ptr<const std::string> png = read[static_cast<size_t>(s)].lock();
      if (!png) {
        png = TRY(readShot(p.ws, t, s));
        read[static_cast<size_t>(s)] = png;
      }
      visual v = std::move((*vis)[i]);
      v.img.png = std::move(png);
      if (!footage.add(std::move(v))) return base::Fail("the take has more visuals than the plan has steps");
    }
    footage.end();
    return {};
  });
}

Filming::Filming(const base::Context& ctx, Footage& footage, const base::Context& encodes, FilmWork work)
    : ctx_(base::Context::WithCancel(ctx)), footage_(footage), encodes_(encodes) {
  try {
    thread_ = std::jthread([this, work] { run(work); });
  } catch (const std::system_error&) {
    // No thread to be had (a memory limit, say): film first, then encode, as renders once
    // did. Filming must not wait for a frame loop that starts only afterwards.
    footage_.leave();
    run(work);
  }
}

Filming::~Filming() {
  if (!thread_.joinable()) return;
  ctx_.Cancel();
  footage_.leave();
  thread_.join();
}

base::Result<void> Filming::wait() {
  if (thread_.joinable()) {
    footage_.leave();  // no frame loop reads on: filming must not wait for one
    thread_.join();
  }
  return status_;
}

base::Result<void> Filming::stop() {
  if (thread_.joinable()) {
    ctx_.Cancel();
    footage_.leave();
    thread_.join();
  }
  if (!status_ && status_.error().IsCancellation()) status_ = {};
  return status_;
}

void Filming::run(const FilmWork& work) {
  // Nothing may leave the thread: an escaping exception would end the whole program.
  try {
    status_ = work(ctx_);
  } catch (const std::exception& e) {
    status_ = base::Fail(base::Errorf("filming: {}", e.what()));
  } catch (...) {
    status_ = base::Fail("filming: unknown failure");
  }
  footage_.end();
  // Nothing can be encoded without the rest of the footage; stop the encode now.
  if (!status_) encodes_.Cancel();
}

}  // namespace engine
