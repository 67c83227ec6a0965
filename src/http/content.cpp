/*
 * Serves seekable content over HTTP with conditional requests, byte ranges and a guessed content
 * type. ServeFile wraps a descriptor in a Content and passes it to ServeContent, which checks the
 * preconditions first, because they may finish the reply or discard the Range header. It then
 * settles the type, which multipart part heads repeat, and resolves the ranges. The whole body
 * length is worked out before WriteHeader, so headers have to be complete by then. Content is read
 * through read_at at explicit offsets, and modification times are compared in whole seconds.
 */
#include "http/content.h"

#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <random>

#include "base/fs.h"
#include "base/strings.h"
#include "http/mime.h"

namespace httpd {

std::string TypeByExtension(std::string_view ext) { return MimeByExtension(ext); }

namespace {

bool HasPrefixFold(std::string_view s, std::string_view p) {
  return s.size() >= p.size() && EqualFold(s.substr(0, p.size()), p);
}

// An HTML signature is the tag name followed by a space or ">".
bool HTMLSig(std::string_view data, std::string_view sig) {
  // A tag that ends the data is rejected too, since the byte after it decides: "<B>" matches "<B",
  // but "<Body" does not, and has to match "<BODY" instead.
  if (!HasPrefixFold(data, sig) || data.size() <= sig.size()) return false;
  char c = data[sig.size()];
  return c == ' ' || c == '>';
}

// Looks for a brand starting with "mp4" in a leading ftyp box. A box length of 24 gives brands at
// offsets 8, 16 and 20, with 12 skipped. The box must lie wholly within the data given, which
// DetectContentType has cut to 512 bytes.
bool IsMP4(std::string_view d) {
  if (d.size() < 12) return false;
  // Big-endian length. The uint8_t casts keep bytes of 0x80 and above from being sign-extended
  // where char is signed.
  uint32_t box = (uint32_t(uint8_t(d[0])) << 24) | (uint32_t(uint8_t(d[1])) << 16) | (uint32_t(uint8_t(d[2])) << 8) |
                 uint32_t(uint8_t(d[3]));
  if (box % 4 != 0 || d.size() < box || d.substr(4, 4) != "ftyp") return false;
  for (size_t st = 8; st + 3 <= box; st += 4) {
    if (st == 12) continue;  // the minor version
    if (d.substr(st, 3) == "mp4") return true;
  }
  return false;
}

}  // namespace

// The first matching signature wins, and empty data falls through to plain text. Only the HTML and
// XML tests skip leading white space; the other signatures must sit at the very first byte.
std::string DetectContentType(std::string_view data) {
  if (data.size() > 512) data = data.substr(0, 512);
  std::string_view ws = data;
  while (!ws.empty() && (ws[0] == '\t' || ws[0] == '\n' || ws[0] == '\x0c' || ws[0] == '\r' || ws[0] == ' '))
    ws.remove_prefix(1);
  static constexpr std::string_view kHTML[] = {"<!DOCTYPE HTML", "<HTML", "<HEAD", "<SCRIPT", "<IFRAME", "<H1",
                                               "<DIV",           "<FONT", "<TABLE", "<A",     "<STYLE",  "<TITLE",
                                               "<B",             "<BODY", "<BR",    "<P",     "<!--"};
  for (auto sig : kHTML)
    if (HTMLSig(ws, sig)) return "text/html; charset=utf-8";
  if (ws.starts_with("<?xml")) return "text/xml; charset=utf-8";
  auto starts = [&](std::string_view p) { return data.starts_with(p); };
  if (starts("%PDF-")) return "application/pdf";
  if (starts("%!PS-Adobe-")) return "application/postscript";
  // Byte order marks must be tested before the control-byte scan at the end: UTF-16 text usually
  // contains zero bytes, which that scan would take for binary.
  if (starts("\xFE\xFF")) return "text/plain; charset=utf-16be";
  if (starts("\xFF\xFE")) return "text/plain; charset=utf-16le";
  if (starts("\xEF\xBB\xBF")) return "text/plain; charset=utf-8";
  // The explicit length is needed because these signatures contain NULs; built from a plain
  // literal, the view would end at the first one and, being empty, match everything.
  if (starts(std::string_view("\x00\x00\x01\x00", 4)) || starts(std::string_view("\x00\x00\x02\x00", 4)))
    return "image/x-icon";
  if (starts("BM")) return "image/bmp";
  if (starts("GIF87a") || starts("GIF89a")) return "image/gif";
  if (starts("\x89PNG\r\n\x1A\n")) return "image/png";
  if (starts("\xFF\xD8\xFF")) return "image/jpeg";
  if (data.size() >= 14 && starts("RIFF") && data.substr(8, 6) == "WEBPVP") return "image/webp";
  if (data.size() >= 12 && starts("RIFF") && data.substr(8, 4) == "WAVE") return "audio/wave";
  if (data.size() >= 12 && starts("RIFF") && data.substr(8, 4) == "AVI ") return "video/avi";
  if (starts("ID3")) return "audio/mpeg";
  if (starts(std::string_view("OggS\x00", 5))) return "application/ogg";
  if (IsMP4(data)) return "video/mp4";
  if (starts("\x1A\x45\xDF\xA3")) return "video/webm";
  if (starts("PK\x03\x04")) return "application/zip";
  if (starts("\x1F\x8B\x08")) return "application/x-gzip";
  if (starts(std::string_view("\x00\x61\x73\x6D", 4))) return "application/wasm";
  // Tab, LF, FF, CR and ESC are the control bytes still accepted as text. The unsigned type
  // matters: as a negative char, a byte such as 0xE9 would pass for a value below 0x08.
  for (unsigned char c : data) {
    if (c <= 0x08 || c == 0x0B || (c >= 0x0E && c <= 0x1A) || (c >= 0x1C && c <= 0x1F))
      return "application/octet-stream";
  }
  return "text/plain; charset=utf-8";
}

// Day and month names come from fixed tables rather than strftime, so the header stays English
// whatever the locale.
std::string FormatHTTPDate(SysTime t) {
  time_t s = std::chrono::system_clock::to_time_t(t);
  struct tm tm;
  gmtime_r(&s, &tm);
  static constexpr const char* kDays[] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
  static constexpr const char* kMonths[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                            "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
  char buf[64];
  std::snprintf(buf, sizeof buf, "%s, %02d %s %04d %02d:%02d:%02d GMT", kDays[tm.tm_wday], tm.tm_mday,
                kMonths[tm.tm_mon], tm.tm_year + 1900, tm.tm_hour, tm.tm_min, tm.tm_sec);
  return buf;
}

// Tries the three HTTP date forms in turn, each with a fresh tm so a failed attempt leaves nothing
// behind. Text left over after a match counts as a failure, and timegm reads the fields as UTC
// regardless of the local time zone.
std::optional<SysTime> ParseHTTPDate(std::string_view s) {
  std::string str(s);
  for (const char* f : {"%a, %d %b %Y %H:%M:%S GMT", "%A, %d-%b-%y %H:%M:%S GMT", "%a %b %e %H:%M:%S %Y"}) {
    struct tm tm {};
    const char* end = strptime(str.c_str(), f, &tm);
    if (end && *end == '\0') return std::chrono::system_clock::from_time_t(timegm(&tm));
  }
  return std::nullopt;
}

namespace {

// A run of decimal digits; values beyond 64 bits saturate, as a position that large is still
// a position, just past the end of any file.
bool ParseDigits(std::string_view s, int64_t& v) {
  if (s.empty()) return false;
  v = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return false;
    // Tests before multiplying, so v never overflows. With v at 922337203685477580, a next digit
    // of 7 still fits exactly, while 8 saturates; once saturated, v stays there for the remaining
    // digits.
    if (v > (INT64_MAX - (c - '0')) / 10) {
      v = INT64_MAX;
    } else {
      v = v * 10 + (c - '0');
    }
  }
  return true;
}

}  // namespace

// Returns ranges already clipped to the content, in the order asked. An empty list means "send it
// all". For size 1000, "bytes=-300" gives start 700, length 300, and "bytes=900-2000" gives start
// 900, length 100. One malformed entry rejects the entire header.
base::Result<std::vector<ByteRange>> ParseRange(std::string_view s, int64_t size) {
  std::vector<ByteRange> ranges;
  if (s.empty()) return ranges;
  constexpr std::string_view kPrefix = "bytes=";
  if (!s.starts_with(kPrefix)) return base::Fail("invalid range");
  bool no_overlap = false;
  for (auto& part : base::Split(s.substr(kPrefix.size()), ",")) {
    std::string_view ra = base::Trim(part, " \t");
    if (ra.empty()) continue;
    auto dash = ra.find('-');
    if (dash == std::string_view::npos) return base::Fail("invalid range");
    std::string_view start = base::Trim(ra.substr(0, dash), " \t"), end = base::Trim(ra.substr(dash + 1), " \t");
    ByteRange r;
    if (start.empty()) {
      // "-n": the last n bytes; "-0", or any suffix of an empty file, selects nothing.
      int64_t n;
      if (!ParseDigits(end, n)) return base::Fail("invalid range");
      if (n == 0 || size == 0) {
        no_overlap = true;
        continue;
      }
      if (n > size) n = size;
      r.start = size - n;
      r.length = size - r.start;
    } else {
      int64_t i;
      if (!ParseDigits(start, i)) return base::Fail("invalid range");
      // An open end such as "500-" keeps this maximum and is clipped to the last byte below.
      int64_t e = INT64_MAX;
      if (!end.empty() && (!ParseDigits(end, e) || i > e)) return base::Fail("invalid range");
      if (i >= size) {
        no_overlap = true;
        continue;
      }
      r.start = i;
      if (e >= size) e = size - 1;
      r.length = e - r.start + 1;
    }
    ranges.push_back(r);
  }
  // Entries beyond the end are dropped quietly while at least one other is usable. The OutOfRange
  // kind lets ServeContent tell this case from a syntax error and report the real size.
  if (no_overlap && ranges.empty()) {
    return base::Fail(base::Error("invalid range: failed to overlap", base::Kind::OutOfRange));
  }
  return ranges;
}

namespace {

// None means no condition applied, either because the header was missing or because its date was
// unusable; it passes just as True does.
enum class Cond { None, True, False };

// HTTP dates carry no fractions. Without dropping them here, a file changed at 10.7 s would look
// newer than the 10 s date the client got from us.
std::optional<int64_t> Seconds(const std::optional<SysTime>& t) {
  if (!t) return std::nullopt;
  return std::chrono::duration_cast<std::chrono::seconds>(t->time_since_epoch()).count();
}

// Preconditions in the order RFC 9110 gives them. Returns true when the reply is already written;
// range is cleared when If-Range says the client's copy is stale.
bool CheckPreconditions(ResponseWriter& w, Request& r, std::optional<SysTime> modtime, std::string& range) {
  bool get_or_head = r.method == "GET" || r.method == "HEAD";
  auto mod = Seconds(modtime);

  Cond c = Cond::None;
  // We send no entity tags, so only "*" can match an If-Match.
  if (std::string im = r.header.Get("If-Match"); !im.empty()) {
    c = base::TrimSpace(im) == "*" ? Cond::True : Cond::False;
  } else if (std::string ius = r.header.Get("If-Unmodified-Since"); !ius.empty() && mod) {
    if (auto t = ParseHTTPDate(ius)) c = *mod <= *Seconds(t) ? Cond::True : Cond::False;
  }
  if (c == Cond::False) {
    w.WriteHeader(412);
    return true;
  }

  // A 304 has no body, so headers describing one are removed; Last-Modified stays.
  auto not_modified = [&] {
    auto& h = w.header();
    h.Del("Content-Type");
    h.Del("Content-Length");
    h.Del("Content-Encoding");
    w.WriteHeader(304);
  };
  // Any If-None-Match hides If-Modified-Since, even when its tags cannot match and the content is
  // sent in full.
  if (std::string inm = r.header.Get("If-None-Match"); !inm.empty()) {
    if (base::TrimSpace(inm) == "*") {
      if (get_or_head) {
        not_modified();
      } else {
        w.WriteHeader(412);
      }
      return true;
    }
  } else if (std::string ims = r.header.Get("If-Modified-Since"); get_or_head && !ims.empty() && mod) {
    if (auto t = ParseHTTPDate(ims); t && *mod <= *Seconds(t)) {
      not_modified();
      return true;
    }
  }

  range = r.header.Get("Range");
  if (!range.empty() && get_or_head) {
    if (std::string ir = r.header.Get("If-Range"); !ir.empty()) {
      bool fresh = false;
      // A quoted or W/ value is an entity tag, which cannot match here. A date must equal the
      // modification time exactly; otherwise the range is dropped and the whole content goes out,
      // so the client never joins pieces of two versions.
      if (ir[0] != '"' && !ir.starts_with("W/") && mod) {
        if (auto t = ParseHTTPDate(ir)) fresh = *mod == *Seconds(t);
      }
      if (!fresh) range.clear();
    }
  }
  return false;
}

// Keeps the dot: "a.tar.gz" gives ".gz". The directory part is cut first, so "v1.2/readme" gives
// an empty string.
std::string Ext(std::string_view name) {
  auto slash = name.find_last_of('/');
  if (slash != std::string_view::npos) name = name.substr(slash + 1);
  auto dot = name.find_last_of('.');
  return dot == std::string_view::npos ? "" : std::string(name.substr(dot));
}

// Copies [start, start+len) of the content to w; false when reading or the client failed.
bool Copy(ResponseWriter& w, const Content& c, int64_t start, int64_t len) {
  std::string buf(64 * 1024, '\0');
  while (len > 0) {
    size_t want = static_cast<size_t>(std::min<int64_t>(len, static_cast<int64_t>(buf.size())));
    auto n = c.read_at(start, buf.data(), want);
    // Zero bytes before len is used up means the content is shorter than its stated size, so stop
    // instead of looping forever.
    if (!n || *n == 0) return false;
    if (!w.Write(std::string_view(buf.data(), *n))) return false;
    start += static_cast<int64_t>(*n);
    len -= static_cast<int64_t>(*n);
  }
  return true;
}

// The last position is inclusive, hence the minus one: start 700, length 300 of 1000 gives "bytes
// 700-999/1000".
std::string ContentRange(const ByteRange& r, int64_t size) {
  return "bytes " + std::to_string(r.start) + "-" + std::to_string(r.start + r.length - 1) + "/" +
         std::to_string(size);
}

std::string Boundary() {
  static constexpr char kHex[] = "0123456789abcdef";
  std::random_device rd;
  std::string b;
  for (int i = 0; i < 30; ++i) b += kHex[rd() % 16];
  return b;
}

}  // namespace

void ServeContent(ResponseWriter& w, Request& r, std::string_view name, std::optional<SysTime> modtime,
                  const Content& content) {
  // The epoch means "unknown", as it does for embedded files.
  if (modtime && modtime->time_since_epoch().count() <= 0) modtime.reset();
  // Set before the preconditions run, so that a 304 carries it as well.
  if (modtime) w.header().Set("Last-Modified", FormatHTTPDate(*modtime));

  std::string range;
  if (CheckPreconditions(w, r, modtime, range)) return;

  std::string ctype = w.header().Get("Content-Type");
  if (!w.header().Has("Content-Type")) {
    ctype = TypeByExtension(Ext(name));
    if (ctype.empty()) {
      std::string head(static_cast<size_t>(std::min<int64_t>(content.size, 512)), '\0');
      size_t got = 0;
      // read_at may return less than asked, so keep reading until the sample is full or the
      // content ends.
      while (got < head.size()) {
        auto n = content.read_at(static_cast<int64_t>(got), head.data() + got, head.size() - got);
        if (!n) {
          Error(w, "seeker can't seek", 500);
          return;
        }
        if (*n == 0) break;
        got += *n;
      }
      head.resize(got);
      ctype = DetectContentType(head);
    }
    w.header().Set("Content-Type", ctype);
  }

  const int64_t size = content.size;
  auto ranges = ParseRange(range, size);
  if (!ranges) {
    if (ranges.error().Is(base::Kind::OutOfRange)) w.header().Set("Content-Range", "bytes */" + std::to_string(size));
    Error(w, ranges.error().message(), 416);
    return;
  }
  // Overlapping ranges count repeatedly: "bytes=0-,0-" on 1000 bytes sums to 2000 and becomes a
  // plain 200.
  int64_t sum = 0;
  for (auto& ra : *ranges) sum += ra.length;
  if (sum > size) ranges->clear();  // asking for more than the whole: send the whole

  int code = 200;
  int64_t send_size = size;
  std::vector<std::string> part_heads;
  std::string boundary;
  if (ranges->size() == 1) {
    code = 206;
    send_size = (*ranges)[0].length;
    w.header().Set("Content-Range", ContentRange((*ranges)[0], size));
  } else if (ranges->size() > 1) {
    code = 206;
    boundary = Boundary();
    send_size = 0;
    // Part heads are built ahead because their sizes belong in Content-Length. From the second on,
    // each starts with the line break that closes the previous part's data.
    for (size_t i = 0; i < ranges->size(); ++i) {
      std::string head = i == 0 ? "" : "\r\n";
      head += "--" + boundary + "\r\nContent-Range: " + ContentRange((*ranges)[i], size) +
              "\r\nContent-Type: " + ctype + "\r\n\r\n";
      send_size += static_cast<int64_t>(head.size()) + (*ranges)[i].length;
      part_heads.push_back(std::move(head));
    }
    // Must match the closing line written at the end byte for byte, or the announced length would
    // be wrong.
    send_size += static_cast<int64_t>(("\r\n--" + boundary + "--\r\n").size());
    w.header().Set("Content-Type", "multipart/byteranges; boundary=" + boundary);
  }
  w.header().Set("Accept-Ranges", "bytes");
  if (w.header().Get("Content-Encoding").empty()) w.header().Set("Content-Length", std::to_string(send_size));
  w.WriteHeader(code);
  if (r.method == "HEAD") return;

  // Only a multipart reply has a boundary, so an empty one means a single stretch: the whole
  // content or one range.
  if (boundary.empty()) {
    int64_t start = ranges->empty() ? 0 : (*ranges)[0].start;
    Copy(w, content, start, send_size);
    return;
  }
  for (size_t i = 0; i < ranges->size(); ++i) {
    if (!w.Write(part_heads[i])) return;
    if (!Copy(w, content, (*ranges)[i].start, (*ranges)[i].length)) return;
  }
  w.Write("\r\n--" + boundary + "--\r\n");
}

// Borrows fd: it must stay open until this returns and is not closed here. Reading with pread
// leaves the descriptor's file position alone.
void ServeFile(ResponseWriter& w, Request& r, std::string_view name, int fd) {
  struct stat st;
  if (::fstat(fd, &st) != 0) {
    Error(w, "500 Internal Server Error", 500);
    return;
  }
  auto mod = SysTime(std::chrono::duration_cast<SysTime::duration>(std::chrono::seconds(st.st_mtim.tv_sec) +
                                                                   std::chrono::nanoseconds(st.st_mtim.tv_nsec)));
  Content c;
  // The size is fixed here; bytes appended to the file later are not sent.
  c.size = st.st_size;
  c.read_at = [fd](int64_t off, char* buf, size_t n) -> base::Result<size_t> {
    for (;;) {
      ssize_t got = ::pread(fd, buf, n, off);
      if (got >= 0) return static_cast<size_t>(got);
      if (errno != EINTR) return base::Fail(base::PathError("read", "", errno));
    }
  };
  ServeContent(w, r, name, mod, c);
}

}  // namespace httpd
