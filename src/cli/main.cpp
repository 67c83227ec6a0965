/*
 * Turns the command line into one command call and an exit status, and holds the output, path and
 * signal helpers declared for the commands. Main hands the arguments to dispatch, which matches
 * the first word and passes the remainder to that command's function, whose return value becomes
 * the status. Status 2 means the command word was missing or unknown, and 1 is what fail and an
 * escaped exception give. SignalWatch turns SIGINT and SIGTERM into cancellation of a context: the
 * handler writes a byte to a pipe and a thread reading that pipe does the cancelling.
 */
#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <cstdio>
#include <thread>

#include "base/strings.h"
#include "base/version.h"
#include "cli/cli.h"
#include "storyboard/storyboard.h"
#include "workspace/workspace.h"

namespace cli {

std::string UsageText() {
  return "frim — local product-demo director\n"
         "\n"
         "  frim doctor [--json]\n"
         "  frim init [--url URL] [--preset NAME] [--out frim.yaml]\n"
         "  frim validate [frim.yaml] [--json]\n"
         "  frim render [frim.yaml] [--locales en] [--formats mp4,gif] [--resolution 1080p] [--fps 30] [--reuse-take]\n"
         "  frim preview [frim.yaml] --at 2.5s [--locale ja] [--out frame.png]\n"
         "  frim takes [prune]\n"
         "  frim polish <input.mp4> [--out out.mp4] [--subtitles cues.srt]\n"
         "  frim subtitles export <frim.yaml> [--format ass|srt|vtt] [--locales en]\n"
         "  frim ui|studio [--port 4340] [--open]\n"
         "  frim mcp [--workspace .]\n"
         "  frim version\n";
}

namespace {
int dispatch(const std::vector<std::string>& args);
}  // namespace

int Main(const std::vector<std::string>& args) {
  // The last line of defence: whatever a command lets escape is one error line and status 1,
  // not an abort.
  try {
    return dispatch(args);
  } catch (const std::exception& e) {
    std::fprintf(stderr, "frim: internal error: %s\n", e.what());
  } catch (...) {
    std::fputs("frim: internal error\n", stderr);
  }
  return 1;
}

namespace {

// Help that was asked for goes to stdout with status 0. The same text after a mistake goes to
// stderr with status 2, so a script reading stdout never takes it for a result.
int dispatch(const std::vector<std::string>& args) {
  if (args.empty()) {
    std::fputs(UsageText().c_str(), stderr);
    return 2;
  }
  const std::string& word = args[0];
  std::vector<std::string> rest(args.begin() + 1, args.end());
  if (word == "-h" || word == "help" || word == "--help") {
    std::fputs(UsageText().c_str(), stdout);
    return 0;
  }
  if (word == "-v" || word == "version" || word == "-version" || word == "--version") {
    std::printf("frim %s\n", base::Version());
    return 0;
  }
  if (word == "init") return cmdInit(rest);
  if (word == "validate") return cmdValidate(rest);
  if (word == "render") return cmdRender(rest);
  if (word == "polish") return cmdPolish(rest);
  if (word == "subtitles") return cmdSubtitles(rest);
  if (word == "studio" || word == "ui") return cmdStudio(rest);
  if (word == "mcp") return cmdMCP(rest);
  if (word == "doctor") return cmdDoctor(rest);
  if (word == "completion") return cmdCompletion(rest);
  if (word == "takes") return cmdTakes(rest);
  if (word == "preview") return cmdPreview(rest);
  std::fprintf(stderr, "unknown command %s\n", base::Quote(word).c_str());
  std::fputs(UsageText().c_str(), stderr);
  return 2;
}

}  // namespace

void printLine(std::FILE* f, std::string_view line) {
  // Written whole: a NUL in a user's text must not cut the line short.
  std::fwrite(line.data(), 1, line.size(), f);
  std::fputc('\n', f);
}

int fail(const base::Error& e) {
  printLine(stderr, e.message());
  return 1;
}

// Lets a command end with its last result: success prints nothing and gives 0, an error is printed
// and gives 1.
int fail(const base::Result<void>& r) { return r ? 0 : fail(r.error()); }

// The root is resolved first because the board path is confined against it. Either step's error
// returns at once through TRY. Without a positional argument the board is frim.yaml, and those
// after the first are ignored here.
base::Result<BoardLocation> boardPath(const std::vector<std::string>& positional, const std::string& ws) {
  BoardLocation loc;
  loc.root = TRY(workspace::ResolveRoot(ws));
  std::string rel = positional.empty() ? "frim.yaml" : positional[0];
  loc.path = TRY(storyboard::ConfineBoard(loc.root, rel));
  return loc;
}

void PrintJSON(const base::json::Ordered& v) {
  std::string s = base::json::Dump(v, base::json::Mode::Cli) + "\n";
  std::fwrite(s.data(), 1, s.size(), stdout);
  // Flushed at once, so a reader on a pipe has the whole document before the command goes on.
  std::fflush(stdout);
}

void PrintJSON(const base::json::Sorted& v) {
  std::string s = base::json::Dump(v, base::json::Mode::Cli) + "\n";
  std::fwrite(s.data(), 1, s.size(), stdout);
  std::fflush(stdout);
}

namespace {
// A handler receives only the signal number, so the pipe's write end has to be global. -1 means no
// watch is active. There is one slot, so a second live watch would take the signals from the
// first.
int g_signal_fd = -1;
void OnSignal(int sig) {
  if (g_signal_fd >= 0) {
    // SIGINT and SIGTERM are nonzero, which keeps them apart from the zero byte the destructor
    // sends. The handler only writes, because cancelling a context is not something a signal
    // handler may do.
    char c = static_cast<char>(sig);
    [[maybe_unused]] ssize_t n = ::write(g_signal_fd, &c, 1);
  }
}
}  // namespace

SignalWatch::SignalWatch(const base::Context& parent) : ctx_(base::Context::WithCancel(parent)) {
  auto wake = base::Pipe();
  // Without a pipe no handler is installed: the signals keep their previous effect, and the
  // destructor finds no thread to join.
  if (!wake) return;
  wakeR_ = std::move(wake->first);
  wakeW_ = std::move(wake->second);
  // Set before the handlers are installed, so the first signal already has somewhere to go.
  g_signal_fd = wakeW_.get();
  struct sigaction sa {};
  sa.sa_handler = OnSignal;
  sigemptyset(&sa.sa_mask);
  sa.sa_flags = SA_RESTART;
  ::sigaction(SIGINT, &sa, nullptr);
  ::sigaction(SIGTERM, &sa, nullptr);
  int rfd = wakeR_.get();
  base::Context ctx = ctx_;
  try {
    thread_ = std::jthread([rfd, ctx] {
      char c;
      for (;;) {
        ssize_t n = ::read(rfd, &c, 1);
        // The loop goes on after a signal, so a second Ctrl-C cancels again rather than killing
        // the program during its cleanup.
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0 || c == 0) return;  // 0 is our own "stop" byte
        try {
          ctx.Cancel();
        } catch (...) {
          // Nothing may leave this thread; the context has ended either way.
        }
      }
    });
  } catch (const std::exception&) {
    // No watcher thread: the signals keep their default effect, ending the program.
    ::signal(SIGINT, SIG_DFL);
    ::signal(SIGTERM, SIG_DFL);
    g_signal_fd = -1;
  }
}

// The order matters: the handlers go first, then the global descriptor, then the thread, all while
// the pipe is still open. The context is cancelled at the end even if no signal came.
SignalWatch::~SignalWatch() {
  ::signal(SIGINT, SIG_DFL);
  ::signal(SIGTERM, SIG_DFL);
  g_signal_fd = -1;
  if (thread_.joinable()) {
    char stop = 0;  // ends the watcher's read, so the join below returns at once
    [[maybe_unused]] ssize_t n = ::write(wakeW_.get(), &stop, 1);
    thread_.join();
  }
  ctx_.Cancel();
}

}  // namespace cli
