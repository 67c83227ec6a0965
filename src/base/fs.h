// File helpers with errors as values.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/error.h"

namespace base {

// An owned file descriptor, closed when the object goes away.
class UniqueFd {
 public:
  UniqueFd() = default;
  explicit UniqueFd(int fd) : fd_(fd) {}
  UniqueFd(UniqueFd&& o) noexcept : fd_(o.release()) {}
  UniqueFd& operator=(UniqueFd&& o) noexcept {
    if (this != &o) reset(o.release());
    return *this;
  }
  UniqueFd(const UniqueFd&) = delete;
  UniqueFd& operator=(const UniqueFd&) = delete;
  ~UniqueFd() { reset(); }

  int get() const { return fd_; }
  explicit operator bool() const { return fd_ >= 0; }
  int release() { return std::exchange(fd_, -1); }
  void reset(int fd = -1);

 private:
  int fd_ = -1;
};

// strerror(e) starting in lower case, the way messages quote system errors.
std::string ErrnoText(int e);

// A pipe, both ends close-on-exec: [0] reads, [1] writes. Fails with "pipe: <reason>".
Result<std::pair<UniqueFd, UniqueFd>> Pipe();

// Fills buf from the kernel's random source (getrandom, else /dev/urandom): for names and
// identifiers nobody may guess.
void FillRandom(unsigned char* buf, size_t n);

// "/proc/self/fd/N". A child that keeps descriptor N under the same number
// (ProcessOptions::keep_fds) opens through this name the very file we opened, whatever has
// happened to the file's name since: a link planted there later is never followed.
std::string FdPath(int fd);
// Every descriptor named as "/proc/self/fd/N" anywhere inside the arguments (a filter option
// such as ass=filename=/proc/self/fd/7 included), for keep_fds.
std::vector<int> DescriptorsNamedIn(const std::vector<std::string>& args);

// Fails with "<display> is not a regular file" unless fd is one.
Result<void> RequireRegular(int fd, const std::string& display);
// Reads fd to its end. Past maxBytes it fails with "<display>: file is larger than <bound>",
// before reading when the file says so, else as soon as the bytes read pass the bound (a file
// that grows while it is read).
Result<std::string> ReadAll(int fd, const std::string& display, size_t maxBytes = SIZE_MAX);
// Reads a regular file. Anything else (a FIFO, a socket, a directory) fails at once with
// "<path> is not a regular file" instead of blocking.
Result<std::string> ReadFile(const std::string& path);

// The one way frim writes a file. Create makes an exclusive temporary file beside the target
// (O_CREAT|O_EXCL|O_NOFOLLOW, so nothing planted at either name is followed); the bytes go
// there, by Write or by a child handed FdPath(fd()); Commit flushes it to disk, renames it
// over the target and flushes the directory. Until Commit succeeds the target is untouched,
// and a file that is never committed is removed again.
class NewFile {
 public:
  // dirfd is the directory (an O_PATH descriptor will do; it is duplicated), name one entry of
  // it, display the path used in messages and by callers. mode is given before the umask.
  static Result<NewFile> Create(int dirfd, const std::string& name, std::string display, mode_t mode = 0666);

  NewFile(NewFile&& o) noexcept = default;
  NewFile& operator=(NewFile&& o) noexcept;
  ~NewFile() { Discard(); }

  // Open for reading and writing; after Commit it names the placed file.
  int fd() const { return file_.get(); }
  const std::string& path() const { return display_; }
  const std::string& tempName() const { return tmp_; }

  Result<void> Write(std::string_view data);
  Result<void> Commit();
  // Removes the temporary file unless committed; called by the destructor.
  void Discard();

 private:
  NewFile() = default;
  UniqueFd dir_, file_;
  std::string name_, tmp_, display_;
  bool committed_ = false;
};

// Writes data through NewFile into a directory descriptor: readers see the old file or the
// new one, never half of either.
Result<void> WriteFileAt(int dirfd, const std::string& name, const std::string& display, std::string_view data,
                         mode_t mode = 0644);
// The same for a plain path, outside any workspace (temporary directories, tests).
Result<void> WriteFile(const std::string& path, std::string_view data, mode_t mode = 0644);
// "open <path>: no such file or directory", in the shape the messages use.
Error PathError(std::string_view op, std::string_view path, int err);

// A fresh directory "<prefix>XXXXXX" in the system's temporary location (mkdtemp: mode 0700,
// ours alone), removed with everything in it when the object goes away.
class TempDir {
 public:
  static Result<TempDir> Make(std::string_view prefix);
  TempDir() = default;
  TempDir(TempDir&& o) noexcept : path_(std::move(o.path_)) { o.path_.clear(); }
  TempDir& operator=(TempDir&& o) noexcept;
  ~TempDir() { Remove(); }
  const std::string& path() const { return path_; }
  void Remove();

 private:
  std::string path_;
};

}  // namespace base
