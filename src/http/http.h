// A small HTTP/1.1 toolkit for the studio: requests, response writers, handlers and the
// plain-text error convention. Handlers run synchronously on their connection's thread;
// the wire itself (Beast on blocking sockets) lives in serve.cpp.
#pragma once

#include <functional>
#include <map>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/context.h"

namespace httpd {

// Header fields with case-insensitive names, kept in insertion order.
class Headers {
 public:
  // The first value of the field, or "".
  std::string Get(std::string_view name) const;
  bool Has(std::string_view name) const;
  void Set(std::string_view name, std::string_view value);  // replaces every value
  void Add(std::string_view name, std::string_view value);
  void Del(std::string_view name);
  const std::vector<std::pair<std::string, std::string>>& fields() const { return fields_; }

 private:
  std::vector<std::pair<std::string, std::string>> fields_;
};

bool EqualFold(std::string_view a, std::string_view b);

struct Request {
  std::string method;    // as received, e.g. "GET"
  std::string target;    // request target as received
  std::string raw_path;  // the target's path, still percent-encoded
  std::string path;      // the path decoded
  std::string query;     // after "?", without it
  Headers header;
  std::string body;  // the whole body (the server caps its size)
  // Ends when the server closes. Handlers that block pass it on.
  base::Context ctx;
  // Path parameters of the matched route ({id} and friends), decoded.
  std::map<std::string, std::string> params;

  std::string Param(const std::string& name) const {
    auto it = params.find(name);
    return it == params.end() ? "" : it->second;
  }
  // An absolute-form target ("http://host:port/path") names the host itself, and then the
  // Host header does not count (RFC 9112, 3.2.2).
  bool absolute_form = false;
  std::string authority;  // of an absolute-form target
  std::string Host() const { return absolute_form ? authority : header.Get("Host"); }
};

// What a handler answers through. Headers may be changed until the status is written;
// the status is written by the first Write (200 when none was given) or Flush.
class ResponseWriter {
 public:
  virtual ~ResponseWriter() = default;
  virtual Headers& header() = 0;
  virtual void WriteHeader(int status) = 0;
  // False once the client is gone; later writes are dropped.
  virtual bool Write(std::string_view data) = 0;
  // Sends what was written so far to the client. False when the connection cannot stream.
  virtual bool Flush() = 0;
  virtual bool CanFlush() const = 0;
  // Waits up to d for the client to go away (or the server to close); true when it has.
  virtual bool WaitClosed(base::Duration d) = 0;
  // The status written, 0 before WriteHeader or the first Write.
  virtual int status() const = 0;
};

using Handler = std::function<void(ResponseWriter&, Request&)>;
using Middleware = std::function<Handler(Handler)>;

// The plain-text error convention: text/plain; charset=utf-8, nosniff, the message and a line feed.
void Error(ResponseWriter& w, std::string_view message, int status);
// 404 "404 page not found".
void NotFound(ResponseWriter& w, Request& r);

std::string_view StatusText(int status);
// Whether a reply with this status carries no body (1xx, 204, 304).
bool BodylessStatus(int status);

// Percent-decoding of a path; false on a malformed escape.
bool Unescape(std::string_view in, std::string& out);

// Fills method, target, raw_path, path and query from a request target.
// False when the target cannot be a path (malformed escape, not starting with "/").
bool SetTarget(Request& r, std::string_view method, std::string_view target);

// A writer that keeps the reply in memory: for tests, and for calling a Handler without a network.
class Recorder : public ResponseWriter {
 public:
  Headers& header() override { return header_; }
  void WriteHeader(int status) override;
  bool Write(std::string_view data) override;
  bool Flush() override;
  bool CanFlush() const override { return true; }
  bool WaitClosed(base::Duration d) override;
  int status() const override { return status_; }

  // Status as the client would see it (200 when only a body was written).
  int code() const { return status_ == 0 ? 200 : status_; }
  const std::string& body() const { return body_; }
  int flushes() const { return flushes_; }
  // Headers as sent: a copy taken when the status was written.
  const Headers& sent() const { return sent_; }
  // Makes WaitClosed report a gone client once `after` more waits have passed.
  void CloseAfter(int after) { close_after_ = after; }

 private:
  Headers header_, sent_;
  int status_ = 0;
  std::string body_;
  int flushes_ = 0;
  int close_after_ = -1;
};

}  // namespace httpd
