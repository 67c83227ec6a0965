/*
 * Runs programs as child processes and gives tests temporary directories to run them in.
 * RunProgram feeds stdin and collects stdout and stderr in a single poll loop, because handling
 * them one after another could deadlock once a pipe fills up. RunFrim is the same call with the
 * binary chosen by FrimBin. Scratch owns a directory from construction to destruction, and its
 * file methods take paths relative to it.
 */
#include "support/support.h"

#include <fcntl.h>
#include <limits.h>
#include <poll.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>

#include "base/fs.h"

extern char** environ;

namespace frimtest {

// The environment variable wins over the path fixed at build time, so the same tests can run
// against another binary.
std::string FrimBin() {
  const char* b = std::getenv("FRIM_BIN");
  return b ? b : FRIM_BIN_DEFAULT;
}

std::string SourceDir() {
  const char* s = std::getenv("FRIM_SOURCE_DIR");
  return s ? s : FRIM_SOURCE_DIR_DEFAULT;
}

RunResult RunProgram(const std::string& path, const std::vector<std::string>& args, const std::string& dir,
                     const std::string& input, const std::map<std::string, std::string>& env) {
  // Close-on-exec, so that programs other threads start meanwhile never hold these pipes open.
  auto inP = base::Pipe(), outP = base::Pipe(), errP = base::Pipe();
  if (!inP || !outP || !errP) throw std::runtime_error("pipe");
  base::UniqueFd inW = std::move(inP->second), outR = std::move(outP->first), errR = std::move(errP->first);
  pid_t pid = fork();
  if (pid == 0) {
    // The copies made by dup2 don't inherit close-on-exec, so descriptors 0 to 2 survive execvp
    // while the original pipe ends close.
    dup2(inP->first.get(), 0);
    dup2(outP->second.get(), 1);
    dup2(errP->second.get(), 2);
    // The directory changes before execvp, so a relative program path is resolved from dir. A
    // failure here or in execvp ends in status 127, and _exit keeps the child from flushing
    // buffers copied from the test process.
    if (!dir.empty() && chdir(dir.c_str()) != 0) _exit(127);
    for (auto& [k, v] : env) setenv(k.c_str(), v.c_str(), 1);
    std::vector<char*> argv;
    argv.push_back(const_cast<char*>(path.c_str()));
    for (auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    execvp(path.c_str(), argv.data());
    _exit(127);
  }
  // The parent must drop the child's ends; while it held the write ends, the reads below would
  // never see end of file.
  inP->first.reset();
  outP->second.reset();
  errP->second.reset();
  const int out0 = outR.get(), err0 = errR.get();
  RunResult r;
  size_t written = 0;
  if (input.empty()) {
    inW.reset();
  } else {
    // A blocking write of a large input could stall while the child is itself stuck writing output
    // that nobody reads.
    fcntl(inW.get(), F_SETFL, O_NONBLOCK);
  }
  bool out_open = true, err_open = true;
  char buf[65536];
  while (out_open || err_open) {
    pollfd fds[3];
    int n = 0;
    if (out_open) fds[n++] = {out0, POLLIN, 0};
    if (err_open) fds[n++] = {err0, POLLIN, 0};
    if (inW) fds[n++] = {inW.get(), POLLOUT, 0};
    if (poll(fds, static_cast<nfds_t>(n), -1) < 0) continue;
    for (int i = 0; i < n; ++i) {
      if (!fds[i].revents) continue;
      if (inW && fds[i].fd == inW.get()) {
        // Writes may be partial. If the first takes 65536 of 100000 bytes, the next offers the
        // remaining 34464. A failed write closes stdin and the output is still collected.
        ssize_t w = write(inW.get(), input.data() + written, input.size() - written);
        if (w > 0) written += static_cast<size_t>(w);
        if (w < 0 || written == input.size()) inW.reset();
        continue;
      }
      ssize_t k = read(fds[i].fd, buf, sizeof buf);
      if (k <= 0) {
        if (fds[i].fd == out0) out_open = false;
        else err_open = false;
        continue;
      }
      (fds[i].fd == out0 ? r.out : r.err).append(buf, static_cast<size_t>(k));
    }
  }
  inW.reset();
  outR.reset();
  errR.reset();
  int status = 0;
  waitpid(pid, &status, 0);
  // Death by a signal is reported as shells do: SIGKILL, number 9, gives 137.
  r.status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  return r;
}

RunResult RunFrim(const std::vector<std::string>& args, const std::string& dir, const std::string& input,
                  const std::map<std::string, std::string>& env) {
  return RunProgram(FrimBin(), args, dir, input, env);
}

Scratch::Scratch() {
  std::string tmpl = (std::filesystem::temp_directory_path() / "frim-test-XXXXXX").string();
  // mkdtemp replaces the X characters in place, so it needs a writable buffer, and tmpl then holds
  // the real name.
  if (!mkdtemp(tmpl.data())) throw std::runtime_error("mkdtemp");
  char real[PATH_MAX];
  // The temporary directory may be reached through a link; resolving it lets tests compare paths
  // with those a program reports.
  path_ = realpath(tmpl.c_str(), real) ? real : tmpl;
}

Scratch::~Scratch() {
  // Cleanup errors are swallowed, since throwing from a destructor would end the test run.
  std::error_code ec;
  std::filesystem::remove_all(path_, ec);
}

std::string Scratch::Write(const std::string& rel, const std::string& content) const {
  std::filesystem::path p = std::filesystem::path(path_) / rel;
  std::filesystem::create_directories(p.parent_path());
  std::ofstream f(p, std::ios::binary);
  f << content;
  return p.string();
}

// A missing file reads as an empty string, so pair this with Exists when emptiness is what is
// being tested.
std::string Scratch::Read(const std::string& rel) const {
  std::ifstream f(std::filesystem::path(path_) / rel, std::ios::binary);
  std::stringstream ss;
  ss << f.rdbuf();
  return ss.str();
}

bool Scratch::Exists(const std::string& rel) const {
  // The link itself is examined and not its target, so a dangling link counts as existing.
  return std::filesystem::exists(std::filesystem::symlink_status(std::filesystem::path(path_) / rel));
}

}  // namespace frimtest
