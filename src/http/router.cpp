/*
 * Sends a request through middleware, then to a mounted router, a route or a fallback, comparing
 * decoded path segments. ServeHTTP splits the path once; dispatch wraps lookup in the middleware,
 * and lookup enters a sub-router's dispatch with the segments left over. The route, mount and
 * middleware lists are read without a lock, so registration must be finished before requests are
 * served from several threads.
 */
#include "http/router.h"

#include "base/strings.h"

namespace httpd {

// Empty segments are kept: "/a/" gives "a" and "", so it differs from "/a", and "/" gives a single
// "".
bool SplitPath(std::string_view raw_path, std::vector<std::string>& segs) {
  segs.clear();
  std::string_view p = raw_path;
  if (!p.empty() && p[0] == '/') p.remove_prefix(1);
  for (;;) {
    auto i = p.find('/');
    std::string seg;
    if (!Unescape(p.substr(0, i), seg)) return false;
    segs.push_back(std::move(seg));
    if (i == std::string_view::npos) break;
    p.remove_prefix(i + 1);
  }
  return true;
}

namespace {
std::vector<std::string> PatternSegs(const std::string& pattern) {
  std::vector<std::string> segs;
  SplitPath(pattern, segs);
  return segs;
}
bool IsParam(const std::string& s) { return s.size() >= 2 && s.front() == '{' && s.back() == '}'; }
}  // namespace

void Router::Handle(std::string method, const std::string& pattern, Handler h) {
  routes_.push_back(Route{std::move(method), PatternSegs(pattern), std::move(h)});
}

// The prefix is compared literally, so "{id}" in it is no parameter. A prefix of "/" is one empty
// segment and does not cover "/a".
void Router::Mount(const std::string& prefix, std::shared_ptr<Router> sub) {
  mounts_.push_back(MountPoint{PatternSegs(prefix), std::move(sub)});
}

void Router::ServeHTTP(ResponseWriter& w, Request& r) {
  std::vector<std::string> segs;
  if (!SplitPath(r.raw_path.empty() ? r.path : r.raw_path, segs)) {
    Error(w, "400 Bad Request", 400);
    return;
  }
  dispatch(w, r, std::move(segs), nullptr);
}

void Router::dispatch(ResponseWriter& w, Request& r, std::vector<std::string> segs, const Handler& fallback) {
  Handler nf = not_found_ ? not_found_ : fallback;
  // This needs a router owned by a shared_ptr, which Make provides. The closure holds the router
  // and the segments, so middleware may keep it after dispatch returns.
  auto self = shared_from_this();
  Handler h = [self, segs = std::move(segs), nf](ResponseWriter& w, Request& r) { self->lookup(w, r, segs, nf); };
  // The first middleware registered runs first.
  for (auto it = middleware_.rbegin(); it != middleware_.rend(); ++it) h = (*it)(std::move(h));
  h(w, r);
}

void Router::lookup(ResponseWriter& w, Request& r, const std::vector<std::string>& segs, const Handler& nf) {
  // Mounts come before routes and the first match is final, so a longer prefix must be mounted
  // before a shorter one that covers it.
  for (auto& m : mounts_) {
    if (segs.size() < m.segs.size()) continue;
    bool match = true;
    for (size_t i = 0; i < m.segs.size() && match; ++i) match = segs[i] == m.segs[i];
    if (!match) continue;
    std::vector<std::string> rest(segs.begin() + static_cast<long>(m.segs.size()), segs.end());
    if (rest.empty()) rest.push_back("");  // the bare prefix is the sub-router's "/"
    m.sub->dispatch(w, r, std::move(rest), nf);
    return;
  }

  std::vector<std::string> allowed;
  for (auto& rt : routes_) {
    if (rt.segs.size() != segs.size()) continue;
    // Each candidate starts with an empty map, so a route that fails halfway leaves no parameters
    // behind.
    std::map<std::string, std::string> params;
    bool match = true;
    for (size_t i = 0; i < segs.size() && match; ++i) {
      if (IsParam(rt.segs[i])) {
        // A parameter matches one non-empty segment.
        match = !segs[i].empty();
        params[rt.segs[i].substr(1, rt.segs[i].size() - 2)] = segs[i];
      } else {
        match = rt.segs[i] == segs[i];
      }
    }
    if (!match) continue;
    // Methods must be equal, so a HEAD request needs its own route even where GET has one.
    if (rt.method == r.method) {
      r.params = std::move(params);
      rt.h(w, r);
      return;
    }
    if (std::find(allowed.begin(), allowed.end(), rt.method) == allowed.end()) allowed.push_back(rt.method);
  }
  // With GET and POST registered for the path, a DELETE gets "Allow: GET, POST" and the fallback
  // does not run.
  if (!allowed.empty()) {
    w.header().Set("Allow", base::Join(allowed, ", "));
    w.WriteHeader(405);
    return;
  }
  if (nf) {
    nf(w, r);
  } else {
    httpd::NotFound(w, r);
  }
}

}  // namespace httpd
