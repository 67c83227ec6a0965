// The command line: Main dispatches on the first word; each command lives in its own file
// and uses the shared routines declared here.
#pragma once

#include <cstdio>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/fs.h"
#include "base/json.h"
#include "cli/flags.h"

namespace storyboard {
struct Storyboard;
}

namespace cli {

int Main(const std::vector<std::string>& args);
std::string UsageText();

// Writes the error's text and a newline to stderr and returns 1; no error returns 0.
int fail(const base::Result<void>& r);
int fail(const base::Error& e);

struct BoardLocation {
  std::string root;
  std::string path;
};
// The workspace root and the confined storyboard path (first positional or "frim.yaml").
base::Result<BoardLocation> boardPath(const std::vector<std::string>& positional, const std::string& workspace);
// Reads the located storyboard beneath its workspace root and parses it.
base::Result<storyboard::Storyboard> readBoard(const BoardLocation& loc);

// One line, whole whatever it holds, then a line feed.
void printLine(std::FILE* f, std::string_view line);

// JSON on stdout in the command-line form: two-space indent, escaped, one trailing newline.
void PrintJSON(const base::json::Ordered& v);
void PrintJSON(const base::json::Sorted& v);

// Cancels its context on SIGINT or SIGTERM until it goes out of scope, when the previous
// signal behaviour comes back.
class SignalWatch {
 public:
  explicit SignalWatch(const base::Context& parent = base::Context::Background());
  ~SignalWatch();
  SignalWatch(const SignalWatch&) = delete;
  SignalWatch& operator=(const SignalWatch&) = delete;
  const base::Context& context() const { return ctx_; }

 private:
  base::Context ctx_;
  base::UniqueFd wakeR_, wakeW_;
  std::jthread thread_;
};

// One function per command word; each receives the arguments after the word.
int cmdInit(const std::vector<std::string>& args);
int cmdValidate(const std::vector<std::string>& args);
int cmdRender(const std::vector<std::string>& args);
int cmdPolish(const std::vector<std::string>& args);
int cmdSubtitles(const std::vector<std::string>& args);
int cmdStudio(const std::vector<std::string>& args);
int cmdMCP(const std::vector<std::string>& args);
int cmdDoctor(const std::vector<std::string>& args);
int cmdCompletion(const std::vector<std::string>& args);
int cmdTakes(const std::vector<std::string>& args);
int cmdPreview(const std::vector<std::string>& args);

// Every flag the shell completion offers, as "render --fps=" (takes a value) or
// "render --headed" (a switch).
std::vector<std::string> completionFlags();

}  // namespace cli
