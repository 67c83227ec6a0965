/*
 * Runs an HTTP server on a background thread and gives tests scripted answers. Each request is
 * converted to an HttpRequest, counted and logged, then answered by the handler registered for its
 * exact path or, failing that, by a file under the root. The test thread registers handlers and
 * reads counts while requests are being served, so the handlers, hits and log are all guarded by
 * one mutex. Stopping cancels the shared context and joins the thread, which must happen before
 * Impl is destroyed.
 */
#include "support/http_server.h"

#include <cctype>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <thread>

#include "base/context.h"
#include "http/mime.h"
#include "http/serve.h"

namespace frimtest {

HttpResponse HttpResponse::Html(std::string body, int status) {
  HttpResponse r;
  r.status = status;
  r.headers.emplace_back("Content-Type", "text/html; charset=utf-8");
  r.body = std::move(body);
  return r;
}

HttpResponse HttpResponse::Text(std::string body, int status) {
  HttpResponse r;
  r.status = status;
  r.headers.emplace_back("Content-Type", "text/plain; charset=utf-8");
  r.body = std::move(body);
  return r;
}

HttpResponse HttpResponse::Redirect(const std::string& location, int status) {
  HttpResponse r;
  r.status = status;
  r.headers.emplace_back("Location", location);
  return r;
}

// The program's own HTTP toolkit serves; the test server only decides the answers.
struct HttpServer::Impl {
  std::string root;
  std::unique_ptr<httpd::Listener> listener;
  base::Context ctx = base::Context::WithCancel(base::Context::Background());
  // The mutex and maps declared below are destroyed before this thread object, so the thread has
  // to be joined earlier; Stop does that.
  std::jthread serving;

  mutable std::mutex mu;
  std::map<std::string, HttpHandler> handlers;
  std::map<std::string, size_t> hits;
  std::vector<std::string> log;

  void Serve(httpd::ResponseWriter& w, httpd::Request& in);
  HttpResponse Answer(const HttpRequest& req);
  HttpResponse File(const std::string& path);
};

HttpResponse HttpServer::Impl::File(const std::string& path) {
  // Two dots anywhere are refused, so a harmless name such as "/a..b" also gets 404.
  if (root.empty() || path.find("..") != std::string::npos) return HttpResponse::Text("not found\n", 404);
  // Leading slashes must go, because joining an absolute path to root would discard root. "/"
  // becomes empty, which leads to the root directory and its index.html.
  std::string rel = path;
  while (!rel.empty() && rel[0] == '/') rel.erase(0, 1);
  std::filesystem::path p = std::filesystem::path(root) / rel;
  // With an error code, a missing path doesn't throw here; the open below then fails and gives the
  // 404.
  std::error_code ec;
  if (std::filesystem::is_directory(p, ec)) p /= "index.html";
  std::ifstream in(p, std::ios::binary);
  if (!in) return HttpResponse::Text("not found\n", 404);
  std::ostringstream ss;
  ss << in.rdbuf();
  HttpResponse r;
  std::string type = httpd::MimeByExtension(p.extension().string());
  r.headers.emplace_back("Content-Type", type.empty() ? "application/octet-stream" : type);
  r.body = ss.str();
  return r;
}

HttpResponse HttpServer::Impl::Answer(const HttpRequest& req) {
  // The handler is copied under the lock and called after it is released, so it may be slow, or
  // call Hits or Handle, without blocking others or deadlocking.
  HttpHandler h;
  {
    std::lock_guard lock(mu);
    // Counting comes before answering, so 404s and delayed answers that are never sent count too.
    // A GET of "/a?x=1" adds one hit to "/a" and logs "GET /a?x=1".
    ++hits[req.path];
    log.push_back(req.method + " " + req.target);
    if (auto it = handlers.find(req.path); it != handlers.end()) h = it->second;
  }
  if (h) return h(req);
  return File(req.path);
}

void HttpServer::Impl::Serve(httpd::ResponseWriter& w, httpd::Request& in) {
  HttpRequest req;
  req.method = in.method;
  req.target = in.target;
  req.path = in.raw_path;
  req.query = in.query;
  for (const auto& [name, value] : in.header.fields()) {
    std::string n = name;
    // tolower is undefined for negative values, hence the cast to unsigned char. Names that differ
    // only in case end up under one key, and the later value wins.
    for (auto& c : n) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    req.headers[n] = value;
  }
  req.body = in.body;

  HttpResponse r = Answer(req);
  // A delayed answer never comes when the server stops meanwhile.
  if (r.delay.count() > 0 && !in.ctx.Sleep(r.delay)) return;
  // These two come first so that an answer's own headers are applied after them.
  w.header().Set("Server", "frim-test");
  w.header().Set("Cache-Control", "no-store");
  for (const auto& [k, v] : r.headers) w.header().Set(k, v);
  w.WriteHeader(r.status);
  (void)w.Write(r.body);  // a client that went away has nothing to be told
}

HttpServer::HttpServer(std::string root) : impl_(std::make_shared<Impl>()) {
  impl_->root = std::move(root);
  // Port 0 lets the system pick a free port, so tests can run side by side. It is read back before
  // the thread starts, so URL works once the constructor returns.
  auto l = httpd::Listener::Bind("127.0.0.1", 0);
  if (!l) throw std::runtime_error(l.error().message());
  impl_->listener = std::move(*l);
  port_ = impl_->listener->port();
  // The thread only borrows Impl; the pointer stays valid because the destructor joins before
  // impl_ is released.
  Impl* raw = impl_.get();
  impl_->serving = std::jthread([raw] {
    (void)httpd::Serve(raw->ctx, *raw->listener,
                       [raw](httpd::ResponseWriter& w, httpd::Request& r) { raw->Serve(w, r); });
  });
}

HttpServer::~HttpServer() { Stop(); }

// A second call is harmless, as the thread is no longer joinable. Don't call this from a handler:
// the join waits for handlers to return.
void HttpServer::Stop() {
  // Ending the context closes the listener and every connection; Serve returns once the
  // handlers have.
  impl_->ctx.Cancel();
  if (impl_->serving.joinable()) impl_->serving.join();
}

std::string HttpServer::URL(const std::string& path) const {
  return "http://127.0.0.1:" + std::to_string(port_) + path;
}

void HttpServer::Handle(const std::string& path, HttpHandler h) {
  std::lock_guard lock(impl_->mu);
  impl_->handlers[path] = std::move(h);
}

void HttpServer::Serve(const std::string& path, const std::string& contentType, std::string body,
                       std::chrono::milliseconds delay) {
  // The lambda owns the body and copies it into each response, so the path can be requested
  // repeatedly.
  Handle(path, [contentType, body = std::move(body), delay](const HttpRequest&) {
    HttpResponse r;
    r.headers.emplace_back("Content-Type", contentType);
    r.body = body;
    r.delay = delay;
    return r;
  });
}

void HttpServer::Redirect(const std::string& path, const std::string& location, int status) {
  Handle(path, [location, status](const HttpRequest&) { return HttpResponse::Redirect(location, status); });
}

size_t HttpServer::Hits(const std::string& path) const {
  std::lock_guard lock(impl_->mu);
  auto it = impl_->hits.find(path);
  return it == impl_->hits.end() ? 0 : it->second;
}

// Returns a copy, so the caller can walk it while new requests arrive.
std::vector<std::string> HttpServer::Log() const {
  std::lock_guard lock(impl_->mu);
  return impl_->log;
}

}  // namespace frimtest
