/*
 * Sends HTTP/1.1 requests to a loopback port and decodes the replies by hand, in two ways. Do asks
 * the server to close, collects the raw bytes until it does, and then splits them into status,
 * headers and body in one pass. Stream keeps its socket open and decodes after each read: WaitFor
 * and WaitEnd call pump, which appends to raw_ and calls decode, which moves finished pieces into
 * headers_ and body_ and sets ended_. Both build on Connect, Request and SendAll, and both store
 * header names in lower case.
 */
#include "client.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace studiotest {

namespace {

// Changes ASCII letters only, so the result does not depend on the locale. Header names pass
// through here both when stored and when looked up, which makes lookups ignore case.
std::string Lower(std::string s) {
  for (auto& c : s)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return s;
}

// Returns a connected socket that the caller must close, or -1. Close-on-exec keeps the descriptor
// from leaking into programs the test process starts.
int Connect(int port) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_port = htons(static_cast<uint16_t>(port));
  sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

bool SendAll(int fd, const std::string& s) {
  size_t off = 0;
  while (off < s.size()) {
    // The kernel may take only part of the data, so off tracks what has gone out. MSG_NOSIGNAL
    // turns a write to a closed connection into an error return; without it SIGPIPE would end the
    // test process.
    ssize_t n = ::send(fd, s.data() + off, s.size() - off, MSG_NOSIGNAL);
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    off += static_cast<size_t>(n);
  }
  return true;
}

// Builds the request text without checking or escaping anything, so a test can send unusual
// targets and headers as they are.
std::string Request(int port, const std::string& method, const std::string& target,
                    const std::map<std::string, std::string>& extra, const std::string& body, bool close) {
  std::string req = method + " " + target + " HTTP/1.1\r\n";
  bool host_given = false;
  for (auto& [k, v] : extra)
    if (Lower(k) == "host") host_given = true;
  if (!host_given) req += "Host: 127.0.0.1:" + std::to_string(port) + "\r\n";
  for (auto& [k, v] : extra) {
    // An empty Host counts as given, which suppresses the default above, and is then skipped here,
    // so the request goes out with no Host line at all.
    if (Lower(k) == "host" && v.empty()) continue;
    req += k + ": " + v + "\r\n";
  }
  // POST and PUT announce their length even when it is zero, so the server need not guess whether
  // a body follows.
  if (!body.empty() || method == "POST" || method == "PUT") req += "Content-Length: " + std::to_string(body.size()) + "\r\n";
  if (close) req += "Connection: close\r\n";
  req += "\r\n" + body;
  return req;
}

}  // namespace

// Returns an empty string for an absent header, so it cannot tell absent from empty; has() can,
// but it expects a name already in lower case.
std::string Reply::header(const std::string& name) const {
  auto it = headers.find(Lower(name));
  return it == headers.end() ? "" : it->second;
}

// The origin has the same host and port as the default Host line in Request, so the two agree
// unless a test overrides one.
std::map<std::string, std::string> SameOrigin(int port) {
  return {{"Origin", "http://127.0.0.1:" + std::to_string(port)}, {"Content-Type", "application/json"}};
}

