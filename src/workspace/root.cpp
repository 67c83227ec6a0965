/*
 * Resolves paths to open descriptors beneath one held directory and does the file work through
 * them. A public method first calls relative, which turns the path into a cleaned name below the
 * root. Then openat2 resolves it in one call where possible, and walk does so name by name where
 * openat2 is unavailable or declines. Operations that create, remove or inspect an entry get a
 * Leaf, the open parent plus the last name, and act with *at calls on that pair. A process-wide
 * flag remembers that openat2 does not work, so later calls go straight to the walk.
 */
#include "workspace/root.h"

#include <dirent.h>
#include <fcntl.h>
#include <limits.h>
#include <linux/openat2.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <deque>

#include "base/strings.h"
#include "workspace/workspace.h"

namespace workspace {

namespace {

// Links followed in one resolution before giving up, as the kernel does.
constexpr int kMaxLinks = 40;

base::Error Escapes() { return base::Error("path escapes workspace"); }

// Set once a kernel answers that it has no openat2 (or a filter forbids it).
std::atomic<bool> g_noOpenat2{false};

// openat2 beneath dirfd; -1 with errno set on failure.
int openBeneath(int dirfd, const std::string& rel, uint64_t flags, uint64_t resolve = 0) {
#ifdef SYS_openat2
  // The struct must start zeroed, since the kernel rejects unknown non-zero fields. Magic links,
  // such as those under /proc/self/fd, are refused because they jump to an object without passing
  // through the path.
  open_how how{};
  how.flags = flags | O_CLOEXEC;
  how.resolve = RESOLVE_BENEATH | RESOLVE_NO_MAGICLINKS | resolve;
  long r = ::syscall(SYS_openat2, dirfd, rel.c_str(), &how, sizeof how);
  return static_cast<int>(r);
#else
  (void)dirfd, (void)rel, (void)flags, (void)resolve;
  errno = ENOSYS;
  return -1;
#endif
}

// What to do after openat2 failed: the walk takes over where openat2 refuses on principle
// (absolute links, which may still stay inside, and a ".." raced by a rename) or where the
// kernel lacks it; other errors are the file system's answer.
bool walkInstead(int err) {
  switch (err) {
    case ENOSYS:
    case EPERM:  // what seccomp filters answer for a call they do not know
      // Nothing clears this flag, so one such answer moves every Root in the process to the walk.
      // The errors below concern a single call and leave it unset: an absolute link to a place
      // inside the root gives EXDEV, and the next path tries openat2 again.
      g_noOpenat2 = true;
      return true;
    case E2BIG:
    case EINVAL:
    case EXDEV:
    case ELOOP:
    case EAGAIN:
      return true;
    default:
      return false;
  }
}

// "a//./b/" becomes {a, b}, and "." becomes an empty list, meaning the starting directory. ".." is
// kept, because only the walk knows which directory it leads back to.
std::deque<std::string> components(std::string_view rel) {
  std::deque<std::string> out;
  for (auto& c : base::Split(rel, "/")) {
    if (!c.empty() && c != ".") out.push_back(std::move(c));
  }
  return out;
}

base::Result<std::string> readLink(int dirfd, const char* name, const std::string& display, int* err = nullptr) {
  std::string buf(256, '\0');
  for (;;) {
    ssize_t n = ::readlinkat(dirfd, name, buf.data(), buf.size());
    if (n < 0) {
      if (err) *err = errno;
      return base::Fail(base::PathError("readlink", display, errno));
    }
    // readlinkat cuts a long target without an error, so a completely filled buffer may hold only
    // part of it. The buffer doubles from 256 up to 131072 bytes, and a target that fills even
    // that fails with ENAMETOOLONG.
    if (static_cast<size_t>(n) < buf.size()) {
      buf.resize(static_cast<size_t>(n));
      return buf;
    }
    if (buf.size() > 65536) return base::Fail(base::PathError("readlink", display, ENAMETOOLONG));
    buf.resize(buf.size() * 2);
  }
}

// Numbers start at 3, so the copy cannot land on a standard stream that happens to be closed.
base::UniqueFd dup(int fd) { return base::UniqueFd(::fcntl(fd, F_DUPFD_CLOEXEC, 3)); }

// Every directory frim makes is rwxr-xr-x, whatever umask its caller runs under. The mode is
// set through a descriptor of the directory just made, not through its name.
void fixMode(int parent, const std::string& name) {
  // O_RDONLY rather than O_PATH, since fchmod refuses O_PATH descriptors. If a link or a file has
  // taken the name, the open fails and nothing is changed. Failure is ignored: the directory then
  // keeps what mkdirat gave it, for example 0700 under umask 077.
  base::UniqueFd d(::openat(parent, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (d) (void)::fchmod(d.get(), 0755);
}

// Takes over fd and returns it once it is known to be a regular file. O_NONBLOCK was needed only
// to keep the open from waiting, so it is cleared before the caller or a child process reads from
// the descriptor.
base::Result<base::UniqueFd> readable(base::UniqueFd fd, const std::string& display) {
  TRY(base::RequireRegular(fd.get(), display));
  int fl = ::fcntl(fd.get(), F_GETFL);
  if (fl >= 0) (void)::fcntl(fd.get(), F_SETFL, fl & ~O_NONBLOCK);
  return fd;
}

}  // namespace

base::Result<Root> Root::Open(const std::string& dir, Resolve how) {
  std::string path = TRY(ResolveRoot(dir));
  Root r;
  // O_PATH is enough for a starting point of *at calls and needs no read permission on the
  // directory. The descriptor keeps naming the same directory even if its path is renamed later.
  r.fd_.reset(::open(path.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
  if (!r.fd_) {
    base::Error e = base::PathError("open", path, errno);
    return base::Fail(base::Error::Wrap("workspace: " + e.message(), e));
  }
  r.path_ = std::move(path);
  r.how_ = how;
  return r;
}

bool Openat2InUse() { return !g_noOpenat2.load(std::memory_order_relaxed); }

// Relaxed order suffices because the flag guards no other data. A stale false costs one more
// openat2 call that fails and falls back to the walk.
bool Root::fast() const { return how_ == Resolve::Auto && !g_noOpenat2.load(std::memory_order_relaxed); }

base::Result<std::string> Root::relative(const std::string& p) const {
  if (base::IsBlank(p)) return base::Fail("empty path");
  // A C string ends at NUL, so the kernel would see a shorter path than the one checked here.
  if (p.find('\0') != std::string::npos) return base::Fail(Escapes());
  // The kernel's own limit, which openat2 applies; the walk would otherwise hold a descriptor
  // per level of an arbitrarily deep path.
  if (p.size() >= PATH_MAX) return base::Fail(base::PathError("open", p.substr(0, 64) + "...", ENAMETOOLONG));
  // With root /ws, "/ws/a/../b" becomes "b", "/ws" becomes "." and "../x" fails. Root "/" needs
  // its own case, as it already ends in the slash that is otherwise skipped.
  std::string c = Clean(p);
  if (c.starts_with("/")) {
    if (!contains(path_, c)) return base::Fail(Escapes());
    if (c == path_) return std::string(".");
    return c.substr(path_ == "/" ? 1 : path_.size() + 1);
  }
  if (c == ".." || c.starts_with("../")) return base::Fail(Escapes());
  return c;
}

base::Result<Root::Leaf> Root::walk(const std::string& rel, const std::string& display, bool follow, bool wholeDir,
                                    bool create, bool noLinks) const {
  // stack holds a descriptor for each directory from the root down to the current one, and comps
  // the names still to resolve. With wholeDir the last name must be a directory too; otherwise it
  // is returned unopened in the Leaf. create makes missing directories on the way, and noLinks
  // makes any link met here an error.
  std::vector<base::UniqueFd> stack;
  stack.push_back(dup(fd_.get()));
  if (!stack.back()) return base::Fail(base::PathError("open", display, errno));
  std::deque<std::string> comps = components(rel);
  int links = 0;
  int retries = 0;  // of one name, made and gone again before we could open it

  // Puts a link's target in front of the names still to walk.
  auto splice = [&](const std::string& target) -> base::Result<void> {
    if (noLinks) return base::Fail(display + " is a link");
    // The count covers the whole resolution, so links that point at each other end here: 40 are
    // followed, the 41st gives ELOOP.
    if (++links > kMaxLinks) return base::Fail(base::PathError("open", display, ELOOP));
    if (target.empty()) return base::Fail(base::PathError("open", display, ENOENT));
    std::deque<std::string> parts;
    if (target.starts_with("/")) {
      std::string c = Clean(target);
      if (!contains(path_, c)) return base::Fail(Escapes());
      // An absolute target starts over from the root's descriptor, dropping the levels below it. A
      // relative target continues from the top of the stack, which is the directory holding the
      // link, as links themselves are never pushed.
      stack.resize(1);
      parts = components(c == path_ ? "" : c.substr(path_ == "/" ? 1 : path_.size() + 1));
    } else {
      parts = components(target);
    }
    // If "cur" points to "v2/data" and "a.txt" is still to come, the queue becomes v2, data,
    // a.txt.
    comps.insert(comps.begin(), parts.begin(), parts.end());
    return {};
  };

  while (!comps.empty()) {
    std::string name = std::move(comps.front());
    comps.pop_front();
    if (name == "..") {
      // Up is taken from our own record of the way down, never from the directory's "..":
      // a directory moved meanwhile cannot lead above the root.
      if (stack.size() == 1) return base::Fail(Escapes());
      // A link in directory a with target "../../x" gets back to the root on its first ".." and
      // fails on the second.
      stack.pop_back();
      continue;
    }
    int top = stack.back().get();
    if (comps.empty() && !wholeDir) {
      // The entry is not examined and may be a link or missing, so the caller must act on it
      // without following.
      if (!follow) return Leaf{std::move(stack.back()), name};
      struct stat st;
      // A name that cannot be examined also ends here. Create needs that for new files, and other
      // callers get the error from their own call.
      if (::fstatat(top, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISLNK(st.st_mode)) {
        return Leaf{std::move(stack.back()), name};
      }
      int err = 0;
      auto target = readLink(top, name.c_str(), display, &err);
      if (!target) {
        // No longer a link: the caller's own O_NOFOLLOW open or rename settles it.
        if (err == EINVAL || err == ENOENT) return Leaf{std::move(stack.back()), name};
        return base::Fail(target.error());
      }
      TRY(splice(*target));
      continue;
    }
    // O_PATH with O_NOFOLLOW opens a link itself instead of failing, so fstat below can tell
    // links, directories and other entries apart on one fixed object.
    base::UniqueFd fd(::openat(top, name.c_str(), O_PATH | O_NOFOLLOW | O_CLOEXEC));
    if (fd) retries = 0;
    if (!fd) {
      int e = errno;
      // Up to 99 attempts to create the same name, in case another process keeps removing it. The
      // 100th ENOENT is reported.
      if (e == ENOENT && create && ++retries < 100) {
        if (::mkdirat(top, name.c_str(), 0755) == 0) {
          // Only a directory made by this call has its mode set. One that another process made
          // first (EEXIST) is used as it is.
          fixMode(top, name);
        } else if (errno != EEXIST) {
          return base::Fail(base::PathError("mkdir", display, errno));
        }
        comps.push_front(name);  // open what is there now, whoever made it
        continue;
      }
      return base::Fail(base::PathError(create ? "mkdir" : "open", display, e));
    }
    struct stat st;
    if (::fstat(fd.get(), &st) != 0) return base::Fail(base::PathError("open", display, errno));
    // An empty name makes readlinkat read the link behind the descriptor itself.
    if (S_ISLNK(st.st_mode)) {
      // The link read is the one just opened, not whatever the name holds a moment later.
      TRY(splice(TRY(readLink(fd.get(), "", display))));
      continue;
    }
    if (!S_ISDIR(st.st_mode)) return base::Fail(base::PathError(create ? "mkdir" : "open", display, ENOTDIR));
    stack.push_back(std::move(fd));
  }
  // The names ran out: either the whole path was wanted as a directory, or a final link led to a
  // directory through a target such as "." or "..". The empty name tells the caller that the
  // directory itself is meant.
  return Leaf{std::move(stack.back()), ""};
}

base::Result<base::UniqueFd> Root::dir(const std::string& rel, const std::string& display, bool create) const {
  if (fast()) {
    base::UniqueFd fd(openBeneath(fd_.get(), rel, O_PATH | O_DIRECTORY));
    if (fd) return fd;
    // Saved before anything else can change errno. With create, ENOENT is no failure yet: openat2
    // cannot make directories, so the walk goes over the path again and fills in what is missing.
    int e = errno;
    if (!walkInstead(e) && !(e == ENOENT && create)) {
      return base::Fail(base::PathError(create ? "mkdir" : "open", display, e));
    }
  }
  Leaf l = TRY(walk(rel, display, true, true, create));
  return std::move(l.dir);
}

base::Result<Root::Leaf> Root::leaf(const std::string& rel, const std::string& display, bool follow) const {
  // The root has no parent within reach, so it is returned with an empty name, which the removing
  // methods refuse with EBUSY.
  if (rel == ".") return Leaf{dup(fd_.get()), ""};
  // "a/b/c.txt" splits into "a/b" and "c.txt"; a bare "c.txt" has the parent ".".
  auto slash = rel.find_last_of('/');
  std::string parent = slash == std::string::npos ? "." : rel.substr(0, slash);
  std::string name = slash == std::string::npos ? rel : rel.substr(slash + 1);
  if (fast()) {
    base::UniqueFd d(openBeneath(fd_.get(), parent, O_PATH | O_DIRECTORY));
    if (d) {
      struct stat st;
      // The kernel has resolved links in the parent, but the last name is still unchecked. It can
      // be returned at once if links are not to be followed, if it is missing, or if it is no
      // link.
      if (!follow || ::fstatat(d.get(), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISLNK(st.st_mode)) {
        return Leaf{std::move(d), name};
      }
      // A link at the end: the walk follows it and checks where it leads.
    } else if (int e = errno; !walkInstead(e)) {
      return base::Fail(base::PathError("open", display, e));
    }
  }
  return walk(rel, display, follow, false, false);
}

base::Result<base::UniqueFd> Root::OpenFile(const std::string& path) const {
  std::string rel = TRY(relative(path));
  // O_NONBLOCK lets a FIFO without a writer open at once, so that readable can refuse it. O_NOCTTY
  // keeps a terminal from becoming the controlling one.
  constexpr int kFlags = O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC;
  if (fast()) {
    base::UniqueFd fd(openBeneath(fd_.get(), rel, kFlags));
    if (fd) return readable(std::move(fd), path);
    int e = errno;
    if (e == ENXIO) return base::Fail(path + " is not a regular file");  // a socket
    if (!walkInstead(e)) return base::Fail(base::PathError("open", path, e));
  }
  // A link swapped in between the walk and the open fails the open (O_NOFOLLOW); look again.
  for (int attempt = 0; attempt < 8; ++attempt) {
    Leaf l = TRY(walk(rel, path, true, false, false));
    if (l.name.empty()) return base::Fail(path + " is not a regular file");
    // l.name was not a link when the walk looked. O_NOFOLLOW holds the open to that, and ELOOP
    // sends the loop back to resolve the new link.
    base::UniqueFd fd(::openat(l.dir.get(), l.name.c_str(), kFlags | O_NOFOLLOW));
    if (fd) return readable(std::move(fd), path);
    int e = errno;
    if (e == ENXIO) return base::Fail(path + " is not a regular file");
    if (e != ELOOP) return base::Fail(base::PathError("open", path, e));
  }
  return base::Fail(base::PathError("open", path, ELOOP));
}

base::Result<base::UniqueFd> Root::OpenFileNoLinks(const std::string& path) const {
  std::string rel = TRY(relative(path));
  constexpr int kFlags = O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC;
  if (fast()) {
    base::UniqueFd fd(openBeneath(fd_.get(), rel, kFlags, RESOLVE_NO_SYMLINKS));
    if (fd) return readable(std::move(fd), path);
    int e = errno;
    if (e == ENXIO) return base::Fail(path + " is not a regular file");  // a socket
    // Must come before walkInstead, which treats ELOOP as a reason to walk. Here
    // RESOLVE_NO_SYMLINKS makes it the answer for a link anywhere in the path.
    if (e == ELOOP) return base::Fail(path + " is a link");
    if (!walkInstead(e)) return base::Fail(base::PathError("open", path, e));
  }
  // Links on the way fail inside the walk. The last name comes back unexamined, and the O_NOFOLLOW
  // open below catches a link there, so no second attempt is needed.
  Leaf l = TRY(walk(rel, path, false, false, false, true));
  if (l.name.empty()) return base::Fail(path + " is not a regular file");
  base::UniqueFd fd(::openat(l.dir.get(), l.name.c_str(), kFlags | O_NOFOLLOW));
  if (fd) return readable(std::move(fd), path);
  int e = errno;
  if (e == ENXIO) return base::Fail(path + " is not a regular file");
  if (e == ELOOP) return base::Fail(path + " is a link");
  return base::Fail(base::PathError("open", path, e));
}

base::Result<std::string> Root::ReadFile(const std::string& path) const {
  base::UniqueFd fd = TRY(OpenFile(path));
  return base::ReadAll(fd.get(), path);
}

base::Result<base::UniqueFd> Root::OpenUserFile(const std::string& path) const {
  std::string confined = TRY(Confine(path_, path));
  // Confine answers with a path, which may be out of date by now. OpenFile resolves it again
  // beneath the descriptor, so a link swapped in since then is still held to the root.
  return OpenFile(confined);
}

base::Result<std::string> Root::ReadUserFile(const std::string& path, size_t maxBytes) const {
  std::string confined = TRY(Confine(path_, path));
  base::UniqueFd fd = TRY(OpenFile(confined));
  return base::ReadAll(fd.get(), confined, maxBytes);
}

base::Result<base::NewFile> Root::Create(const std::string& path, mode_t mode) const {
  std::string rel = TRY(relative(path));
  // Following a final link puts the temporary file in the directory of the file it names, so the
  // rename replaces that file and the link stays.
  Leaf l = TRY(leaf(rel, path, true));
  if (l.name.empty()) return base::Fail(base::PathError("open", path, EISDIR));
  return base::NewFile::Create(l.dir.get(), l.name, path, mode);
}

base::Result<void> Root::WriteFile(const std::string& path, std::string_view data, mode_t mode) const {
  base::NewFile f = TRY(Create(path, mode));
  // A failed write returns before Commit, so the target keeps its old content.
  TRY(f.Write(data));
  return f.Commit();
}

base::Result<void> Root::MkdirAll(const std::string& path) const {
  std::string rel = TRY(relative(path));
  TRY(dir(rel, path, true));
  return {};
}

base::Result<void> Root::Remove(const std::string& path) const {
  std::string rel = TRY(relative(path));
  Leaf l = TRY(leaf(rel, path, false));
  if (l.name.empty()) return base::Fail(base::PathError("remove", path, EBUSY));
  // Without AT_REMOVEDIR, unlinkat refuses directories; those go through RemoveDir or RemoveTree.
  if (::unlinkat(l.dir.get(), l.name.c_str(), 0) != 0) return base::Fail(base::PathError("remove", path, errno));
  return {};
}

namespace {

// Empties the directory dfd (ours) and its subdirectories, depth levels at most.
base::Result<void> removeEntries(int dfd, const std::string& display, int depth) {
  // dfd may be an O_PATH descriptor, which cannot be read, so the directory is opened again
  // through ".".
  int fd = ::openat(dfd, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return base::Fail(base::PathError("open", display, errno));
  DIR* dp = ::fdopendir(fd);
  if (!dp) {
    int e = errno;
    ::close(fd);
    return base::Fail(base::PathError("open", display, e));
  }
  // The names are collected first, because readdir makes no promise about entries that change
  // during a scan. Closing the stream before descending also leaves just one open descriptor for
  // each level.
  std::vector<std::string> names;
  while (dirent* e = ::readdir(dp)) {
    std::string name = e->d_name;
    if (name != "." && name != "..") names.push_back(std::move(name));
  }
  ::closedir(dp);
  for (const auto& name : names) {
    // Tries each name as a file, which saves a stat and removes links as themselves. A name
    // already gone counts as done. For a directory Linux answers EISDIR and POSIX names EPERM, so
    // both lead on to the code below.
    if (::unlinkat(dfd, name.c_str(), 0) == 0 || errno == ENOENT) continue;
    if (errno != EISDIR && errno != EPERM) return base::Fail(base::PathError("remove", display + "/" + name, errno));
    // A directory: opened without following, emptied, removed.
    if (depth <= 0) return base::Fail(base::PathError("remove", display + "/" + name, ENOTEMPTY));
    base::UniqueFd sub(::openat(dfd, name.c_str(), O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (!sub) return base::Fail(base::PathError("remove", display + "/" + name, errno));
    // With a depth of 1, subdirectories are emptied, but a directory inside one of them fails with
    // ENOTEMPTY. Entries removed before that stay removed.
    TRY(removeEntries(sub.get(), display + "/" + name, depth - 1));
    if (::unlinkat(dfd, name.c_str(), AT_REMOVEDIR) != 0 && errno != ENOENT) {
      return base::Fail(base::PathError("remove", display + "/" + name, errno));
    }
  }
  return {};
}

}  // namespace

base::Result<void> Root::RemoveDir(const std::string& path) const {
  std::string rel = TRY(relative(path));
  Leaf l = TRY(leaf(rel, path, false));
  if (l.name.empty()) return base::Fail(base::PathError("remove", path, EBUSY));
  if (::unlinkat(l.dir.get(), l.name.c_str(), AT_REMOVEDIR) != 0) return base::Fail(base::PathError("remove", path, errno));
  return {};
}

base::Result<void> Root::RemoveTree(const std::string& path, int maxDepth) const {
  std::string rel = TRY(relative(path));
  Leaf l = TRY(leaf(rel, path, false));
  if (l.name.empty()) return base::Fail(base::PathError("remove", path, EBUSY));
  // A link or a file in the directory's place goes itself.
  if (::unlinkat(l.dir.get(), l.name.c_str(), 0) == 0) return {};
  // An entry that is already gone is success here, while Remove and RemoveDir report it.
  if (errno == ENOENT) return {};
  base::UniqueFd d(::openat(l.dir.get(), l.name.c_str(), O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (!d) return base::Fail(base::PathError("remove", path, errno));
  TRY(removeEntries(d.get(), path, maxDepth));
  if (::unlinkat(l.dir.get(), l.name.c_str(), AT_REMOVEDIR) != 0 && errno != ENOENT) {
    return base::Fail(base::PathError("remove", path, errno));
  }
  return {};
}

base::Result<struct stat> Root::Stat(const std::string& path) const {
  std::string rel = TRY(relative(path));
  Leaf l = TRY(leaf(rel, path, true));
  struct stat st;
  // leaf has already followed a final link, so one found now was planted since and is described as
  // itself. An empty name means the descriptor is the object asked about.
  int r = l.name.empty() ? ::fstat(l.dir.get(), &st) : ::fstatat(l.dir.get(), l.name.c_str(), &st, AT_SYMLINK_NOFOLLOW);
  if (r != 0) return base::Fail(base::PathError("stat", path, errno));
  return st;
}

base::Result<std::vector<DirEntry>> Root::List(const std::string& path) const {
  std::string rel = TRY(relative(path));
  base::UniqueFd d = TRY(dir(rel, path, false));
  // d is O_PATH and cannot be listed, so a readable descriptor is opened for the stream. d stays
  // open for the fstatat calls below.
  base::UniqueFd fd(::openat(d.get(), ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!fd) return base::Fail(base::PathError("open", path, errno));
  DIR* dp = ::fdopendir(fd.get());
  if (!dp) return base::Fail(base::PathError("open", path, errno));
  fd.release();  // the directory stream owns it now
  std::vector<DirEntry> out;
  errno = 0;
  while (dirent* e = ::readdir(dp)) {
    std::string name = e->d_name;
    if (name == "." || name == "..") continue;
    bool isDir = e->d_type == DT_DIR;
    // Some file systems do not fill in d_type, so the entry is asked directly, without following
    // links. An entry that vanished meanwhile is listed as no directory.
    if (e->d_type == DT_UNKNOWN) {
      struct stat st;
      isDir = ::fstatat(d.get(), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISDIR(st.st_mode);
    }
    out.push_back({std::move(name), isDir});
  }
  ::closedir(dp);
  return out;
}

base::Result<std::string> ReadFile(const std::string& root, const std::string& path) {
  Root r = TRY(Root::Open(root));
  return r.ReadFile(path);
}

}  // namespace workspace
