// The server loop on a real loopback socket: the connection pool's limits, header and trailer
// fields too large for the parser, and handlers that throw.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <future>
#include <thread>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "client.h"
#include "http/serve.h"

namespace {

using ::testing::HasSubstr;
using ::testing::StartsWith;

int Connect(int port) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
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

// Sends raw (if any) and reads until the server closes or `ms` pass.
std::string Exchange(int fd, const std::string& raw, int ms = 5000) {
  size_t off = 0;
  while (off < raw.size()) {
    ssize_t n = ::send(fd, raw.data() + off, raw.size() - off, MSG_NOSIGNAL);
    if (n <= 0) break;
    off += static_cast<size_t>(n);
  }
  std::string got;
  char buf[8192];
  auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
  while (std::chrono::steady_clock::now() < end) {
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, 50) <= 0) continue;
    ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n <= 0) break;
    got.append(buf, static_cast<size_t>(n));
  }
  return got;
}

class ServeTest : public ::testing::Test {
 protected:
  void Start(httpd::ServeOptions opts, httpd::Handler h) {
    auto l = httpd::Listener::Bind("127.0.0.1", 0);
    ASSERT_TRUE(l) << l.error().message();
    listener_ = std::move(*l);
    port_ = listener_->port();
    ctx_ = base::Context::WithCancel(base::Context::Background());
    done_ = std::async(std::launch::async, [this, opts, h] { return httpd::Serve(ctx_, *listener_, h, opts); });
  }
  void TearDown() override {
    for (int fd : idle_) ::close(fd);
    ctx_.Cancel();
    if (done_.valid()) {
      ASSERT_EQ(done_.wait_for(std::chrono::seconds(20)), std::future_status::ready);
      EXPECT_TRUE(done_.get().has_value());
    }
  }
  std::string Get(const std::string& path) {
    auto r = studiotest::Do(port_, "GET", path);
    return r.ok ? std::to_string(r.status) + " " + r.body : "no reply";
  }

  std::unique_ptr<httpd::Listener> listener_;
  int port_ = 0;
  base::Context ctx_;
  std::future<base::Result<void>> done_;
  std::vector<int> idle_;
};

httpd::Handler Ok() {
  return [](httpd::ResponseWriter& w, httpd::Request&) { w.Write("ok"); };
}

// Idle connections take the workers, then the waiting places; the next connection is told
// at once that the server is busy, and once the idle ones go the server serves again.
TEST_F(ServeTest, ABusyServerAnswers503AndRecovers) {
  httpd::ServeOptions opts;
  opts.max_conns = 4;
  opts.max_waiting = 2;
  Start(opts, Ok());
  ASSERT_EQ(Get("/"), "200 ok");
  for (int i = 0; i < 6; ++i) {
    int fd = Connect(port_);
    ASSERT_GE(fd, 0);
    idle_.push_back(fd);
  }
  // The accepting loop takes connections in order: once a further one is answered, the six
  // idle ones hold their places.
  std::string busy;
  for (int attempt = 0; attempt < 50 && busy.empty(); ++attempt) {
    int fd = Connect(port_);
    ASSERT_GE(fd, 0);
    busy = Exchange(fd, "", 200);
    ::close(fd);
  }
  EXPECT_THAT(busy, StartsWith("HTTP/1.1 503 Service Unavailable\r\n"));
  EXPECT_THAT(busy, HasSubstr("Retry-After: 1\r\n"));
  EXPECT_THAT(busy, HasSubstr("\r\n\r\n503 Service Unavailable\n"));
  // A client that sent its request before hearing so gets the same answer.
  int fd = Connect(port_);
  std::string sent = Exchange(fd, "GET / HTTP/1.1\r\nHost: x\r\n\r\n", 2000);
  ::close(fd);
  EXPECT_THAT(sent, StartsWith("HTTP/1.1 503"));

  for (int f : idle_) ::close(f);
  idle_.clear();
  std::string after;
  for (int attempt = 0; attempt < 100 && after != "200 ok"; ++attempt) {
    after = Get("/");
    if (after != "200 ok") std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  EXPECT_EQ(after, "200 ok");
}

// More clients at once than workers: the surplus waits for a worker instead of being refused.
TEST_F(ServeTest, ShortRequestsBeyondTheWorkersWait) {
  httpd::ServeOptions opts;
  opts.max_conns = 2;
  opts.max_waiting = 64;
  Start(opts, [](httpd::ResponseWriter& w, httpd::Request&) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    w.Write("ok");
  });
  std::vector<std::future<std::string>> clients;
  for (int i = 0; i < 30; ++i) clients.push_back(std::async(std::launch::async, [this] { return Get("/"); }));
  for (auto& c : clients) EXPECT_EQ(c.get(), "200 ok");
}

// Beast keeps a field's name and value in at most 64 KiB and throws past that, in the head
// and in a chunked body's trailer alike. Either is a header too large, and the server goes on.
TEST_F(ServeTest, FieldsTooLargeForTheParserAre431) {
  Start({}, Ok());
  const std::string big(65536, 'a');
  struct Case {
    std::string name, raw, want;
  } cases[] = {
      {"header value", "GET / HTTP/1.1\r\nHost: x\r\nX-Big: " + big + "\r\n\r\n", "HTTP/1.1 431"},
      {"header name", "GET / HTTP/1.1\r\nHost: x\r\n" + big + ": 1\r\n\r\n", "HTTP/1.1 431"},
      {"trailer value",
       "POST / HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n5\r\nhello\r\n0\r\nX-Trailer: " + big +
           "\r\n\r\n",
       "HTTP/1.1 431"},
      {"trailer name",
       "POST / HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n5\r\nhello\r\n0\r\n" + big + ": 1\r\n\r\n",
       "HTTP/1.1 431"},
      {"small trailer",
       "POST / HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\nConnection: close\r\n\r\n5\r\nhello\r\n0\r\n"
       "X-Trailer: " + std::string(1000, 'a') + "\r\n\r\n",
       "HTTP/1.1 200"},
  };
  for (auto& c : cases) {
    int fd = Connect(port_);
    ASSERT_GE(fd, 0);
    std::string got = Exchange(fd, c.raw);
    ::close(fd);
    EXPECT_THAT(got, StartsWith(c.want)) << c.name << ": " << got.substr(0, 80);
  }
  EXPECT_EQ(Get("/"), "200 ok");
}

TEST_F(ServeTest, AnythingAHandlerThrowsIs500) {
  Start({}, [](httpd::ResponseWriter&, httpd::Request& r) {
    if (r.path == "/int") throw 42;
    throw std::runtime_error("boom");
  });
  EXPECT_EQ(Get("/int").substr(0, 4), "500 ");
  EXPECT_EQ(Get("/std").substr(0, 4), "500 ");
}

}  // namespace
