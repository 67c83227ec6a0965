/*
 * Runs real child processes, mostly small shell scripts, to check the whole life of a Process:
 * starting, wiring its streams, waiting, cancelling and cleaning up. A test fills in
 * ProcessOptions, calls Start, drives the pipes if it has any, and calls Wait before it looks at
 * the exit code or captured output. Dead watches processes that the test cannot wait for itself.
 * Tests that change stderr or PATH put it back before their main assertions, since a failed ASSERT
 * leaves the test at once.
 */
#include "base/process.h"

#include <gtest/gtest.h>
#include <fcntl.h>
#include <limits.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <fstream>
#include <sstream>
#include <thread>

#include "support/support.h"

namespace {

using namespace std::chrono_literals;
using base::Context;
using base::Process;
using base::ProcessOptions;
using base::Stream;

// Leaves the other options at their defaults; tests change the returned object before they start
// it.
ProcessOptions Shell(const std::string& script) {
  ProcessOptions o;
  o.path = "/bin/sh";
  o.args = {"-c", script};
  return o;
}

// Our standard error sent to a file for the life of the object.
class StderrToFile {
 public:
  explicit StderrToFile(const std::string& path) {
    // Text still in the buffer belongs to the old stderr, so it is flushed before descriptor 2
    // changes.
    fflush(stderr);
    // The duplicate keeps the original stderr open, so the destructor can put it back.
    saved_ = dup(2);
    int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    dup2(fd, 2);
    ::close(fd);
  }
  ~StderrToFile() {
    // Flushed while descriptor 2 is still the file, otherwise the buffered text would land on the
    // restored stderr.
    fflush(stderr);
    dup2(saved_, 2);
    ::close(saved_);
  }

 private:
  int saved_ = -1;
};

// True once the pid is gone or only a zombie is left of it (dead, waiting for its reaper).
bool Dead(pid_t pid) {
  // Polls for about two seconds (200 rounds of 10ms), because a killed process may take a moment
  // to go.
  for (int i = 0; i < 200; ++i) {
    std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
    if (!stat) return true;
    std::string all((std::istreambuf_iterator<char>(stat)), {});
    // The command name stands in parentheses and may itself contain ")", so the last one is used.
    // In "123 (sleep) Z 1" it is at index 10 and the state letter two places on, at 12.
    auto close = all.rfind(')');
    if (close != std::string::npos && close + 2 < all.size() && all[close + 2] == 'Z') return true;
    std::this_thread::sleep_for(10ms);
  }
  return false;
}

TEST(Process, ExitStatuses) {
  struct Case {
    std::string script;
    std::string want;  // empty: success
    // -1 marks a death by signal, for which the exit code is not checked.
    int code;
  };
  const Case cases[] = {
      {"exit 0", "", 0},
      {"exit 1", "exit status 1", 1},
      {"exit 3", "exit status 3", 3},
      {"kill -9 $$", "signal: killed", -1},
      {"kill -15 $$", "signal: terminated", -1},
  };
  for (const auto& c : cases) {
    auto p = Process::Start(Context::Background(), Shell(c.script));
    ASSERT_TRUE(p) << p.error().message();
    auto r = (*p)->Wait();
    if (c.want.empty()) {
      EXPECT_TRUE(r) << c.script << ": " << r.error().message();
    } else {
      ASSERT_FALSE(r) << c.script;
      EXPECT_EQ(r.error().message(), c.want) << c.script;
      // A child killed by a signal from elsewhere is an ordinary failure; only an ended context
      // counts as cancellation.
      EXPECT_FALSE(r.error().IsCancellation()) << c.script;
    }
    if (c.code >= 0) {
      EXPECT_EQ((*p)->exit_code(), c.code) << c.script;
    }
  }
}

TEST(Process, StartFailures) {
  ProcessOptions missing;
  // A path with slashes is run as given; the bare name further down is searched for in $PATH and
  // fails with a different message.
  missing.path = "/nonexistent/program";
  auto p = Process::Start(Context::Background(), missing);
  ASSERT_FALSE(p);
  EXPECT_TRUE(p.error().Is(base::Kind::NotFound)) << p.error().message();

  ProcessOptions unknown;
  unknown.path = "frim-no-such-program-anywhere";
  p = Process::Start(Context::Background(), unknown);
  ASSERT_FALSE(p);
  EXPECT_EQ(p.error().message(), "exec: \"frim-no-such-program-anywhere\": executable file not found in $PATH");

  // A context that already ended starts nothing.
  Context done = Context::WithCancel(Context::Background());
  done.Cancel();
  p = Process::Start(done, Shell("exit 0"));
  ASSERT_FALSE(p);
  // The error is the context's own, not one about starting the program.
  EXPECT_EQ(p.error().message(), "context canceled");
}

TEST(Process, StderrTeedAllAndCaptureKeepsFirst8192) {
  frimtest::Scratch s;
  std::string payload;
  for (int i = 0; payload.size() < 20000; ++i) payload += "error line " + std::to_string(i) + "\n";
  // The loop stops at the first whole line that reaches 20000 bytes, so the text is cut to exactly
  // that size, well above the 8192 that the capture keeps.
  payload.resize(20000);
  std::string src = s.Write("errors.txt", payload);
  std::string teed = s.path() + "/stderr.txt";

  auto o = Shell("cat '" + src + "' >&2; exit 1");
  // One stream feeds three receivers: our own stderr, the capture and the callback. Only the
  // capture is limited.
  o.err = Stream::TeeCapture;
  std::string seen;
  o.on_err = [&seen](std::string_view chunk) { seen.append(chunk); };
  base::Result<void> r;
  std::string captured;
  {
    // Lives only in this inner block, so stderr is restored before the checks below print
    // anything.
    StderrToFile redirect(teed);
    auto p = Process::Start(Context::Background(), o);
    ASSERT_TRUE(p);
    r = (*p)->Wait();
    captured = (*p)->captured_err();
  }
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "exit status 1");
  // The capture keeps the beginning of the output, not the end.
  EXPECT_EQ(captured, payload.substr(0, 8192));
  EXPECT_EQ(s.Read("stderr.txt"), payload);
  EXPECT_EQ(seen, payload);  // the callback sees every byte too
}

