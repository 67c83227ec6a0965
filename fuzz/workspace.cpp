#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>

#include "fuzz.h"

namespace fuzz {

namespace {

void Put(const std::string& path, const std::string& text) {
  if (FILE* f = std::fopen(path.c_str(), "wb")) {
    std::fwrite(text.data(), 1, text.size(), f);
    std::fclose(f);
  }
}

struct Scratch {
  std::string path;
  Scratch() {
    const char* tmp = std::getenv("TMPDIR");
    std::string tmpl = std::string(tmp && *tmp ? tmp : "/tmp") + "/frim-fuzz-XXXXXX";
    if (!::mkdtemp(tmpl.data())) std::abort();
    path = std::filesystem::canonical(tmpl).string();
    ::mkdir((path + "/site").c_str(), 0755);
    ::mkdir((path + "/fonts").c_str(), 0755);
    ::mkdir((path + "/out").c_str(), 0755);
    Put(path + "/index.html", "<p>hi</p>");
    Put(path + "/site/index.html", "<p>hi</p>");
    Put(path + "/logo.png", "not really a png");
    Put(path + "/frim.yaml", "version: 1\n");
  }
  ~Scratch() {
    std::error_code ec;
    std::filesystem::remove_all(path, ec);
  }
};

}  // namespace

const std::string& Workspace() {
  static Scratch s;
  return s.path;
}

}  // namespace fuzz
