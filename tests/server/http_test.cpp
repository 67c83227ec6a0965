// The HTTP toolkit on its own: ranges, sniffing, dates, conditional requests and routing.
#include <gtest/gtest.h>

#include "http/content.h"
#include "http/http.h"
#include "http/router.h"

namespace {

using httpd::ByteRange;

// The two errors mean different things. "invalid range" is a header that cannot be read; "failed
// to overlap" is a readable one that selects no byte of the content. A range past the end is
// dropped if another one fits, so "bytes=100-,0-1" gives just the first two bytes, but one
// malformed range spoils the whole header. No header at all is a success with no ranges.
TEST(ParseRange, Table) {
  struct Case {
    std::string header;
    // The content length that ranges are resolved against: with 100, "-5" starts at 95 and
    // "50-500" is cut to 50 bytes. With 0, even "0-" has nothing to select.
    int64_t size;
    std::vector<std::pair<int64_t, int64_t>> want;  // start, length
    std::string err;
  } cases[] = {
      {"", 100, {}, ""},
      {"bytes=0-9", 100, {{0, 10}}, ""},
      {"bytes=90-", 100, {{90, 10}}, ""},
      {"bytes=-5", 100, {{95, 5}}, ""},
      {"bytes=-500", 100, {{0, 100}}, ""},
      {"bytes=50-500", 100, {{50, 50}}, ""},
      {"bytes=0-0, 99-99", 100, {{0, 1}, {99, 1}}, ""},
      {"bytes= 10 - 19 ,", 100, {{10, 10}}, ""},
      {"bytes=100-", 100, {}, "invalid range: failed to overlap"},
      {"bytes=100-,0-1", 100, {{0, 2}}, ""},
      {"bytes=5-1", 100, {}, "invalid range"},
      {"bytes=a-b", 100, {}, "invalid range"},
      {"bytes=--5", 100, {}, "invalid range"},
      {"bytes=5", 100, {}, "invalid range"},
      {"items=0-1", 100, {}, "invalid range"},
      // Degenerate forms (RFC 9110, 14.1.1): an empty suffix selects nothing; positions past
      // 64 bits are still positions, past the end; a last position before the first is invalid.
      {"bytes=-0", 26, {}, "invalid range: failed to overlap"},
      {"bytes=-0,-0", 26, {}, "invalid range: failed to overlap"},
      {"bytes=-0,0-0", 26, {{0, 1}}, ""},
      {"bytes=-5", 0, {}, "invalid range: failed to overlap"},
      {"bytes=0-", 0, {}, "invalid range: failed to overlap"},
      {"bytes=5-2", 26, {}, "invalid range"},
      {"bytes=30-2", 26, {}, "invalid range"},
      {"bytes=-", 26, {}, "invalid range"},
      {"bytes=-+5", 26, {}, "invalid range"},
      {"bytes=+0-5", 26, {}, "invalid range"},
      {"bytes=0-+5", 26, {}, "invalid range"},
      {"bytes=0x1-5", 26, {}, "invalid range"},
      {"bytes=0-99999999999999999999999", 26, {{0, 26}}, ""},
      {"bytes=-99999999999999999999999", 26, {{0, 26}}, ""},
      {"bytes=99999999999999999999999-", 26, {}, "invalid range: failed to overlap"},
      {"bytes=9223372036854775807-9223372036854775807", 26, {}, "invalid range: failed to overlap"},
      {"bytes=99999999999999999999999-1", 26, {}, "invalid range"},
      {"bytes=0-1,4-5,-2", 26, {{0, 2}, {4, 2}, {24, 2}}, ""},
  };
  for (auto& c : cases) {
    auto r = httpd::ParseRange(c.header, c.size);
    // An empty err marks a row that must succeed, including the one that yields no ranges.
    if (!c.err.empty()) {
      ASSERT_FALSE(r) << c.header;
      EXPECT_EQ(r.error().message(), c.err) << c.header;
      continue;
    }
    ASSERT_TRUE(r) << c.header << ": " << r.error().message();
    // Stops on a wrong count, since the loop below indexes the result by the expected size.
    ASSERT_EQ(r->size(), c.want.size()) << c.header;
    for (size_t i = 0; i < c.want.size(); ++i) {
      EXPECT_EQ((*r)[i].start, c.want[i].first) << c.header;
      EXPECT_EQ((*r)[i].length, c.want[i].second) << c.header;
    }
  }
}

// The rows with zero bytes pass an explicit length, because building a string from a bare literal
// would stop at the first zero. The mp4 literal is split before "ftyp" since f is a hexadecimal
// digit and would otherwise be read as part of the escape in front of it.
TEST(DetectContentType, Table) {
  struct Case {
    std::string data, want;
  } cases[] = {
      {"", "text/plain; charset=utf-8"},
      {"hello", "text/plain; charset=utf-8"},
      {"  <!DOCTYPE html><html>", "text/html; charset=utf-8"},
      {"<p>x", "text/html; charset=utf-8"},
      {"<?xml version", "text/xml; charset=utf-8"},
      {"\x89PNG\r\n\x1a\n....", "image/png"},
      {"GIF89a...", "image/gif"},
      {std::string("\x00\x00\x00\x18" "ftypmp42\x00\x00\x00\x00mp42isom", 24), "video/mp4"},
      {std::string("\x00\x01\x02", 3), "application/octet-stream"},
  };
  for (auto& c : cases) EXPECT_EQ(httpd::DetectContentType(c.data), c.want) << c.data;
}

// The same instant is written in three forms: the usual one, one with a full weekday and a
// two-digit year, where 94 must become 1994, and one with a space-padded day and the year last.
// Formatting produces the first form only.
TEST(HTTPDate, FormatsAndParsesEveryForm) {
  auto t = std::chrono::system_clock::from_time_t(784111777);  // Sun, 06 Nov 1994 08:49:37 GMT
  EXPECT_EQ(httpd::FormatHTTPDate(t), "Sun, 06 Nov 1994 08:49:37 GMT");
  for (const char* s : {"Sun, 06 Nov 1994 08:49:37 GMT", "Sunday, 06-Nov-94 08:49:37 GMT", "Sun Nov  6 08:49:37 1994"}) {
    auto p = httpd::ParseHTTPDate(s);
    ASSERT_TRUE(p) << s;
    EXPECT_EQ(*p, t) << s;
  }
  EXPECT_FALSE(httpd::ParseHTTPDate("yesterday"));
  // A valid date followed by more text is refused, so the parser has to use up the whole string.
  EXPECT_FALSE(httpd::ParseHTTPDate("Sun, 06 Nov 1994 08:49:37 GMT trailing"));
}

// Serves "0123456789" named data.bin, last modified at a fixed second.
struct Served {
  // What the recorder caught, copied out so that a test can look at it after the writer is gone.
  int status;
  httpd::Headers headers;
  std::string body;
};
// Runs ServeContent against a recorder, with no socket involved. The content is a string read
// through a callback, so a test can vary the bytes and the file name separately.
Served Serve(const std::string& method, const std::vector<std::pair<std::string, std::string>>& headers,
             const std::string& data = "0123456789", const std::string& name = "data.bin") {
  httpd::Request r;
  httpd::SetTarget(r, method, "/x");
  for (auto& [k, v] : headers) r.header.Add(k, v);
  httpd::Recorder w;
  httpd::Content c;
  c.size = static_cast<int64_t>(data.size());
  // Captures data by reference, which holds because the callback is last used inside this
  // function, while the argument still lives.
  c.read_at = [&](int64_t off, char* buf, size_t n) -> base::Result<size_t> {
    // Hands out no more than what remains after off. It relies on off being at most the size; a
    // larger one would wrap the unsigned subtraction.
    size_t k = std::min(n, data.size() - static_cast<size_t>(off));
    std::copy_n(data.data() + off, k, buf);
    return k;
  };
  httpd::ServeContent(w, r, name, std::chrono::system_clock::from_time_t(784111777), c);
  return {w.code(), w.sent(), w.body()};
}

TEST(ServeContent, RangesAndConditions) {
  // Equal to the modification time Serve passes, so the conditional rows can hit the exact
  // boundary; the other two dates lie one day to either side. If-Modified-Since with this very
  // date already gives 304.
  const std::string lm = "Sun, 06 Nov 1994 08:49:37 GMT";
  const std::string later = "Mon, 07 Nov 1994 08:49:37 GMT";
  const std::string earlier = "Sat, 05 Nov 1994 08:49:37 GMT";
  struct Case {
    std::string name, method;
    std::vector<std::pair<std::string, std::string>> headers;
    int status;
    std::string body;
    std::string content_range;
  } cases[] = {
      {"whole", "GET", {}, 200, "0123456789", ""},
      {"head has no body", "HEAD", {}, 200, "", ""},
      {"one range", "GET", {{"Range", "bytes=2-4"}}, 206, "234", "bytes 2-4/10"},
      {"suffix range", "GET", {{"Range", "bytes=-3"}}, 206, "789", "bytes 7-9/10"},
      {"unsatisfiable", "GET", {{"Range", "bytes=10-"}}, 416, "invalid range: failed to overlap\n", "bytes */10"},
      {"malformed", "GET", {{"Range", "bytes=x"}}, 416, "invalid range\n", ""},
      {"empty suffix", "GET", {{"Range", "bytes=-0"}}, 416, "invalid range: failed to overlap\n", "bytes */10"},
      {"last before first", "GET", {{"Range", "bytes=5-2"}}, 416, "invalid range\n", ""},
      {"suffix past 64 bits", "GET", {{"Range", "bytes=-99999999999999999999"}}, 206, "0123456789", "bytes 0-9/10"},
      {"more than the whole", "GET", {{"Range", "bytes=0-9,0-9"}}, 200, "0123456789", ""},
      {"not modified", "GET", {{"If-Modified-Since", lm}}, 304, "", ""},
      {"modified since", "GET", {{"If-Modified-Since", earlier}}, 200, "0123456789", ""},
      {"unmodified since passes", "GET", {{"If-Unmodified-Since", later}}, 200, "0123456789", ""},
      {"unmodified since fails", "GET", {{"If-Unmodified-Since", earlier}}, 412, "", ""},
      {"if-range fresh", "GET", {{"Range", "bytes=0-1"}, {"If-Range", lm}}, 206, "01", "bytes 0-1/10"},
      {"if-range stale", "GET", {{"Range", "bytes=0-1"}, {"If-Range", earlier}}, 200, "0123456789", ""},
      {"if-none-match star", "GET", {{"If-None-Match", "*"}}, 304, "", ""},
  };
  for (auto& c : cases) {
    // Two rows are easy to misread. "bytes=0-9,0-9" asks for 20 bytes of a 10-byte file, so the
    // whole file is sent with 200 instead of parts. A stale If-Range also gives 200, because
    // joining new bytes to an old copy would corrupt it.
    auto s = Serve(c.method, c.headers);
    EXPECT_EQ(s.status, c.status) << c.name;
    EXPECT_EQ(s.body, c.body) << c.name;
    EXPECT_EQ(s.headers.Get("Content-Range"), c.content_range) << c.name;
    // Refusals and 304 are left out, since these headers are expected here only when content is
    // served.
    if (c.status == 200 || c.status == 206) {
      EXPECT_EQ(s.headers.Get("Last-Modified"), lm) << c.name;
      EXPECT_EQ(s.headers.Get("Accept-Ranges"), "bytes") << c.name;
      // HEAD still reports 10, the length a GET would send, although its body is empty.
      EXPECT_EQ(s.headers.Get("Content-Length"), std::to_string(c.method == "HEAD" ? 10 : c.body.size())) << c.name;
    }
  }
}

// Each part carries its own range and type after a boundary line, and a boundary with two trailing
// dashes closes the body.
TEST(ServeContent, SeveralRangesGoMultipart) {
  auto s = Serve("GET", {{"Range", "bytes=0-1,8-9"}});
  ASSERT_EQ(s.status, 206);
  std::string ct = s.headers.Get("Content-Type");
  ASSERT_TRUE(ct.starts_with("multipart/byteranges; boundary=")) << ct;
  // The boundary is chosen by the server, so it is taken from the reply and the expected body is
  // built around it.
  std::string b = ct.substr(ct.find('=') + 1);
  std::string want = "--" + b + "\r\nContent-Range: bytes 0-1/10\r\nContent-Type: application/octet-stream\r\n\r\n01" +
                     "\r\n--" + b + "\r\nContent-Range: bytes 8-9/10\r\nContent-Type: application/octet-stream\r\n\r\n89" +
                     "\r\n--" + b + "--\r\n";
  // The type of data.bin comes from sniffing, and digits sniff as text.
  std::string want_text = want;
  // The type is 24 characters long, hence the count below. The loop ends because the replacement
  // does not contain the text being searched for.
  for (size_t at; (at = want_text.find("application/octet-stream")) != std::string::npos;)
    want_text.replace(at, 24, "text/plain; charset=utf-8");
  EXPECT_EQ(s.body, want_text);
  // The length covers boundaries and part headers too, not just the four content bytes.
  EXPECT_EQ(s.headers.Get("Content-Length"), std::to_string(s.body.size()));
}

// The extension wins when it is known: a lone "x" would sniff as plain text, yet clip.mp4 is
// served as video. A name with no extension, or with an unknown one, falls back to the bytes.
TEST(ServeContent, TypeFromExtensionElseSniffed) {
  EXPECT_EQ(Serve("GET", {}, "x", "clip.mp4").headers.Get("Content-Type"), "video/mp4");
  EXPECT_EQ(Serve("GET", {}, "<html><body>", "page").headers.Get("Content-Type"), "text/html; charset=utf-8");
  EXPECT_EQ(Serve("GET", {}, "\x89PNG\r\n\x1a\n", "image.unknownext").headers.Get("Content-Type"), "image/png");
}

// ---- routing ----

struct Routed {
  int status;
  std::string body;
  // The Allow header, empty when the reply has none.
  std::string allow;
};

// Builds a new router before each test: a health route at the root, an API router with two
// middlewares mounted under a prefix, and a fallback. Handlers answer with a tag and their
// parameters, so the body shows which route ran, and the middlewares write to log_, so it shows
// which of them ran and in what order.
class RouterTest : public ::testing::Test {
 protected:
  void SetUp() override {
    root_ = httpd::Router::Make();
    auto echo = [](std::string tag) {
      // The tag is captured by copy because the parameter of echo is gone by the time the handler
      // runs.
      return [tag](httpd::ResponseWriter& w, httpd::Request& r) {
        std::string body = tag;
        // Parameters come out in the order of the container, not of the path: the outputs route
        // prints filename before job_id.
        for (auto& [k, v] : r.params) body += " " + k + "=" + v;
        w.Write(body);
      };
    };
    root_->Handle("GET", "/healthz", echo("health"));
    auto api = httpd::Router::Make();
    // Receives the next handler and returns one that wraps it. The first middleware added is the
    // outermost, so it sees a request first and can keep it from the rest.
    api->Use([this](httpd::Handler next) -> httpd::Handler {
      return [this, next](httpd::ResponseWriter& w, httpd::Request& r) {
        log_ += "outer;";
        if (r.header.Get("X-Block") == "1") {
          httpd::Error(w, "forbidden", 403);
          // Returns without calling next, so neither the inner middleware nor a route handler
          // runs.
          return;
        }
        next(w, r);
      };
    });
    api->Use([this](httpd::Handler next) -> httpd::Handler {
      return [this, next](httpd::ResponseWriter& w, httpd::Request& r) {
        log_ += "inner;";
        next(w, r);
      };
    });
    api->Handle("GET", "/jobs", echo("jobs"));
    api->Handle("GET", "/project", echo("get-project"));
    api->Handle("PUT", "/project", echo("put-project"));
    api->Handle("GET", "/jobs/{id}", echo("job"));
    api->Handle("DELETE", "/jobs/{id}", echo("delete"));
    api->Handle("GET", "/outputs/{job_id}/{filename}", echo("output"));
    // Routes of the mounted router are written without the prefix. It matches whole path segments,
    // so /api/v1x/jobs does not enter it.
    root_->Mount("/api/v1", api);
    // Set on the root only, yet it also answers unmatched paths under the mounted prefix.
    root_->NotFound(echo("fallback"));
  }