TEST(Process, CaptureWithoutLimitKeepsEverything) {
  auto o = Shell("i=0; while [ $i -lt 3000 ]; do echo 0123456789; i=$((i+1)); done");
  o.out = Stream::Capture;
  // Zero means no limit. 3000 lines of ten digits and a newline make 33000 bytes.
  o.out_limit = 0;
  auto p = Process::Start(Context::Background(), o);
  ASSERT_TRUE(p);
  ASSERT_TRUE((*p)->Wait());
  EXPECT_EQ((*p)->captured_out().size(), 33000u);
}

TEST(Process, CancellationKillsProcessAndSaysSo) {
  struct Case {
    std::string name;
    bool deadline;
    std::string want;
    base::Kind kind;
  };
  const Case cases[] = {
      {"cancel", false, "context canceled", base::Kind::Canceled},
      {"deadline", true, "context deadline exceeded", base::Kind::DeadlineExceeded},
  };
  for (const auto& c : cases) {
    Context ctx = c.deadline ? Context::WithTimeout(Context::Background(), 300ms)
                             : Context::WithCancel(Context::Background());
    // exec puts sleep in the shell's place under the same pid, so killing that one process is
    // enough.
    auto o = Shell("echo started; exec sleep 60");
    o.out = Stream::Pipe;
    auto p = Process::Start(ctx, o);
    ASSERT_TRUE(p) << c.name;
    char buf[8];
    ASSERT_GT(::read((*p)->stdout_fd(), buf, sizeof buf), 0) << c.name;  // it is running
    std::jthread canceller;
    // Cancels from another thread while this one goes on to Wait. The jthread joins at the end of
    // the round, so it cannot run on into the next case.
    if (!c.deadline) canceller = std::jthread([ctx] { ctx.Cancel(); });
    auto r = (*p)->Wait();
    ASSERT_FALSE(r) << c.name;
    EXPECT_EQ(r.error().message(), c.want) << c.name;
    EXPECT_TRUE(r.error().Is(c.kind)) << c.name;
    EXPECT_TRUE((*p)->exited()) << c.name;
    errno = 0;
    // Signal 0 only asks whether the pid exists. A zombie would still answer, so -1 shows that
    // Wait has also reaped the child.
    EXPECT_EQ(::kill((*p)->pid(), 0), -1) << c.name << ": reaped, nothing left under that pid";
  }
}

