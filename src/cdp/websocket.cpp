/*
 * Wraps Beast's asynchronous WebSocket calls as blocking ones. Public calls pass a starter lambda
 * to Run, which posts it to the io_context and sleeps on a Done record until the completion
 * handler calls finish. Context hooks, Close and the destructor post their teardown to the same
 * thread, where Impl::Abort makes pending handlers return with an error. Dial creates the Impl and
 * starts its thread, so the other calls depend on a successful Dial.
 */
#include "cdp/websocket.h"

#include "cdp/internal.h"

#include <condition_variable>
#include <mutex>
#include <thread>

#include <boost/asio.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/websocket.hpp>

namespace cdp::ws {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;
using tcp = asio::ip::tcp;

// The guard, resolver and stream are all built from ioc, so it is declared first and destroyed
// last.
struct Conn::Impl {
  asio::io_context ioc{1};
  // Keeps run() from returning while no operation is pending. Without it the thread would end at
  // the first idle moment and later posts would never execute.
  asio::executor_work_guard<asio::io_context::executor_type> work{ioc.get_executor()};
  tcp::resolver resolver{ioc};
  websocket::stream<tcp::socket> ws{ioc};
  std::jthread thread;

  // On the I/O thread: ends whatever is in flight; the stream is unusable afterwards.
  void Abort() {
    // The error_code overloads keep shutdown and close from throwing on a socket that never
    // connected or is already closed, so Abort may run more than once.
    beast::error_code ec;
    resolver.cancel();
    ws.next_layer().shutdown(tcp::socket::shutdown_both, ec);
    ws.next_layer().close(ec);
  }
};

namespace {

using Finish = std::function<void(beast::error_code)>;

// Shared by the waiting caller, the completion handler and the context hook; mu guards done and
// ec.
struct Done {
  std::mutex mu;
  std::condition_variable cv;
  bool done = false;
  beast::error_code ec;
};

// Starts an operation on the I/O thread and waits for it; ctx ending aborts the connection,
// which completes the operation at once. The lambdas hold a raw Impl pointer: they only run
// while the I/O thread runs, and the thread is joined before Impl goes away.
beast::error_code Run(const std::shared_ptr<Conn::Impl>& impl, const base::Context& ctx,
                      std::function<void(Conn::Impl&, Finish)> start) {
  auto d = std::make_shared<Done>();
  Finish finish = [d](beast::error_code ec) {
    {
      std::lock_guard lock(d->mu);
      // The first result wins, so a second call cannot overwrite it.
      if (d->done) return;
      d->ec = ec;
      d->done = true;
    }
    d->cv.notify_all();
  };
  Conn::Impl* raw = impl.get();
  asio::post(raw->ioc, [raw, start = std::move(start), finish] { start(*raw, finish); });
  // A weak pointer keeps the hook from prolonging the life of the connection.
  std::weak_ptr<Conn::Impl> weak = impl;
  auto hook = ctx.OnDone([weak, d] {
    if (auto i = weak.lock()) {
      Conn::Impl* r = i.get();
      // Only an operation still in flight takes the connection down with it.
      asio::post(r->ioc, [r, d] {
        // The handlers that set done run on this same thread, so the answer cannot change between
        // this check and Abort.
        bool pending;
        {
          std::lock_guard lock(d->mu);
          pending = !d->done;
        }
        if (pending) r->Abort();
      });
    }
  });
  std::unique_lock lock(d->mu);
  // The predicate covers a finish that came before the wait as well as spurious wakeups. There is
  // no timeout here, so a starter has to reach finish on each of its paths.
  d->cv.wait(lock, [&] { return d->done; });
  return d->ec;
}

// Lowers a leading ASCII capital so the text reads on after a prefix: "End of file" becomes "end
// of file".
std::string Message(const beast::error_code& ec) {
  std::string s = ec.message();
  if (!s.empty() && s[0] >= 'A' && s[0] <= 'Z') s[0] = static_cast<char>(s[0] - 'A' + 'a');
  return s;
}

base::Error OpError(const char* op, const base::Context& ctx, const beast::error_code& ec) {
  // An abort caused by ctx surfaces as a socket error, so the context's own error takes precedence
  // as the real cause.
  if (auto e = ctx.err()) return base::Wrapf(*e, "{}: ", op);
  return base::Errorf("{}: {}", op, Message(ec));
}

}  // namespace

Conn::~Conn() {
  if (!impl_) return;
  Impl* raw = impl_.get();
  // Order matters: Abort makes pending handlers complete, releasing the guard then lets run()
  // return, and only after that can the join finish.
  asio::post(raw->ioc, [raw] { raw->Abort(); });
  raw->work.reset();
  joinThread(raw->thread);
}

base::Result<std::unique_ptr<Conn>> Conn::Dial(const base::Context& ctx, const std::string& url) {
  constexpr std::string_view kScheme = "ws://";
  if (url.compare(0, kScheme.size(), kScheme) != 0) return base::Fail("unsupported websocket url " + url);
  std::string rest = url.substr(kScheme.size());
  size_t slash = rest.find('/');
  std::string hostport = rest.substr(0, slash);
  // Without a slash, find gives npos: the whole rest is the host part and the path becomes "/".
  std::string path = slash == std::string::npos ? "/" : rest.substr(slash);
  std::string host = hostport, port = "80";
  // Bracketed hosts may contain colons themselves, so the port is looked for only after the
  // bracket: "[h]:81" gives host "h" and port "81".
  if (!hostport.empty() && hostport[0] == '[') {
    size_t close = hostport.find(']');
    if (close == std::string::npos) return base::Fail("malformed websocket host " + hostport);
    host = hostport.substr(1, close - 1);
    if (close + 1 < hostport.size() && hostport[close + 1] == ':') port = hostport.substr(close + 2);
  } else if (size_t colon = hostport.rfind(':'); colon != std::string::npos) {
    host = hostport.substr(0, colon);
    port = hostport.substr(colon + 1);
  }
  if (host.empty()) return base::Fail("malformed websocket url " + url);

  std::unique_ptr<Conn> c(new Conn());
  c->impl_ = std::make_shared<Impl>();
  Impl* raw = c->impl_.get();
  try {
    raw->thread = std::jthread([raw] {
      // run() returns normally once its work is gone, which ends the thread. After an exception
      // the loop enters it again so the aborted handlers still get to report.
      for (;;) {
        try {
          raw->ioc.run();
          return;
        } catch (...) {
          // A handler that threw takes the connection down; whoever waits on it hears so.
          raw->Abort();
        }
      }
    });
  } catch (const std::system_error& e) {
    return base::Fail(fmt::format("devtools dial: start thread: {}", e.what()));
  }

  // Resolve, connect and handshake are chained: a failing step finishes with its error and the
  // next one never starts.
  auto ec = Run(c->impl_, ctx, [host, port, hostport, path](Impl& i, Finish finish) {
    i.resolver.async_resolve(host, port, [&i, finish, hostport, path](beast::error_code ec, tcp::resolver::results_type r) {
      if (ec) return finish(ec);
      asio::async_connect(i.ws.next_layer(), r, [&i, finish, hostport, path](beast::error_code ec, const tcp::endpoint&) {
        if (ec) return finish(ec);
        beast::error_code ignore;
        i.ws.next_layer().set_option(tcp::no_delay(true), ignore);
        // Beast's own timeouts are off, leaving ctx as the limit on how long an operation may
        // take.
        i.ws.set_option(websocket::stream_base::timeout{websocket::stream_base::none(), websocket::stream_base::none(), false});
        // The Host header gets hostport unsplit, with the port and brackets as written in the URL.
        i.ws.async_handshake(hostport, path, [finish](beast::error_code ec) { finish(ec); });
      });
    });
  });
  if (ec) {
    if (auto e = ctx.err()) return base::Fail(*e);
    return base::Fail(Message(ec));
  }
  return c;
}

void Conn::SetReadLimit(uint64_t bytes) {
  Run(impl_, base::Context::Background(), [bytes](Impl& i, Finish finish) {
    i.ws.read_message_max(bytes);
    finish({});
  });
}

base::Result<std::string> Conn::Read(const base::Context& ctx) {
  // A context that has already ended returns here, before an operation starts that its end would
  // abort.
  if (auto e = ctx.err()) return base::Fail(base::Wrapf(*e, "devtools read: "));
  auto buf = std::make_shared<beast::flat_buffer>();
  auto ec = Run(impl_, ctx, [buf](Impl& i, Finish finish) {
    i.ws.async_read(*buf, [finish, buf](beast::error_code ec, size_t) { finish(ec); });
  });
  if (ec) return base::Fail(OpError("devtools read", ctx, ec));
  return beast::buffers_to_string(buf->data());
}

base::Result<void> Conn::Write(const base::Context& ctx, std::string_view text) {
  if (auto e = ctx.err()) return base::Fail(base::Wrapf(*e, "devtools write: "));
  // The handler shares ownership of this copy, since async_write needs its buffer to stay alive
  // until completion.
  auto data = std::make_shared<std::string>(text);
  auto ec = Run(impl_, ctx, [data](Impl& i, Finish finish) {
    i.ws.text(true);
    i.ws.async_write(asio::buffer(*data), [finish, data](beast::error_code ec, size_t) { finish(ec); });
  });
  if (ec) return base::Fail(OpError("devtools write", ctx, ec));
  return {};
}

void Conn::Close(uint16_t code, const std::string& reason) {
  auto ctx = base::Context::WithTimeout(base::Context::Background(), std::chrono::seconds(1));
  Run(impl_, ctx, [code, reason](Impl& i, Finish finish) {
    if (!i.ws.is_open()) return finish({});
    i.ws.async_close(websocket::close_reason(static_cast<websocket::close_code>(code), reason), [finish](beast::error_code ec) { finish(ec); });
  });
  // Runs whether the closing handshake succeeded, failed or timed out, so the socket is closed in
  // each case.
  Run(impl_, base::Context::Background(), [](Impl& i, Finish finish) {
    i.Abort();
    finish({});
  });
}

}  // namespace cdp::ws
