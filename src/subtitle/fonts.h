// Caption fonts: where to find one per locale, and a FreeType face the compositor can draw with.
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "compositor/compositor.h"

namespace workspace {
class Root;
}

namespace subtitle {

// Every font file tried for a locale, in order: the macOS and Windows locations, then the
// usual Linux ones (Debian's fonts-noto-cjk and fonts-dejavu-core first).
std::vector<std::string> fontCandidates(const std::string& locale);

// The caption font for a locale. With a fonts directory that can be listed, its first
// .ttf/.otf file in name order wins; otherwise the first existing candidate. Empty when none.
std::string findFont(const std::string& locale, const std::string& fontsDir = "");

// A parsed font file (for a collection, its first font). Holds the bytes FreeType reads from.
class Font {
 public:
  ~Font();
  Font(const Font&) = delete;
  Font& operator=(const Font&) = delete;
  int numGlyphs() const;
  std::string familyName() const;

 private:
  friend base::Result<std::unique_ptr<Font>> parseFont(std::string bytes);
  friend std::unique_ptr<compositor::FontFace> newFace(std::unique_ptr<Font> font, double sizePx);
  Font() = default;
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

base::Result<std::unique_ptr<Font>> parseFont(std::string bytes);

// A face of the font at max(8, sizePx) pixels, fully hinted.
std::unique_ptr<compositor::FontFace> newFace(std::unique_ptr<Font> font, double sizePx);

// The caption face for a locale, or nullptr when no usable font is found (the compositor then
// falls back to its bitmap font). Releasing the pointer closes the face.
std::unique_ptr<compositor::FontFace> OpenFace(const std::string& locale, const std::string& fontsDir, double sizePx);
// The same with a fonts directory inside the workspace, listed and read beneath its root. The
// font chosen there must be readable: a FIFO, say, fails with "<path> is not a regular file"
// instead of hanging the render. Without a usable font there, the system's as above.
base::Result<std::unique_ptr<compositor::FontFace>> OpenFace(const workspace::Root& ws, const std::string& locale,
                                                             const std::string& fontsDir, double sizePx);

}  // namespace subtitle
