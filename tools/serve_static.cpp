// A tiny static file server for the bundled example: serves one directory on 127.0.0.1,
// so `make demo` needs nothing beyond what the build produces.
// Usage: serve_static DIR PORT
#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>

namespace {

std::string contentType(const std::string& path) {
  auto ends = [&](const char* s) { return path.size() >= strlen(s) && path.compare(path.size() - strlen(s), strlen(s), s) == 0; };
  if (ends(".html")) return "text/html; charset=utf-8";
  if (ends(".css")) return "text/css; charset=utf-8";
  if (ends(".js")) return "text/javascript; charset=utf-8";
  if (ends(".svg")) return "image/svg+xml";
  if (ends(".png")) return "image/png";
  if (ends(".json")) return "application/json";
  return "application/octet-stream";
}

void serve(int fd, const std::string& root) {
  char buf[8192];
  ssize_t n = recv(fd, buf, sizeof buf - 1, 0);
  if (n <= 0) {
    close(fd);
    return;
  }
  buf[n] = 0;
  std::istringstream req(buf);
  std::string method, target;
  req >> method >> target;
  auto q = target.find_first_of("?#");
  if (q != std::string::npos) target = target.substr(0, q);
  if (target.empty() || target.back() == '/') target += "index.html";
  std::string status = "200 OK", body, type = contentType(target);
  if (target.find("..") != std::string::npos || target[0] != '/') {
    status = "400 Bad Request";
    type = "text/plain";
  } else {
    std::ifstream f(root + target, std::ios::binary);
    if (!f) {
      status = "404 Not Found";
      type = "text/plain";
      body = "not found\n";
    } else {
      std::ostringstream ss;
      ss << f.rdbuf();
      body = ss.str();
    }
  }
  std::string head = "HTTP/1.1 " + status + "\r\nContent-Type: " + type + "\r\nContent-Length: " +
                     std::to_string(body.size()) + "\r\nCache-Control: no-store\r\nConnection: close\r\n\r\n";
  std::string out = head + (method == "HEAD" ? "" : body);
  size_t off = 0;
  while (off < out.size()) {
    ssize_t w = send(fd, out.data() + off, out.size() - off, MSG_NOSIGNAL);
    if (w <= 0) break;
    off += static_cast<size_t>(w);
  }
  close(fd);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 3) {
    std::fprintf(stderr, "usage: serve_static DIR PORT\n");
    return 2;
  }
  std::string root = argv[1];
  int port = std::atoi(argv[2]);
  int s = socket(AF_INET, SOCK_STREAM, 0);
  int one = 1;
  setsockopt(s, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<uint16_t>(port));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (bind(s, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || listen(s, 64) != 0) {
    std::perror("serve_static");
    return 1;
  }
  std::fprintf(stderr, "serving %s on http://127.0.0.1:%d/\n", root.c_str(), port);
  for (;;) {
    int c = accept(s, nullptr, nullptr);
    if (c < 0) continue;
    std::thread(serve, c, root).detach();
  }
}
