// Transport and dispatch: line framing, JSON-RPC decoding, the four methods, replies.
#include <errno.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <cstring>
#include <memory>

#include <nlohmann/json.hpp>

#include "base/fs.h"
#include "base/strings.h"
#include "base/utf8.h"
#include "base/version.h"
#include "mcp/mcp.h"

namespace mcp {

namespace {

using base::json::Ordered;

// An eventfd that the context's on-done hook signals, so that a read waiting for the next
// message ends when the server is cancelled. Shared with the hook, which may still be
// running on another thread while the reader goes away.
struct Wake {
  base::UniqueFd fd{::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)};
  void Signal() const {
    uint64_t one = 1;
    [[maybe_unused]] ssize_t n = ::write(fd.get(), &one, sizeof one);
  }
};

// Lines of at most kMaxLine - 1 bytes, read from a descriptor. A line ends at a line feed;
// a carriage return before it is dropped; a last line without a line feed still counts.
class LineReader {
 public:
  LineReader(const base::Context& ctx, int fd) : ctx_(ctx), fd_(fd), wake_(std::make_shared<Wake>()) {
    if (wake_->fd) hook_ = ctx.OnDone([w = wake_] { w->Signal(); });
  }

  // The next line; nullopt at a normal end of input.
  base::Result<std::optional<std::string>> Next() {
    for (;;) {
      size_t nl = buf_.find('\n', scan_);
      if (nl != std::string::npos) {
        if (nl - start_ >= kMaxLine) return base::Fail("token too long");
        return Take(nl, nl + 1);
      }
      scan_ = buf_.size();
      if (buf_.size() - start_ >= kMaxLine) return base::Fail("token too long");
      if (eof_) {
        if (buf_.size() == start_) return std::optional<std::string>();
        return Take(buf_.size(), buf_.size());
      }
      TRY(Fill());
    }
  }

 private:
  std::optional<std::string> Take(size_t end, size_t next) {
    size_t len = end - start_;
    if (len > 0 && buf_[end - 1] == '\r') --len;
    std::string line = buf_.substr(start_, len);
    start_ = next;
    scan_ = next;
    if (start_ == buf_.size()) {
      buf_.clear();
      start_ = scan_ = 0;
    }
    return line;
  }

  base::Result<void> Fill() {
    if (start_ > 0) {
      buf_.erase(0, start_);
      scan_ -= start_;
      start_ = 0;
    }
    for (;;) {
      if (ctx_.done()) return base::Fail(*ctx_.err());
      pollfd fds[2] = {{fd_, POLLIN, 0}, {wake_->fd.get(), POLLIN, 0}};
      int n = ::poll(fds, wake_->fd ? 2 : 1, -1);
      if (n < 0) {
        if (errno == EINTR) continue;
        return base::Fail(base::Errorf("read input: {}", std::strerror(errno)));
      }
      if (fds[0].revents == 0) continue;  // woken: the loop head sees the context
      char chunk[64 * 1024];
      ssize_t r = ::read(fd_, chunk, sizeof chunk);
      if (r < 0) {
        if (errno == EINTR || errno == EAGAIN) continue;
        return base::Fail(base::Errorf("read input: {}", std::strerror(errno)));
      }
      if (r == 0) {
        eof_ = true;
      } else {
        buf_.append(chunk, static_cast<size_t>(r));
      }
      return {};
    }
  }

  base::Context ctx_;
  int fd_;
  std::shared_ptr<Wake> wake_;
  base::HookRegistration hook_;
  std::string buf_;
  size_t start_ = 0;  // where the current line begins in buf_
  size_t scan_ = 0;   // bytes before this hold no line feed
  bool eof_ = false;
};

// A string member: JSON null leaves it empty; any other kind does not fit.
base::Result<std::string> stringMember(std::string_view raw) {
  std::string_view kind = rawjson::KindOf(raw);
  if (kind == "null") return std::string();
  if (kind != "string") return base::Fail(std::string(kind));
  return nlohmann::json::parse(raw).get<std::string>();
}

}  // namespace

base::Result<rpc> decodeRPC(std::string_view line) {
  // Invalid UTF-8 inside strings reads as U+FFFD, as JSON decoders commonly do; outside
  // strings it stays invalid JSON.
  std::string text = base::utf8::Valid(line) ? std::string(line) : base::utf8::Sanitize(line);
  if (!nlohmann::json::accept(text)) return base::Fail("parse error");
  auto members = rawjson::Members(text);
  if (!members) return base::Fail("parse error");
  rpc msg;
  for (const auto& m : *members) {
    if (m.key == "jsonrpc") {
      auto s = stringMember(m.raw);
      if (!s) return base::Fail("parse error");
      msg.JSONRPC = *s;
    } else if (m.key == "method") {
      auto s = stringMember(m.raw);
      if (!s) return base::Fail("parse error");
      msg.Method = *s;
    } else if (m.key == "id") {
      msg.ID = rawjson::Compact(m.raw);
    } else if (m.key == "params") {
      msg.Params = std::string(m.raw);
    }
  }
  return msg;
}

