/*
 * Wraps POSIX file calls so that failures come back as Error values and descriptors close
 * themselves. Reading goes from an open descriptor through a regular-file check to a read loop
 * with a size bound. Writing goes through NewFile: Create opens a randomly named temporary file
 * beside the target, Write fills it, Commit syncs and renames it, and Discard removes it when it
 * was not committed. WriteFile and WriteFileAt run that sequence in one call.
 */
#include "base/fs.h"

#include <fcntl.h>
#include <stdlib.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <random>

namespace base {

void UniqueFd::reset(int fd) {
  // Zero is a valid descriptor, so only negative numbers mean empty. The old descriptor is closed
  // before the new one is stored, so fd must not be the one already held.
  if (fd_ >= 0) ::close(fd_);
  fd_ = fd;
}

Result<std::pair<UniqueFd, UniqueFd>> Pipe() {
  int p[2];
  if (::pipe2(p, O_CLOEXEC) != 0) return Fail("pipe: " + ErrnoText(errno));
  return std::pair{UniqueFd(p[0]), UniqueFd(p[1])};
}

void FillRandom(unsigned char* buf, size_t n) {
  size_t got = 0;
  while (got < n) {
    ssize_t r = ::getrandom(buf + got, n - got, 0);
    if (r < 0) {
      if (errno == EINTR) continue;
      break;
    }
    got += static_cast<size_t>(r);
  }
  if (got < n) {
    // Without getrandom: the kernel's device, which std::random_device reads.
    std::random_device rd("/dev/urandom");
    for (size_t i = got; i < n; ++i) buf[i] = static_cast<unsigned char>(rd());
  }
}

std::string FdPath(int fd) { return "/proc/self/fd/" + std::to_string(fd); }

std::vector<int> DescriptorsNamedIn(const std::vector<std::string>& args) {
  static constexpr std::string_view kPrefix = "/proc/self/fd/";
  std::vector<int> out;
  for (const auto& a : args) {
    for (size_t at = a.find(kPrefix); at != std::string::npos; at = a.find(kPrefix, at + 1)) {
      size_t i = at + kPrefix.size();
      int fd = 0;
      size_t digits = 0;
      // Nine digits at most keep fd within an int: 999999999 fits, while ten digits could pass
      // 2147483647.
      while (i < a.size() && a[i] >= '0' && a[i] <= '9' && digits < 9) {
        fd = fd * 10 + (a[i] - '0');
        ++i;
        ++digits;
      }
      if (digits > 0 && std::find(out.begin(), out.end(), fd) == out.end()) out.push_back(fd);
    }
  }
  return out;
}

std::string ErrnoText(int e) {
  std::string s = std::strerror(e);
  if (!s.empty() && s[0] >= 'A' && s[0] <= 'Z') s[0] = static_cast<char>(s[0] - 'A' + 'a');
  return s;
}

Error PathError(std::string_view op, std::string_view path, int err) {
  return Error(fmt::format("{} {}: {}", op, path, ErrnoText(err)), err == ENOENT ? Kind::NotFound : Kind::Plain);
}

Result<void> RequireRegular(int fd, const std::string& display) {
  struct stat st;
  if (::fstat(fd, &st) != 0) return Fail(PathError("stat", display, errno));
  if (!S_ISREG(st.st_mode)) return Fail(display + " is not a regular file");
  return {};
}

Result<std::string> ReadAll(int fd, const std::string& display, size_t maxBytes) {
  auto tooLarge = [&] {
    std::string bound = maxBytes >= (size_t{1} << 20) && maxBytes % (size_t{1} << 20) == 0
                            ? std::to_string(maxBytes >> 20) + " MB"
                            : std::to_string(maxBytes) + " bytes";
    return Fail(display + ": file is larger than " + bound);
  };
  std::string out;
  if (maxBytes != SIZE_MAX) {
    struct stat st;
    // The size serves only for an early refusal and as a hint for reserve. Many files under /proc
    // report 0 yet have content, so the loop below counts for itself.
    if (::fstat(fd, &st) == 0 && S_ISREG(st.st_mode)) {
      if (static_cast<uint64_t>(st.st_size) > maxBytes) return tooLarge();
      out.reserve(static_cast<size_t>(st.st_size));
    }
  }
  char buf[65536];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      return Fail(PathError("read", display, errno));
    }
    if (n == 0) break;
    // out never holds more than maxBytes, so the subtraction cannot wrap. With a bound of 100 and
    // 90 bytes read, a chunk of 10 still passes and one of 11 fails.
    if (static_cast<size_t>(n) > maxBytes - out.size()) return tooLarge();
    out.append(buf, static_cast<size_t>(n));
  }
  return out;
}

