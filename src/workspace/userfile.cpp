/*
 * Turns a path named by the user into the bytes of a file or into a confined path. Confine runs
 * first in each entry point and yields an existing path with its links resolved; the file readers
 * then hand that path to openRegular, which judges the opened descriptor and not the name.
 * Descriptors are plain ints here, so error branches close them by hand before they return.
 */
#include "workspace/userfile.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "base/fs.h"
#include "workspace/workspace.h"

namespace workspace {

namespace {

// Opens without following a link at the last step and without waiting on a FIFO's writer;
// whatever is opened must be a regular file.
base::Result<int> openRegular(const std::string& path, struct stat& st) {
  // Confine has already resolved the links, so one met here at the last step appeared afterwards
  // and the open fails.
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY);
  if (fd < 0) return base::Fail(base::PathError("open", path, errno));
  if (::fstat(fd, &st) != 0) {
    // close may overwrite errno, so it is saved first.
    int e = errno;
    ::close(fd);
    return base::Fail(base::PathError("stat", path, e));
  }
  if (!S_ISREG(st.st_mode)) {
    ::close(fd);
    return base::Fail(path + ": not a regular file");
  }
  return fd;
}

}  // namespace

base::Result<std::string> ReadUserFile(const std::string& root, const std::string& path, size_t maxBytes) {
  const std::string real = TRY(Confine(root, path));
  struct stat st;
  int fd = TRY(openRegular(real, st));
  auto tooLarge = [&] {
    // The shift by 20 turns bytes into whole megabytes: 10485760 prints as 10.
    return base::Fail(real + ": file is larger than " + std::to_string(maxBytes >> 20) + " MB");
  };
  // Fails before any byte is read. A file of exactly maxBytes passes.
  if (static_cast<uint64_t>(st.st_size) > maxBytes) {
    ::close(fd);
    return tooLarge();
  }
  std::string out;
  out.reserve(static_cast<size_t>(st.st_size));
  char buf[65536];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      int e = errno;
      ::close(fd);
      return base::Fail(base::PathError("read", real, e));
    }
    if (n == 0) break;
    // The file may grow while it is read.
    if (out.size() + static_cast<size_t>(n) > maxBytes) {
      ::close(fd);
      return tooLarge();
    }
    out.append(buf, static_cast<size_t>(n));
  }
  ::close(fd);
  return out;
}

base::Result<std::string> UserFilePath(const std::string& root, const std::string& path) {
  const std::string real = TRY(Confine(root, path));
  struct stat st;
  // Opened for its checks alone; the caller gets the name, so the descriptor is not kept.
  int fd = TRY(openRegular(real, st));
  ::close(fd);
  return real;
}

base::Result<std::string> UserDirPath(const std::string& root, const std::string& path) {
  const std::string real = TRY(Confine(root, path));
  struct stat st;
  if (::stat(real.c_str(), &st) != 0) return base::Fail(base::PathError("stat", real, errno));
  if (!S_ISDIR(st.st_mode)) return base::Fail(real + ": not a directory");
  return real;
}

}  // namespace workspace
