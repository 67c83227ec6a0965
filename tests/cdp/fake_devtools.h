// Plays the browser's side of a DevTools WebSocket for transport tests: records every
// command, answers through a responder, and can send, misbehave or drop the connection.
#pragma once

#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/websocket.hpp>
#include <nlohmann/json.hpp>

namespace cdptest {

using json = nlohmann::json;

class FakeDevtools {
 public:
  // Answers one command with any number of raw messages (replies, events, junk).
  using Responder = std::function<std::vector<std::string>(const json& cmd)>;

  FakeDevtools() {
    namespace asio = boost::asio;
    using tcp = asio::ip::tcp;
    tcp::endpoint ep(asio::ip::make_address("127.0.0.1"), 0);
    acceptor_.open(ep.protocol());
    acceptor_.bind(ep);
    acceptor_.listen();
    port_ = acceptor_.local_endpoint().port();
    acceptor_.async_accept(sock_, [this](boost::beast::error_code ec) {
      if (ec) return;
      ws_.emplace(std::move(sock_));
      ws_->read_message_max(1 << 26);
      ws_->async_accept([this](boost::beast::error_code ec) {
        if (!ec) Read();
      });
    });
    thread_ = std::thread([this] { ioc_.run(); });
  }

  ~FakeDevtools() {
    Drop();
    work_.reset();
    ioc_.stop();
    thread_.join();
  }

  std::string URL() const { return "ws://127.0.0.1:" + std::to_string(port_) + "/devtools/browser/fake"; }

  void SetResponder(Responder r) {
    std::lock_guard lock(mu_);
    responder_ = std::move(r);
  }

  // Every command received so far, in order.
  std::vector<json> Received() const {
    std::lock_guard lock(mu_);
    return received_;
  }
  // Waits (up to 10 s) until at least n commands arrived; false on time-out.
  bool WaitReceived(size_t n) {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, std::chrono::seconds(10), [&] { return received_.size() >= n; });
  }

  void Send(std::string raw) {
    boost::asio::post(ioc_, [this, raw = std::move(raw)]() mutable {
      out_.push_back(std::move(raw));
      if (out_.size() == 1) Write();
    });
  }

  // Closes the TCP connection without a closing handshake, as a dying browser does.
  void Drop() {
    boost::asio::post(ioc_, [this] {
      boost::beast::error_code ec;
      acceptor_.close(ec);
      if (ws_) {
        ws_->next_layer().shutdown(boost::asio::ip::tcp::socket::shutdown_both, ec);
        ws_->next_layer().close(ec);
      }
    });
  }

  static std::string Reply(const json& cmd, const json& result) {
    return json{{"id", cmd["id"]}, {"result", result}}.dump();
  }

 private:
  void Read() {
    ws_->async_read(buf_, [this](boost::beast::error_code ec, size_t) {
      if (ec) return;
      std::string text = boost::beast::buffers_to_string(buf_.data());
      buf_.consume(buf_.size());
      json cmd = json::parse(text, nullptr, false);
      Responder r;
      {
        std::lock_guard lock(mu_);
        received_.push_back(cmd);
        r = responder_;
      }
      cv_.notify_all();
      if (r) {
        for (auto& m : r(cmd)) {
          out_.push_back(std::move(m));
          if (out_.size() == 1) Write();
        }
      }
      Read();
    });
  }

  void Write() {
    ws_->text(true);
    ws_->async_write(boost::asio::buffer(out_.front()), [this](boost::beast::error_code ec, size_t) {
      if (ec) {
        out_.clear();
        return;
      }
      out_.pop_front();
      if (!out_.empty()) Write();
    });
  }

  boost::asio::io_context ioc_;
  boost::asio::executor_work_guard<boost::asio::io_context::executor_type> work_{ioc_.get_executor()};
  boost::asio::ip::tcp::acceptor acceptor_{ioc_};
  boost::asio::ip::tcp::socket sock_{ioc_};
  std::optional<boost::beast::websocket::stream<boost::asio::ip::tcp::socket>> ws_;
  boost::beast::flat_buffer buf_;
  std::deque<std::string> out_;
  int port_ = 0;
  std::thread thread_;

  mutable std::mutex mu_;
  std::condition_variable cv_;
  Responder responder_;
  std::vector<json> received_;
};

}  // namespace cdptest
