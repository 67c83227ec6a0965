// The URL policy. uriparser splits the URL as RFC 3986 does; before that the text is tidied
// the way the browser tidies it (tabs and newlines dropped, backslashes as slashes in
// http/https/file URLs, stray characters escaped), so the host we judge is the host the
// browser would connect to. Hosts are then read as the browser reads them: percent escapes
// and IDNA mapping, every IPv4 number form and one trailing dot. Nothing is resolved.
#include "storyboard/url.h"

#include <arpa/inet.h>
#include <unicode/uidna.h>
#include <uriparser/Uri.h>

#include <array>
#include <cstring>
#include <optional>

#include "base/strings.h"
#include "workspace/workspace.h"

namespace storyboard {

namespace {

// The Google Compute Engine metadata server's name; "metadata" alone reaches it through
// the machine's DNS search domain.
constexpr std::string_view kMetadataHost = "metadata.google.internal";
constexpr std::string_view kMetadataShort = "metadata";

bool isHex(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }
int hexVal(char c) { return c <= '9' ? c - '0' : (c | 0x20) - 'a' + 10; }

std::string percentDecode(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size(); i++) {
    if (s[i] == '%' && i + 2 < s.size() && isHex(s[i + 1]) && isHex(s[i + 2])) {
      out += static_cast<char>(hexVal(s[i + 1]) * 16 + hexVal(s[i + 2]));
      i += 2;
    } else {
      out += s[i];
    }
  }
  return out;
}

std::string range(const UriTextRangeA& r) {
  if (!r.first || !r.afterLast) return "";
  return std::string(r.first, r.afterLast);
}

// The scheme as written before the first ":", or empty when the text has none.
std::string schemeOf(std::string_view s) {
  if (s.empty() || !std::isalpha(static_cast<unsigned char>(s[0]))) return "";
  for (size_t i = 1; i < s.size(); i++) {
    char c = s[i];
    if (c == ':') return std::string(s.substr(0, i));
    if (!std::isalnum(static_cast<unsigned char>(c)) && c != '+' && c != '-' && c != '.') return "";
  }
  return "";
}

// The browser's clean-up before parsing, then escapes for what RFC 3986 does not allow, so
// that uriparser sees the same authority the browser sees.
std::string tidy(std::string_view raw) {
  size_t b = 0, e = raw.size();
  while (b < e && static_cast<unsigned char>(raw[b]) <= 0x20) b++;
  while (e > b && static_cast<unsigned char>(raw[e - 1]) <= 0x20) e--;
  std::string s;
  for (char c : raw.substr(b, e - b)) {
    if (c != '\t' && c != '\n' && c != '\r') s += c;
  }
  std::string scheme = base::ToLowerASCII(schemeOf(s));
  if (scheme == "http" || scheme == "https" || scheme == "file" || scheme == "ws" || scheme == "wss" ||
      scheme == "ftp") {
    for (char& c : s) {
      if (c == '\\') c = '/';
    }
  }
  // Where the authority is: after "scheme://" up to the first "/", "?" or "#".
  size_t authStart = std::string::npos, authEnd = std::string::npos;
  if (!scheme.empty() && s.compare(scheme.size() + 1, 2, "//") == 0) {
    authStart = scheme.size() + 3;
    authEnd = s.find_first_of("/?#", authStart);
    if (authEnd == std::string::npos) authEnd = s.size();
  }
  static constexpr char hex[] = "0123456789ABCDEF";
  std::string out;
  bool sawHash = false;
  for (size_t i = 0; i < s.size(); i++) {
    unsigned char c = static_cast<unsigned char>(s[i]);
    bool inAuth = authStart != std::string::npos && i >= authStart && i < authEnd;
    bool escape = c <= 0x20 || c >= 0x7F || std::strchr("\"<>^`{|}", c) != nullptr;
    if (c == '%' && !(i + 2 < s.size() && isHex(s[i + 1]) && isHex(s[i + 2]))) escape = true;
    if (c == '#') {
      escape = sawHash;
      sawHash = true;
    }
    if ((c == '[' || c == ']') && !inAuth) escape = true;
    if (escape) {
      out += '%';
      out += hex[c >> 4];
      out += hex[c & 0xF];
    } else {
      out += static_cast<char>(c);
    }
  }
  return out;
}

// One IPv4 part in the browser's notations: 0x hex, leading-zero octal, decimal.
std::optional<uint64_t> ipv4Part(std::string_view p) {
  if (p.empty()) return std::nullopt;
  int base = 10;
  if (p.size() >= 2 && p[0] == '0' && (p[1] == 'x' || p[1] == 'X')) {
    base = 16;
    p.remove_prefix(2);
  } else if (p.size() >= 2 && p[0] == '0') {
    base = 8;
    p.remove_prefix(1);
  }
  uint64_t v = 0;
  for (char c : p) {
    int d;
    if (c >= '0' && c <= '9') d = c - '0';
    else if (base == 16 && isHex(c)) d = hexVal(c);
    else return std::nullopt;
    if (d >= base) return std::nullopt;
    v = v * base + d;
    if (v > 0xFFFFFFFFull) return std::nullopt;
  }
  return v;
}

// The host as an IPv4 address, read as the browser reads it: one to four parts, the last
// filling the remaining bytes (169.254.43518, 2852039166), one trailing dot allowed.
std::optional<uint32_t> parseIPv4(std::string_view host) {
  std::vector<std::string> parts = base::Split(host, ".");
  if (parts.size() > 1 && parts.back().empty()) parts.pop_back();
  if (parts.empty() || parts.size() > 4) return std::nullopt;
  std::vector<uint64_t> nums;
  for (const auto& p : parts) {
    auto v = ipv4Part(p);
    if (!v) return std::nullopt;
    nums.push_back(*v);
  }
  uint64_t addr = 0;
  for (size_t i = 0; i + 1 < nums.size(); i++) {
    if (nums[i] > 255) return std::nullopt;
    addr |= nums[i] << (8 * (3 - i));
  }
  const uint64_t last = nums.back();
  if (last >= (1ull << (8 * (5 - nums.size())))) return std::nullopt;
  return static_cast<uint32_t>(addr | last);
}

bool linkLocalV4(uint32_t a) {
  return (a >> 16) == 0xA9FE        // 169.254.0.0/16
         || (a >> 8) == 0xE00000;  // 224.0.0.0/24, link-local multicast
}

// Metadata services outside the link-local range: 100.100.100.200 (one large cloud's metadata
// service) and 168.63.129.16 (another's platform endpoint, which also serves instance data).
bool metadataV4(uint32_t a) { return a == 0x646464C8 || a == 0xA83F8110; }

base::Result<void> rejectV4(uint32_t a) {
  if (linkLocalV4(a)) return base::Fail("link-local address is not allowed");
  if (metadataV4(a)) return base::Fail("metadata address is not allowed");
  return {};
}

// The IPv6 part of the host rule; an IPv4-mapped address counts as the IPv4 address it maps.
base::Result<void> rejectV6(const std::array<unsigned char, 16>& a) {
  static constexpr std::array<unsigned char, 12> mapped = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xFF, 0xFF};
  if (std::equal(mapped.begin(), mapped.end(), a.begin())) {
    return rejectV4((uint32_t(a[12]) << 24) | (uint32_t(a[13]) << 16) | (uint32_t(a[14]) << 8) | a[15]);
  }
  bool linkLocal = (a[0] == 0xFE && (a[1] & 0xC0) == 0x80)      // fe80::/10
                   || (a[0] == 0xFF && (a[1] & 0x0F) == 0x02);  // ffx2::/16
  if (linkLocal) return base::Fail("link-local address is not allowed");
  static constexpr std::array<unsigned char, 16> ec2 = {0xFD, 0x00, 0x0E, 0xC2, 0, 0, 0, 0,
                                                        0,    0,    0,    0,    0, 0, 0x02, 0x54};
  if (a == ec2) return base::Fail("metadata address is not allowed");
  return {};
}

