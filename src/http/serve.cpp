#include "http/serve.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <limits>
#include <mutex>
#include <set>
#include <thread>

#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core/buffers_to_string.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/string_body.hpp>
#include <boost/beast/http/parser.hpp>

#include "base/strings.h"
#include "http/content.h"

namespace httpd {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace bhttp = boost::beast::http;

using base::ErrnoText;

base::Result<std::unique_ptr<Listener>> Listener::Bind(const std::string& host, int port) {
  std::string addr = host + ":" + std::to_string(port);
  auto fail = [&](const char* op, int e) {
    return base::Fail(base::Errorf("listen tcp {}: {}: {}", addr, op, ErrnoText(e)));
  };
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_port = htons(static_cast<uint16_t>(port));
  if (port < 0 || port > 65535 || inet_pton(AF_INET, host.c_str(), &sa.sin_addr) != 1)
    return base::Fail(base::Errorf("listen tcp {}: invalid address", addr));
  base::UniqueFd fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (!fd) return fail("socket", errno);
  int one = 1;
  ::setsockopt(fd.get(), SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  if (::bind(fd.get(), reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0) return fail("bind", errno);
  if (::listen(fd.get(), SOMAXCONN) != 0) return fail("listen", errno);
  socklen_t len = sizeof sa;
  ::getsockname(fd.get(), reinterpret_cast<sockaddr*>(&sa), &len);
  auto l = std::unique_ptr<Listener>(new Listener());
  l->fd_ = std::move(fd);
  l->port_ = ntohs(sa.sin_port);
  return l;
}


namespace {

// The connections and the workers that serve them. A worker starts when a connection finds
// none idle, up to the limit, and then stays for the next connection; beyond the limit a few
// connections wait for a worker, and the next one is answered 503. The open descriptors are
// kept so that closing the server can cut every one of them at once.
struct Conns {
  std::mutex mu;
  std::condition_variable cv;       // a connection queued, or closed
  std::set<int> fds;                // queued or being served
  std::deque<int> queue;
  size_t workers = 0, idle = 0;
  bool closed = false;

  // Closes the descriptor under the lock so CloseAll never shuts a reused number.
  void Remove(int fd) {
    std::lock_guard lock(mu);
    fds.erase(fd);
    ::close(fd);
  }
  void CloseAll() {
    std::lock_guard lock(mu);
    closed = true;
    for (int fd : fds) ::shutdown(fd, SHUT_RDWR);
    cv.notify_all();
  }
};

bool SendAll(int fd, std::string_view data) {
  while (!data.empty()) {
    ssize_t n = ::send(fd, data.data(), data.size(), MSG_NOSIGNAL);
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    data.remove_prefix(static_cast<size_t>(n));
  }
  return true;
}

// Writes one reply on the connection: buffered and sent with its length when the handler
// ends, or streamed (chunked) from the first Flush or once the buffer grows large.
class ConnWriter : public ResponseWriter {
 public:
  ConnWriter(int fd, bool head, bool keep_alive, bool http10)
      : fd_(fd), head_(head), keep_alive_(keep_alive), http10_(http10) {}

  Headers& header() override { return header_; }
  int status() const override { return status_; }
  bool CanFlush() const override { return true; }

  void WriteHeader(int status) override {
    if (status_ != 0) return;
    status_ = status;
    sent_ = header_;
  }

  bool Write(std::string_view data) override {
    if (status_ == 0) WriteHeader(200);
    if (broken_) return false;
    if (BodylessStatus(status_)) return true;
    if (head_) {
      head_bytes_ += static_cast<int64_t>(data.size());
      return true;
    }
    buf_.append(data);
    if (buf_.size() >= kBufferLimit) return sendBuffered();
    return true;
  }

  bool Flush() override {
    if (status_ == 0) WriteHeader(200);
    return sendBuffered();
  }

  bool WaitClosed(base::Duration d) override {
    if (broken_) return true;
    pollfd p{fd_, POLLRDHUP, 0};
    int ms = static_cast<int>(std::chrono::duration_cast<std::chrono::milliseconds>(d).count());
    int n = ::poll(&p, 1, ms);
    if (n > 0 && (p.revents & (POLLRDHUP | POLLHUP | POLLERR | POLLNVAL))) {
      broken_ = true;
      return true;
    }
    return false;
  }

  // Completes the reply; false when the connection cannot carry another request.
  bool Finish() {
    if (status_ == 0) WriteHeader(200);
    if (!started_) {
      sendHead(true);
      if (!broken_ && !buf_.empty()) broken_ = !SendAll(fd_, buf_);
    } else if (!broken_) {
      sendBuffered();
      if (chunked_) broken_ = !SendAll(fd_, "0\r\n\r\n");
      if (declared_ >= 0 && body_sent_ != declared_) keep_alive_ = false;  // framing broke
    }
    return keep_alive_ && !broken_;
  }

 private:
  static constexpr size_t kBufferLimit = 64 * 1024;

  bool sendBuffered() {
    if (broken_) return false;
    if (!started_) sendHead(false);
    if (broken_) return false;
    if (buf_.empty()) return true;
    std::string out;
    if (chunked_) {
      char size[32];
      std::snprintf(size, sizeof size, "%zx\r\n", buf_.size());
      out = size;
      out += buf_;
      out += "\r\n";
    } else {
      out.swap(buf_);
    }
    body_sent_ += static_cast<int64_t>(chunked_ ? buf_.size() : out.size());
    buf_.clear();
    if (!SendAll(fd_, out)) broken_ = true;
    return !broken_;
  }

  // The status line and headers. whole: the body is all in buf_.
  void sendHead(bool whole) {
    started_ = true;
    Headers h = sent_;
    const bool bodyless = BodylessStatus(status_);
    if (!h.Has("Date")) h.Set("Date", FormatHTTPDate(std::chrono::system_clock::now()));
    if (bodyless) {
      h.Del("Transfer-Encoding");
      if (status_ != 304) h.Del("Content-Length");
    } else {
      if (!h.Has("Content-Type") && !buf_.empty()) h.Set("Content-Type", DetectContentType(buf_));
      std::string cl = h.Get("Content-Length");
      if (!cl.empty()) {
        declared_ = std::strtoll(cl.c_str(), nullptr, 10);
      } else if (whole) {
        int64_t n = head_ ? head_bytes_ : static_cast<int64_t>(buf_.size());
        if (!head_ || n > 0) h.Set("Content-Length", std::to_string(n));
      } else if (http10_) {
        keep_alive_ = false;  // the end of the body is the end of the connection
      } else {
        chunked_ = true;
        h.Set("Transfer-Encoding", "chunked");
      }
    }
    if (!keep_alive_) {
      h.Set("Connection", "close");
    } else if (http10_) {
      h.Set("Connection", "keep-alive");
    }
    std::string out = "HTTP/1.1 " + std::to_string(status_) + " " + std::string(StatusText(status_)) + "\r\n";
    for (auto& [k, v] : h.fields()) out += k + ": " + v + "\r\n";
    out += "\r\n";
    if (!SendAll(fd_, out)) broken_ = true;
  }

  int fd_;
  bool head_, keep_alive_, http10_;
  Headers header_, sent_;
  int status_ = 0;
  bool started_ = false, chunked_ = false, broken_ = false;
  int64_t declared_ = -1, body_sent_ = 0, head_bytes_ = 0;
  std::string buf_;
};

void PlainReply(int fd, int status, std::string_view text) {
  std::string body = std::string(text) + "\n";
  std::string out = "HTTP/1.1 " + std::to_string(status) + " " + std::string(StatusText(status)) +
                    "\r\nContent-Type: text/plain; charset=utf-8\r\nConnection: close\r\nContent-Length: " +
                    std::to_string(body.size()) + "\r\n\r\n" + body;
  SendAll(fd, out);
}

// The studio is full: say so and let the client try again.
void BusyReply(int fd) {
  static constexpr std::string_view kBusy =
      "HTTP/1.1 503 Service Unavailable\r\nContent-Type: text/plain; charset=utf-8\r\nRetry-After: 1\r\n"
      "Connection: close\r\nContent-Length: 24\r\n\r\n503 Service Unavailable\n";
  // Never block the accepting thread on a client that does not read.
  ::send(fd, kBusy.data(), kBusy.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
  ::shutdown(fd, SHUT_WR);
  // What the client sends is read away, so closing sends an orderly end rather than a reset
  // that could discard the reply. A request sent at once arrives within moments; an idle
  // client is waited for only briefly.
  pollfd p{fd, POLLIN, 0};
  (void)::poll(&p, 1, 20);
  char sink[4096];
  for (int i = 0; i < 16 && ::recv(fd, sink, sizeof sink, MSG_DONTWAIT) > 0; ++i) {
  }
}

void ServeConn(int fd, const base::Context& ctx, const Handler& h, const ServeOptions& opts) {
  asio::io_context ioc;
  asio::ip::tcp::socket sock(ioc);
  beast::error_code ec;
  sock.assign(asio::ip::tcp::v4(), fd, ec);
  if (ec) return;
  beast::flat_buffer buf;
  for (;;) {
    bhttp::request_parser<bhttp::string_body> p;
    p.header_limit(static_cast<std::uint32_t>(opts.max_header_bytes));
    // The body's size is judged after the header, by us: a body too large is not read, and
    // the endpoint answers as it does for a body it cannot decode.
    // (Beast 1.74 compares a length with an unset limit as larger, so "no limit" is spelt out.)
    p.body_limit(std::numeric_limits<std::uint64_t>::max());
    // Beast's fields refuse a name or value of 64 KiB or more by throwing, even on the
    // error_code path: that is a header too large, like one beyond the limit.
    bool tooLarge = false;
    try {
      bhttp::read_header(sock, buf, p, ec);
    } catch (const std::length_error&) {
      tooLarge = true;
    }
    if (tooLarge) {
      PlainReply(fd, 431, "431 Request Header Fields Too Large");
      break;
    }
    if (ec) {
      if (ec == bhttp::error::header_limit) {
        PlainReply(fd, 431, "431 Request Header Fields Too Large");
      } else if (&ec.category() == &bhttp::make_error_code(bhttp::error::end_of_stream).category() &&
                 ec != bhttp::error::end_of_stream && ec != bhttp::error::partial_message) {
        PlainReply(fd, 400, "400 Bad Request");
      }
      break;
    }
    auto& req = p.get();
    bool oversize = p.content_length() && *p.content_length() > opts.max_body_bytes;
    if (!oversize) p.body_limit(opts.max_body_bytes);
    if (EqualFold(std::string_view(req[bhttp::field::expect]), "100-continue") && !p.is_done()) {
      if (!SendAll(fd, "HTTP/1.1 100 Continue\r\n\r\n")) break;
    }
    if (!oversize && !p.is_done()) {
      try {
        bhttp::read(sock, buf, p, ec);  // a chunked body's trailer fields land in the header
      } catch (const std::length_error&) {
        tooLarge = true;
      }
      if (tooLarge) {
        PlainReply(fd, 431, "431 Request Header Fields Too Large");
        break;
      }
      if (ec == bhttp::error::body_limit) {
        oversize = true;  // a chunked body that grew past the limit
      } else if (ec) {
        break;
      }
    }
    Request r;
    if (!SetTarget(r, std::string_view(req.method_string()), std::string_view(req.target()))) {
      PlainReply(fd, 400, "400 Bad Request");
      break;
    }
    int hosts = 0;
    for (auto& f : req) {
      r.header.Add(std::string_view(f.name_string()), std::string_view(f.value()));
      if (EqualFold(std::string_view(f.name_string()), "Host")) ++hosts;
    }
    const bool http10 = req.version() < 11;
    if (hosts > 1 || (hosts == 0 && !http10)) {
      PlainReply(fd, 400, hosts > 1 ? "400 Bad Request: too many Host headers"
                                     : "400 Bad Request: missing required Host header");
      break;
    }
    if (oversize) {
      // Of a body too large, the handler gets its start, raw from the socket: enough for any
      // handler's own limit, so it answers as it does for a body cut there.
      // A chunked body that grew past the limit has its start in the parser already.
      const bool sized = p.content_length().has_value();
      const size_t want = sized ? std::min<uint64_t>(*p.content_length(), opts.oversize_prefix_bytes)
                                : opts.oversize_prefix_bytes;
      r.body = sized ? beast::buffers_to_string(buf.data()) : std::move(req.body());
      if (sized) buf.consume(buf.size());
      char chunk[64 * 1024];
      while (sized && r.body.size() < want) {
        ssize_t n = ::recv(fd, chunk, std::min(sizeof chunk, want - r.body.size()), 0);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        r.body.append(chunk, static_cast<size_t>(n));
      }
      if (r.body.size() > want) r.body.resize(want);
    } else {
      r.body = std::move(req.body());
    }
    r.ctx = ctx;
    // The rest of an oversized body is never read, so the connection ends with the reply.
    ConnWriter w(fd, r.method == "HEAD", p.keep_alive() && !oversize, http10);
    try {
      h(w, r);
    } catch (...) {
      if (w.status() == 0) Error(w, "500 Internal Server Error", 500);
    }
    const bool more = w.Finish();
    if (oversize) {
      // What the client still sends is read away for a moment, so closing sends an orderly
      // end rather than a reset that could discard the reply it has not read yet.
      ::shutdown(fd, SHUT_WR);
      char sink[64 * 1024];
      auto until = std::chrono::steady_clock::now() + std::chrono::seconds(2);
      while (std::chrono::steady_clock::now() < until) {
        pollfd pf{fd, POLLIN, 0};
        if (::poll(&pf, 1, 100) <= 0) continue;
        if (::recv(fd, sink, sizeof sink, 0) <= 0) break;
      }
      break;
    }
    if (!more || ctx.done()) break;
  }
  // The socket object must not close the descriptor: Conns::Remove does, under its lock.
  sock.release(ec);
}

// A worker's life: serve queued connections until the server closes. Nothing thrown may
// leave the thread, or the whole program ends.
void Work(const std::shared_ptr<Conns>& conns, const base::Context& ctx, const Handler& h, const ServeOptions& opts) {
  std::unique_lock lock(conns->mu);
  for (;;) {
    while (conns->queue.empty() && !conns->closed) conns->cv.wait(lock);
    if (conns->queue.empty()) break;  // closed, nothing left
    int fd = conns->queue.front();
    conns->queue.pop_front();
    --conns->idle;
    const bool serve = !conns->closed;
    lock.unlock();
    if (serve) {
      try {
        ServeConn(fd, ctx, h, opts);
      } catch (...) {
        // The connection is lost; the server goes on.
      }
    }
    conns->Remove(fd);
    lock.lock();
    ++conns->idle;
  }
  --conns->idle;
  --conns->workers;
}

// Hands a connection to an idle worker, or starts one, or lets it wait for a busy one. False
// when the studio is full (or no thread can be had): the caller answers 503.
bool Dispatch(const std::shared_ptr<Conns>& conns, std::vector<std::jthread>& workers, int fd,
              const base::Context& ctx, const Handler& h, const ServeOptions& opts) {
  std::lock_guard lock(conns->mu);
  if (conns->closed) return false;
  const size_t waiting = conns->queue.size();
  if (conns->idle <= waiting) {
    bool started = false;
    if (conns->workers < opts.max_conns) {
      try {
        workers.emplace_back([conns, ctx, h, opts] { Work(conns, ctx, h, opts); });
        started = true;
      } catch (const std::system_error&) {
      }
    }
    if (started) {
      ++conns->workers;
      ++conns->idle;
    } else if (conns->workers == 0 || waiting - conns->idle >= opts.max_waiting) {
      return false;  // no worker will come for it soon enough
    }
  }
  conns->fds.insert(fd);
  conns->queue.push_back(fd);
  conns->cv.notify_one();
  return true;
}

}  // namespace

void ServeConnection(int fd, const base::Context& ctx, const Handler& h, const ServeOptions& opts) {
  ServeConn(fd, ctx, h, opts);
}

base::Result<void> Serve(const base::Context& parent, Listener& l, Handler h, ServeOptions opts) {
  auto conns = std::make_shared<Conns>();
  auto [wakeR, wakeW] = TRY(base::Pipe());
  // The handlers' context: however serving ends, what they wait on ends with it.
  base::Context ctx = base::Context::WithCancel(parent);
  auto hook = ctx.OnDone([wfd = wakeW.get()] {
    char c = 1;
    [[maybe_unused]] ssize_t n = ::write(wfd, &c, 1);
  });
  std::vector<std::jthread> workers;

  base::Result<void> result;
  for (;;) {
    pollfd p[2] = {{l.fd(), POLLIN, 0}, {wakeR.get(), POLLIN, 0}};
    int n = ::poll(p, 2, -1);
    if (n < 0) {
      if (errno == EINTR) continue;
      result = base::Fail(base::Errorf("poll: {}", ErrnoText(errno)));
      break;
    }
    if (p[1].revents || ctx.done()) break;
    if (!(p[0].revents & POLLIN)) continue;
    int fd = ::accept4(l.fd(), nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) {
      int e = errno;
      if (e == EINTR || e == ECONNABORTED || e == EAGAIN || e == EPROTO) continue;
      if (e == EMFILE || e == ENFILE || e == ENOBUFS || e == ENOMEM) {
        // Out of descriptors for now: back off instead of spinning.
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
        continue;
      }
      result = base::Fail(base::Errorf("accept tcp 127.0.0.1:{}: {}", l.port(), ErrnoText(e)));
      break;
    }
    if (!Dispatch(conns, workers, fd, ctx, h, opts)) {
      base::UniqueFd busy(fd);
      BusyReply(busy.get());
    }
  }

  hook.Release();
  l.Close();
  // Every connection is cut and every handler's context ends, so the workers finish at once.
  conns->CloseAll();
  ctx.Cancel();
  workers.clear();
  return result;
}

}  // namespace httpd
