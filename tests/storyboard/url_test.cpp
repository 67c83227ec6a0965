// The URL policy: the decision table, and every spelling of the blocked addresses refused.
#include <gtest/gtest.h>

#include <filesystem>

#include "storyboard/url.h"
#include "support/support.h"

namespace storyboard {
namespace {

std::string check(const std::string& url, bool allowFile = false, const std::string& root = "") {
  auto r = CheckURL(url, allowFile, root);
  return r ? "ok" : r.error().message();
}

TEST(CheckURL, DecisionTable) {
  frimtest::Scratch ws;
  ws.Write("index.html", "<p>hi</p>");
  ws.Write("sub dir/page.html", "x");
  const std::string root = ws.path();
  const std::string inside = std::filesystem::canonical(ws.path()).string() + "/index.html";
  struct Case {
    std::string url;
    bool allowFile;
    std::string root;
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
  };
  for (const auto& [url, want] : cases) EXPECT_EQ(check(url, true, root), want) << url;
}

TEST(CheckURL, EverySpellingOfTheBlockedAddressesIsRefused) {
  const std::string linkLocal = "link-local address is not allowed";
  const std::string metaHost = "metadata host is not allowed";
  const std::string metaAddr = "metadata address is not allowed";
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
                          "http://0x/", "http://[::a9fe:a9fe]/"}) {
    EXPECT_EQ(check(url), "ok") << url;
  }
}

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
      ASSERT_FALSE(r) << host;
      EXPECT_EQ(r.error().message(), want) << host;
    } else {
      EXPECT_TRUE(r) << host << ": " << r.error().message();
    }
  }
}

}  // namespace
}  // namespace storyboard
