#include "cli/progress.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <string_view>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "base/fs.h"
#include "base/strings.h"
#include "base/utf8.h"

namespace cli {

namespace {

using Clock = std::chrono::steady_clock;

// A line from the pipe longer than this is passed on in pieces rather than held forever.
constexpr size_t kMaxHeldLine = 64 << 10;
// How often the status line is redrawn when nothing reports (the elapsed time moves on).
constexpr int kTickMs = 250;

const char* kClearLine = "\r\x1b[2K";

bool utf8Locale() {
  // The first of these that is set decides, as it does for the C library.
  for (const char* var : {"LC_ALL", "LC_CTYPE", "LANG"}) {
    const char* v = std::getenv(var);
    if (!v || !*v) continue;
    std::string s = base::ToLowerASCII(v);
    return s.find("utf-8") != std::string::npos || s.find("utf8") != std::string::npos;
  }
  return false;
}

void writeAll(int fd, std::string_view s) {
  while (!s.empty()) {
    ssize_t n = ::write(fd, s.data(), s.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;  // a terminal that went away takes the rest with it
    s.remove_prefix(static_cast<size_t>(n));
  }
}

int columns(int fd) {
  winsize ws{};
  if (::ioctl(fd, TIOCGWINSZ, &ws) == 0 && ws.ws_col > 0) return ws.ws_col;
  return 80;
}

// Code points, which is columns for everything the status line holds.
size_t cells(std::string_view s) {
  size_t n = 0;
  for (unsigned char c : s) n += (c & 0xC0) != 0x80;
  return n;
}

std::string clipCells(std::string_view s, size_t max) {
  size_t n = 0, i = 0;
  for (; i < s.size(); ++i) {
    if ((static_cast<unsigned char>(s[i]) & 0xC0) != 0x80) {
      if (n == max) break;
      ++n;
    }
  }
  return std::string(s.substr(0, i));
}

// Control characters in a message would move the cursor, and broken UTF-8 would throw the
// column count off; either breaks the redraw.
std::string printable(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (char c : base::utf8::Sanitize(s)) out += (static_cast<unsigned char>(c) < 0x20 || c == 0x7f) ? ' ' : c;
  return out;
}

std::string bar(double p, int width, bool unicode) {
  if (width < 1) return "";
  if (!unicode) {
    int full = static_cast<int>(std::floor(p * width));
    return "[" + std::string(static_cast<size_t>(full), '#') + std::string(static_cast<size_t>(width - full), '-') + "]";
  }
  static const char* kEighths[] = {"", "▏", "▎", "▍", "▌", "▋", "▊", "▉"};
  int eighths = static_cast<int>(std::floor(p * width * 8));
  int full = eighths / 8, part = eighths % 8;
  std::string out;
  for (int i = 0; i < full; ++i) out += "█";
  int used = full;
  if (part && used < width) {
    out += kEighths[part];
    ++used;
  }
  for (; used < width; ++used) out += "░";
  return out;
}

}  // namespace

std::string FormatDuration(Clock::duration d) {
  long long s = std::max<long long>(0, std::chrono::duration_cast<std::chrono::seconds>(d).count());
  if (s >= 3600) return fmt::format("{}:{:02}:{:02}", s / 3600, s / 60 % 60, s % 60);
  return fmt::format("{}:{:02}", s / 60, s % 60);
}

std::string FormatLiveLine(const ProgressEvent& e, double startPercent, Clock::duration elapsed, int width,
                           bool unicode) {
  double p = std::isfinite(e.Percent) ? std::clamp(e.Percent, 0.0, 1.0) : 0.0;
  std::string phase = printable(e.Phase);
  std::string pct = fmt::format("{:3.0f}%", std::floor(p * 100));

  // What is being counted: frames when the phase has them, else the service's own words.
  std::vector<std::string> extra;
  if (e.TotalFrames > 0) {
    extra.push_back(fmt::format("{}/{} frames", std::clamp(e.Frame, 0, e.TotalFrames), e.TotalFrames));
    if (!e.Locale.empty()) extra.push_back(printable(e.Locale));
  } else if (!e.Message.empty()) {
    extra.push_back(printable(e.Message));
  } else if (!e.Locale.empty()) {
    extra.push_back(printable(e.Locale));
  }
  using std::chrono::duration;
  double secs = duration<double>(elapsed).count();
  double done = p - (std::isfinite(startPercent) ? startPercent : 0);
  if (p >= 1) {
    extra.push_back("in " + FormatDuration(elapsed));
  } else if (done >= 0.01 && secs >= 1) {
    // The rate so far in this phase, carried to its end.
    double left = secs * (1 - p) / done;
    if (left < 360000) {
      extra.push_back("~" + FormatDuration(std::chrono::duration_cast<Clock::duration>(duration<double>(left))) +
                      " left");
    }
  } else if (secs >= 1) {
    extra.push_back(FormatDuration(elapsed));
  }

  const size_t max = static_cast<size_t>(std::max(width - 1, 10));  // the last column would wrap
  auto compose = [&](int barWidth, size_t keep) {
    std::string s = fmt::format("{:<11} {} {}", phase, bar(p, barWidth, unicode), pct);
    for (size_t i = 0; i < keep; ++i) s += "  " + extra[i];
    return s;
  };
  // Narrow terminals lose the trailing details first, then bar width.
  for (size_t keep = extra.size() + 1; keep-- > 0;) {
    std::string s = compose(24, keep);
    if (cells(s) <= max) return s;
  }
  for (int w = 23; w >= 4; --w) {
    std::string s = compose(w, 0);
    if (cells(s) <= max) return s;
  }
  return clipCells(compose(4, 0), max);
}

ProgressStyle ChooseProgressStyle(bool quiet, int fd) {
  if (quiet) return ProgressStyle::Quiet;
  const char* term = std::getenv("TERM");
  if (::isatty(fd) && !(term && std::string_view(term) == "dumb")) return ProgressStyle::Live;
  return ProgressStyle::Lines;
}

// The state shared by the reporting thread and the thread that reads what others write to
// standard error.
struct ProgressPrinter::Live {
  std::mutex mu;
  bool quiet = false;
  bool unicode = false;
  int fd = 2;      // the descriptor we took over
  base::UniqueFd out;           // where our own writes go: the original standard error
  base::UniqueFd pipeR;         // what everyone else now writes to
  base::UniqueFd wakeR, wakeW;  // Finish tells the reader to end
  std::jthread reader;
  bool finished = false;

