// A WebSocket client for the DevTools socket. Beast's stream is not thread-safe, so every
// operation runs on one private I/O thread; callers block on their own thread and a Context
// can interrupt them (which closes the connection, as an abandoned frame leaves nothing
// worth keeping).
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "base/context.h"
#include "base/error.h"

namespace cdp::ws {

class Conn {
 public:
  ~Conn();
  Conn(const Conn&) = delete;
  Conn& operator=(const Conn&) = delete;

  // Connects to ws://host:port/path and completes the opening handshake before ctx ends.
  static base::Result<std::unique_ptr<Conn>> Dial(const base::Context& ctx, const std::string& url);

  // Largest message Read accepts; a bigger one fails the read (and the connection).
  void SetReadLimit(uint64_t bytes);
  // The next message of any type. When ctx ends first, the connection is closed and the
  // context's error returned.
  base::Result<std::string> Read(const base::Context& ctx);
  // One text message. Callers serialise writes; when ctx ends first the connection is closed.
  base::Result<void> Write(const base::Context& ctx, std::string_view text);
  // Sends a close frame with code and reason and waits briefly for the peer, then drops the socket.
  void Close(uint16_t code, const std::string& reason);

  struct Impl;

 private:
  Conn() = default;
  std::shared_ptr<Impl> impl_;
};

}  // namespace cdp::ws
