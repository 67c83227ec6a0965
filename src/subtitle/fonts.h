// Caption fonts: where to find one per locale, and a FreeType face the compositor can draw with.
#pragma once

#include <cstddef>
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
  friend base::Result<std::unique_ptr<Font>> parseFont(std::string bytes, int index);
  friend std::unique_ptr<compositor::FontFace> newFace(std::unique_ptr<Font> font, double sizePx);
  Font() = default;
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

base::Result<std::unique_ptr<Font>> parseFont(std::string bytes);
// The face at `index` of a collection (0 for a single font).
base::Result<std::unique_ptr<Font>> parseFont(std::string bytes, int index);

// A face of the font at max(8, sizePx) pixels, fully hinted.
std::unique_ptr<compositor::FontFace> newFace(std::unique_ptr<Font> font, double sizePx);

// The caption face for a locale, or nullptr when no usable font is found (the compositor then
// falls back to its bitmap font). Releasing the pointer closes the face.
std::unique_ptr<compositor::FontFace> OpenFace(const std::string& locale, const std::string& fontsDir, double sizePx);
// Font files larger than this are not read from a fonts directory.
inline constexpr size_t kMaxFontBytes = size_t{64} << 20;

// The font findFont would choose in a fonts directory inside the workspace, listed beneath its
// root: its resolved path, or "" when the directory has none (or is not one inside).
std::string fontInDir(const workspace::Root& ws, const std::string& fontsDir);
// OpenFace with a fonts directory inside the workspace: fontInDir's font, read beneath its
// root (Root::ReadUserFile, at most kMaxFontBytes). That font must be readable: a FIFO, say,
// fails with "<path> is not a regular file" instead of hanging the render, a link out with
// "path escapes workspace". Without a font there, the system's as above.
base::Result<std::unique_ptr<compositor::FontFace>> OpenFace(const workspace::Root& ws, const std::string& locale,
                                                             const std::string& fontsDir, double sizePx);

// The primary face, drawing the characters it lacks with the fallback's glyphs (as libass
// falls back to another font). Faces not made here are returned unchanged.
std::unique_ptr<compositor::FontFace> WithFallback(std::unique_ptr<compositor::FontFace> primary,
                                                   std::unique_ptr<compositor::FontFace> fallback);

// ---- caption fonts chosen by family name ----

// A font file found for a family name.
struct FontMatch {
  std::string Path;    // the file; empty when nothing was found
  int Index = 0;       // the face within a collection
  std::string Family;  // the family as the font spells it (what subtitles name)
  bool FromFontsDir = false;
  // The file's bytes, when they were read from the workspace's fonts directory: the very bytes
  // checked here, so nothing can swap the file before it is drawn with.
  std::shared_ptr<const std::string> Bytes;
  bool found() const { return !Path.empty(); }
};

// Finds the regular face of a family by name, as fontconfig compares names (case and blanks
// ignored, any of the font's family names, localised ones included): first among the font
// files (.ttf, .otf, .ttc) of the workspace's fonts directory, listed and read beneath its root
// (Root::ReadUserFile; a link out, a FIFO or a huge file is passed over), then among the
// system's fonts. Not found: an empty match.
FontMatch FindFamily(const std::string& family, const workspace::Root& ws, const std::string& fontsDir);
// The same among the system's fonts alone.
FontMatch FindFamily(const std::string& family);

// The font libass will use for a family name it is given, found the way it finds it (the
// system's best fontconfig match): what burnt subtitles are measured with.
FontMatch MatchSystemFont(const std::string& family);

// The family fontconfig knows a font file by, "" when it does not know the file.
std::string FamilyOfFile(const std::string& path);

// The caption face of a match at max(8, sizePx) pixels, or nullptr when the file is unusable.
std::unique_ptr<compositor::FontFace> OpenMatch(const FontMatch& m, double sizePx);

// One line of text as libass lays it out with a font at an ASS font size: libass sizes a font
// so that its whole line (ascender to descender) is the font size, unhinted.
class LineMetrics {
 public:
  virtual ~LineMetrics() = default;
  virtual double Width(std::string_view text) const = 0;  // script pixels
  virtual double Height() const = 0;                      // ascender to descender
  virtual double Ascent() const = 0;
};
// nullptr when the font is unusable.
std::unique_ptr<LineMetrics> OpenLineMetrics(const FontMatch& m, double assFontSize);

}  // namespace subtitle
