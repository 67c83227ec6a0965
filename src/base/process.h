// Child processes: an executable with an argument list (never a shell), pipes, bound to a
// Context so that cancellation or a deadline kills it at once, and standard error teed to
// our own standard error while a bounded copy is kept for the error message.
#pragma once

#include <sys/types.h>

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/fs.h"

namespace base {

// Looks an executable up on PATH the way a shell would; a name with a slash is checked as is.
// Fails with `exec: "name": executable file not found in $PATH`.
Result<std::string> LookPath(const std::string& name);

enum class Stream {
  Null,        // /dev/null
  Inherit,     // our own descriptor
  Pipe,        // the caller reads (or writes, for stdin) the descriptor
  Capture,     // a reader thread keeps the bytes (up to capture_limit; 0 = all)
  TeeCapture,  // Capture, and every byte is also copied to our standard error as it arrives
};

struct ProcessOptions {
  std::string path;                // executable; looked up on PATH when it has no slash
  std::vector<std::string> args;   // arguments after the program name
  std::optional<std::vector<std::string>> env;  // full environment; nullopt inherits ours
  std::string dir;                 // working directory; empty keeps ours
  Stream in = Stream::Null;        // Null or Pipe
  Stream out = Stream::Null;
  Stream err = Stream::Null;
  size_t out_limit = 0;            // capture limits in bytes; 0 keeps everything
  size_t err_limit = 8192;
  // Called from the reader thread with each chunk of standard error (Capture/TeeCapture modes).
  std::function<void(std::string_view)> on_err;
  // Own process group, so a kill reaches the children it starts (browsers do).
  bool new_process_group = false;
  // Our descriptors the child keeps under the same numbers, so that the arguments can name
  // files we opened as /proc/self/fd/N (see base::FdPath). Everything else stays closed.
  std::vector<int> keep_fds;
  // The child is killed (SIGKILL) when this program dies, however it dies, SIGKILL included:
  // PR_SET_PDEATHSIG, set in the child before exec. Linux sends that signal when the *thread*
  // that started the child ends, not the process, so such children are started from one
  // long-lived thread of the program rather than from the caller's (a studio job thread ends
  // while the program and whatever it started may live on). Linux only.
  bool die_with_parent = false;
};

class Process {
 public:
  ~Process();  // kills and reaps a process still running
  Process(const Process&) = delete;
  Process& operator=(const Process&) = delete;

  static Result<std::unique_ptr<Process>> Start(const Context& ctx, ProcessOptions opts);

  pid_t pid() const { return pid_; }
  int stdout_fd() const { return out_fd_.get(); }
  int stderr_fd() const { return err_fd_.get(); }

  // Writes everything to standard input; fails when the process stopped reading.
  Result<void> Write(const void* data, size_t n);
  // Like Write, but the pipe takes references to the caller's pages instead of a copy
  // (vmsplice), so the bytes must stay unchanged until the reader has consumed them: once
  // more than stdin_capacity() further bytes have been written, or the process has ended.
  // Falls back to copying when standard input does not take spliced pages.
  Result<void> WriteShared(const void* data, size_t n);
  // The standard-input pipe's capacity in bytes; 0 without a pipe.
  size_t stdin_capacity() const;
  // Ends standard input; fails when the descriptor would not close (data may not have
  // reached the process). Harmless without one.
  Result<void> CloseStdin();

  // Waits for the end and the readers. Errors read "exit status N" or "signal: killed";
  // when our context ended first the error is the context's ("context canceled"),
  // with that kind, so callers can tell a cancellation from a failure.
  Result<void> Wait();
  // Sends SIGKILL (to the group when it has one); harmless after the end.
  void Kill();
  // Lets the child go: it is neither killed nor waited for when this object goes away (a
  // child that outlives us is reaped by the system). Readers still running are waited for,
  // so only a child without captured output should be let go while it runs.
  void Disown();
  bool exited() const;
  int exit_code() const { return exit_code_; }

  // Captured output, valid after Wait.
  const std::string& captured_out() const { return out_buf_; }
  const std::string& captured_err() const { return err_buf_; }

 private:
  Process() = default;
  struct Impl;
  pid_t pid_ = -1;
  UniqueFd in_fd_, out_fd_, err_fd_;
  int exit_code_ = -1;
  std::string out_buf_, err_buf_;
  std::shared_ptr<Impl> impl_;  // shared with the context hook, which may outlive us briefly
};

// Runs to completion and returns standard output (standard error discarded).
Result<std::string> Output(const Context& ctx, const std::string& path, const std::vector<std::string>& args);

}  // namespace base
