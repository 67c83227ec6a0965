#include <cstdio>
#include <thread>

#include <fmt/format.h>

#include "base/process.h"
#include "cli/cli.h"
#include "server/server.h"
#include "workspace/workspace.h"

namespace cli {

namespace {

// Asks the desktop to open the address: xdg-open on Linux and the BSDs (a program called
// "open" there is something else entirely), open on macOS. Failures are ignored; the opener
// is reaped when the studio ends if it has ended by then, and let go otherwise.
std::unique_ptr<base::Process> openBrowser(const std::string& address) {
  base::ProcessOptions opts;
#ifdef __APPLE__
  opts.path = "open";
#else
  opts.path = "xdg-open";
#endif
  opts.args = {address};
  // Its own process group, so the terminal's Ctrl-C for the studio leaves the browser alone.
  opts.new_process_group = true;
  auto p = base::Process::Start(base::Context::Background(), std::move(opts));
  if (!p) return nullptr;
  return std::move(*p);
}

// The opener never gets killed: with its own process group, a kill would take the browser it
// started along.
void releaseOpener(std::unique_ptr<base::Process> p) {
  if (!p) return;
  if (p->exited()) {
    (void)p->Wait();  // its status says nothing about the studio
  } else {
    p->Disown();
  }
}

}  // namespace

int cmdStudio(const std::vector<std::string>& args) {
  FlagSet fs;
  int port = 0;
  bool open = false, allowFile = false;
  std::string ws, project;
  fs.Int("port", &port, server::kDefaultPort);
  fs.Bool("open", &open, false);
  fs.Bool("allow-file-url", &allowFile, false);
  fs.String("workspace", &ws, ".");
  fs.String("project", &project, "frim.yaml");
  auto parsed = parseFlags(fs, args, {"open", "allow-file-url"},
                           "usage: frim ui|studio [frim.yaml] [--port 4340] [--open] [--workspace .] [--project frim.yaml]");
  if (!parsed.ok) return parsed.status;

  auto root = workspace::ResolveRoot(ws);
  if (!root) return fail(root.error());
  if (!fs.Args().empty()) project = fs.Args()[0];

  server::Server srv;
  srv.Port = port;
  srv.Workspace = *root;
  srv.ProjectPath = project;
  srv.AllowFileURL = allowFile;

  base::Result<void> r;
  {
    SignalWatch watch;
    std::string address = fmt::format("http://127.0.0.1:{}", port);
    std::fputs(fmt::format("studio {}\n", address).c_str(), stderr);
    std::unique_ptr<base::Process> opener = open ? openBrowser(address) : nullptr;
    r = srv.Listen(watch.context());
    releaseOpener(std::move(opener));
  }
  return fail(r);
}

}  // namespace cli
