// The progress watchdog: FFmpeg reports its progress (-progress) on a pipe of our own, and a
// run is killed only when it has made none for the stall time. A fixed budget per run cannot
// tell a slow machine from a hung FFmpeg; progress can.
#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <tuple>

#include <fmt/format.h>

#include "base/strings.h"
#include "ffmpeg/internal.h"

namespace ffmpeg {

namespace {

std::atomic<int64_t> gStallNs{std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::seconds(60)).count()};

// The keys of a progress report that only move when FFmpeg gets on with the work; the others
// (speed, bitrate, fps) change with the clock alone.
bool movesForward(std::string_view key) {
  return key == "frame" || key == "out_time_us" || key == "out_time_ms" || key == "out_time" ||
         key == "total_size" || key == "progress";
}

}  // namespace

base::Duration StallTimeout() { return std::chrono::nanoseconds(gStallNs.load()); }

void SetStallTimeout(base::Duration d) {
  if (d <= base::Duration::zero()) d = std::chrono::seconds(60);
  gStallNs.store(std::chrono::duration_cast<std::chrono::nanoseconds>(d).count());
}

base::Duration Ceiling() { return std::chrono::hours(24); }

std::string formatDuration(base::Duration d) {
  using namespace std::chrono;
  auto ms = duration_cast<milliseconds>(d).count();
  if (ms % 1000 == 0) return fmt::format("{}s", ms / 1000);
  if (ms >= 1000) return fmt::format("{}s", static_cast<double>(ms) / 1000.0);
  return fmt::format("{}ms", ms);
}

Watch::Watch(std::function<void(std::string_view, std::string_view)> onReport)
    : stall_(StallTimeout()), onReport_(std::move(onReport)) {
  if (auto p = base::Pipe()) std::tie(readFd_, writeFd_) = std::move(*p);
  last_ = base::Clock::now();
}

Watch::~Watch() { finish(); }

void Watch::prepare(base::ProcessOptions& o) {
  if (!writeFd_) return;  // no pipe: FFmpeg runs unwatched, under the ceiling alone
  o.keep_fds.push_back(writeFd_.get());
  std::vector<std::string> args = {"-progress", fmt::format("pipe:{}", writeFd_.get())};
  args.insert(args.end(), o.args.begin(), o.args.end());
  o.args = std::move(args);
}

void Watch::started(base::Process* p) {
  writeFd_.reset();  // FFmpeg holds the only write end now: its exit ends our reading
  if (!readFd_) return;
  {
    std::lock_guard lock(mu_);
    last_ = base::Clock::now();
  }
  reader_ = std::jthread([this] { read(); });
  monitor_ = std::jthread([this, p] { monitor(p); });
}

void Watch::read() {
  std::string buf;
  char chunk[4096];
  for (;;) {
    pollfd pf{readFd_.get(), POLLIN, 0};
    int r = ::poll(&pf, 1, 100);
    if (r < 0 && errno == EINTR) continue;
    if (r == 0) {
      std::lock_guard lock(mu_);
      if (stop_) break;
      continue;
    }
    ssize_t n = ::read(readFd_.get(), chunk, sizeof chunk);
    if (n < 0 && (errno == EINTR || errno == EAGAIN)) continue;
    if (n <= 0) break;
    buf.append(chunk, static_cast<size_t>(n));
    size_t start = 0;
    for (size_t nl; (nl = buf.find('\n', start)) != std::string::npos; start = nl + 1) {
      line(std::string_view(buf).substr(start, nl - start));
    }
    buf.erase(0, start);
    if (buf.size() > 4096) buf.clear();  // no report line is that long
  }
}

void Watch::line(std::string_view l) {
  auto eq = l.find('=');
  if (eq == std::string_view::npos) return;
  std::string key(base::TrimSpace(l.substr(0, eq)));
  std::string value(base::TrimSpace(l.substr(eq + 1)));
  if (onReport_) onReport_(key, value);
  if (!movesForward(key)) return;
  std::lock_guard lock(mu_);
  if (key == "progress") {
    if (value == "end") last_ = base::Clock::now();
    return;
  }
  auto& seen = values_[key];
  if (seen == value) return;
  seen = std::move(value);
  last_ = base::Clock::now();
}

void Watch::touch() {
  std::lock_guard lock(mu_);
  last_ = base::Clock::now();
}

void Watch::waiting(bool onUs) {
  std::lock_guard lock(mu_);
  if (idle_ == onUs) return;
  idle_ = onUs;
  // FFmpeg owes nothing while it waits for our input: its clock starts when we stop.
  last_ = base::Clock::now();
  cv_.notify_all();
}

void Watch::monitor(base::Process* p) {
  std::unique_lock lock(mu_);
  while (!stop_) {
    auto now = base::Clock::now();
    if (!idle_ && now - last_ >= stall_) {
      stalled_ = true;
      lock.unlock();
      p->Kill();
      return;
    }
    auto wake = idle_ ? now + stall_ : last_ + stall_;
    cv_.wait_until(lock, wake);
  }
}

void Watch::finish() {
  {
    std::lock_guard lock(mu_);
    stop_ = true;
    cv_.notify_all();
  }
  if (monitor_.joinable()) monitor_.join();
  if (reader_.joinable()) reader_.join();
  writeFd_.reset();
  readFd_.reset();
}

bool Watch::stalled() const {
  std::lock_guard lock(mu_);
  return stalled_;
}

base::Error Watch::stallError(std::string_view captured) const {
  std::string msg = "ffmpeg stalled: no progress for " + formatDuration(stall_);
  std::string_view text = base::TrimSpace(captured);
  if (!text.empty()) msg += fmt::format(": {}", text);
  return base::Error(std::move(msg));
}

}  // namespace ffmpeg
