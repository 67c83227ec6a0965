// Running code and programs with a pseudo-terminal as their standard error, the way a
// person's terminal would be, and their standard output on a pipe.
#pragma once

#include <fcntl.h>
#include <poll.h>
#include <pty.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <functional>
#include <map>
#include <stdexcept>
#include <string>
#include <vector>

namespace frimtest {

struct PtyRun {
  int status = -1;   // exit status, or 128 + signal
  std::string tty;   // everything written to the terminal (standard error)
  std::string out;   // standard output
};

// Forks; the child gets a new session whose controlling terminal is a pty `cols` columns
// wide on standard input and standard error, and a pipe on standard output, then runs
// `child` and exits with what it returns.
inline PtyRun RunInPty(const std::function<int()>& child, int cols = 120,
                       const std::map<std::string, std::string>& env = {}) {
  int master = -1, slave = -1;
  winsize ws{};
  ws.ws_row = 40;
  ws.ws_col = static_cast<unsigned short>(cols);
  if (::openpty(&master, &slave, nullptr, nullptr, &ws) != 0) throw std::runtime_error("openpty");
  int out[2];
  if (::pipe(out) != 0) throw std::runtime_error("pipe");
  pid_t pid = ::fork();
  if (pid == 0) {
    ::setsid();
    ::ioctl(slave, TIOCSCTTY, 0);
    ::dup2(slave, 0);
    ::dup2(slave, 2);
    ::dup2(out[1], 1);
    for (int fd : {master, slave, out[0], out[1]}) ::close(fd);
    for (auto& [k, v] : env) {
      if (v.empty()) ::unsetenv(k.c_str());
      else ::setenv(k.c_str(), v.c_str(), 1);
    }
    ::_exit(child());
  }
  ::close(slave);
  ::close(out[1]);
  PtyRun r;
  bool ttyOpen = true, outOpen = true;
  char buf[65536];
  while (ttyOpen || outOpen) {
    pollfd p[2];
    int n = 0;
    if (ttyOpen) p[n++] = {master, POLLIN, 0};
    if (outOpen) p[n++] = {out[0], POLLIN, 0};
    if (::poll(p, static_cast<nfds_t>(n), -1) < 0) {
      if (errno == EINTR) continue;
      break;
    }
    for (int i = 0; i < n; ++i) {
      if (!p[i].revents) continue;
      ssize_t k = ::read(p[i].fd, buf, sizeof buf);
      if (k > 0) {
        (p[i].fd == master ? r.tty : r.out).append(buf, static_cast<size_t>(k));
      } else if (k == 0 || (errno != EINTR && errno != EAGAIN)) {
        // A pty reads EIO once the last process holding the terminal has gone.
        (p[i].fd == master ? ttyOpen : outOpen) = false;
      }
    }
  }
  ::close(master);
  ::close(out[0]);
  int st = 0;
  ::waitpid(pid, &st, 0);
  r.status = WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
  return r;
}

// The same for a program.
inline PtyRun RunProgramInPty(const std::string& path, const std::vector<std::string>& args,
                              const std::string& dir = "", const std::map<std::string, std::string>& env = {},
                              int cols = 120) {
  return RunInPty(
      [&]() -> int {
        if (!dir.empty() && ::chdir(dir.c_str()) != 0) return 127;
        std::vector<char*> argv;
        argv.push_back(const_cast<char*>(path.c_str()));
        for (auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
        argv.push_back(nullptr);
        ::execvp(path.c_str(), argv.data());
        return 127;
      },
      cols, env);
}

// The terminal's text with its line discipline's CR LF turned back into LF.
inline std::string Lf(std::string s) {
  std::string out;
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '\r' && i + 1 < s.size() && s[i + 1] == '\n') continue;
    out += s[i];
  }
  return out;
}

}  // namespace frimtest