// Lower-case, percent-decoded, IDNA-mapped (full-width digits and dots, circled letters...).
std::string canonicalHost(std::string_view raw) {
  std::string h = percentDecode(raw);
  bool ascii = true;
  for (unsigned char c : h) ascii = ascii && c < 0x80;
  if (ascii) return base::ToLowerASCII(h);
  static UIDNA* idna = [] {
    UErrorCode err = U_ZERO_ERROR;
    UIDNA* p = uidna_openUTS46(UIDNA_NONTRANSITIONAL_TO_ASCII | UIDNA_NONTRANSITIONAL_TO_UNICODE, &err);
    return U_SUCCESS(err) ? p : nullptr;
  }();
  if (!idna) return base::ToLowerASCII(h);
  std::string out(h.size() * 4 + 64, '\0');
  UIDNAInfo info = UIDNA_INFO_INITIALIZER;
  UErrorCode err = U_ZERO_ERROR;
  int32_t n = uidna_nameToASCII_UTF8(idna, h.data(), static_cast<int32_t>(h.size()), out.data(),
                                     static_cast<int32_t>(out.size()), &info, &err);
  // Even a name IDNA refuses is judged by its mapped form; the browser would not load it.
  if (U_FAILURE(err) || n < 0) return base::ToLowerASCII(h);
  out.resize(static_cast<size_t>(n));
  return base::ToLowerASCII(out);
}

