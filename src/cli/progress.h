// How render and polish tell a person what they are doing. On a terminal: one status line
// redrawn in place (phase, bar, percentage, frames, locale, time left). Anywhere else (pipes,
// CI logs): the plain progress lines scripts already read. With --quiet: nothing but the
// result and the errors.
#pragma once

#include <chrono>
#include <memory>
#include <string>

namespace cli {

// One progress report, whatever service sent it.
struct ProgressEvent {
  std::string Phase;
  int Frame = 0;
  int TotalFrames = 0;
  double Percent = 0;  // 0..1 within the phase
  std::string Locale;
  std::string Message;
};

enum class ProgressStyle {
  Lines,  // "phase message 42%" per report, as a log would want it
  Live,   // one line on a terminal, updated in place
  Quiet,  // no progress, and the browser's chatter held back
};

// Live when `fd` is a terminal that can move its cursor, Lines otherwise; Quiet when asked.
ProgressStyle ChooseProgressStyle(bool quiet, int fd = 2);

// The live line for one report, at most `width` columns wide. `elapsed` runs from the first
// report of the phase (and locale) at hand, at `startPercent`; `unicode` picks block
// characters over ASCII for the bar.
std::string FormatLiveLine(const ProgressEvent& e, double startPercent, std::chrono::steady_clock::duration elapsed,
                           int width, bool unicode);
// "0:07", "12:34", "1:02:03".
std::string FormatDuration(std::chrono::steady_clock::duration d);

// Writes progress in the chosen style. Live and Quiet take over standard error while they
// exist: whatever else the program or its children write there (the browser's "chrome: "
// lines, FFmpeg's errors) is passed through line by line, above the status line in Live,
// and without the browser's lines in Quiet. Destroying the printer (or Finish) gives
// standard error back.
class ProgressPrinter {
 public:
  explicit ProgressPrinter(ProgressStyle style, int fd = 2);
  ~ProgressPrinter();
  ProgressPrinter(const ProgressPrinter&) = delete;
  ProgressPrinter& operator=(const ProgressPrinter&) = delete;

  ProgressStyle style() const { return style_; }
  void Report(const ProgressEvent& e);
  // Ends the status line. After a success it shows "done" with the whole run's time; after
  // a failure the last report stays, so the error below it has its context. Idempotent.
  void Finish(bool ok);

 private:
  struct Live;
  ProgressStyle style_;
  int fd_;
  std::shared_ptr<Live> live_;  // Live and Quiet
};

}  // namespace cli
