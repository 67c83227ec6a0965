// The workspace as one open directory. Every file frim opens, creates, replaces or removes for
// a user is reached from this descriptor and cannot leave it, whatever links a project carries
// or another process swaps in meanwhile: checking a path first and opening it by name later
// would leave a gap between the two, so nothing here opens by the checked name.
#pragma once

#include <sys/stat.h>
#include <sys/types.h>

#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/fs.h"

namespace workspace {

// How paths are resolved beneath the root.
enum class Resolve {
  Auto,  // openat2 with RESOLVE_BENEATH where the kernel has it; the walk for what it refuses
  Walk,  // the walk alone: name by name with O_NOFOLLOW, each link read and checked on its own
};

struct DirEntry {
  std::string name;
  bool dir = false;  // as the entry itself says: a link to a directory is not one
};

// Paths given to a Root are relative to it or absolute inside it, and are cleaned the way
// Confine cleans them (a/../b is b). Links are followed while they stay inside: a relative one
// from where it lies, an absolute one when it names a place under the root. Anything that
// would leave the root fails with "path escapes workspace"; messages name the path as given.
class Root {
 public:
  // ResolveRoot(dir), then the directory is opened and held.
  static base::Result<Root> Open(const std::string& dir, Resolve how = Resolve::Auto);

  Root(Root&&) noexcept = default;
  Root& operator=(Root&&) noexcept = default;

  // The resolved absolute path of the root.
  const std::string& path() const { return path_; }

  // A regular file, open for reading. FIFOs, sockets, devices and directories fail at once
  // with "<path> is not a regular file"; nothing blocks.
  base::Result<base::UniqueFd> OpenFile(const std::string& path) const;
  base::Result<std::string> ReadFile(const std::string& path) const;
  // OpenFile for data frim wrote itself and reads back (takes): no link is followed on the
  // way, inside or not; one met fails with "<path> is a link".
  base::Result<base::UniqueFd> OpenFileNoLinks(const std::string& path) const;

  // A file a user's settings name (a voice-over, music, a picture, a font, a storyboard): first
  // held to Confine's answer, so that one outside the root or missing fails with "path escapes
  // workspace", then opened as OpenFile opens it, by its resolved path, which messages name.
  // Handed to FFmpeg as base::FdPath of the descriptor, never by name.
  base::Result<base::UniqueFd> OpenUserFile(const std::string& path) const;
  // Its bytes, at most maxBytes of them: a larger file fails with "<path>: file is larger than
  // N MB" (see base::ReadAll).
  base::Result<std::string> ReadUserFile(const std::string& path, size_t maxBytes) const;

  // The write primitive beneath the root: an exclusive temporary file beside the target (see
  // base::NewFile). A link at the target that stays inside is followed to the file it names;
  // one that leads outside is refused, and one planted after that check is replaced by the
  // rename, never written through.
  base::Result<base::NewFile> Create(const std::string& path, mode_t mode = 0666) const;
  base::Result<void> WriteFile(const std::string& path, std::string_view data, mode_t mode = 0644) const;

  // Creates the directory and its missing parents, each with mode 0755 whatever the umask.
  base::Result<void> MkdirAll(const std::string& path) const;
  // Removes one entry; a link is removed itself, not what it names.
  base::Result<void> Remove(const std::string& path) const;
  // Removes an empty directory.
  base::Result<void> RemoveDir(const std::string& path) const;
  // Removes a directory frim made and everything in it, links as themselves, never what
  // they name; at most maxDepth levels deep.
  base::Result<void> RemoveTree(const std::string& path, int maxDepth = 8) const;
  // Information about what the path names (links inside followed).
  base::Result<struct stat> Stat(const std::string& path) const;
  base::Result<std::vector<DirEntry>> List(const std::string& dir) const;

 private:
  Root() = default;
  struct Leaf {
    base::UniqueFd dir;  // O_PATH descriptor of the directory holding the entry
    std::string name;    // the entry; empty when the path names that directory itself
  };
  base::Result<std::string> relative(const std::string& path) const;
  bool fast() const;
  // The directory that holds the last name of rel, with that name (followed first when it is
  // a link and follow is set).
  base::Result<Leaf> leaf(const std::string& rel, const std::string& display, bool follow) const;
  // The directory rel names, made with its parents when create is set.
  base::Result<base::UniqueFd> dir(const std::string& rel, const std::string& display, bool create) const;
  base::Result<Leaf> walk(const std::string& rel, const std::string& display, bool follow, bool wholeDir,
                          bool create, bool noLinks = false) const;

  base::UniqueFd fd_;
  std::string path_;
  Resolve how_ = Resolve::Auto;
};

// False once the kernel has answered that it has no openat2 (or a filter forbids it); the walk
// then serves alone. For tests and diagnostics.
bool Openat2InUse();

// Convenience for one-off reads: Root::Open(root), then ReadFile(path).
base::Result<std::string> ReadFile(const std::string& root, const std::string& path);

}  // namespace workspace
