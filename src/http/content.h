// Serving bytes the way browsers and video players expect: content type by extension or by
// sniffing, Last-Modified, conditional requests and byte ranges (206, multipart for several).
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "http/http.h"

namespace httpd {

using SysTime = std::chrono::system_clock::time_point;

// Random access to the bytes served: fills buf from offset, returns the count read.
struct Content {
  int64_t size = 0;
  std::function<base::Result<size_t>(int64_t offset, char* buf, size_t n)> read_at;
};

// name gives the content type by its extension; modtime (when set) gives Last-Modified and
// drives If-Modified-Since, If-Unmodified-Since and If-Range.
void ServeContent(ResponseWriter& w, Request& r, std::string_view name, std::optional<SysTime> modtime,
                  const Content& content);

// Serves an open regular file; the caller keeps fd open until this returns.
void ServeFile(ResponseWriter& w, Request& r, std::string_view name, int fd);

// "text/html; charset=utf-8" for ".html"; "" when the extension is unknown.
std::string TypeByExtension(std::string_view ext);
// The WHATWG sniffing rules, as far as they matter here; at most the first 512 bytes count.
std::string DetectContentType(std::string_view data);

// IMF-fixdate ("Mon, 02 Jan 2006 15:04:05 GMT") and the two obsolete forms.
std::string FormatHTTPDate(SysTime t);
std::optional<SysTime> ParseHTTPDate(std::string_view s);

struct ByteRange {
  int64_t start = 0;
  int64_t length = 0;
};
// Parses a Range header against a size. Fails with "invalid range" or
// "invalid range: failed to overlap" (Kind::OutOfRange). An empty header gives no ranges.
base::Result<std::vector<ByteRange>> ParseRange(std::string_view header, int64_t size);

}  // namespace httpd
