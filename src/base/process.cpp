#include "base/process.h"

#include <fcntl.h>
#include <sys/prctl.h>
#include <sys/uio.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <mutex>
#include <system_error>
#include <thread>
#include <utility>

#include "base/strings.h"

extern char** environ;

namespace base {

namespace {

bool IsExecutableFile(const std::string& p) {
  struct stat st;
  if (::stat(p.c_str(), &st) != 0) return false;
  return S_ISREG(st.st_mode) && (st.st_mode & 0111) != 0;
}

void IgnoreSigpipeOnce() {
  static std::once_flag once;
  std::call_once(once, [] { ::signal(SIGPIPE, SIG_IGN); });
}

// Where the child's standard streams come from: a descriptor to put in place, or -1 to keep ours.
struct childStreams {
  int from[3] = {-1, -1, -1};
};

// fork and exec for a child that must die with us. Everything is prepared by the caller;
// between fork and exec the child makes only async-signal-safe system calls. Returns 0 and
// the pid, or the errno of what failed (exec included, reported through a close-on-exec pipe).
int forkExecDying(const char* exe, char* const argv[], char* const envp[], const childStreams& io, const char* dir,
                  bool group, pid_t* out) {
  int ends[2];
  if (::pipe2(ends, O_CLOEXEC) != 0) return errno;
  UniqueFd reportR(ends[0]), reportW(ends[1]);
  const pid_t parent = ::getpid();
  pid_t pid = ::fork();
  if (pid < 0) return errno;
  if (pid == 0) {
    const int report = reportW.get();
    auto fail = [&](int e) {
      while (::write(report, &e, sizeof e) < 0 && errno == EINTR) {
      }
      ::_exit(127);
    };
    if (group) ::setpgid(0, 0);
    struct sigaction dfl {};
    dfl.sa_handler = SIG_DFL;
    for (int sig = 1; sig < NSIG; ++sig) ::sigaction(sig, &dfl, nullptr);
    sigset_t none;
    sigemptyset(&none);
    ::sigprocmask(SIG_SETMASK, &none, nullptr);
    if (::prctl(PR_SET_PDEATHSIG, SIGKILL) != 0) fail(errno);
    // The parent may have died before the request above took effect; then nobody will send it.
    if (::getppid() != parent) ::_exit(127);
    for (int fd = 0; fd < 3; ++fd) {
      int from = io.from[fd];
      if (from < 0) continue;
      if (from == fd) {
        if (::fcntl(fd, F_SETFD, 0) != 0) fail(errno);
      } else if (::dup2(from, fd) < 0) {
        fail(errno);
      }
    }
    if (dir && ::chdir(dir) != 0) fail(errno);
    ::execve(exe, argv, envp);
    fail(errno);
  }
  reportW.reset();
  int childErr = 0;
  ssize_t n;
  while ((n = ::read(reportR.get(), &childErr, sizeof childErr)) < 0 && errno == EINTR) {
  }
  if (n > 0) {
    while (::waitpid(pid, nullptr, 0) < 0 && errno == EINTR) {
    }
    return childErr ? childErr : ECHILD;
  }
  *out = pid;
  return 0;
}

// One thread that lives as long as the program and starts every child that must die with
// it: PR_SET_PDEATHSIG fires when the starting thread ends, and this one never does.
struct spawnerThread {
  std::mutex mu;
  std::condition_variable cv;
  std::deque<std::function<void()>> jobs;
  bool running = false;
  std::jthread thread;  // never joined: the object lives as long as the program

