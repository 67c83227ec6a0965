/*
 * Decides whether a path lies inside a workspace directory, working on real locations and not on
 * spellings. The root is resolved first, the path is joined to it and cleaned as text, then
 * symbolic links are followed, and contains compares the two results element by element. That
 * order matters, because a path that looks inside as text may lead outside through a link.
 */
#include "workspace/workspace.h"

#include <limits.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <vector>

#include "base/fs.h"
#include "base/strings.h"

namespace workspace {

namespace {

// Linux rules. The Windows rules (drive letters, either slash, case-insensitive elements,
// "/x" joined onto the root) would live behind these three functions.
bool IsAbs(const std::string& p) { return !p.empty() && p[0] == '/'; }

base::Result<std::string> Abs(const std::string& p) {
  if (IsAbs(p)) return Clean(p);
  char buf[PATH_MAX];
  if (!::getcwd(buf, sizeof buf)) return base::Fail(base::PathError("getwd", "", errno));
  return Clean(std::string(buf) + "/" + p);
}

// realpath needs every element to exist, so callers pass a path that Exists has accepted.
base::Result<std::string> EvalSymlinks(const std::string& p) {
  char buf[PATH_MAX];
  if (!::realpath(p.c_str(), buf)) return base::Fail(base::PathError("lstat", p, errno));
  return std::string(buf);
}

// lstat looks at the link itself, so a dangling link counts as existing. ConfineNew then fails on
// resolving it and does not take its name for a free one.
bool Exists(const std::string& p) {
  struct stat st;
  return ::lstat(p.c_str(), &st) == 0;
}

std::string Dir(const std::string& p) {
  auto i = p.find_last_of('/');
  if (i == std::string::npos) return ".";
  if (i == 0) return "/";
  return Clean(p.substr(0, i));
}

std::string Base(const std::string& p) {
  auto i = p.find_last_of('/');
  return i == std::string::npos ? p : p.substr(i + 1);
}

// Relative path from base to target, both absolute and clean.
std::string Rel(const std::string& base, const std::string& target) {
  auto split = [](const std::string& s) {
    std::vector<std::string> out;
    for (auto& e : base::Split(s, "/"))
      if (!e.empty()) out.push_back(e);
    return out;
  };
  // Drops the common leading elements, then climbs out of what is left of base. From /w/a to
  // /w/b/c one element is shared, which gives "../b/c".
  auto b = split(base), t = split(target);
  size_t i = 0;
  while (i < b.size() && i < t.size() && b[i] == t[i]) ++i;
  std::vector<std::string> parts;
  for (size_t k = i; k < b.size(); ++k) parts.push_back("..");
  for (size_t k = i; k < t.size(); ++k) parts.push_back(t[k]);
  if (parts.empty()) return ".";
  return base::Join(parts, "/");
}

base::Error Escapes() { return base::Error("path escapes workspace"); }

}  // namespace

// Works on text alone and never asks the file system. "a/../../b" becomes "../b", while "/../a"
// becomes "/a".
std::string Clean(const std::string& path) {
  if (path.empty()) return ".";
  bool rooted = path[0] == '/';
  std::vector<std::string> out;
  for (auto& e : base::Split(path, "/")) {
    if (e.empty() || e == ".") continue;
    if (e == "..") {
      // A kept ".." cannot be cancelled by the next one: "../.." must stay two steps up.
      if (!out.empty() && out.back() != "..") {
        out.pop_back();
      } else if (!rooted) {
        out.push_back("..");
      }
      continue;
    }
    out.push_back(e);
  }
  std::string s = (rooted ? "/" : "") + base::Join(out, "/");
  return s.empty() ? "." : s;
}

base::Result<std::string> ResolveRoot(const std::string& dir) {
  std::string d = base::IsBlank(dir) ? "." : dir;
  std::string abs = TRY(Abs(d));
  auto resolved = EvalSymlinks(abs);
  if (!resolved) return base::Fail(base::Error::Wrap("workspace: " + resolved.error().message(), resolved.error()));
  struct stat st;
  if (::stat(resolved->c_str(), &st) != 0) return base::Fail(base::PathError("stat", *resolved, errno));
  if (!S_ISDIR(st.st_mode)) return base::Fail("workspace is not a directory");
  return *resolved;
}

base::Result<std::string> join(const std::string& root, const std::string& path) {
  if (base::IsBlank(path)) return base::Fail("empty path");
  // System calls stop at a NUL, so the path they see would be shorter than the one checked here.
  if (path.find('\0') != std::string::npos) return base::Fail(Escapes());
  // An absolute path is taken as it is, not placed under root; the later contains call decides on
  // it.
  if (IsAbs(path)) return Clean(path);
  return Clean(root + "/" + path);
}

// Whole elements are compared, so /ws2/x is not inside /ws: the relative path is "../ws2/x".
bool contains(const std::string& root, const std::string& path) {
  std::string rel = Rel(Clean(root), Clean(path));
  if (rel == ".") return true;
  // The slash in "../" matters: an entry named "..data" is an ordinary name inside root.
  if (rel == ".." || rel.starts_with("../") || IsAbs(rel)) return false;
  return true;
}

base::Result<std::string> Confine(const std::string& root, const std::string& path) {
  std::string r = TRY(ResolveRoot(root));
  std::string joined = TRY(join(r, path));
  // A path that lstat cannot reach gets the same error as one outside root.
  if (!Exists(joined)) return base::Fail(Escapes());
  std::string resolved = TRY(EvalSymlinks(joined));
  if (!contains(r, resolved)) return base::Fail(Escapes());
  return resolved;
}

base::Result<std::string> ConfineNew(const std::string& root, const std::string& path) {
  std::string r = TRY(ResolveRoot(root));
  std::string cur = TRY(join(r, path));
  std::vector<std::string> missing;
  // Walks up to the deepest existing ancestor. With only /w/a present, /w/a/b/c.txt leaves cur at
  // /w/a and missing as b, c.txt; inserting at the front keeps them in path order.
  while (!Exists(cur)) {
    std::string parent = Dir(cur);
    // Dir("/") is "/" again, so this ends the climb at the top.
    if (parent == cur) return base::Fail(Escapes());
    missing.insert(missing.begin(), Base(cur));
    cur = parent;
  }
  std::string out = TRY(EvalSymlinks(cur));
  for (const auto& name : missing) {
    // These names are added after links were resolved, so a ".." among them could undo that
    // result.
    if (name == ".." || name == "." || name.empty()) return base::Fail(Escapes());
    out += "/" + name;
  }
  out = Clean(out);
  if (!contains(r, out)) return base::Fail(Escapes());
  return out;
}

}  // namespace workspace
