// The URL policy: the decision table, and every spelling of the blocked addresses refused.
#include <gtest/gtest.h>

#include <filesystem>

#include "storyboard/url.h"
#include "support/support.h"

namespace storyboard {
namespace {

// Checks which addresses the URL policy lets through and the exact message for those it refuses.
// Full URLs go through check, which flattens the result of CheckURL to "ok" or the error text so
// that tables can compare plain strings. Bare host names go to rejectMetadataHost and raw address
// bytes to rejectAddress, and these give the same messages for link-local and metadata targets.
// The file URL tests work on files written to a scratch directory, because the verdict depends on
// what exists there.
std::string check(const std::string& url, bool allowFile = false, const std::string& root = "") {
  auto r = CheckURL(url, allowFile, root);
  return r ? "ok" : r.error().message();
}

// For http and https, loopback and private addresses pass; link-local and metadata addresses do
// not. Text before a first colon is read as a scheme, so "localhost:3000" is refused for its
// scheme "localhost", whereas "example.com/path" has none and is refused as not absolute.
TEST(CheckURL, DecisionTable) {
  frimtest::Scratch ws;
  ws.Write("index.html", "<p>hi</p>");
  ws.Write("sub dir/page.html", "x");
  // The root is passed as the scratch directory reports it, while the URLs below use the canonical
  // path. If the two differ, for example through a symbolic link, the "ok" rows hold only when
  // both sides are resolved before they are compared.
  const std::string root = ws.path();
  const std::string inside = std::filesystem::canonical(ws.path()).string() + "/index.html";
  struct Case {
    std::string url;
    bool allowFile;
    std::string root;
    // A file URL needs allowFile, a root, and a host that is empty or names the local machine;
    // allowFile opens no other scheme, as the ftp row shows. Its path is percent-decoded
    // ("sub%20dir" finds "sub dir") and must resolve to something that exists under the root. A
    // missing file gets the same message as one outside, so the answer does not tell them apart.
    std::string want;
  } cases[] = {
      {"https://example.com/a/b?c=d#e", false, "", "ok"},
      {"HTTPS://Example.COM/", false, "", "ok"},
      {"http://localhost:3000/", false, "", "ok"},
      {"http://127.0.0.1:4173/", false, "", "ok"},
      {"http://10.0.0.8/", false, "", "ok"},
      {"http://192.168.1.1/", false, "", "ok"},
      {"http://[::1]:8080/", false, "", "ok"},
      {"http://example.com/path with space/{x}|y", false, "", "ok"},
      {"http://169.254.169.254/latest/meta-data/", false, "", "link-local address is not allowed"},
      {"http://[fd00:ec2::254]/", false, "", "metadata address is not allowed"},
      {"http:///path", false, "", "missing host"},
      {"http://:80/", false, "", "missing host"},
      {"example.com/path", false, "", "must be an absolute http(s) url"},
      {"", false, "", "must be an absolute http(s) url"},
      {"//example.com/", false, "", "must be an absolute http(s) url"},
      {"localhost:3000", false, "", "scheme \"localhost\" is not allowed"},
      {"ftp://example.com/", true, root, "scheme \"ftp\" is not allowed"},
      {"javascript:alert(1)", false, "", "scheme \"javascript\" is not allowed"},
      {"data:text/html,hi", false, "", "scheme \"data\" is not allowed"},
      {"FILE://" + inside, false, root, "file urls are disabled"},
      {"file://" + inside, false, root, "file urls are disabled"},
      {"file://" + inside, true, "", "file urls need a workspace"},
      {"file://example.com" + inside, true, root, "file url host is not allowed"},
      {"file://localhost" + inside, true, root, "ok"},
      {"file://127.0.0.1" + inside, true, root, "ok"},
      {"file://[::1]" + inside, true, root, "ok"},
      {"file://" + inside, true, root, "ok"},
      {"file://" + std::filesystem::canonical(ws.path()).string() + "/sub%20dir/page.html", true, root, "ok"},
      {"file:///etc/passwd", true, root, "file url escapes workspace"},
      {"file://" + inside + "/../../../etc/passwd", true, root, "file url escapes workspace"},
      {"file://" + std::filesystem::canonical(ws.path()).string() + "/missing.html", true, root,
       "file url escapes workspace"},
      {"file:index.html", true, root, "file url escapes workspace"},  // the browser reads it as /index.html
      {"file://" + inside + "%00.png", true, root, "file url escapes workspace"},
  };
  for (const auto& c : cases) EXPECT_EQ(check(c.url, c.allowFile, c.root), c.want) << c.url;
}

// Paths with empty segments (a trailing slash, a doubled slash, nothing at all) are judged
// like any other path rather than read from two unrelated buffers.
TEST(CheckURL, FileURLsWithEmptyPathSegments) {
  frimtest::Scratch ws;
  ws.Write("index.html", "<p>hi</p>");
  ws.Write("site/index.html", "<p>hi</p>");
  const std::string root = ws.path();
  const std::string top = std::filesystem::canonical(ws.path()).string();
  // Repeated slashes collapse, and an encoded %2F behaves like a slash. A directory is as
  // acceptable as a file, including the root itself, and the query and fragment play no part. Dot
  // segments are resolved before the comparison: "/site/../../" climbs from site to the root and
  // then to its parent, so it is refused.
  const std::pair<std::string, std::string> cases[] = {
      {"file://" + top + "/site/", "ok"},
      {"file://" + top + "/", "ok"},
      {"file://" + top + "//index.html", "ok"},
      {"file://" + top + "/site//", "ok"},
      {"file://localhost" + top + "/site/", "ok"},
      {"file:///" + top + "/index.html", "ok"},  // four slashes: still the same absolute path
      {"file:////etc/passwd", "file url escapes workspace"},
      {"file://///etc/passwd", "file url escapes workspace"},
      {"file:///etc/", "file url escapes workspace"},
      {"file:///", "file url escapes workspace"},
      {"file://", "file url escapes workspace"},
      {"file:", "file url escapes workspace"},
      {"file:/", "file url escapes workspace"},
      {"file://localhost/", "file url escapes workspace"},
      {"file://" + top + "/missing/", "file url escapes workspace"},
      {"file://" + top + "/site/../../", "file url escapes workspace"},
      {"file://" + top + "/%2F/", "ok"},
      {"file://" + top + "/?q#f", "ok"},
      {"file://" + top + "//site//index.html", "ok"},
      {"file://///etc//passwd", "file url escapes workspace"},
      {"file://localhost//etc/", "file url escapes workspace"},
      {"file://" + top + "/site//../../", "file url escapes workspace"},
  };
  // The flag and the root are valid in each row, which leaves the host and path to decide the
  // result.
  for (const auto& [url, want] : cases) EXPECT_EQ(check(url, true, root), want) << url;
}

TEST(CheckURL, EverySpellingOfTheBlockedAddressesIsRefused) {
  const std::string linkLocal = "link-local address is not allowed";
  // The name is matched without regard to case, after decoding and without its trailing dot. Names
  // below metadata.google.internal are refused as well, and so is the single label "metadata".
  const std::string metaHost = "metadata host is not allowed";
  // These are single addresses, not ranges. They sit outside the link-local blocks and so need a
  // check of their own.
  const std::string metaAddr = "metadata address is not allowed";
  // Some literals are split in two because a \x escape takes in as many hex digits as follow it:
  // "\x82" "254" written as one string would be read as a single oversized escape. The same goes
  // for "\x8D" before "etadata", since e is a hex digit. User info, ports, paths and surrounding
  // spaces are there to show that they do not change which host is judged.
  const std::pair<const char*, std::string> cases[] = {
      // 169.254.169.254 in the browser's IPv4 notations
      {"http://169.254.169.254/", linkLocal},
      {"http://2852039166/", linkLocal},
      {"http://0xA9FEA9FE/", linkLocal},
      {"http://0xa9fea9fe/", linkLocal},
      {"http://0251.0376.0251.0376/", linkLocal},
      {"http://0xA9.0xFE.0xA9.0xFE/", linkLocal},
      {"http://169.254.43518/", linkLocal},
      {"http://169.16689662/", linkLocal},
      {"http://0251.254.169.254/", linkLocal},
      {"http://169.254.169.254./", linkLocal},
      {"http://2852039166./", linkLocal},
      {"http://00000000251.0376.0251.0376/", linkLocal},
      {"http://169.254.1.1:8080/", linkLocal},
      {"http://169.254.0.0/", linkLocal},
      {"http://169.254.255.255/", linkLocal},
      {"http://user:pw@169.254.169.254/", linkLocal},
      {"http://example.com@169.254.169.254/", linkLocal},
      {"https://169.254.169.254/", linkLocal},
      {"HTTP://169.254.169.254/", linkLocal},
      // escapes, full-width forms and the browser's own clean-up
      {"http://%31%36%39.254.169.254/", linkLocal},
      {"http://169%2E254%2E169%2E254/", linkLocal},
      {"http://\xEF\xBC\x91\xEF\xBC\x96\xEF\xBC\x99\xEF\xBC\x8E" "254.169.254/", linkLocal},  // full-width "169."
      {"http://169\xE3\x80\x82" "254\xE3\x80\x82" "169\xE3\x80\x82" "254/", linkLocal},  // ideographic full stops
      {"http://169.254.\n169.254/", linkLocal},
      {"http://169.254.\t169.254/", linkLocal},
      {"  http://169.254.169.254/  ", linkLocal},
      {"http://169.254.169.254\\@example.com/", linkLocal},  // the browser reads "\" as "/"
      {"http:\\\\169.254.169.254\\", linkLocal},
      // IPv6 forms
      {"http://[::ffff:169.254.169.254]/", linkLocal},
      {"http://[::ffff:a9fe:a9fe]/", linkLocal},
      {"http://[0:0:0:0:0:ffff:a9fe:a9fe]/", linkLocal},
      {"http://[fe80::1]/", linkLocal},
      {"http://[FE80::abcd]/", linkLocal},
      {"http://[febf::1]/", linkLocal},
      {"http://[ff02::1]/", linkLocal},
      {"http://[ff12::1]/", linkLocal},
      {"http://[fd00:ec2::254]/", metaAddr},
      {"http://[FD00:0EC2:0000:0000:0000:0000:0000:0254]/", metaAddr},
      {"http://[fd00:ec2:0::254]:80/", metaAddr},
      // the metadata services outside 169.254/16, in the same notations
      {"http://100.100.100.200/latest/meta-data/", metaAddr},
      {"http://1684301000/", metaAddr},
      {"http://0x646464C8/", metaAddr},
      {"http://0144.0144.0144.0310/", metaAddr},
      {"http://0x64.0x64.0x64.0xc8/", metaAddr},
      {"http://100.100.25800/", metaAddr},
      {"http://100.6579400/", metaAddr},
      {"http://100.100.100.200./", metaAddr},
      {"http://%31%30%30.100.100.200/", metaAddr},
      {"http://100\xE3\x80\x82" "100\xE3\x80\x82" "100\xE3\x80\x82" "200/", metaAddr},
      {"http://[::ffff:100.100.100.200]/", metaAddr},
      {"http://[::ffff:6464:64c8]/", metaAddr},
      {"http://168.63.129.16/machine?comp=goalstate", metaAddr},
      {"http://2822734096/", metaAddr},
      {"http://0xA83F8110/", metaAddr},
      {"http://0250.077.0201.020/", metaAddr},
      {"http://168.63.33040/", metaAddr},
      {"http://168.4161808/", metaAddr},
      {"http://168.63.129.16.:32526/", metaAddr},
      {"http://[::ffff:168.63.129.16]/", metaAddr},
      {"http://[0:0:0:0:0:ffff:a83f:8110]/", metaAddr},
      {"https://user@168.63.129.16/", metaAddr},
      // link-local multicast over IPv4
      {"http://224.0.0.1/", linkLocal},
      {"http://224.0.0.251/", linkLocal},
      {"http://3758096385/", linkLocal},
      // the metadata host name
      {"http://metadata.google.internal/computeMetadata/v1/", metaHost},
      {"http://METADATA.Google.Internal/", metaHost},
      {"http://metadata.google.internal./", metaHost},
      {"http://x.metadata.google.internal/", metaHost},
      {"http://metadata.google.internal:80/", metaHost},
      {"http://metadata/computeMetadata/v1/", metaHost},
      {"http://metadata./", metaHost},
      {"http://%6detadata.google.internal/", metaHost},
      {"http://\xEF\xBD\x8D" "etadata.google.internal/", metaHost},  // full-width m
  };
  for (const auto& [url, want] : cases) EXPECT_EQ(check(url), want) << url;
}

TEST(CheckURL, NeighboursOfTheBlockedAddressesPass) {
  for (const char* url : {"http://169.253.255.255/", "http://169.255.0.0/", "http://224.0.1.1/",
                          "http://[fec0::1]/", "http://[ff05::1]/", "http://[fd00:ec2::253]/",
                          "http://metadata.google.internal.example.com/", "http://notmetadata.google.internal.com/",
                          "http://mymetadata/", "http://1.2.3.4.5/", "http://256.1.1.1/", "http://169.254.169.254.com/",
                          "http://0x/", "http://[::a9fe:a9fe]/", "http://100.100.100.201/", "http://100.100.100.199/",
                          "http://168.63.129.15/", "http://168.63.129.17/", "http://100.64.0.1/"}) {
    EXPECT_EQ(check(url), "ok") << url;
  }
}

// Takes a host without the rest of the URL, with or without brackets and with an optional zone
// such as %eth0. An empty host is accepted here; for whole URLs, CheckURL reports it as "missing
// host".
TEST(RejectMetadataHost, Table) {
  const std::pair<const char*, const char*> cases[] = {
      {"169.254.169.254", "link-local address is not allowed"},
      {"[169.254.169.254]", "link-local address is not allowed"},
      {"0xA9FEA9FE", "link-local address is not allowed"},
      {"[fe80::1]", "link-local address is not allowed"},
      {"fe80::1%eth0", "link-local address is not allowed"},
      {"fd00:ec2::254", "metadata address is not allowed"},
      {"Metadata.Google.Internal", "metadata host is not allowed"},
      {"example.com", nullptr},
      {"127.0.0.1", nullptr},
      {"localhost", nullptr},
      {"", nullptr},
  };
  for (const auto& [host, want] : cases) {
    auto r = rejectMetadataHost(host);
    if (want) {
      // ASSERT leaves the test at the first wrongly accepted host, because r.error() on the next
      // line needs a failed result.
      ASSERT_FALSE(r) << host;
      EXPECT_EQ(r.error().message(), want) << host;
    } else {
      EXPECT_TRUE(r) << host << ": " << r.error().message();
    }
  }
}

// The addresses a host name resolved to, as the browser's request guard hands them over.
TEST(RejectAddress, Table) {
  auto v4 = [](uint8_t a, uint8_t b, uint8_t c, uint8_t d) { return std::string{char(a), char(b), char(c), char(d)}; };
  // Bytes are given as int and converted one by one, since values above 127 would be a narrowing
  // error in a braced list of char.
  auto v6 = [](std::initializer_list<int> bytes) {
    std::string s;
    for (int x : bytes) s += char(x);
    return s;
  };
  const std::string linkLocal = "link-local address is not allowed", meta = "metadata address is not allowed";
  const std::pair<std::string, std::string> cases[] = {
      {v4(169, 254, 169, 254), linkLocal},
      {v4(169, 254, 0, 1), linkLocal},
      {v4(224, 0, 0, 251), linkLocal},
      {v4(100, 100, 100, 200), meta},
      {v4(168, 63, 129, 16), meta},
      {v6({0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff, 169, 254, 169, 254}), linkLocal},
      {v6({0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff, 100, 100, 100, 200}), meta},
      {v6({0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff, 168, 63, 129, 16}), meta},
      {v6({0xfe, 0x80, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1}), linkLocal},
      {v6({0xff, 0x02, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1}), linkLocal},
      {v6({0xfd, 0x00, 0x0e, 0xc2, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0x02, 0x54}), meta},
      {v4(127, 0, 0, 1), ""},
      {v4(10, 0, 0, 8), ""},
      {v4(100, 100, 100, 201), ""},
      {v4(93, 184, 216, 34), ""},
      {v6({0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1}), ""},
      {v6({0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 169, 254, 169, 254}), ""},  // IPv4-compatible: not routed to v4
      {v6({0x20, 0x01, 0x0d, 0xb8, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1}), ""},
      {"", "not an IP address"},
      {"abc", "not an IP address"},
  };
  for (const auto& [addr, want] : cases) {
    auto r = rejectAddress(addr);
    // PrintToString makes the raw bytes readable in a failure message, as they may include zeros
    // and unprintable values.
    EXPECT_EQ(r ? "" : r.error().message(), want) << testing::PrintToString(addr);
  }
}
}  // namespace
}  // namespace storyboard
