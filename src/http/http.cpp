/*
 * Splits request targets into their parts, stores header fields and builds plain-text error
 * replies, and keeps a reply in memory for callers without a connection. SetTarget takes the
 * target apart and leaves decoding to Unescape, keeping the encoded path beside the decoded one so
 * that routing can still tell an escaped slash from a separator. Error works through the
 * ResponseWriter interface alone, in the order headers, status, body. Recorder depends on that
 * order too, because it copies the headers at the moment the status is set.
 */
#include "http/http.h"

#include <algorithm>
#include <thread>

namespace httpd {

// Folds ASCII letters only, so the result does not depend on the locale and bytes above 127 must
// match exactly.
bool EqualFold(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    char x = a[i], y = b[i];
    if (x >= 'A' && x <= 'Z') x = static_cast<char>(x - 'A' + 'a');
    if (y >= 'A' && y <= 'Z') y = static_cast<char>(y - 'A' + 'a');
    if (x != y) return false;
  }
  return true;
}

std::string Headers::Get(std::string_view name) const {
  for (auto& [k, v] : fields_)
    if (EqualFold(k, name)) return v;
  return "";
}

bool Headers::Has(std::string_view name) const {
  return std::any_of(fields_.begin(), fields_.end(), [&](auto& f) { return EqualFold(f.first, name); });
}

// The field moves to the end: setting A in the list A, B leaves B, A. The arguments must not view
// strings held in this object, since Del runs before they are copied.
void Headers::Set(std::string_view name, std::string_view value) {
  Del(name);
  Add(name, value);
}

void Headers::Add(std::string_view name, std::string_view value) { fields_.emplace_back(name, value); }

void Headers::Del(std::string_view name) {
  std::erase_if(fields_, [&](auto& f) { return EqualFold(f.first, name); });
}

void Error(ResponseWriter& w, std::string_view message, int status) {
  auto& h = w.header();
  // A length set earlier for the intended body would not fit the message.
  h.Del("Content-Length");
  h.Set("Content-Type", "text/plain; charset=utf-8");
  h.Set("X-Content-Type-Options", "nosniff");
  w.WriteHeader(status);
  std::string body(message);
  body += '\n';
  w.Write(body);
}

void NotFound(ResponseWriter& w, Request&) { Error(w, "404 page not found", 404); }

std::string_view StatusText(int status) {
  switch (status) {
    case 100: return "Continue";
    case 200: return "OK";
    case 201: return "Created";
    case 202: return "Accepted";
    case 204: return "No Content";
    case 206: return "Partial Content";
    case 301: return "Moved Permanently";
    case 304: return "Not Modified";
    case 400: return "Bad Request";
    case 403: return "Forbidden";
    case 404: return "Not Found";
    case 405: return "Method Not Allowed";
    case 408: return "Request Timeout";
    case 412: return "Precondition Failed";
    case 413: return "Request Entity Too Large";
    case 416: return "Requested Range Not Satisfiable";
    case 417: return "Expectation Failed";
    case 431: return "Request Header Fields Too Large";
    case 500: return "Internal Server Error";
    case 501: return "Not Implemented";
    case 503: return "Service Unavailable";
    case 505: return "HTTP Version Not Supported";
    default: return "";
  }
}

bool BodylessStatus(int status) { return (status >= 100 && status < 200) || status == 204 || status == 304; }

namespace {
int HexVal(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}
}  // namespace

// Decodes once, so "%2541" becomes "%41", and "+" stays a plus. On false, out holds what was
// decoded before the bad escape.
bool Unescape(std::string_view in, std::string& out) {
  out.clear();
  out.reserve(in.size());
  for (size_t i = 0; i < in.size(); ++i) {
    if (in[i] != '%') {
      out += in[i];
      continue;
    }
    // Both digits must lie inside the input: "%4" fails, while "%41" has size 3 and passes at i =
    // 0.
    if (i + 2 >= in.size()) return false;
    int hi = HexVal(in[i + 1]), lo = HexVal(in[i + 2]);
    if (hi < 0 || lo < 0) return false;
    out += static_cast<char>(hi * 16 + lo);
    i += 2;
  }
  return true;
}

bool SetTarget(Request& r, std::string_view method, std::string_view target) {
  r.method = std::string(method);
  r.target = std::string(target);
  std::string_view t = target;
  std::string rest;
  r.absolute_form = false;
  r.authority.clear();
  // Absolute form ("http://host/path"): the authority stands for the Host header; the rest
  // is the path and query.
  if (auto scheme = t.find("://"); scheme != std::string_view::npos && t.substr(0, 1) != "/") {
    for (size_t i = 0; i < scheme; ++i) {
      char c = t[i];
      bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (i > 0 && ((c >= '0' && c <= '9') || c == '+' || c == '-' || c == '.'));
      if (!ok) return false;
    }
    if (scheme == 0) return false;
    auto end = t.find_first_of("/?#", scheme + 3);
    r.absolute_form = true;
    r.authority = std::string(t.substr(scheme + 3, end == std::string_view::npos ? std::string_view::npos : end - scheme - 3));
    if (end == std::string_view::npos) {
      t = "/";
    } else if (t[end] == '/') {
      t = t.substr(end);
    } else {
      rest = "/" + std::string(t.substr(end));
      t = rest;
    }
  }
  auto q = t.find('?');
  std::string_view p = t.substr(0, q);
  r.query = q == std::string_view::npos ? "" : std::string(t.substr(q + 1));
  // Targets such as "*" or "host:443" stop here, with method and target already filled in.
  if (p.empty() || p[0] != '/') return false;
  r.raw_path = std::string(p);
  return Unescape(p, r.path);
}

// The first status wins, and header changes made after it do not reach sent_.
void Recorder::WriteHeader(int status) {
  if (status_ != 0) return;
  status_ = status;
  sent_ = header_;
}

bool Recorder::Write(std::string_view data) {
  if (status_ == 0) WriteHeader(200);
  if (BodylessStatus(status_)) return true;
  body_.append(data);
  return true;
}

bool Recorder::Flush() {
  if (status_ == 0) WriteHeader(200);
  ++flushes_;
  return true;
}

// After CloseAfter(2), two calls sleep and return false, then later ones return true at once. The
// initial -1 never counts down.
bool Recorder::WaitClosed(base::Duration d) {
  if (close_after_ == 0) return true;
  if (close_after_ > 0) --close_after_;
  std::this_thread::sleep_for(d);
  return false;
}

}  // namespace httpd
