#include "support/http_server.h"

#include <poll.h>
#include <sys/socket.h>

#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include <boost/asio.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>

namespace frimtest {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = asio::ip::tcp;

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

struct HttpServer::Impl {
  std::string root;
  asio::io_context ioc;
  tcp::acceptor acceptor{ioc};
  std::thread acceptThread;

  mutable std::mutex mu;
  std::condition_variable cv;  // wakes delayed answers on Stop
  bool stopping = false;
  std::map<std::string, HttpHandler> handlers;
  std::map<std::string, size_t> hits;
  std::vector<std::string> log;
  std::vector<std::shared_ptr<tcp::socket>> conns;
  std::vector<std::thread> connThreads;

  void AcceptLoop();
  void Serve(std::shared_ptr<tcp::socket> sock);
  HttpResponse Answer(const HttpRequest& req);
  HttpResponse File(const std::string& path);
};

namespace {

std::string ContentType(const std::filesystem::path& p) {
  static const std::map<std::string, std::string> types = {
      {".html", "text/html; charset=utf-8"}, {".htm", "text/html; charset=utf-8"},
      {".js", "text/javascript"},           {".css", "text/css"},
      {".json", "application/json"},        {".png", "image/png"},
      {".svg", "image/svg+xml"},            {".txt", "text/plain; charset=utf-8"},
  };
  auto it = types.find(p.extension().string());
  return it == types.end() ? "application/octet-stream" : it->second;
}

}  // namespace

HttpResponse HttpServer::Impl::File(const std::string& path) {
  if (root.empty() || path.find("..") != std::string::npos) return HttpResponse::Text("not found\n", 404);
  std::string rel = path;
  while (!rel.empty() && rel[0] == '/') rel.erase(0, 1);
  std::filesystem::path p = std::filesystem::path(root) / rel;
  std::error_code ec;
  if (std::filesystem::is_directory(p, ec)) p /= "index.html";
  std::ifstream in(p, std::ios::binary);
  if (!in) return HttpResponse::Text("not found\n", 404);
  std::ostringstream ss;
  ss << in.rdbuf();
  HttpResponse r;
  r.headers.emplace_back("Content-Type", ContentType(p));
  r.body = ss.str();
  return r;
}

HttpResponse HttpServer::Impl::Answer(const HttpRequest& req) {
  HttpHandler h;
  {
    std::lock_guard lock(mu);
    ++hits[req.path];
    log.push_back(req.method + " " + req.target);
    if (auto it = handlers.find(req.path); it != handlers.end()) h = it->second;
  }
  if (h) return h(req);
  return File(req.path);
}

void HttpServer::Impl::Serve(std::shared_ptr<tcp::socket> sock) {
  beast::flat_buffer buf;
  for (;;) {
    http::request<http::string_body> in;
    beast::error_code ec;
    http::read(*sock, buf, in, ec);
    if (ec) break;
    HttpRequest req;
    req.method = std::string(in.method_string());
    req.target = std::string(in.target());
    size_t q = req.target.find('?');
    req.path = req.target.substr(0, q);
    if (q != std::string::npos) req.query = req.target.substr(q + 1);
    for (const auto& f : in) {
      std::string name(f.name_string());
      for (auto& c : name) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
      req.headers[name] = std::string(f.value());
    }
    req.body = in.body();

    HttpResponse r = Answer(req);
    if (r.delay.count() > 0) {
      std::unique_lock lock(mu);
      if (cv.wait_for(lock, r.delay, [&] { return stopping; })) break;
    }
    http::response<http::string_body> out{static_cast<http::status>(r.status), in.version()};
    out.set(http::field::server, "frim-test");
    out.set(http::field::cache_control, "no-store");
    for (const auto& [k, v] : r.headers) out.set(k, v);
    out.body() = std::move(r.body);
    out.keep_alive(in.keep_alive());
    out.prepare_payload();
    http::write(*sock, out, ec);
    if (ec || !out.keep_alive()) break;
  }
  beast::error_code ignore;
  sock->shutdown(tcp::socket::shutdown_both, ignore);
}

void HttpServer::Impl::AcceptLoop() {
  for (;;) {
    {
      std::lock_guard lock(mu);
      if (stopping) return;
    }
    pollfd p{acceptor.native_handle(), POLLIN, 0};
    int n = ::poll(&p, 1, 50);
    if (n <= 0) continue;
    auto sock = std::make_shared<tcp::socket>(ioc);
    beast::error_code ec;
    acceptor.accept(*sock, ec);
    if (ec) continue;
    std::lock_guard lock(mu);
    if (stopping) return;
    conns.push_back(sock);
    connThreads.emplace_back([this, sock] { Serve(sock); });
  }
}

HttpServer::HttpServer(std::string root) : impl_(std::make_shared<Impl>()) {
  impl_->root = std::move(root);
  tcp::endpoint ep(asio::ip::make_address("127.0.0.1"), 0);
  impl_->acceptor.open(ep.protocol());
  impl_->acceptor.set_option(tcp::acceptor::reuse_address(true));
  impl_->acceptor.bind(ep);
  impl_->acceptor.listen();
  port_ = impl_->acceptor.local_endpoint().port();
  Impl* raw = impl_.get();
  impl_->acceptThread = std::thread([raw] { raw->AcceptLoop(); });
}

HttpServer::~HttpServer() { Stop(); }

void HttpServer::Stop() {
  std::vector<std::thread> threads;
  {
    std::lock_guard lock(impl_->mu);
    if (impl_->stopping) return;
    impl_->stopping = true;
    // Shutting a socket down wakes a thread blocked reading it.
    for (auto& s : impl_->conns) ::shutdown(s->native_handle(), SHUT_RDWR);
  }
  impl_->cv.notify_all();
  if (impl_->acceptThread.joinable()) impl_->acceptThread.join();
  {
    std::lock_guard lock(impl_->mu);
    threads.swap(impl_->connThreads);
  }
  for (auto& t : threads) t.join();
  beast::error_code ignore;
  impl_->acceptor.close(ignore);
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

std::vector<std::string> HttpServer::Log() const {
  std::lock_guard lock(impl_->mu);
  return impl_->log;
}

}  // namespace frimtest