  void loop() {
    for (;;) {
      std::function<void()> job;
      {
        std::unique_lock lock(mu);
        cv.wait(lock, [&] { return !jobs.empty(); });
        job = std::move(jobs.front());
        jobs.pop_front();
      }
      job();  // never throws: see runOnSpawner
    }
  }
};

spawnerThread& spawner() {
  // Never destroyed: its thread must outlive static destruction, when children may still be
  // started from other threads.
  static auto* s = new spawnerThread();
  return *s;
}

// Runs fn on the spawner thread and waits for it to finish.
Result<void> runOnSpawner(std::function<void()> fn) {
  struct doneFlag {
    std::mutex mu;
    std::condition_variable cv;
    bool done = false;
  };
  auto done = std::make_shared<doneFlag>();
  spawnerThread& s = spawner();
  {
    std::lock_guard lock(s.mu);
    if (!s.running) {
      try {
        s.thread = std::jthread([&s] { s.loop(); });
      } catch (const std::system_error& e) {
        return Fail(fmt::format("start spawner thread: {}", e.what()));
      }
      s.running = true;
    }
    s.jobs.push_back([fn = std::move(fn), done] {
      try {
        fn();
      } catch (...) {
      }
      {
        std::lock_guard l(done->mu);
        done->done = true;
      }
      done->cv.notify_all();
    });
  }
  s.cv.notify_all();
  std::unique_lock lock(done->mu);
  done->cv.wait(lock, [&] { return done->done; });
  return {};
}

}  // namespace

Result<std::string> LookPath(const std::string& name) {
  if (name.find('/') != std::string::npos) {
    if (IsExecutableFile(name)) return name;
    return Fail(fmt::format("exec: {}: {}", Quote(name), ErrnoText(access(name.c_str(), F_OK) ? ENOENT : EACCES)));
  }
  const char* path = std::getenv("PATH");
  if (path && *path) {
    for (const auto& dir : Split(path, ":")) {
      std::string cand = (dir.empty() ? std::string(".") : dir) + "/" + name;
      if (IsExecutableFile(cand)) return cand;
    }
  }
  return std::unexpected(Error(fmt::format("exec: {}: executable file not found in $PATH", Quote(name)), Kind::NotFound));
}

struct Process::Impl {
  std::mutex mu;
  bool reaped = false;
  bool killed_by_ctx = false;
  bool group = false;
  pid_t pid = -1;
  Context ctx;
  HookRegistration hook;
  std::jthread out_reader, err_reader;

  void Kill() {
    std::lock_guard lock(mu);
    if (reaped || pid <= 0) return;
    if (group) ::kill(-pid, SIGKILL);
    ::kill(pid, SIGKILL);
  }
};

namespace {

bool piped(Stream s) { return s == Stream::Pipe || s == Stream::Capture || s == Stream::TeeCapture; }

// The three standard streams' pipes: the child's ends go into the child and are closed here
// once it runs; ours stay with the Process or its readers.
struct childPipes {
  UniqueFd in[2], out[2], err[2];
};

Result<childPipes> openPipes(const ProcessOptions& opts) {
  childPipes p;
  auto open = [](UniqueFd (&ends)[2]) -> Result<void> {
    auto [r, w] = TRY(Pipe());
    ends[0] = std::move(r);
    ends[1] = std::move(w);
    return {};
  };
  if (opts.in == Stream::Pipe) {
    TRY(open(p.in));
    // Raw video goes through this pipe at gigabytes a minute: a 1 MiB buffer instead of 64 KiB
    // cuts the wake-ups per frame. Best effort; the default size still works.
    (void)::fcntl(p.in[1].get(), F_SETPIPE_SZ, 1 << 20);
  }
  if (piped(opts.out)) TRY(open(p.out));
  if (piped(opts.err)) TRY(open(p.err));
  return p;
}

// posix_spawn's file actions and attributes, released on every way out.
class spawnPlan {
 public:
  spawnPlan(const ProcessOptions& opts, const childPipes& p) {
    posix_spawn_file_actions_init(&fa_);
    posix_spawnattr_init(&attr_);
    wire(opts.in, 0, p.in[0].get());
    wire(opts.out, 1, p.out[1].get());
    wire(opts.err, 2, p.err[1].get());
    if (!opts.dir.empty()) posix_spawn_file_actions_addchdir_np(&fa_, opts.dir.c_str());
    // dup2 onto itself clears close-on-exec in the child only; our descriptor keeps it, so
    // children started meanwhile by other threads do not inherit the file.
    for (int fd : opts.keep_fds) {
      if (fd > 2) posix_spawn_file_actions_adddup2(&fa_, fd, fd);
    }
    short flags = POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK;
    if (opts.new_process_group) {
      flags |= POSIX_SPAWN_SETPGROUP;
      posix_spawnattr_setpgroup(&attr_, 0);
    }
    sigset_t all, none;
    sigfillset(&all);
    sigemptyset(&none);
    posix_spawnattr_setsigdefault(&attr_, &all);
    posix_spawnattr_setsigmask(&attr_, &none);
    posix_spawnattr_setflags(&attr_, flags);
  }
  ~spawnPlan() {
    posix_spawn_file_actions_destroy(&fa_);
    posix_spawnattr_destroy(&attr_);
  }
  spawnPlan(const spawnPlan&) = delete;
  spawnPlan& operator=(const spawnPlan&) = delete;

