// The filming stage of a render: the browser launched for the prepared board, and filming
// run on a thread of its own so that the first encode composes while the page still acts.
#pragma once

#include <functional>
#include <memory>
#include <thread>

#include "base/context.h"
#include "base/error.h"
#include "engine/internal.h"
#include "engine/prepare.h"
#include "engine/take.h"

namespace cdp {
class Browser;
}

namespace engine {

// How far filming may run ahead of the frame loop, in visuals, when that loop drops the
// screenshots behind it: a few seconds of board, whatever its length.
inline constexpr size_t kFilmAhead = 24;

// The browser for the prepared board, device emulation applied. Reports "launching" first.
base::Result<std::unique_ptr<cdp::Browser>> launchBrowser(const base::Context& ctx, const Prepared& p,
                                                          const Request& req);

// Filming's work: the board performed on the browser, each visual published to the footage
// (and shown to kept, when set, before that), the footage ended and the browser closed.
using FilmWork = std::function<base::Result<void>(const base::Context&)>;
FilmWork filmInto(cdp::Browser& browser, const Prepared& p, Footage& footage,
                  std::function<void(const visual&)> kept = {});

// The browser executable the request names or discovery finds.
base::Result<std::string> findBrowser(const Request& req);

// What a take filmed now records of where it comes from.
Take takeMeta(const Prepared& p, const Request& req, const std::string& key);
// How long ago the take was filmed, as "12 min".
std::string takeAge(const Take& t);

// Filming's work from a take instead of a browser: the take's visuals for the plan, each
// screenshot read (and checked) as the footage takes it. Fails at once when the take lacks a
// step of the plan.
base::Result<FilmWork> replayTake(const Prepared& p, const Take& t, Footage& footage);

// Runs work on a thread of its own, publishing to footage. Whatever way the render leaves,
// the thread is stopped and joined first. A failure of work cancels encodes.
class Filming {
 public:
  Filming(const base::Context& ctx, Footage& footage, const base::Context& encodes, FilmWork work);
  ~Filming();
  Filming(const Filming&) = delete;
  Filming& operator=(const Filming&) = delete;

  // Waits for filming to end and returns its result. A render that ran one after the other
  // would have met this error first, so callers report it before their own.
  base::Result<void> wait();
  // After a failed encode: filming's own failure if it had one (it may be why the encode
  // stopped), else filming is stopped and the encode's error is the one to report.
  base::Result<void> stop();

 private:
  void run(const FilmWork& work);

  base::Context ctx_;
  Footage& footage_;
  base::Context encodes_;
  std::jthread thread_;
  base::Result<void> status_;
};

}  // namespace engine
