/*
 * Answers web requests from the table of embedded files, with no disk access of its own. Handler
 * turns the request path into a cleaned relative name, looks it up with Find, and passes a hit to
 * serveFile. Names without a dot in the last element fall back to index.html, so the app can route
 * them. What is left gets a 404.
 */
#include "ui/ui.h"

#include <algorithm>

#include "http/content.h"
#include "workspace/workspace.h"

namespace ui {

const File* Find(std::string_view path) {
  auto files = Files();
  // Binary search, so the table must stay sorted by the same byte order that operator< uses here.
  // lower_bound may stop at a later neighbour, hence the equality check after it.
  auto it = std::lower_bound(files.begin(), files.end(), path,
                             [](const File& f, std::string_view p) { return f.path < p; });
  if (it == files.end() || it->path != path) return nullptr;
  return &*it;
}

namespace {

void serveFile(httpd::ResponseWriter& w, httpd::Request& r, const File& f, std::string_view name) {
  httpd::Content c;
  c.size = static_cast<int64_t>(f.data.size());
  // Copies at most n bytes from off. For 10 bytes of data, off 8 and n 4 give 2, and off 10 gives
  // 0, the end.
  c.read_at = [data = f.data](int64_t off, char* buf, size_t n) -> base::Result<size_t> {
    if (off >= static_cast<int64_t>(data.size())) return size_t{0};
    size_t k = std::min(n, data.size() - static_cast<size_t>(off));
    std::copy_n(data.data() + off, k, buf);
    return k;
  };
  if (!f.content_type.empty()) w.header().Set("Content-Type", f.content_type);
  // Embedded files carry no modification time, as a build's output should not.
  httpd::ServeContent(w, r, name, std::nullopt, c);
}

std::string_view lastElement(std::string_view p) {
  auto slash = p.rfind('/');
  return slash == std::string_view::npos ? p : p.substr(slash + 1);
}

}  // namespace

void serveIndex(httpd::ResponseWriter& w, httpd::Request& r) {
  const File* f = Find("index.html");
  if (!f) {
    httpd::NotFound(w, r);
    return;
  }
  serveFile(w, r, *f, "index.html");
}

httpd::Handler Handler() {
  if (Files().empty()) return httpd::NotFound;
  return [](httpd::ResponseWriter& w, httpd::Request& r) {
    if (r.method != "GET" && r.method != "HEAD") {
      httpd::NotFound(w, r);
      return;
    }
    if (r.path.find("..") != std::string::npos || r.raw_path.find("..") != std::string::npos ||
        r.path.find('\\') != std::string::npos) {
      httpd::NotFound(w, r);
      return;
    }
    std::string name = workspace::Clean("/" + r.path).substr(1);
    if (name.empty() || name == ".") {
      serveIndex(w, r);
      return;
    }
    // An exact file wins over the route fallback, so an embedded file without an extension is
    // still served as itself.
    if (const File* f = Find(name)) {
      serveFile(w, r, *f, lastElement(name));
      return;
    }
    // Client-side routes have no extension and get the page.
    if (lastElement(name).find('.') == std::string_view::npos) {
      serveIndex(w, r);
      return;
    }
    httpd::NotFound(w, r);
  };
}

}  // namespace ui
