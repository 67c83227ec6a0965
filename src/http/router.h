// A path router with sub-routers and middleware: patterns of literal segments and {name}
// segments, 405 with Allow for a known path asked with another method, and a fallback for
// paths that match nothing. A mounted router's middleware runs before its route lookup, so it
// sees every request under the prefix, including unknown paths.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "http/http.h"

namespace httpd {

class Router : public std::enable_shared_from_this<Router> {
 public:
  static std::shared_ptr<Router> Make() { return std::shared_ptr<Router>(new Router()); }

  void Use(Middleware m) { middleware_.push_back(std::move(m)); }
  void Handle(std::string method, const std::string& pattern, Handler h);
  // Every path equal to prefix or below it goes to sub.
  void Mount(const std::string& prefix, std::shared_ptr<Router> sub);
  // For paths that match no route; a mounted router without its own uses its parent's.
  void NotFound(Handler h) { not_found_ = std::move(h); }

  void ServeHTTP(ResponseWriter& w, Request& r);
  Handler handler() {
    auto self = shared_from_this();
    return [self](ResponseWriter& w, Request& r) { self->ServeHTTP(w, r); };
  }

 private:
  Router() = default;
  struct Route {
    std::string method;
    std::vector<std::string> segs;  // "{name}" marks a parameter
    Handler h;
  };
  struct MountPoint {
    std::vector<std::string> segs;
    std::shared_ptr<Router> sub;
  };
  // segs: the decoded segments of the path below this router's mount point.
  void dispatch(ResponseWriter& w, Request& r, std::vector<std::string> segs, const Handler& fallback);
  void lookup(ResponseWriter& w, Request& r, const std::vector<std::string>& segs, const Handler& fallback);

  std::vector<Middleware> middleware_;
  std::vector<Route> routes_;
  std::vector<MountPoint> mounts_;
  Handler not_found_;
};

// The decoded segments of a raw path: "/a/b%2Fc" gives "a", "b/c". False on a bad escape.
bool SplitPath(std::string_view raw_path, std::vector<std::string>& segs);

}  // namespace httpd
