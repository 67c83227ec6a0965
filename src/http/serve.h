// The wire: a listener on one address and a server loop that serves connections from a
// bounded pool of threads and, when its context ends, closes the listener and every open
// connection at once.
#pragma once

#include <memory>
#include <string>

#include "base/context.h"
#include "base/error.h"
#include "base/fs.h"
#include "http/http.h"

namespace httpd {

class Listener {
 public:
  // Binds host:port; port 0 asks the system for a free one. Errors read
  // "listen tcp 127.0.0.1:4340: bind: address already in use".
  static base::Result<std::unique_ptr<Listener>> Bind(const std::string& host, int port);
  Listener(const Listener&) = delete;
  Listener& operator=(const Listener&) = delete;

  int port() const { return port_; }
  int fd() const { return fd_.get(); }
  void Close() { fd_.reset(); }

 private:
  Listener() = default;
  base::UniqueFd fd_;
  int port_ = 0;
};

struct ServeOptions {
  size_t max_header_bytes = 1 << 20;
  // Bodies above this are not read whole: the handler gets the first oversize_prefix_bytes
  // (more than any handler's own, smaller limit, so it answers as for a body cut at it) and
  // the connection ends after the reply.
  size_t max_body_bytes = 64 << 20;
  size_t oversize_prefix_bytes = 4 << 20;
  // Connections served at once (each has a worker thread), and how many more may wait for
  // a worker; one more is answered 503.
  size_t max_conns = 64;
  size_t max_waiting = 64;
};

// Accepts and serves until ctx ends. Then closes the listener and every connection (event
// streams included) without draining, waits for the connection threads to let go, and
// returns no error. An accept failure other than the close is returned.
base::Result<void> Serve(const base::Context& ctx, Listener& l, Handler h, ServeOptions opts = {});

// Reads requests from one connected socket and answers them until the connection ends or
// cannot carry another request; the caller closes fd. What Serve runs for each connection.
void ServeConnection(int fd, const base::Context& ctx, const Handler& h, const ServeOptions& opts = {});

}  // namespace httpd
