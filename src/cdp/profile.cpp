// Profile directories outlive a program killed outright (its browser dies with it, but nobody
// is left to remove the profile). Each profile is held by a lock while its program runs, so a
// later launch can find the ones whose program is gone and remove them.
#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>

#include "cdp/internal.h"

namespace cdp {

namespace {
// Marks a profile made by a program that locks it; directories without it are never touched.
constexpr const char* kMarker = ".frim-profile";
constexpr std::string_view kPrefix = "frim-cdp-";
// A render's own temporary directory, held the same way (see HoldTempDir).
constexpr std::string_view kRenderPrefix = "frim-render-";
}  // namespace

base::Result<profileLock> profileLock::Take(const std::string& dir) {
  profileLock l;
  l.fd_.reset(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC | O_NOFOLLOW));
  if (!l.fd_) return base::Fail(fmt::format("open {}: {}", dir, std::strerror(errno)));
  // The lock comes before the marker: a sweeper never sees a marked profile unlocked while its
  // program lives.
  if (::flock(l.fd_.get(), LOCK_EX | LOCK_NB) != 0) {
    return base::Fail(fmt::format("lock {}: {}", dir, std::strerror(errno)));
  }
  base::UniqueFd m(::openat(l.fd_.get(), kMarker, O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600));
  if (!m) return base::Fail(fmt::format("mark {}: {}", dir, std::strerror(errno)));
  return l;
}

void sweepProfiles(const std::string& tmpDir) {
  DIR* d = ::opendir(tmpDir.c_str());
  if (!d) return;
  const uid_t me = ::geteuid();
  std::vector<std::string> stale;
  while (dirent* e = ::readdir(d)) {
    std::string_view name = e->d_name;
    if (!name.starts_with(kPrefix) && !name.starts_with(kRenderPrefix)) continue;
    struct stat st;
    if (::fstatat(::dirfd(d), e->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISDIR(st.st_mode) || st.st_uid != me) {
      continue;
    }
    base::UniqueFd fd(::openat(::dirfd(d), e->d_name, O_RDONLY | O_DIRECTORY | O_CLOEXEC | O_NOFOLLOW));
    if (!fd) continue;
    struct stat ms;
    bool marked = ::fstatat(fd.get(), kMarker, &ms, AT_SYMLINK_NOFOLLOW) == 0 && S_ISREG(ms.st_mode);
    // Locked: its program still runs. Unlocked and marked: its program ended without removing it.
    if (marked && ::flock(fd.get(), LOCK_EX | LOCK_NB) == 0) stale.push_back(tmpDir + "/" + e->d_name);
  }
  ::closedir(d);
  for (const auto& p : stale) {
    std::error_code ec;
    std::filesystem::remove_all(p, ec);
  }
}

base::Result<std::shared_ptr<void>> HoldTempDir(const std::string& dir) {
  auto lock = TRY(profileLock::Take(dir));
  return std::shared_ptr<void>(std::make_shared<profileLock>(std::move(lock)));
}

}  // namespace cdp
