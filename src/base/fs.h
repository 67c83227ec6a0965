// File helpers with errors as values.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>

#include "base/error.h"

namespace base {

Result<std::string> ReadFile(const std::string& path);
// Writes data to path (mode 0644), replacing it.
Result<void> WriteFile(const std::string& path, std::string_view data);
// Writes to path + ".tmp" and renames it over path, so readers never see half a file.
Result<void> WriteFileAtomic(const std::string& path, std::string_view data);
// "open <path>: no such file or directory", in the shape the messages use.
Error PathError(std::string_view op, std::string_view path, int err);

// A fresh directory "<prefix>XXXXXX" in the system's temporary location, removed with
// everything in it when the object goes away.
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