  bool have = false;   // a report arrived
  bool drawn = false;  // a status line is on screen
  ProgressEvent last;
  int lastTotal = 0;
  std::string segment;  // phase and locale of the bar on screen; a new one restarts the clock
  double segStart = 0;
  Clock::time_point segT0, firstT0;
  std::string held;  // the unfinished line from the pipe

  std::string statusLocked() {
    return FormatLiveLine(last, segStart, Clock::now() - segT0, columns(out.get()), unicode);
  }
  std::string onScreen;  // the status line as last drawn
  void drawLocked() {
    if (quiet || !have) return;
    std::string s = statusLocked();
    if (drawn && s == onScreen) return;  // the ticker redraws only what changed
    writeAll(out.get(), kClearLine + s);
    onScreen = std::move(s);
    drawn = true;
  }
  // A whole line someone else wrote, put above the status line.
  void passLocked(std::string_view line) {
    if (quiet && line.starts_with("chrome: ")) return;  // in the error message if it matters
    std::string s = drawn ? kClearLine : "";
    s.append(line);
    s += '\n';
    if (drawn) {
      onScreen = statusLocked();
      s += onScreen;
    }
    writeAll(out.get(), s);
  }
  void takeLocked(std::string_view bytes) {
    held.append(bytes);
    size_t start = 0;
    for (size_t nl; (nl = held.find('\n', start)) != std::string::npos; start = nl + 1) {
      passLocked(std::string_view(held).substr(start, nl - start));
    }
    held.erase(0, start);
    if (held.size() > kMaxHeldLine) {
      passLocked(held);
      held.clear();
    }
  }
  void readLoop() {
    std::vector<char> buf(16 << 10);
    bool stopping = false;
    for (;;) {
      pollfd p[2] = {{pipeR.get(), POLLIN, 0}, {wakeR.get(), POLLIN, 0}};
      // Once asked to stop, only what is already in the pipe is read.
      int r = ::poll(p, stopping ? 1 : 2, stopping ? 0 : kTickMs);
      if (r < 0 && errno == EINTR) continue;
      if (r < 0) return;
      if (r == 0) {
        if (stopping) return;
        std::lock_guard lock(mu);
        if (drawn) drawLocked();  // the clock moves even when the service is busy elsewhere
        continue;
      }
      if (!stopping && (p[1].revents & (POLLIN | POLLHUP))) {
        stopping = true;
        continue;
      }
      if (p[0].revents & (POLLIN | POLLHUP | POLLERR)) {
        ssize_t n = ::read(pipeR.get(), buf.data(), buf.size());
        if (n < 0 && (errno == EINTR || errno == EAGAIN)) continue;
        if (n <= 0) {
          if (stopping) return;
          // Nobody holds the pipe any more (cannot happen while it is our stderr); wait to be stopped.
          pollfd w{wakeR.get(), POLLIN, 0};
          while (::poll(&w, 1, -1) < 0 && errno == EINTR) {
          }
          return;
        }
        std::lock_guard lock(mu);
        takeLocked(std::string_view(buf.data(), static_cast<size_t>(n)));
      }
    }
  }
};

ProgressPrinter::ProgressPrinter(ProgressStyle style, int fd) : style_(style), fd_(fd) {
  if (style_ == ProgressStyle::Lines) return;
  auto l = std::make_shared<Live>();
  l->quiet = style_ == ProgressStyle::Quiet;
  l->unicode = utf8Locale();
  l->fd = fd;
  l->out.reset(::fcntl(fd, F_DUPFD_CLOEXEC, 3));
  auto p = base::Pipe();
  auto wake = base::Pipe();
  // The write end replaces standard error, without close-on-exec: children inherit it as theirs.
  if (!l->out || !p || !wake || ::dup2(p->second.get(), fd) < 0) {
    // Without a pipe there is nothing to interpose; plain lines still say what happens.
    if (style_ == ProgressStyle::Live) style_ = ProgressStyle::Lines;
    return;
  }
  l->pipeR = std::move(p->first);
  std::tie(l->wakeR, l->wakeW) = std::move(*wake);
  l->firstT0 = l->segT0 = Clock::now();
  l->reader = std::jthread([raw = l.get()] { raw->readLoop(); });
  live_ = std::move(l);
}

ProgressPrinter::~ProgressPrinter() { Finish(false); }

void ProgressPrinter::Report(const ProgressEvent& e) {
  if (style_ == ProgressStyle::Lines) {
    std::fprintf(stderr, "%s %s %.0f%%\n", e.Phase.c_str(), e.Message.c_str(), 100 * e.Percent);
    std::fflush(stderr);
    return;
  }
  if (!live_ || style_ == ProgressStyle::Quiet) return;
  std::lock_guard lock(live_->mu);
  if (live_->finished) return;
  auto now = Clock::now();
  std::string segment = e.Phase + '\0' + e.Locale;
  if (!live_->have) live_->firstT0 = now;
  if (!live_->have || segment != live_->segment) {
    live_->segment = segment;
    live_->segStart = std::isfinite(e.Percent) ? std::clamp(e.Percent, 0.0, 1.0) : 0;
    live_->segT0 = now;
  }
  live_->have = true;
  live_->last = e;
  if (e.TotalFrames > 0) live_->lastTotal = e.TotalFrames;
  live_->drawLocked();
}

void ProgressPrinter::Finish(bool ok) {
  if (!live_) return;
  std::shared_ptr<Live> l = std::move(live_);
  // Give standard error back first: what is still in the pipe was written before, and goes
  // out before the final line.
  std::fflush(stderr);
  ::dup2(l->out.get(), l->fd);
  char stop = 1;
  [[maybe_unused]] ssize_t n = ::write(l->wakeW.get(), &stop, 1);
  l->reader.join();
  std::lock_guard lock(l->mu);
  l->finished = true;
  if (!l->held.empty()) {
    l->passLocked(l->held);
    l->held.clear();
  }
  if (!l->quiet && l->have) {
    if (ok) {
      ProgressEvent done;
      done.Phase = "done";
      done.Percent = 1;
      done.Frame = done.TotalFrames = l->lastTotal;
      l->last = done;
      l->segStart = 0;
      l->segT0 = l->firstT0;
    }
    writeAll(l->out.get(), kClearLine + l->statusLocked() + "\n");
  }
}

}  // namespace cli