TEST(Process, GroupKillLeavesNoOrphan) {
  Context ctx = Context::WithCancel(Context::Background());
  // The shell starts a grandchild and waits; a kill of the shell alone would orphan it.
  auto o = Shell("sleep 60 & echo $!; wait");
  o.out = Stream::Pipe;
  // The grandchild inherits the group, so a signal to the group reaches it along with the shell.
  o.new_process_group = true;
  auto p = Process::Start(ctx, o);
  ASSERT_TRUE(p);
  std::string line;
  char ch;
  while (::read((*p)->stdout_fd(), &ch, 1) == 1 && ch != '\n') line += ch;
  // The shell prints $!, the pid of its background sleep, as its first line.
  pid_t grandchild = std::stoi(line);
  ASSERT_GT(grandchild, 0);
  ctx.Cancel();
  auto r = (*p)->Wait();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "context canceled");
  // The grandchild is not our child, so Wait cannot collect it; Dead accepts a zombie that its new
  // parent has yet to reap.
  EXPECT_TRUE(Dead(grandchild));
}

// Nobody calls Wait or Kill here: leaving the inner block destroys the Process, and that alone
// must end the sleep.
TEST(Process, DestructorKillsARunningProcess) {
  pid_t pid;
  {
    auto p = Process::Start(Context::Background(), Shell("exec sleep 60"));
    ASSERT_TRUE(p);
    pid = (*p)->pid();
  }
  EXPECT_TRUE(Dead(pid));
}

TEST(Process, StdinPipe) {
  auto o = Shell("cat; echo done");
  o.in = Stream::Pipe;
  o.out = Stream::Capture;
  auto p = Process::Start(Context::Background(), o);
  ASSERT_TRUE(p);
  std::string big(1 << 20, 'x');  // larger than a pipe buffer: the write must keep going
  ASSERT_TRUE((*p)->Write("hello ", 6));
  // cat sends everything back as it reads, so its output must be drained during this write.
  // Otherwise cat would block on a full stdout, stop reading, and the write would never finish.
  ASSERT_TRUE((*p)->Write(big.data(), big.size()));
  // cat runs until end of input, so stdin must be closed before Wait or neither side would end.
  EXPECT_TRUE((*p)->CloseStdin());
  ASSERT_TRUE((*p)->Wait());
  EXPECT_EQ((*p)->captured_out(), "hello " + big + "done\n");
}

TEST(Process, SharedWritesAreReadBeforeTheNextOneReturns) {
  auto o = Shell("cat");
  o.in = Stream::Pipe;
  o.out = Stream::Capture;
  auto p = Process::Start(Context::Background(), o);
  ASSERT_TRUE(p);
  const size_t cap = (*p)->stdin_capacity();
  ASSERT_GT(cap, 0u);
  // Two buffers larger than the pipe, handed over by reference in turn; once the second one is
  // in, the first may be scribbled over without changing what the reader got.
  std::string a(cap + 4096 + 17, 'a'), b(cap * 2 + 3, 'b');
  // Puts a changing letter at every 611th byte, so lost or shifted pieces show up in an otherwise
  // uniform buffer. At i = 611 the remainder by 26 is 13, which gives 'N'.
  for (size_t i = 0; i < a.size(); i += 611) a[i] = static_cast<char>('A' + i % 26);
  // Copied before the buffers are handed over, since a is overwritten below.
  const std::string want = a + b;
  ASSERT_TRUE((*p)->WriteShared(a.data(), a.size()));
  // b is longer than twice the pipe's capacity. Once all of it has been handed over, what still
  // sits in the pipe can only be the tail of b, so the reader has taken the whole of a.
  ASSERT_TRUE((*p)->WriteShared(b.data(), b.size()));
  std::fill(a.begin(), a.end(), '!');
  EXPECT_TRUE((*p)->CloseStdin());
  ASSERT_TRUE((*p)->Wait());
  // Compared inside EXPECT_TRUE so that a failure does not print both large strings.
  EXPECT_TRUE((*p)->captured_out() == want) << "the reader saw a changed buffer";
}

