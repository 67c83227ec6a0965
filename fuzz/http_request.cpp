// The studio's request reader: the input is everything a client sends on one connection
// (request lines, headers, bodies plain or chunked, trailers, pipelined requests), served by
// the same code as a real connection through a socket pair. The handler reads what a
// handler reads and answers, sometimes streamed.
#include <sys/socket.h>
#include <unistd.h>

#include <thread>

#include "fuzz.h"
#include "http/serve.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  int sv[2];
  if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv) != 0) return 0;
  std::string_view input = fuzz::Text(data, size);
  // The client: sends everything, says it is done, and reads replies until the server closes.
  std::thread client([fd = sv[1], input] {
    size_t off = 0;
    while (off < input.size()) {
      ssize_t n = ::send(fd, input.data() + off, input.size() - off, MSG_NOSIGNAL);
      if (n <= 0) break;
      off += static_cast<size_t>(n);
    }
    ::shutdown(fd, SHUT_WR);
    char buf[65536];
    while (::recv(fd, buf, sizeof buf, 0) > 0) {
    }
  });
  httpd::ServeOptions opts;
  opts.max_body_bytes = 1 << 20;
  httpd::ServeConnection(
      sv[0], base::Context::Background(),
      [](httpd::ResponseWriter& w, httpd::Request& r) {
        w.Write(r.path + " " + r.Host() + " ");
        if (r.query.find("stream") != std::string::npos) {
          w.Write(r.body);
          w.Flush();
          w.Write(r.target);
          return;
        }
        w.Write(std::to_string(r.body.size()) + " " + r.header.Get("Content-Type"));
      },
      opts);
  ::shutdown(sv[0], SHUT_RDWR);
  ::close(sv[0]);
  client.join();
  ::close(sv[1]);
  return 0;
}
