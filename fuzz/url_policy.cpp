// The URL policy. The first byte picks whether file URLs are allowed and which workspace
// applies: none, a real one, the file system's top, or one named by the input itself (the
// text up to the first line feed); the rest is the URL. The host rule runs on its own too.
#include "fuzz.h"
#include "storyboard/url.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  const uint8_t mode = data[0];
  std::string_view rest = fuzz::Text(data + 1, size - 1);
  const bool allowFile = mode & 1;
  std::string root;
  switch ((mode >> 1) & 3) {
    case 0: break;
    case 1: root = fuzz::Workspace(); break;
    case 2: root = "/"; break;
    case 3: {
      size_t nl = rest.find('\n');
      if (nl != std::string_view::npos) {
        root = std::string(rest.substr(0, nl));
        rest.remove_prefix(nl + 1);
      }
      break;
    }
  }
  std::string url(rest);
  (void)storyboard::CheckURL(url, allowFile, root);
  (void)storyboard::rejectMetadataHost(url);
  return 0;
}
