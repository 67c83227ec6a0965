// A small HTTP/1.1 client over loopback sockets for the studio tests: whole replies, and
// event streams read as they arrive. Every wait is bounded.
#pragma once

#include <chrono>
#include <map>
#include <string>
#include <vector>

namespace studiotest {

struct Reply {
  int status = 0;
  std::map<std::string, std::string> headers;  // names lower-cased; repeated fields joined by ", "
  std::string body;
  bool ok = false;  // a whole reply was read
  std::string header(const std::string& name) const;
  bool has(const std::string& name) const { return headers.count(name) > 0; }
};

// Sends one request with "Connection: close" and reads the reply to the end.
// Host defaults to 127.0.0.1:port; pass "Host" in extra to override (an empty value omits it).
Reply Do(int port, const std::string& method, const std::string& target,
         const std::map<std::string, std::string>& extra = {}, const std::string& body = "",
         std::chrono::milliseconds timeout = std::chrono::seconds(20));

// The headers a browser on the studio's page sends with a write.
std::map<std::string, std::string> SameOrigin(int port);

// An open request whose reply is read piece by piece (event streams).
class Stream {
 public:
  Stream(int port, const std::string& target);
  ~Stream();
  Stream(const Stream&) = delete;
  Stream& operator=(const Stream&) = delete;

  bool connected() const { return fd_ >= 0; }
  // Reads until the decoded body contains `needle` or the reply ends; true when found.
  bool WaitFor(const std::string& needle, std::chrono::milliseconds timeout = std::chrono::seconds(20));
  // Reads until the server ends the reply (or closes); true when it did within the timeout.
  bool WaitEnd(std::chrono::milliseconds timeout = std::chrono::seconds(20));
  int status() const { return status_; }
  const std::string& body() const { return body_; }
  std::string header(const std::string& name) const;
  bool ended() const { return ended_; }
  void Close();

 private:
  // One read step; false when nothing more will come.
  bool pump(std::chrono::steady_clock::time_point deadline);
  void decode();
  int fd_ = -1;
  std::string raw_;
  bool head_done_ = false, chunked_ = false, ended_ = false;
  int status_ = 0;
  std::map<std::string, std::string> headers_;
  std::string body_;
};

// A TCP port on 127.0.0.1 that was free a moment ago.
int FreePort();
// Whether something accepts connections on 127.0.0.1:port.
bool Accepting(int port);

// Parses "event: x\ndata: y\n\n" blocks.
struct Event {
  std::string name, data;
};
std::vector<Event> ParseEvents(const std::string& body);

}  // namespace studiotest