  // Sends one request straight into the router, without a socket. With block set, the outer
  // middleware refuses it, provided the path lies under the prefix.
  Routed Do(const std::string& method, const std::string& target, bool block = false) {
    httpd::Request r;
    EXPECT_TRUE(httpd::SetTarget(r, method, target)) << target;
    if (block) r.header.Set("X-Block", "1");
    httpd::Recorder w;
    root_->ServeHTTP(w, r);
    return {w.code(), w.body(), w.sent().Get("Allow")};
  }

  std::shared_ptr<httpd::Router> root_;
  // Grows with each request, so a test clears it before the request it wants to examine.
  std::string log_;
};

// A known path with the wrong method gives 405 and lists the allowed methods, in the order they
// were registered in these rows; an unknown path goes to the fallback. Matching works segment by
// segment and decodes afterwards, so "a%2Fb" stays one segment and arrives as the id "a/b".
// Escaped letters in fixed segments still match. An empty last segment does not count as an id, so
// /api/v1/jobs/ falls through.
TEST_F(RouterTest, Table) {
  struct Case {
    std::string method, target;
    int status;
    std::string body, allow;
  } cases[] = {
      {"GET", "/healthz", 200, "health", ""},
      {"POST", "/healthz", 405, "", "GET"},
      {"GET", "/healthz?x=1", 200, "health", ""},
      {"GET", "/api/v1/jobs", 200, "jobs", ""},
      {"POST", "/api/v1/jobs", 405, "", "GET"},
      {"DELETE", "/api/v1/project", 405, "", "GET, PUT"},
      {"GET", "/api/v1/jobs/abc", 200, "job id=abc", ""},
      {"PATCH", "/api/v1/jobs/abc", 405, "", "GET, DELETE"},
      {"GET", "/api/v1/jobs/a%2Fb", 200, "job id=a/b", ""},
      {"GET", "/api/v1/outputs/j1/clip.mp4", 200, "output filename=clip.mp4 job_id=j1", ""},
      {"GET", "/api/v1/jobs/", 200, "fallback", ""},
      {"GET", "/api/v1", 200, "fallback", ""},
      {"GET", "/api/v1/unknown", 200, "fallback", ""},
      {"GET", "/api/v1x/jobs", 200, "fallback", ""},
      {"GET", "/", 200, "fallback", ""},
      {"GET", "/api/%76%31/jobs", 200, "jobs", ""},
      {"GET", "/api/v1/%6Aobs", 200, "jobs", ""},
  };
  for (auto& c : cases) {
    auto got = Do(c.method, c.target);
    EXPECT_EQ(got.status, c.status) << c.method << " " << c.target;
    EXPECT_EQ(got.body, c.body) << c.method << " " << c.target;
    EXPECT_EQ(got.allow, c.allow) << c.method << " " << c.target;
  }
}

// Under the prefix the middlewares run before the route is looked up, so a refused caller gets 403
// for a wrong method or an unknown path alike and cannot learn which routes exist. Outside the
// prefix the same header has no effect and nothing is logged.
TEST_F(RouterTest, MiddlewareRunsInOrderBeforeLookupUnderThePrefixOnly) {
  struct Case {
    std::string method, target;
    int status;
    std::string log;
  } cases[] = {
      {"GET", "/api/v1/jobs", 403, "outer;"},
      {"POST", "/api/v1/jobs", 403, "outer;"},  // refused before the 405
      {"GET", "/api/v1/nothing", 403, "outer;"},
      {"GET", "/api/v1", 403, "outer;"},
      {"GET", "/healthz", 200, ""},
      {"GET", "/elsewhere", 200, ""},
  };
  for (auto& c : cases) {
    log_.clear();
    EXPECT_EQ(Do(c.method, c.target, true).status, c.status) << c.target;
    EXPECT_EQ(log_, c.log) << c.target;
  }
  log_.clear();
  // Without the blocking header both middlewares run even though no route matches, and only then
  // does the fallback answer.
  EXPECT_EQ(Do("GET", "/api/v1/nothing").body, "fallback");
  EXPECT_EQ(log_, "outer;inner;");
}

// One request object is reused throughout, so the test also checks that each call replaces what
// the call before it left behind.
TEST(SetTarget, SplitsAndDecodes) {
  httpd::Request r;
  ASSERT_TRUE(httpd::SetTarget(r, "GET", "/a%20b/c?x=%41"));
  // The raw path keeps its escapes while path is decoded. The query is split off first and stays
  // encoded.
  EXPECT_EQ(r.raw_path, "/a%20b/c");
  EXPECT_EQ(r.path, "/a b/c");
  EXPECT_EQ(r.query, "x=%41");
  EXPECT_FALSE(r.absolute_form);
  r.header.Set("Host", "h:1");
  EXPECT_EQ(r.Host(), "h:1");
  // A full URL as target carries its own authority, which takes precedence over the Host header
  // set above.
  ASSERT_TRUE(httpd::SetTarget(r, "GET", "http://127.0.0.1:4340/p"));
  EXPECT_EQ(r.path, "/p");
  EXPECT_TRUE(r.absolute_form);
  EXPECT_EQ(r.Host(), "127.0.0.1:4340");
  // A URL without a path gets "/", and the query still starts at the question mark.
  ASSERT_TRUE(httpd::SetTarget(r, "GET", "http://a.example:9?q=1"));
  EXPECT_EQ(r.path, "/");
  EXPECT_EQ(r.query, "q=1");
  EXPECT_EQ(r.Host(), "a.example:9");
  ASSERT_TRUE(httpd::SetTarget(r, "GET", "http://"));
  EXPECT_EQ(r.Host(), "") << "an empty authority is not replaced by the header";
  // Back to a plain path, so the Host header, still in place from earlier, counts again.
  ASSERT_TRUE(httpd::SetTarget(r, "GET", "/x"));
  EXPECT_EQ(r.Host(), "h:1");
  // The part before "://" must be a real scheme: neither one with a slash in it nor an empty one
  // is accepted.
  EXPECT_FALSE(httpd::SetTarget(r, "GET", "a/b://c/d"));
  EXPECT_FALSE(httpd::SetTarget(r, "GET", "://c/d"));
  // An escape needs two hexadecimal digits, so a wrong digit and an escape cut off by the end of
  // the target both fail the call.
  EXPECT_FALSE(httpd::SetTarget(r, "GET", "/bad%zz"));
  EXPECT_FALSE(httpd::SetTarget(r, "GET", "/trunc%4"));
  EXPECT_FALSE(httpd::SetTarget(r, "GET", "*"));
}

}  // namespace