Answer dispatch(const base::Context& ctx, const Settings& settings, const rpc& msg) {
  Answer a;
  if (msg.Method == "ping") {
    a.result = Ordered::object();
  } else if (msg.Method == "initialize") {
    // Built ad hoc: keys inserted in alphabetical order.
    Ordered caps;
    caps["tools"] = Ordered::object();
    Ordered info;
    info["name"] = "frim";
    info["version"] = base::Version();
    a.result["capabilities"] = caps;
    a.result["protocolVersion"] = kProtocolVersion;
    a.result["serverInfo"] = info;
  } else if (msg.Method == "tools/list") {
    a.result["tools"] = toolDefs();
  } else if (msg.Method == "tools/call") {
    std::optional<std::string_view> params;
    if (msg.Params) params = *msg.Params;
    return callTool(ctx, params, settings);
  } else {
    a.error = RPCError{kMethodNotFound, "method not found"};
  }
  return a;
}

Answer callTool(const base::Context& ctx, std::optional<std::string_view> params, const Settings& settings) {
  std::string name;
  std::string arguments;
  if (params && !base::IsBlank(*params) && std::string_view(rawjson::KindOf(*params)) != "null") {
    auto members = rawjson::Members(*params);
    if (!members) return Answer{{}, RPCError{kInvalidParams, "invalid params"}};
    for (const auto& m : *members) {
      if (m.key == "name") {
        auto s = stringMember(m.raw);
        if (!s) return Answer{{}, RPCError{kInvalidParams, "invalid params"}};
        name = *s;
      } else if (m.key == "arguments") {
        arguments = std::string(m.raw);
      }
    }
  }
  if (base::IsBlank(arguments)) arguments = "{}";
  Answer a;
  auto value = runTool(ctx, name, arguments, settings);
  if (value) {
    a.result = toolResult(*value, false);
  } else {
    Ordered e;
    e["error"] = value.error().message();
    a.result = toolResult(e, true);
  }
  return a;
}

Ordered toolResult(const Ordered& value, bool is_error) {
  Ordered item;
  item["text"] = base::json::Dump(value, base::json::Mode::Stream);
  item["type"] = "text";
  Ordered r;
  r["content"] = Ordered::array({item});
  r["isError"] = is_error;
  return r;
}

std::string encodeReply(std::string_view id, const Answer& a) {
  using base::json::Dump;
  using base::json::Mode;
  // Keys in alphabetical order, as for every object built ad hoc; the id goes in as sent.
  std::string out = "{";
  if (a.error) {
    Ordered e;
    e["code"] = a.error->code;
    e["message"] = a.error->message;
    out += "\"error\":" + Dump(e, Mode::Stream) + ",";
  }
  out += "\"id\":";
  out += id;
  out += ",\"jsonrpc\":\"2.0\"";
  if (!a.error) out += ",\"result\":" + Dump(a.result, Mode::Stream);
  out += "}";
  return out;
}

void write(int fd, std::string_view encoded) {
  std::string buf;
  buf.reserve(encoded.size() + 1);
  buf += encoded;
  buf += '\n';
  // One write call carries the message; the loop only finishes a write a signal cut short.
  size_t done = 0;
  while (done < buf.size()) {
    ssize_t n = ::write(fd, buf.data() + done, buf.size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      return;  // a reader that went away is not our error
    }
    done += static_cast<size_t>(n);
  }
}

base::Result<void> Serve(const base::Context& ctx, int in_fd, int out_fd, const Settings& settings) {
  LineReader reader(ctx, in_fd);
  for (;;) {
    auto line = TRY(reader.Next());
    if (!line) return {};
    if (ctx.done()) return base::Fail(*ctx.err());
    std::string_view text = base::TrimSpace(*line);
    if (text.empty()) continue;
    auto msg = decodeRPC(text);
    if (!msg) {
      write(out_fd, encodeReply("null", Answer{{}, RPCError{kParseError, "parse error"}}));
      continue;
    }
    if (msg->notification()) continue;
    Answer a = dispatch(ctx, settings, *msg);
    write(out_fd, encodeReply(*msg->ID, a));
  }
}

}  // namespace mcp