TEST(Process, WriteToExitedProcessFailsWithoutKillingUs) {
  auto o = Shell("exit 0");
  o.in = Stream::Pipe;
  auto p = Process::Start(Context::Background(), o);
  ASSERT_TRUE(p);
  while (!(*p)->exited()) std::this_thread::sleep_for(5ms);
  // The child has exited and its end of the pipe is closed, so the write fails whatever its size.
  std::string chunk(1 << 16, 'x');
  auto w = (*p)->Write(chunk.data(), chunk.size());  // SIGPIPE must not end the test binary
  ASSERT_FALSE(w);
  EXPECT_EQ(w.error().message(), "write |1: broken pipe");
  // The shared write takes the same kind of failure and must report it in the same words.
  w = (*p)->WriteShared(chunk.data(), chunk.size());
  ASSERT_FALSE(w);
  EXPECT_EQ(w.error().message(), "write |1: broken pipe");
  // Failed writes do not alter the result: the child exited with 0, so Wait succeeds.
  EXPECT_TRUE((*p)->Wait());
  EXPECT_TRUE((*p)->CloseStdin());
  w = (*p)->Write("x", 1);
  ASSERT_FALSE(w);
  // After CloseStdin the error says that our own end is closed, not that the reader has gone.
  EXPECT_EQ(w.error().message(), "write |1: file already closed");
}

TEST(Process, WaitTwiceAndOutput) {
  auto p = Process::Start(Context::Background(), Shell("exit 0"));
  ASSERT_TRUE(p);
  ASSERT_TRUE((*p)->Wait());
  auto again = (*p)->Wait();
  // The first Wait has used up the exit status, so a second one is an error even after a success.
  ASSERT_FALSE(again);

  auto out = base::Output(Context::Background(), "/bin/sh", {"-c", "printf 'a b\\n'; echo err >&2"});
  ASSERT_TRUE(out);
  // Only stdout is returned; the "err" line sent to stderr is not part of it.
  EXPECT_EQ(*out, "a b\n");
  auto bad = base::Output(Context::Background(), "/bin/sh", {"-c", "exit 2"});
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().message(), "exit status 2");
}

TEST(Process, EnvironmentAndDirectory) {
  frimtest::Scratch s;
  auto o = Shell("echo \"$FRIM_PROBE\"; pwd");
  o.env = std::vector<std::string>{"FRIM_PROBE=value", "PATH=/usr/bin:/bin"};
  o.dir = s.path();
  o.out = Stream::Capture;
  auto p = Process::Start(Context::Background(), o);
  ASSERT_TRUE(p);
  ASSERT_TRUE((*p)->Wait());
  char real[PATH_MAX];
  // pwd prints the real directory, while the scratch path may lead through a link, so the path is
  // resolved before the comparison.
  ASSERT_NE(::realpath(s.path().c_str(), real), nullptr);
  EXPECT_EQ((*p)->captured_out(), "value\n" + std::string(real) + "\n");
}

// A child started to die with its program does, even when the program is killed outright and
// the thread that started the child ended long before; one started without it lives on.
TEST(Process, DieWithParentOutlivesTheStartingThreadButNotTheProgram) {
  // The second round is the control: it shows that the child dies because of the option and not
  // for some other reason.
  for (bool die : {true, false}) {
    SCOPED_TRACE(die ? "die" : "live");
    ProcessOptions o;
    // The helper program starts a sleep from a short-lived thread, prints the sleep's pid and then
    // pauses until it is killed.
    o.path = DYING_PARENT;
    o.args = {die ? "die" : "live"};
    o.out = Stream::Pipe;
    auto parent = Process::Start(Context::Background(), o);
    ASSERT_TRUE(parent) << parent.error().message();
    std::string line;
    char ch;
    while (::read((*parent)->stdout_fd(), &ch, 1) == 1 && ch != '\n') line += ch;
    // The helper prints nothing if its child did not start; checked first because stoi throws on
    // an empty string.
    ASSERT_FALSE(line.empty());
    pid_t child = std::stoi(line);
    // Gives a kill tied to the end of the starting thread time to take effect, so the next check
    // would notice it.
    std::this_thread::sleep_for(300ms);
    EXPECT_EQ(::kill(child, 0), 0) << "the child died with the thread that started it";
    (*parent)->Kill();
    (void)(*parent)->Wait();
    if (die) {
      EXPECT_TRUE(Dead(child)) << "the child outlived its program";
    } else {
      // Waits before looking, since a child that was going to die might still be alive right after
      // the kill.
      std::this_thread::sleep_for(300ms);
      EXPECT_EQ(::kill(child, 0), 0) << "without the option the child is not killed (the check above can fail)";
      ::kill(child, SIGKILL);
    }
  }
}