// If connecting or sending fails, the reply comes back with status 0 and ok false, so a caller can
// always inspect it.
Reply Do(int port, const std::string& method, const std::string& target,
         const std::map<std::string, std::string>& extra, const std::string& body,
         std::chrono::milliseconds timeout) {
  Reply r;
  int fd = Connect(port);
  if (fd < 0) return r;
  if (!SendAll(fd, Request(port, method, target, extra, body, true))) {
    ::close(fd);
    return r;
  }
  std::string raw;
  // One deadline covers the whole reply; a server that trickles bytes cannot extend it with each
  // read.
  auto deadline = std::chrono::steady_clock::now() + timeout;
  char buf[65536];
  for (;;) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    // Less than one millisecond left rounds down to zero and stops here. A negative value must not
    // reach poll, where it would mean waiting forever.
    if (left.count() <= 0) break;
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) break;
    ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      // The request asked for close, so an orderly end of stream marks the end of the reply. A
      // read error, or a timeout above, leaves ok false.
      r.ok = n == 0;
      break;
    }
    raw.append(buf, static_cast<size_t>(n));
  }
  ::close(fd);
  // Interim replies (100 Continue) come before the real one.
  while (raw.starts_with("HTTP/1.1 1")) {
    auto e = raw.find("\r\n\r\n");
    if (e == std::string::npos) break;
    // An interim reply has headers but no body, so cutting through its blank line brings the next
    // status line to the front.
    raw.erase(0, e + 4);
  }
  auto end = raw.find("\r\n\r\n");
  if (end == std::string::npos) {
    r.ok = false;
    return r;
  }
  std::string head = raw.substr(0, end);
  std::string rest = raw.substr(end + 4);
  auto lines_end = head.find("\r\n");
  std::string status_line = head.substr(0, lines_end);
  // In "HTTP/1.1 200 OK" the code starts at index 9, and 12 characters are the least that hold all
  // three digits.
  if (status_line.size() >= 12) r.status = std::atoi(status_line.c_str() + 9);
  size_t pos = lines_end == std::string::npos ? head.size() : lines_end + 2;
  while (pos < head.size()) {
    auto e = head.find("\r\n", pos);
    if (e == std::string::npos) e = head.size();
    std::string line = head.substr(pos, e - pos);
    auto colon = line.find(':');
    if (colon != std::string::npos) {
      std::string k = Lower(line.substr(0, colon));
      std::string v = line.substr(colon + 1);
      while (!v.empty() && v.front() == ' ') v.erase(0, 1);
      if (r.headers.count(k)) {
        r.headers[k] += ", " + v;
      } else {
        r.headers[k] = v;
      }
    }
    pos = e + 2;
  }
  if (Lower(r.header("Transfer-Encoding")) == "chunked") {
    std::string body;
    size_t at = 0;
    bool done = false;
    // For "5\r\nhello\r\n0\r\n\r\n" the size line ends at 1, the data is the five bytes from 3,
    // and the next size line starts at 1+2+5+2 = 10. The zero there sets done; running out of
    // bytes first leaves it false.
    while (at < rest.size()) {
      auto le = rest.find("\r\n", at);
      if (le == std::string::npos) break;
      // Sizes are hexadecimal, and parsing stops at the first other character, so an extension
      // after a semicolon is ignored.
      size_t n = std::strtoul(rest.substr(at, le - at).c_str(), nullptr, 16);
      if (n == 0) {
        done = true;
        break;
      }
      if (le + 2 + n > rest.size()) break;
      body += rest.substr(le + 2, n);
      at = le + 2 + n + 2;
    }
    r.body = body;
    r.ok = r.ok && done;
  } else {
    r.body = rest;
    // HEAD is left out because its Content-Length describes a body that is not sent.
    if (r.has("content-length") && method != "HEAD")
      r.ok = r.ok && r.body.size() == std::strtoul(r.header("Content-Length").c_str(), nullptr, 10);
  }
  return r;
}

// An empty target opens nothing. The request does not ask for close, so the end of the reply has
// to be found from its framing as well as from the socket.
Stream::Stream(int port, const std::string& target) {
  if (target.empty()) return;
  fd_ = Connect(port);
  if (fd_ >= 0 && !SendAll(fd_, Request(port, "GET", target, {}, "", false))) Close();
}

Stream::~Stream() { Close(); }

// Resetting the descriptor makes a second call harmless, so the destructor cannot close a number
// the system has since reused. Text already decoded stays readable.
void Stream::Close() {
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
}

std::string Stream::header(const std::string& name) const {
  auto it = headers_.find(Lower(name));
  return it == headers_.end() ? "" : it->second;
}

bool Stream::pump(std::chrono::steady_clock::time_point deadline) {
  if (fd_ < 0 || ended_) return false;
  auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
  if (left.count() <= 0) return false;
  pollfd p{fd_, POLLIN, 0};
  int k = ::poll(&p, 1, static_cast<int>(left.count()));
  // A poll timeout still returns true; the callers check the clock themselves.
  if (k <= 0) return k == 0 ? true : false;
  char buf[65536];
  ssize_t n = ::recv(fd_, buf, sizeof buf, 0);
  if (n < 0 && errno == EINTR) return true;
  if (n <= 0) {
    ended_ = true;
    return false;
  }
  raw_.append(buf, static_cast<size_t>(n));
  decode();
  return !ended_;
}

