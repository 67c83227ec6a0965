// A small HTTP/1.1 server on 127.0.0.1 for tests: serves a directory and/or handlers
// registered per path, with redirects and slow answers, and counts what it was asked for.
#pragma once

#include <atomic>
#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

namespace frimtest {

struct HttpRequest {
  std::string method;
  std::string target;  // as sent: path and query
  std::string path;    // without the query
  std::string query;   // without the "?"
  std::map<std::string, std::string> headers;  // lower-case names
  std::string body;
};

struct HttpResponse {
  int status = 200;
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;
  std::chrono::milliseconds delay{0};  // waited before the answer is sent

  static HttpResponse Html(std::string body, int status = 200);
  static HttpResponse Text(std::string body, int status = 200);
  static HttpResponse Redirect(const std::string& location, int status = 302);
};

using HttpHandler = std::function<HttpResponse(const HttpRequest&)>;

class HttpServer {
 public:
  // Listens on 127.0.0.1 at a free port. Paths without a handler are served from `root`
  // (index.html for a directory) when it is set, else answered 404.
  explicit HttpServer(std::string root = "");
  ~HttpServer();
  HttpServer(const HttpServer&) = delete;
  HttpServer& operator=(const HttpServer&) = delete;

  int port() const { return port_; }
  // "http://127.0.0.1:<port>" followed by path.
  std::string URL(const std::string& path = "/") const;

  // Exact path match (the query is ignored); a later registration replaces an earlier one.
  void Handle(const std::string& path, HttpHandler h);
  void Serve(const std::string& path, const std::string& contentType, std::string body,
             std::chrono::milliseconds delay = std::chrono::milliseconds(0));
  void Redirect(const std::string& path, const std::string& location, int status = 302);

  // How many requests for path (without query) arrived.
  size_t Hits(const std::string& path) const;
  // Every request so far, as "METHOD target".
  std::vector<std::string> Log() const;

  // Stops listening and drops every connection; the destructor calls it.
  void Stop();

 private:
  struct Impl;
  std::shared_ptr<Impl> impl_;
  int port_ = 0;
};

}  // namespace frimtest
