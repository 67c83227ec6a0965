#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <cstdio>

#include "cli/cli.h"
#include "mcp/mcp.h"
#include "workspace/workspace.h"

namespace cli {

// Runs the agent tool server on standard input and output until the input ends or a signal.
int cmdMCP(const std::vector<std::string>& args) {
  FlagSet fs;
  std::string ws;
  bool allow_file = false, allow_files = false;
  fs.String("workspace", &ws, ".");
  fs.Bool("allow-file-url", &allow_file, false);
  fs.Bool("allow-file-urls", &allow_files, false);
  auto parsed = parseFlags(fs, args, {"allow-file-url", "allow-file-urls"},
                           "usage: frim mcp [--workspace .] [--allow-file-url]");
  if (!parsed.ok) return parsed.status;

  auto root = workspace::ResolveRoot(ws);
  if (!root) return fail(root.error());

  // Standard output carries protocol messages only. The server writes to its own copy of the
  // descriptor; whatever else would land on descriptor 1 (a child process's chatter, a stray
  // print) goes to standard error instead.
  std::fflush(stdout);
  // Close-on-exec, so browsers and encoders started by the tools never hold the host's pipe.
  base::UniqueFd proto(::fcntl(STDOUT_FILENO, F_DUPFD_CLOEXEC, 3));
  if (!proto) return fail(base::Error("mcp: cannot duplicate standard output"));
  ::dup2(STDERR_FILENO, STDOUT_FILENO);
  // A client that hangs up must not kill us mid-reply; write errors are ignored.
  ::signal(SIGPIPE, SIG_IGN);

  int status = 0;
  {
    SignalWatch watch;
    mcp::Settings settings;
    settings.Workspace = *root;
    settings.AllowFileURL = allow_file || allow_files;
    auto r = mcp::Serve(watch.context(), STDIN_FILENO, proto.get(), settings);
    if (!r && !watch.context().done()) status = fail(r.error());
  }

  std::fflush(stdout);
  ::dup2(proto.get(), STDOUT_FILENO);
  return status;
}

}  // namespace cli
