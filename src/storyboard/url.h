// The URL policy: which pages the browser may open. http(s) to any host except link-local
// and cloud-metadata addresses (however the browser would spell them); file URLs only when
// allowed and only inside the workspace; nothing else.
#pragma once

#include <string>
#include <string_view>

#include "base/error.h"

namespace storyboard {

// No error when the URL is acceptable. `root` is the workspace or empty (no workspace known).
base::Result<void> CheckURL(const std::string& url, bool allowFile, const std::string& root);

// The host rule of CheckURL: refuses the metadata host name and link-local / metadata
// addresses. The host is read as the browser reads it (IPv4 number forms, one trailing dot,
// percent escapes, IDNA mapping) but never resolved through DNS.
base::Result<void> rejectMetadataHost(const std::string& host);

// The same rule for one address a host name resolved to (4 or 16 bytes, network order):
// link-local and metadata addresses, and IPv4-mapped forms of them, are refused with the
// messages of rejectMetadataHost.
base::Result<void> rejectAddress(std::string_view addr);

}  // namespace storyboard
