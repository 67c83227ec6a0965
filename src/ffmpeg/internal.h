// FFmpeg internals: the progress watchdog shared by every FFmpeg run.
#pragma once

#include <condition_variable>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/process.h"

namespace ffmpeg {

// run, telling onReport every key=value line of FFmpeg's progress reports.
base::Result<void> runWatched(const base::Context& ctx, const std::string& ffmpegPath,
                              const std::vector<std::string>& args,
                              std::function<void(std::string_view, std::string_view)> onReport);

// "60s", "1.5s", "300ms".
std::string formatDuration(base::Duration d);

// Watches one FFmpeg run through its -progress reports on a pipe of our own (never its
// standard error, which stays FFmpeg's for messages). The monitor kills the process once the
// stall time has passed without progress, except while FFmpeg is waiting for our input.
class Watch {
 public:
  // onReport, when given, hears every key=value line of FFmpeg's reports, from the reading
  // thread while the run's caller waits.
  explicit Watch(std::function<void(std::string_view key, std::string_view value)> onReport = {});
  ~Watch();
  Watch(const Watch&) = delete;
  Watch& operator=(const Watch&) = delete;

  // Hands the pipe to the process and asks FFmpeg to report on it.
  void prepare(base::ProcessOptions& o);
  // The process is running: start reading and watching. p must outlive finish().
  void started(base::Process* p);
  // Something went through (a frame written): as good as progress.
  void touch();
  // While onUs, FFmpeg is waiting for our input and nothing it does counts as a stall.
  void waiting(bool onUs);
  // Stops watching; call after the process has ended (or been killed).
  void finish();

  bool stalled() const;
  // "ffmpeg stalled: no progress for 60s", with FFmpeg's own error text when it had any.
  base::Error stallError(std::string_view captured) const;

 private:
  void read();
  void line(std::string_view l);
  void monitor(base::Process* p);

  const base::Duration stall_;
  std::function<void(std::string_view, std::string_view)> onReport_;
  base::UniqueFd readFd_, writeFd_;
  mutable std::mutex mu_;
  std::condition_variable cv_;
  base::TimePoint last_;
  std::map<std::string, std::string> values_;
  bool idle_ = false;
  bool stop_ = false;
  bool stalled_ = false;
  std::jthread reader_, monitor_;
};

}  // namespace ffmpeg
