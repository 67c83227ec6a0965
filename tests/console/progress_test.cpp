// The progress printer: its line format, and what a terminal (a real pseudo-terminal) and a
// log receive from it.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <limits>
#include <string>

#include "cli/progress.h"
#include "console/pty.h"
#include "support/support.h"

namespace {

using cli::ChooseProgressStyle;
using cli::FormatDuration;
using cli::FormatLiveLine;
using cli::ProgressEvent;
using cli::ProgressPrinter;
using cli::ProgressStyle;
using frimtest::Lf;
using frimtest::RunInPty;
using namespace std::chrono_literals;

size_t cells(const std::string& s) {
  size_t n = 0;
  for (unsigned char c : s) n += (c & 0xC0) != 0x80;
  return n;
}

size_t count(const std::string& s, const std::string& what) {
  size_t n = 0;
  for (size_t at = s.find(what); at != std::string::npos; at = s.find(what, at + what.size())) ++n;
  return n;
}

TEST(FormatDuration, Table) {
  struct {
    std::chrono::steady_clock::duration d;
    const char* want;
  } cases[] = {{0s, "0:00"}, {59s, "0:59"}, {61s, "1:01"}, {3723s, "1:02:03"}, {-5s, "0:00"}, {1999ms, "0:01"}};
  for (const auto& c : cases) EXPECT_EQ(FormatDuration(c.d), c.want);
}

TEST(FormatLiveLine, Table) {
  const double nan = std::numeric_limits<double>::quiet_NaN();
  struct Case {
    const char* name;
    ProgressEvent e;
    double start;
    std::chrono::steady_clock::duration elapsed;
    bool unicode;
    std::string want;
  } cases[] = {
      {"frames, locale and time left", {"compositing", 144, 343, 0.42, "en", "Frame 144/343"}, 0, 10s, false,
       "compositing [##########--------------]  42%  144/343 frames  en  ~0:13 left"},
      {"the rate counts from where the phase started", {"compositing", 200, 400, 0.5, "", "Frame 200/400"}, 0.25,
       10s, false, "compositing [############------------]  50%  200/400 frames  ~0:20 left"},
      {"no estimate in the first second", {"compositing", 16, 343, 16 / 343.0, "", "Frame 16/343"}, 0, 500ms, false,
       "compositing [#-----------------------]   4%  16/343 frames"},
      {"without frames the message says what happens", {"launching", 0, 0, 0, "", "Launching Chrome"}, 0, 200ms,
       false, "launching   [------------------------]   0%  Launching Chrome"},
      {"a phase without progress shows its time", {"launching", 0, 0, 0, "", "Launching Chrome"}, 0, 3s, false,
       "launching   [------------------------]   0%  Launching Chrome  0:03"},
      {"a finished phase shows how long it took", {"compositing", 343, 343, 1, "ja", "Frame 343/343"}, 0, 45s,
       false, "compositing [########################] 100%  343/343 frames  ja  in 0:45"},
      {"block characters on a UTF-8 terminal", {"compositing", 1, 2, 0.5, "", ""}, 0, 0s, true,
       "compositing ████████████░░░░░░░░░░░░  50%  1/2 frames"},
      {"eighths of a block", {"compositing", 1, 2, 1.0 / 48, "", ""}, 0, 0s, true,
       "compositing ▌░░░░░░░░░░░░░░░░░░░░░░░   2%  1/2 frames"},
      {"a percentage that is not a number is none", {"subtitles", 0, 0, nan, "ja", "Burning subtitles ja"}, 0, 0s,
       false, "subtitles   [------------------------]   0%  Burning subtitles ja"},
      {"more than all is all", {"compositing", 500, 343, 7, "", ""}, 0, 0s, false,
       "compositing [########################] 100%  343/343 frames  in 0:00"},
      {"control characters cannot move the cursor", {"launching", 0, 0, 0, "", "a\x1b[31mb\rc\n"}, 0, 0s, false,
       "launching   [------------------------]   0%  a [31mb c "},
      {"broken UTF-8 is shown as such", {"subtitles", 0, 0, 0, "\xff", "caf\xc3"}, 0, 0s, false,
       "subtitles   [------------------------]   0%  caf\uFFFD"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(FormatLiveLine(c.e, c.start, c.elapsed, 200, c.unicode), c.want) << c.name;
  }
}

TEST(FormatLiveLine, FitsNarrowTerminals) {
  ProgressEvent e{"compositing", 144, 343, 0.42, "zh-TW", "Frame 144/343"};
  for (int width : {200, 80, 60, 50, 40, 30, 20, 12, 5, 1, 0, -3}) {
    for (bool unicode : {false, true}) {
      std::string s = FormatLiveLine(e, 0, 10s, width, unicode);
      size_t limit = static_cast<size_t>(std::max(width - 1, 10));  // the last column would wrap
      EXPECT_LE(cells(s), limit) << width << " " << s;
      // The phase comes first and goes last.
      EXPECT_EQ(std::string("compositing").rfind(s.substr(0, std::min<size_t>(s.size(), 11)), 0), 0u)
          << width << " " << s;
    }
  }
  // Details go before the bar does.
  std::string mid = FormatLiveLine(e, 0, 10s, 60, false);
  EXPECT_EQ(mid, "compositing [##########--------------]  42%  144/343 frames");
}

TEST(ChooseProgressStyle, TerminalsLogsAndQuiet) {
  // What the printer picks with standard error on a terminal, in a file, and when asked to be quiet.
  auto pick = [](bool quiet, bool toFile, const char* term) {
    auto r = RunInPty(
        [&]() -> int {
          if (toFile) {
            int fd = ::open("/dev/null", O_WRONLY);
            ::dup2(fd, 2);
          }
          return static_cast<int>(ChooseProgressStyle(quiet));
        },
        100, {{"TERM", term}});
    return static_cast<ProgressStyle>(r.status);
  };
  EXPECT_EQ(pick(false, false, "xterm"), ProgressStyle::Live);
  EXPECT_EQ(pick(false, false, ""), ProgressStyle::Live);  // no TERM still is a terminal
  EXPECT_EQ(pick(false, false, "dumb"), ProgressStyle::Lines);
  EXPECT_EQ(pick(false, true, "xterm"), ProgressStyle::Lines);
  EXPECT_EQ(pick(true, false, "xterm"), ProgressStyle::Quiet);
  EXPECT_EQ(pick(true, true, "xterm"), ProgressStyle::Quiet);
}

void say(const char* s) { [[maybe_unused]] ssize_t n = ::write(2, s, std::char_traits<char>::length(s)); }

TEST(ProgressPrinter, OneLineOnATerminal) {
  auto r = RunInPty(
      [] {
        ProgressPrinter p(ChooseProgressStyle(false));
        if (p.style() != ProgressStyle::Live) return 3;
        p.Report({"launching", 0, 0, 0, "", "Launching Chrome"});
        say("chrome: DevTools listening\n");  // as the browser's echo writes it
        std::fputs("half a ", stderr);
        std::fputs("line\n", stderr);
        // A child writes to the standard error it inherited.
        if (std::system("echo from a child >&2") != 0) return 4;
        for (int f = 1; f <= 343; f += 15) p.Report({"compositing", f, 343, f / 343.0, "", "Frame"});
        p.Report({"compositing", 343, 343, 1, "", "Frame 343/343"});
        p.Finish(true);
        say("after the end\n");
        return 0;
      },
      100, {{"LANG", "C"}});
  ASSERT_EQ(r.status, 0) << r.tty;
  std::string tty = Lf(r.tty);
  // Updates redraw the same line; nothing of it scrolls away until the end.
  EXPECT_NE(tty.find("\r\x1b[2Klaunching   [------------------------]   0%  Launching Chrome"), std::string::npos)
      << tty;
  EXPECT_GT(count(tty, "\r\x1b[2Kcompositing "), 10u);
  // Other writers' lines go above the status line, whole, and the status line comes back
  // (whichever report is the latest when the line arrives).
  for (std::string line : {"chrome: DevTools listening\n", "half a line\n", "from a child\n"}) {
    size_t at = tty.find("\r\x1b[2K" + line);
    ASSERT_NE(at, std::string::npos) << line << tty;
    std::string next = tty.substr(at + 5 + line.size(), 12);
    EXPECT_TRUE(next.starts_with("launching ") || next.starts_with("compositing ")) << line << next;
  }
  // The last line stays, says it is done and how long it took; what follows is plain.
  size_t done = tty.rfind("\r\x1b[2Kdone        [########################] 100%  343/343 frames  in 0:0");
  ASSERT_NE(done, std::string::npos) << tty;
  std::string tail = tty.substr(done);
  EXPECT_EQ(count(tail, "\n"), 2u) << tail;
  EXPECT_TRUE(tail.ends_with("\nafter the end\n")) << tail;
  // Only the finished line and the plain line after it hold newlines from us.
  EXPECT_EQ(count(tty, "\n"), 5u) << tty;
}

TEST(ProgressPrinter, AFailureKeepsTheLastReport) {
  auto r = RunInPty(
      [] {
        ProgressPrinter p(ProgressStyle::Live);
        p.Report({"compositing", 16, 343, 16 / 343.0, "ja", "Frame 16/343"});
        p.Finish(false);
        say("navigation failed\n");
        return 0;
      },
      100, {{"LANG", "C.UTF-8"}});
  std::string tty = Lf(r.tty);
  EXPECT_TRUE(tty.ends_with("compositing █░░░░░░░░░░░░░░░░░░░░░░░   4%  16/343 frames  ja\nnavigation failed\n"))
      << tty;
  EXPECT_EQ(tty.find("done"), std::string::npos);
}

TEST(ProgressPrinter, LinesForALog) {
  frimtest::Scratch tmp;
  std::string log = tmp.path() + "/stderr.log";
  auto r = RunInPty([&] {
    int fd = ::open(log.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    ::dup2(fd, 2);
    ProgressPrinter p(ChooseProgressStyle(false));
    if (p.style() != ProgressStyle::Lines) return 3;
    p.Report({"launching", 0, 0, 0, "", "Launching Chrome"});
    say("chrome: listening\n");
    p.Report({"compositing", 16, 343, 16 / 343.0, "", "Frame 16/343"});
    p.Report({"subtitles", 0, 0, 0.5, "ja", "Burning subtitles ja"});
    p.Report({"compositing", 343, 343, 1, "", "Frame 343/343"});
    p.Finish(true);
    return 0;
  });
  ASSERT_EQ(r.status, 0);
  EXPECT_EQ(r.tty, "");
  EXPECT_EQ(tmp.Read("stderr.log"),
            "launching Launching Chrome 0%\n"
            "chrome: listening\n"
            "compositing Frame 16/343 5%\n"
            "subtitles Burning subtitles ja 50%\n"
            "compositing Frame 343/343 100%\n");
}

TEST(ProgressPrinter, QuietKeepsErrorsOnly) {
  auto r = RunInPty([] {
    ProgressPrinter p(ChooseProgressStyle(true));
    p.Report({"launching", 0, 0, 0, "", "Launching Chrome"});
    say("chrome: [1:2:ERROR:bus.cc] Failed to connect to the bus\n");
    say("ffmpeg: Conversion failed!\n");
    p.Report({"compositing", 16, 343, 0.05, "", "Frame 16/343"});
    p.Finish(true);
    say("render failed\n");
    return 0;
  });
  EXPECT_EQ(Lf(r.tty), "ffmpeg: Conversion failed!\nrender failed\n");
}

TEST(ProgressPrinter, HostileOutputPassesThrough) {
  // A line far longer than anything held back, and one left unfinished at the end.
  auto r = RunInPty([] {
    ProgressPrinter p(ProgressStyle::Live);
    p.Report({"compositing", 1, 10, 0.1, "", "Frame 1/10"});
    std::string huge(200000, 'x');
    for (size_t off = 0; off < huge.size(); off += 4096) {
      [[maybe_unused]] ssize_t n = ::write(2, huge.data() + off, std::min<size_t>(4096, huge.size() - off));
    }
    say("\nno newline at the end");
    p.Finish(false);
    return 0;
  });
  std::string tty = Lf(r.tty);
  EXPECT_EQ(count(tty, "x"), 200000u);
  EXPECT_NE(tty.find("\r\x1b[2Kno newline at the end\n"), std::string::npos);
  EXPECT_TRUE(tty.ends_with("1/10 frames\n")) << tty.substr(tty.size() - 200);
}

TEST(ProgressPrinter, GivesStandardErrorBack) {
  auto r = RunInPty([] {
    struct stat before {}, after {};
    ::fstat(2, &before);
    {
      ProgressPrinter p(ProgressStyle::Live);
      struct stat during {};
      ::fstat(2, &during);
      if (S_ISCHR(during.st_mode)) return 3;  // taken over: a pipe while it lives
      // No report, no Finish: the destructor restores on its own.
    }
    ::fstat(2, &after);
    return before.st_rdev == after.st_rdev && S_ISCHR(after.st_mode) ? 0 : 4;
  });
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.tty, "");  // nothing reported, nothing drawn
}

}  // namespace