// Started the other way (fork and exec on the long-lived thread), a child is wired the same.
TEST(Process, DieWithParentStartsLikeAnyOther) {
  frimtest::Scratch s;
  // One script touches every connection at once: stdin, environment, directory, stderr and the
  // exit status.
  auto o = Shell("read line; echo \"$FRIM_PROBE:$line\"; pwd; echo oops >&2; exit 3");
  o.env = std::vector<std::string>{"FRIM_PROBE=value", "PATH=/usr/bin:/bin"};
  o.dir = s.path();
  o.in = Stream::Pipe;
  o.out = Stream::Capture;
  o.err = Stream::Capture;
  o.new_process_group = true;
  o.die_with_parent = true;
  auto p = Process::Start(Context::Background(), o);
  ASSERT_TRUE(p) << p.error().message();
  // A process group carries the pid of its leader, so equal numbers mean that the child leads a
  // group of its own.
  EXPECT_EQ(::getpgid((*p)->pid()), (*p)->pid());
  ASSERT_TRUE((*p)->Write("in\n", 3));
  // The script reads a single line, so its newline is what lets it go on; closing stdin only
  // tidies up.
  EXPECT_TRUE((*p)->CloseStdin());
  auto w = (*p)->Wait();
  ASSERT_FALSE(w);
  EXPECT_EQ(w.error().message(), "exit status 3");
  char real[PATH_MAX];
  ASSERT_NE(::realpath(s.path().c_str(), real), nullptr);
  EXPECT_EQ((*p)->captured_out(), "value:in\n" + std::string(real) + "\n");
  EXPECT_EQ((*p)->captured_err(), "oops\n");

  ProcessOptions missing;
  missing.path = "/nonexistent/program";
  missing.die_with_parent = true;
  auto m = Process::Start(Context::Background(), missing);
  // The failure to execute must come back from Start itself, not later as an exit status from
  // Wait.
  ASSERT_FALSE(m);
  EXPECT_TRUE(m.error().Is(base::Kind::NotFound)) << m.error().message();
  EXPECT_EQ(m.error().message(), "fork/exec /nonexistent/program: no such file or directory");

  auto badDir = Shell("exit 0");
  // The program exists but its working directory does not, which must also fail in Start.
  badDir.dir = s.path() + "/missing";
  badDir.die_with_parent = true;
  auto d = Process::Start(Context::Background(), badDir);
  ASSERT_FALSE(d);
  EXPECT_NE(d.error().message().find("no such file or directory"), std::string::npos) << d.error().message();

  // Cancellation kills it like any other.
  Context ctx = Context::WithCancel(Context::Background());
  // exec again leaves a single process, so no group is needed for the kill to reach the sleep.
  auto sleeper = Shell("exec sleep 60");
  sleeper.die_with_parent = true;
  auto k = Process::Start(ctx, sleeper);
  ASSERT_TRUE(k);
  ctx.Cancel();
  auto kw = (*k)->Wait();
  ASSERT_FALSE(kw);
  EXPECT_EQ(kw.error().message(), "context canceled");
}

TEST(LookPath, FindsExecutablesOnly) {
  frimtest::Scratch s;
  std::string plain = s.Write("bin/frim-plain", "not executable");
  // The script is never run; the execute bit set below is all that separates it from the plain
  // file.
  std::string exe = s.Write("bin/frim-exe", "#!/bin/sh\n");
  ::chmod(exe.c_str(), 0755);
  // Copied into a string, because the pointer from getenv may not survive the setenv that follows.
  std::string oldPath = std::getenv("PATH");
  setenv("PATH", (s.path() + "/bin").c_str(), 1);
  auto a = base::LookPath("frim-exe");
  auto b = base::LookPath("frim-plain");
  auto c = base::LookPath(plain);
  // Restored before any assertion, so a failure cannot leave the other tests with the short PATH.
  setenv("PATH", oldPath.c_str(), 1);
  ASSERT_TRUE(a);
  EXPECT_EQ(*a, s.path() + "/bin/frim-exe");
  EXPECT_FALSE(b);
  // Giving the full path does not get round the check: a file without the execute bit is still
  // refused.
  EXPECT_FALSE(c);
  // A name with a slash is returned unchanged and needs no PATH entry; the scratch directory is no
  // longer on PATH here.
  EXPECT_EQ(*base::LookPath(exe), exe);
}

}  // namespace
