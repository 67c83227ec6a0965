// A tiny static file server for the bundled example: serves one directory on 127.0.0.1,
// so `make demo` needs nothing beyond what the build produces. It is the studio's own HTTP
// toolkit with one handler: files are opened beneath the directory, never by a checked name.
// Usage: serve_static DIR PORT
#include <cstdio>
#include <cstdlib>
#include <string>

#include "base/context.h"
#include "http/content.h"
#include "http/serve.h"
#include "workspace/root.h"

int main(int argc, char** argv) {
  if (argc != 3) {
    std::fprintf(stderr, "usage: serve_static DIR PORT\n");
    return 2;
  }
  auto root = workspace::Root::Open(argv[1]);
  if (!root) {
    std::fprintf(stderr, "serve_static: %s\n", root.error().what());
    return 1;
  }
  const int port = std::atoi(argv[2]);
  auto listener = httpd::Listener::Bind("127.0.0.1", port);
  if (!listener) {
    std::fprintf(stderr, "serve_static: %s\n", listener.error().what());
    return 1;
  }
  std::fprintf(stderr, "serving %s on http://127.0.0.1:%d/\n", argv[1], (*listener)->port());
  auto r = httpd::Serve(base::Context::Background(), **listener, [&](httpd::ResponseWriter& w, httpd::Request& req) {
    if (req.method != "GET" && req.method != "HEAD") {
      httpd::Error(w, "405 method not allowed", 405);
      return;
    }
    std::string rel = req.path;
    if (rel.empty() || rel.back() == '/') rel += "index.html";
    while (!rel.empty() && rel.front() == '/') rel.erase(0, 1);
    auto fd = root->OpenFile(rel);
    if (!fd) {
      httpd::NotFound(w, req);
      return;
    }
    w.header().Set("Cache-Control", "no-store");
    httpd::ServeFile(w, req, rel, fd->get());
  });
  if (!r) {
    std::fprintf(stderr, "serve_static: %s\n", r.error().what());
    return 1;
  }
  return 0;
}