  int spawn(pid_t* pid, const std::string& exe, char* const argv[], char* const envp[]) const {
    return posix_spawn(pid, exe.c_str(), &fa_, &attr_, argv, envp);
  }

 private:
  void wire(Stream mode, int target, int pipeEnd) {
    switch (mode) {
      case Stream::Null:
        posix_spawn_file_actions_addopen(&fa_, target, "/dev/null", target == 0 ? O_RDONLY : O_WRONLY, 0);
        break;
      case Stream::Inherit:
        break;
      default:
        posix_spawn_file_actions_adddup2(&fa_, pipeEnd, target);
    }
  }
  posix_spawn_file_actions_t fa_;
  posix_spawnattr_t attr_;
};

// Starts a child that must die with us from the spawner thread. Returns the errno of what
// failed, or 0; a spawner that cannot run is an error of its own.
Result<int> spawnDying(const ProcessOptions& opts, const childPipes& p, const std::string& exe, char* const argv[],
                       char* const envp[], pid_t* pid) {
  UniqueFd devnull;
  if (opts.in == Stream::Null || opts.out == Stream::Null || opts.err == Stream::Null) {
    devnull.reset(::open("/dev/null", O_RDWR | O_CLOEXEC));
    if (!devnull) return errno;
  }
  auto source = [&](Stream mode, const UniqueFd& pipeEnd) {
    if (mode == Stream::Null) return devnull.get();
    if (mode == Stream::Inherit) return -1;
    return pipeEnd.get();
  };
  childStreams io;
  io.from[0] = source(opts.in, p.in[0]);
  io.from[1] = source(opts.out, p.out[1]);
  io.from[2] = source(opts.err, p.err[1]);
  const char* dir = opts.dir.empty() ? nullptr : opts.dir.c_str();
  int rc = 0;
  TRY(runOnSpawner([&] { rc = forkExecDying(exe.c_str(), argv, envp, io, dir, opts.new_process_group, pid); }));
  return rc;
}

// Drains one of the child's output pipes into buf (its first `limit` bytes; 0 keeps all),
// teeing to our standard error and handing each chunk to cb as asked.
void readOutput(UniqueFd fd, std::string* buf, size_t limit, bool tee, std::function<void(std::string_view)> cb) {
  char chunk[16384];
  for (;;) {
    ssize_t n = ::read(fd.get(), chunk, sizeof chunk);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    std::string_view sv(chunk, static_cast<size_t>(n));
    // Whatever the callback or the buffer throws, the pipe is still drained (a child
    // writing into a full pipe would hang) and nothing leaves the thread.
    try {
      if (tee) {
        size_t off = 0;
        while (off < sv.size()) {
          ssize_t w = ::write(2, sv.data() + off, sv.size() - off);
          if (w < 0 && errno == EINTR) continue;
          if (w <= 0) break;
          off += static_cast<size_t>(w);
        }
      }
      // Keep the first `limit` bytes; the writer never sees a failed write.
      if (limit == 0) {
        buf->append(sv);
      } else if (buf->size() < limit) {
        buf->append(sv.substr(0, limit - buf->size()));
      }
      if (cb) cb(sv);
    } catch (...) {
    }
  }
}

}  // namespace

Process::~Process() {
  if (impl_ && pid_ > 0) {
    bool reaped;
    {
      std::lock_guard lock(impl_->mu);
      reaped = impl_->reaped;
    }
    if (!reaped) {
      Kill();
      (void)CloseStdin();  // what it fails with does not matter to a process being killed
      (void)Wait();        // its status is nobody's business any more
    }
  }
  (void)CloseStdin();
}

Result<std::unique_ptr<Process>> Process::Start(const Context& ctx, ProcessOptions opts) {
  IgnoreSigpipeOnce();
  if (auto e = ctx.err()) return Fail(*e);
  std::string exe = opts.path;
  if (exe.find('/') == std::string::npos) exe = TRY(LookPath(exe));

  childPipes pipes = TRY(openPipes(opts));

  std::vector<std::string> argv_s;
  argv_s.push_back(opts.path);
  for (auto& a : opts.args) argv_s.push_back(a);
  std::vector<char*> argv;
  for (auto& a : argv_s) argv.push_back(a.data());
  argv.push_back(nullptr);
  std::vector<char*> envp;
  if (opts.env) {
    for (auto& e : *opts.env) envp.push_back(e.data());
    envp.push_back(nullptr);
  }
  char* const* env = opts.env ? envp.data() : environ;

  pid_t pid = -1;
  int rc = opts.die_with_parent ? TRY(spawnDying(opts, pipes, exe, argv.data(), env, &pid))
                                : spawnPlan(opts, pipes).spawn(&pid, exe, argv.data(), env);
  if (rc != 0) {
    return std::unexpected(Error(fmt::format("fork/exec {}: {}", exe, ErrnoText(rc)), rc == ENOENT ? Kind::NotFound : Kind::Plain));
  }
  std::unique_ptr<Process> p(new Process());
  p->impl_ = std::make_shared<Impl>();
  p->impl_->ctx = ctx;
  p->impl_->group = opts.new_process_group;
  p->pid_ = pid;
  p->impl_->pid = pid;
  // The child's ends are its own now; ours stay.
  pipes.in[0].reset();
  pipes.out[1].reset();
  pipes.err[1].reset();
  p->in_fd_ = std::move(pipes.in[1]);

  // A reader that cannot start leaves its pipe unread; the child is not worth keeping then
  // (the Process going out of scope kills and reaps it).
  try {
    if (opts.out == Stream::Pipe) {
      p->out_fd_ = std::move(pipes.out[0]);
    } else if (piped(opts.out)) {
      p->impl_->out_reader = std::jthread(readOutput, std::move(pipes.out[0]), &p->out_buf_, opts.out_limit,
                                          opts.out == Stream::TeeCapture, std::function<void(std::string_view)>{});
    }
    if (opts.err == Stream::Pipe) {
      p->err_fd_ = std::move(pipes.err[0]);
    } else if (piped(opts.err)) {
      p->impl_->err_reader = std::jthread(readOutput, std::move(pipes.err[0]), &p->err_buf_, opts.err_limit,
                                          opts.err == Stream::TeeCapture, opts.on_err);
    }
  } catch (const std::system_error& e) {
    return Fail(fmt::format("start {}: output reader: {}", exe, e.code().message()));
  }

  std::weak_ptr<Impl> weak = p->impl_;
  p->impl_->hook = ctx.OnDone([weak] {
    auto impl = weak.lock();
    if (!impl) return;
    {
      std::lock_guard lock(impl->mu);
      if (impl->reaped) return;
      impl->killed_by_ctx = true;
    }
    impl->Kill();
  });
  return p;
}

Result<void> Process::Write(const void* data, size_t n) {
  if (!in_fd_) return Fail("write |1: file already closed");
  const char* c = static_cast<const char*>(data);
  while (n > 0) {
    ssize_t w = ::write(in_fd_.get(), c, n);
    if (w < 0) {
      if (errno == EINTR) continue;
      return Fail("write |1: " + ErrnoText(errno));
    }
    c += w;
    n -= static_cast<size_t>(w);
  }
  return {};
}

Result<void> Process::WriteShared(const void* data, size_t n) {
  if (!in_fd_) return Fail("write |1: file already closed");
  const char* c = static_cast<const char*>(data);
  while (n > 0) {
    iovec io{const_cast<char*>(c), n};
    ssize_t w = ::vmsplice(in_fd_.get(), &io, 1, 0);
    if (w < 0) {
      if (errno == EINTR) continue;
      if (errno == EINVAL || errno == ENOSYS || errno == EBADF) return Write(c, n);
      return Fail("write |1: " + ErrnoText(errno));
    }
    c += w;
    n -= static_cast<size_t>(w);
  }
  return {};
}

size_t Process::stdin_capacity() const {
  if (!in_fd_) return 0;
  int sz = ::fcntl(in_fd_.get(), F_GETPIPE_SZ);
  return sz > 0 ? static_cast<size_t>(sz) : 0;
}

Result<void> Process::CloseStdin() {
  if (!in_fd_) return {};
  int fd = in_fd_.release();
  // The descriptor is gone whatever close says (EINTR included), so it is never retried.
  if (::close(fd) != 0 && errno != EINTR) return Fail("close |1: " + ErrnoText(errno));
  return {};
}

void Process::Kill() {
  if (impl_) impl_->Kill();
}

void Process::Disown() {
  if (!impl_) return;
  {
    std::lock_guard lock(impl_->mu);
    impl_->reaped = true;  // never signalled or waited for again: the pid may be reused
  }
  impl_->hook.Release();
}

bool Process::exited() const {
  if (!impl_) return true;
  std::lock_guard lock(impl_->mu);
  if (impl_->reaped) return true;
  siginfo_t info{};
  if (::waitid(P_PID, pid_, &info, WEXITED | WNOHANG | WNOWAIT) == 0 && info.si_pid == pid_) return true;
  return false;
}

Result<void> Process::Wait() {
  if (!impl_ || pid_ <= 0) return Fail("process not started");
  {
    std::lock_guard lock(impl_->mu);
    if (impl_->reaped) return Fail("wait: process already finished");
  }
  // Wait without reaping first, so a concurrent Kill never signals a recycled pid.
  siginfo_t info{};
  while (::waitid(P_PID, pid_, &info, WEXITED | WNOWAIT) != 0 && errno == EINTR) {
  }
  int status = 0;
  {
    std::lock_guard lock(impl_->mu);
    while (::waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
    }
    impl_->reaped = true;
  }
  impl_->hook.Release();
  // A browser's grandchildren may keep the pipes open; the group kill above covers them.
  if (impl_->group) ::kill(-pid_, SIGKILL);
  if (impl_->out_reader.joinable()) impl_->out_reader.join();
  if (impl_->err_reader.joinable()) impl_->err_reader.join();

  bool by_ctx;
  {
    std::lock_guard lock(impl_->mu);
    by_ctx = impl_->killed_by_ctx;
  }
  if (WIFEXITED(status)) {
    exit_code_ = WEXITSTATUS(status);
    if (exit_code_ == 0) return {};
    if (by_ctx) return Fail(impl_->ctx.err().value_or(CanceledError()));
    return Fail(fmt::format("exit status {}", exit_code_));
  }
  if (by_ctx) return Fail(impl_->ctx.err().value_or(CanceledError()));
  int sig = WIFSIGNALED(status) ? WTERMSIG(status) : 0;
  std::string name = ::strsignal(sig) ? ::strsignal(sig) : "unknown";
  if (!name.empty() && name[0] >= 'A' && name[0] <= 'Z') name[0] = static_cast<char>(name[0] - 'A' + 'a');
  return Fail("signal: " + name);
}

Result<std::string> Output(const Context& ctx, const std::string& path, const std::vector<std::string>& args) {
  ProcessOptions o;
  o.path = path;
  o.args = args;
  o.out = Stream::Capture;
  o.out_limit = 0;
  auto p = TRY(Process::Start(ctx, std::move(o)));
  TRY(p->Wait());
  return p->captured_out();
}

}  // namespace base