void Stream::decode() {
  if (!head_done_) {
    auto end = raw_.find("\r\n\r\n");
    // Nothing has been consumed yet, so the next read simply adds to raw_ and the search runs
    // again.
    if (end == std::string::npos) return;
    std::string head = raw_.substr(0, end);
    raw_.erase(0, end + 4);
    head_done_ = true;
    if (head.size() >= 12) status_ = std::atoi(head.c_str() + 9);
    size_t pos = head.find("\r\n");
    while (pos != std::string::npos && pos < head.size()) {
      pos += 2;
      auto e = head.find("\r\n", pos);
      std::string line = head.substr(pos, e == std::string::npos ? std::string::npos : e - pos);
      auto colon = line.find(':');
      if (colon != std::string::npos) {
        std::string v = line.substr(colon + 1);
        while (!v.empty() && v.front() == ' ') v.erase(0, 1);
        // A repeated field keeps its last value here, whereas Do joins the values.
        headers_[Lower(line.substr(0, colon))] = v;
      }
      pos = e;
    }
    chunked_ = Lower(header("Transfer-Encoding")) == "chunked";
    if (!chunked_ && !header("Content-Length").empty()) {
      // A whole reply (an error before streaming began).
    }
  }
  if (!chunked_) {
    body_ += raw_;
    raw_.clear();
    auto cl = header("Content-Length");
    // Ends the reply by length even if the server holds the connection open. With no length given,
    // only a closed socket ends it, in pump.
    if (!cl.empty() && body_.size() >= std::strtoul(cl.c_str(), nullptr, 10)) ended_ = true;
    return;
  }
  for (;;) {
    auto le = raw_.find("\r\n");
    if (le == std::string::npos) return;
    size_t n = std::strtoul(raw_.substr(0, le).c_str(), nullptr, 16);
    if (n == 0) {
      ended_ = true;
      return;
    }
    // Waits for the chunk and its closing line break together; a partial chunk stays in raw_ until
    // more arrives. The loop is needed since one read may bring several chunks.
    if (raw_.size() < le + 2 + n + 2) return;
    body_ += raw_.substr(le + 2, n);
    raw_.erase(0, le + 2 + n + 2);
  }
}

// Text that has already arrived is found without reading, and the last search catches text that
// came in together with the end of the reply.
bool Stream::WaitFor(const std::string& needle, std::chrono::milliseconds timeout) {
  auto deadline = std::chrono::steady_clock::now() + timeout;
  while (body_.find(needle) == std::string::npos) {
    if (!pump(deadline) && std::chrono::steady_clock::now() >= deadline) break;
    if (ended_) break;
  }
  return body_.find(needle) != std::string::npos;
}

bool Stream::WaitEnd(std::chrono::milliseconds timeout) {
  auto deadline = std::chrono::steady_clock::now() + timeout;
  while (!ended_ && std::chrono::steady_clock::now() < deadline) pump(deadline);
  return ended_;
}

// Binding to port zero lets the kernel choose, and getsockname reads the choice back. The socket
// is closed before returning, so another process could take the port before the caller binds it.
int FreePort() {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa);
  socklen_t len = sizeof sa;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&sa), &len);
  ::close(fd);
  return ntohs(sa.sin_port);
}

// Makes a real connection and drops it, so the server sees a client that sends nothing.
bool Accepting(int port) {
  int fd = Connect(port);
  if (fd < 0) return false;
  ::close(fd);
  return true;
}

std::vector<Event> ParseEvents(const std::string& body) {
  std::vector<Event> out;
  size_t pos = 0;
  while (pos < body.size()) {
    auto end = body.find("\n\n", pos);
    // A block without its blank line is still incomplete and is left out.
    if (end == std::string::npos) break;
    std::string block = body.substr(pos, end - pos);
    pos = end + 2;
    Event e;
    if (!block.starts_with("event: ")) continue;
    auto nl = block.find('\n');
    e.name = block.substr(7, nl - 7);
    // For "event: x\ndata: y" the newline is at 8, so the name is the one character from 7 and the
    // data starts at 15. Further lines of the block stay in data, newlines included.
    if (nl != std::string::npos && block.compare(nl + 1, 6, "data: ") == 0) e.data = block.substr(nl + 7);
    out.push_back(e);
  }
  return out;
}

}  // namespace studiotest