Result<std::string> ReadFile(const std::string& path) {
  // Non-blocking, so that a FIFO is refused below instead of waiting for a writer.
  UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY));
  if (!fd) {
    if (errno == ENXIO) return Fail(path + " is not a regular file");  // a socket
    return Fail(PathError("open", path, errno));
  }
  // Checks the open descriptor, not the path, so the file that was checked is the file that is
  // read. A directory opens without error and is turned away here.
  TRY(RequireRegular(fd.get(), path));
  return ReadAll(fd.get(), path);
}

// ---- writing ----

namespace {

// Six characters from [a-z0-9]: unpredictable, so nobody can plant something at the name
// beforehand (and O_EXCL refuses it if they do).
std::string randomSuffix() {
  unsigned char raw[6];
  FillRandom(raw, sizeof raw);
  static constexpr char kAlphabet[] = "abcdefghijklmnopqrstuvwxyz0123456789";
  std::string s(6, 'x');
  for (size_t i = 0; i < 6; ++i) s[i] = kAlphabet[raw[i] % 36];
  return s;
}

}  // namespace

Result<NewFile> NewFile::Create(int dirfd, const std::string& name, std::string display, mode_t mode) {
  // name must be a single entry of dirfd. A path ending in a slash reaches here from WriteFile
  // with an empty name and is reported as a directory.
  if (name.empty() || name == "." || name == ".." || name.find('/') != std::string::npos) {
    return Fail(PathError("open", display, EISDIR));
  }
  NewFile f;
  // A private duplicate lets the caller close dirfd afterwards. The lower limit of 3 keeps it off
  // the standard streams' numbers, even when one of those is closed.
  f.dir_.reset(::fcntl(dirfd, F_DUPFD_CLOEXEC, 3));
  if (!f.dir_) return Fail(PathError("open", display, errno));
  f.name_ = name;
  f.display_ = std::move(display);
  // A directory in the way would only fail the rename at the end, after all the work.
  struct stat st;
  if (::fstatat(f.dir_.get(), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISDIR(st.st_mode)) {
    return Fail(PathError("open", f.display_, EISDIR));
  }
  // Long names leave room for the suffix within the 255 bytes a name may have.
  std::string stem = name.size() > 200 ? name.substr(0, 200) : name;
  for (int attempt = 0; attempt < 100; ++attempt) {
    // The longest name is 200 + 6 + 6 + 4 = 216 bytes. If it is taken, O_EXCL fails with EEXIST
    // and the loop draws a new suffix; other errors end it at once.
    std::string tmp = stem + ".frim-" + randomSuffix() + ".tmp";
    int fd = ::openat(f.dir_.get(), tmp.c_str(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode);
    if (fd >= 0) {
      f.file_.reset(fd);
      f.tmp_ = std::move(tmp);
      return f;
    }
    if (errno != EEXIST) return Fail(PathError("open", f.display_, errno));
  }
  return Fail(PathError("open", f.display_, EEXIST));
}

NewFile& NewFile::operator=(NewFile&& o) noexcept {
  if (this != &o) {
    // Must come first: removing the old temporary file needs the dir_, file_ and tmp_ that the
    // moves below overwrite. Afterwards o has no descriptor, so its own Discard does nothing.
    Discard();
    dir_ = std::move(o.dir_);
    file_ = std::move(o.file_);
    name_ = std::move(o.name_);
    tmp_ = std::move(o.tmp_);
    display_ = std::move(o.display_);
    committed_ = o.committed_;
  }
  return *this;
}

Result<void> NewFile::Write(std::string_view data) {
  if (!file_ || committed_) return Fail(PathError("write", display_, EBADF));
  const char* p = data.data();
  size_t left = data.size();
  while (left > 0) {
    ssize_t n = ::write(file_.get(), p, left);
    if (n < 0) {
      if (errno == EINTR) continue;
      return Fail(PathError("write", display_, errno));
    }
    p += n;
    left -= static_cast<size_t>(n);
  }
  return {};
}

Result<void> NewFile::Commit() {
  if (!file_ || committed_) return Fail(PathError("rename", display_, EBADF));
  // The bytes must reach the disk before the rename; otherwise a crash could leave the target's
  // name on an empty or partial file. errno is saved because Discard makes system calls of its
  // own.
  if (::fsync(file_.get()) != 0) {
    int e = errno;
    Discard();
    return Fail(PathError("sync", display_, e));
  }
  // The entry at the target is replaced, never followed: a link planted there is gone
  // afterwards and whatever it pointed at keeps its bytes.
  if (::renameat(dir_.get(), tmp_.c_str(), dir_.get(), name_.c_str()) != 0) {
    int e = errno;
    Discard();
    return Fail(PathError("rename", display_, e));
  }
  committed_ = true;
  // The rename is durable once the directory is. Best effort: the file is in place already,
  // and some file systems cannot sync a directory at all.
  UniqueFd d(::openat(dir_.get(), ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  // The directory was opened anew because dir_ may be an O_PATH descriptor, which fsync refuses.
  if (d) (void)::fsync(d.get());
  return {};
}

void NewFile::Discard() {
  if (!file_) return;
  if (!committed_ && dir_) {
    // Only our own file: if someone replaced the temporary name meanwhile, theirs stays.
    struct stat mine, there;
    if (::fstat(file_.get(), &mine) == 0 && ::fstatat(dir_.get(), tmp_.c_str(), &there, AT_SYMLINK_NOFOLLOW) == 0 &&
        mine.st_dev == there.st_dev && mine.st_ino == there.st_ino) {
      ::unlinkat(dir_.get(), tmp_.c_str(), 0);
    }
  }
  // Closed last: while the file is open its inode number cannot be given to another file, so the
  // comparison above holds. The empty file_ also makes a second call do nothing.
  file_.reset();
}

Result<void> WriteFileAt(int dirfd, const std::string& name, const std::string& display, std::string_view data,
                         mode_t mode) {
  NewFile f = TRY(NewFile::Create(dirfd, name, display, mode));
  TRY(f.Write(data));
  return f.Commit();
}

Result<void> WriteFile(const std::string& path, std::string_view data, mode_t mode) {
  auto slash = path.find_last_of('/');
  // Splits at the last slash: a/b.txt gives a and b.txt, b.txt gives . and b.txt, /b.txt gives /
  // and b.txt.
  std::string dir = slash == std::string::npos ? "." : (slash == 0 ? "/" : path.substr(0, slash));
  std::string name = slash == std::string::npos ? path : path.substr(slash + 1);
  UniqueFd d(::open(dir.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
  if (!d) return Fail(PathError("open", path, errno));
  return WriteFileAt(d.get(), name, path, data, mode);
}

// ---- temporary directories ----

Result<TempDir> TempDir::Make(std::string_view prefix) {
  std::error_code ec;
  auto base = std::filesystem::temp_directory_path(ec);
  if (ec) base = "/tmp";
  std::string tmpl = (base / (std::string(prefix) + "XXXXXX")).string();
  if (::mkdtemp(tmpl.data()) == nullptr) return Fail(PathError("mkdtemp", tmpl, errno));
  TempDir d;
  d.path_ = tmpl;
  return d;
}

TempDir& TempDir::operator=(TempDir&& o) noexcept {
  if (this != &o) {
    Remove();
    path_ = std::move(o.path_);
    // A moved-from string may keep its text; without the clear, o could remove the directory that
    // now belongs here.
    o.path_.clear();
  }
  return *this;
}

void TempDir::Remove() {
  if (path_.empty()) return;
  std::error_code ec;
  std::filesystem::remove_all(path_, ec);
  path_.clear();
}

}  // namespace base