struct Uri {
  UriUriA u{};
  bool ok = false;
  explicit Uri(const std::string& text) {
    const char* errPos = nullptr;
    ok = uriParseSingleUriA(&u, text.c_str(), &errPos) == URI_SUCCESS;
  }
  ~Uri() { uriFreeUriMembersA(&u); }
  Uri(const Uri&) = delete;
  Uri& operator=(const Uri&) = delete;
};

}  // namespace

base::Result<void> rejectMetadataHost(const std::string& host) {
  std::string h = canonicalHost(base::Trim(host, "[]"));
  h = std::string(base::Trim(h, "[]"));

  std::string name = h;
  while (!name.empty() && name.back() == '.') name.pop_back();
  if (name == kMetadataHost || name.ends_with("." + std::string(kMetadataHost)) || name == kMetadataShort)
    return base::Fail("metadata host is not allowed");

  if (auto v4 = parseIPv4(h)) return rejectV4(*v4);
  std::string v6text = h.substr(0, h.find('%'));  // a zone does not change the address
  std::array<unsigned char, 16> a{};
  if (inet_pton(AF_INET6, v6text.c_str(), a.data()) == 1) return rejectV6(a);
  return {};
}

base::Result<void> rejectAddress(std::string_view addr) {
  if (addr.size() == 4) {
    auto b = [&](size_t i) { return uint32_t(static_cast<unsigned char>(addr[i])); };
    return rejectV4((b(0) << 24) | (b(1) << 16) | (b(2) << 8) | b(3));
  }
  if (addr.size() == 16) {
    std::array<unsigned char, 16> a{};
    std::memcpy(a.data(), addr.data(), 16);
    return rejectV6(a);
  }
  return base::Fail("not an IP address");
}

base::Result<void> CheckURL(const std::string& url, bool allowFile, const std::string& root) {
  std::string text = tidy(url);
  Uri uri(text);
  if (!uri.ok || !uri.u.scheme.first) return base::Fail("must be an absolute http(s) url");
  std::string scheme = base::ToLowerASCII(range(uri.u.scheme));
  const bool hasAuthority = uri.u.hostText.first != nullptr;
  std::string host = range(uri.u.hostText);

  if (scheme == "http" || scheme == "https") {
    if (!hasAuthority || host.empty()) return base::Fail("missing host");
    return rejectMetadataHost(host);
  }
  if (scheme == "file") {
    if (!allowFile) return base::Fail("file urls are disabled");
    if (root.empty()) return base::Fail("file urls need a workspace");
    std::string h = base::ToLowerASCII(base::Trim(host, "[]"));
    if (!h.empty() && h != "localhost" && h != "127.0.0.1" && h != "::1") return base::Fail("file url host is not allowed");
    // The browser reads every file URL path from the top of the file system (file:x is /x).
    // Segment by segment: uriparser points an empty segment at a constant of its own, not
    // into our text, so the first and last segment cannot bound one range of it.
    std::string path;
    for (const UriPathSegmentA* seg = uri.u.pathHead; seg; seg = seg->next) path += "/" + percentDecode(range(seg->text));
    if (path.empty()) path = "/";
    if (!workspace::Confine(root, path)) return base::Fail("file url escapes workspace");
    return {};
  }
  return base::Fail("scheme " + base::Quote(scheme) + " is not allowed");
}

}  // namespace storyboard
