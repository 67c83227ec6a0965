// The workspace: one directory tree that holds every file frim reads or writes for a user.
// Confine checks paths that must exist; ConfineNew checks paths about to be created.
#pragma once

#include <string>

#include "base/error.h"

namespace workspace {

// Absolute, cleaned, symlink-free path of an existing directory ("." when dir is blank).
base::Result<std::string> ResolveRoot(const std::string& dir);
// An existing path inside root, returned with every symbolic link resolved.
base::Result<std::string> Confine(const std::string& root, const std::string& path);
// A path that may not exist yet: its existing part, resolved, must lie inside root.
base::Result<std::string> ConfineNew(const std::string& root, const std::string& path);

// Internal rules, exposed for tests.
base::Result<std::string> join(const std::string& root, const std::string& path);
bool contains(const std::string& root, const std::string& path);
// Lexical cleaning: repeated separators, "." and "name/.." removed; ".." dropped at the root.
std::string Clean(const std::string& path);

}  // namespace workspace
