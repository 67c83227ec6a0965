/*
 * Finds a caption font on disk for a locale, parses it with FreeType and wraps it as a face that
 * measures and draws UTF-8 text for the compositor. The path comes from a fonts directory or,
 * failing that, from a fixed list per locale; the file's bytes become a Font, which newFace sizes
 * and moves into the drawing face. Library, face and bytes stay together in that Font, so they
 * live as long as the drawing face does. Measuring and drawing share one glyph cache behind a
 * mutex.
 */
#include "subtitle/fonts.h"

#include <ft2build.h>
#include FT_FREETYPE_H

#include <algorithm>
#include <cmath>
#include <filesystem>
#include <mutex>
#include <unordered_map>

#include "base/fs.h"
#include "base/utf8.h"
#include "workspace/root.h"

namespace subtitle {
namespace fs = std::filesystem;

namespace {

// A font that covers every CJK locale on a stock macOS.
constexpr const char* kArialUnicode = "/System/Library/Fonts/Supplemental/Arial Unicode.ttf";
// Debian's fonts-noto-cjk: one collection whose first face carries Han, Kana and Hangul.
constexpr const char* kNotoCJK = "/usr/share/fonts/opentype/noto/NotoSansCJK-Regular.ttc";
// Where other distributions put the same collection.
constexpr const char* kLinuxCJK[] = {
    kNotoCJK,
    "/usr/share/fonts/noto-cjk/NotoSansCJK-Regular.ttc",
    "/usr/share/fonts/google-noto-cjk/NotoSansCJK-Regular.ttc",
};

bool isFile(const std::string& p) {
  std::error_code ec;
  auto st = fs::status(p, ec);
  return !ec && fs::exists(st) && !fs::is_directory(st);
}

std::string lower(std::string s) {
  for (char& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

bool endsWith(const std::string& s, std::string_view suf) {
  return s.size() >= suf.size() && s.compare(s.size() - suf.size(), suf.size(), suf) == 0;
}

// The caller checks that i + 4 fits. The uint8_t casts keep bytes from 0x80 up from sign-extending
// into the higher ones.
uint32_t be32(const std::string& b, size_t i) {
  return (uint32_t(uint8_t(b[i])) << 24) | (uint32_t(uint8_t(b[i + 1])) << 16) | (uint32_t(uint8_t(b[i + 2])) << 8) |
         uint32_t(uint8_t(b[i + 3]));
}

}  // namespace

std::vector<std::string> fontCandidates(const std::string& locale) {
  std::vector<std::string> c;
  // Puts the locale's own font after the macOS one, then adds the Linux paths not yet present:
  // zh-CN names kNotoCJK itself, so the loop skips it rather than list it twice.
  auto cjk = [&](std::initializer_list<const char*> own) {
    c.push_back(kArialUnicode);
    for (const char* p : own) c.push_back(p);
    for (const char* p : kLinuxCJK) {
      if (std::find(c.begin(), c.end(), p) == c.end()) c.push_back(p);
    }
  };
  if (locale == "ja") {
    cjk({R"(C:\Windows\Fonts\YuGothM.ttc)"});
  } else if (locale == "ko") {
    cjk({R"(C:\Windows\Fonts\malgun.ttf)"});
  } else if (locale == "zh-CN") {
    cjk({R"(C:\Windows\Fonts\msyh.ttc)", kNotoCJK});
  } else if (locale == "zh-TW") {
    cjk({R"(C:\Windows\Fonts\msjh.ttc)"});
  } else {
    c = {
        "/System/Library/Fonts/Supplemental/Arial.ttf",
        "/usr/share/fonts/truetype/dejavu/DejaVuSans.ttf",
        "/usr/share/fonts/truetype/liberation/LiberationSans-Regular.ttf",
        R"(C:\Windows\Fonts\arial.ttf)",
        "/usr/share/fonts/TTF/DejaVuSans.ttf",
        "/usr/share/fonts/dejavu-sans-fonts/DejaVuSans.ttf",
    };
  }
  return c;
}

namespace {

bool isFontName(const std::string& name) {
  std::string l = lower(name);
  return endsWith(l, ".ttf") || endsWith(l, ".otf");
}

}  // namespace

std::string findFont(const std::string& locale, const std::string& fontsDir) {
  if (!fontsDir.empty()) {
    std::error_code ec;
    std::vector<std::string> names;
    fs::directory_iterator it(fontsDir, ec), end;
    // The error_code overloads report an unreadable directory without throwing; an error partway
    // also discards the names gathered, and the locale's candidates are tried instead.
    for (; !ec && it != end; it.increment(ec)) {
      std::error_code dec;
      if (it->is_directory(dec)) continue;
      std::string name = it->path().filename().string();
      if (isFontName(name)) names.push_back(name);
    }
    if (!ec && !names.empty()) {
      // Directory order is unspecified; sorting by bytes makes the choice repeatable, with "B.ttf"
      // ahead of "a.ttf".
      std::sort(names.begin(), names.end());
      return (fs::path(fontsDir) / names.front()).lexically_normal().string();
    }
  }
  for (const std::string& p : fontCandidates(locale)) {
    if (isFile(p)) return p;
  }
  return "";
}

// ---- FreeType ----

struct Font::Impl {
  FT_Library lib = nullptr;
  FT_Face face = nullptr;
  std::string bytes;  // FreeType reads from it for the face's whole life
  // Closing the library also frees faces still attached to it, so the face goes first. The null
  // checks cover a parse that stopped halfway; `bytes` outlives both, as members are destroyed
  // after this body.
  ~Impl() {
    if (face) FT_Done_Face(face);
    if (lib) FT_Done_FreeType(lib);
  }
};

// Defined here, where Impl is complete; unique_ptr can't delete it from the header's forward
// declaration.
Font::~Font() = default;
int Font::numGlyphs() const { return static_cast<int>(impl_->face->num_glyphs); }
std::string Font::familyName() const { return impl_->face->family_name ? impl_->face->family_name : ""; }

base::Result<std::unique_ptr<Font>> parseFont(std::string bytes) {
  // The font count sits at offset 8 and the first font's offset at 12. The test for 16 bytes comes
  // before the second read, so a 12-byte file is refused without reading past its end.
  if (bytes.size() >= 12 && bytes.compare(0, 4, "ttcf") == 0) {
    // A collection: only its first font is used, and only when the header says where it is.
    if (be32(bytes, 8) == 0 || bytes.size() < 16 || be32(bytes, 12) >= bytes.size())
      return base::Fail("font: bad collection header");
  }
  auto impl = std::make_unique<Font::Impl>();
  // Moved to its final place before FreeType sees it, since the face keeps pointing into this
  // buffer. From here on a failed return lets ~Impl release whatever was opened.
  impl->bytes = std::move(bytes);
  if (FT_Init_FreeType(&impl->lib)) return base::Fail("font: cannot start FreeType");
  if (FT_New_Memory_Face(impl->lib, reinterpret_cast<const FT_Byte*>(impl->bytes.data()),
                         static_cast<FT_Long>(impl->bytes.size()), 0, &impl->face))
    return base::Fail("font: not a TrueType or OpenType font");
  if (!FT_IS_SCALABLE(impl->face)) return base::Fail("font: not a scalable font");
  std::unique_ptr<Font> f(new Font());
  f->impl_ = std::move(impl);
  return f;
}

namespace {

// Advance and Draw move the pen by the same kerning and advances, so a measured width fits what is
// drawn. Both take mu_; the helpers named Locked rely on the caller holding it.
class FreeTypeFace final : public compositor::FontFace {
 public:
  explicit FreeTypeFace(std::unique_ptr<Font> font, FT_Face face) : font_(std::move(font)), face_(face) {}

  // Metrics and advances are in 1/64 pixel: 1920 stands for 30 pixels.
  int64_t Height() const override { return face_->size->metrics.height; }
  int64_t Ascent() const override { return face_->size->metrics.ascender; }

  int64_t Advance(std::string_view text) const override {
    std::lock_guard lk(mu_);
    int64_t pen = 0;
    FT_UInt prev = 0;
    for (size_t i = 0; i < text.size();) {
      auto [r, n] = base::utf8::Decode(text, i);
      i += n;
      const Glyph& g = glyphLocked(r);
      pen += kernLocked(prev, g.index) + g.advance;
      prev = g.index;
    }
    return pen;
  }

  void Draw(image::RGBA& img, std::string_view text, int x, int baseline, compositor::Color c) const override {
    std::lock_guard lk(mu_);
    int64_t pen = int64_t{x} * 64;
    FT_UInt prev = 0;
    for (size_t i = 0; i < text.size();) {
      auto [r, n] = base::utf8::Decode(text, i);
      i += n;
      const Glyph& g = glyphLocked(r);
      pen += kernLocked(prev, g.index);
      prev = g.index;
      // Rounds the pen to the nearest whole pixel, 100 / 64 becoming 132 >> 6 = 2, while the pen
      // keeps its fraction so the error doesn't build up along the line.
      int64_t gx = ((pen + 32) >> 6) + g.left;
      int64_t gy = int64_t{baseline} - g.top;
      if (gx >= img.w) break;  // the rest of the line is off the image
      paint(img, g, gx, gy, c);
      pen += g.advance;
    }
  }

 private:
  struct Glyph {
    FT_UInt index = 0;
    int64_t advance = 0;  // 26.6
    int left = 0, top = 0, w = 0, h = 0;
    std::vector<uint8_t> cov;  // w*h coverage
  };

  // Renders a character on first use and copies its coverage, because the next FT_Load_Glyph
  // overwrites the slot. A glyph that fails to load is cached too, with no advance and no bitmap.
  // References stay valid as the map grows, and nothing is evicted.
  const Glyph& glyphLocked(char32_t r) const {
    auto it = cache_.find(r);
    if (it != cache_.end()) return it->second;
    Glyph g;
    g.index = FT_Get_Char_Index(face_, r);
    if (FT_Load_Glyph(face_, g.index, FT_LOAD_DEFAULT | FT_LOAD_TARGET_NORMAL) == 0) {
      g.advance = face_->glyph->advance.x;
      if (FT_Render_Glyph(face_->glyph, FT_RENDER_MODE_NORMAL) == 0) {
        const FT_Bitmap& bm = face_->glyph->bitmap;
        if (bm.pixel_mode == FT_PIXEL_MODE_GRAY && bm.width > 0 && bm.rows > 0) {
          g.w = static_cast<int>(bm.width);
          g.h = static_cast<int>(bm.rows);
          g.left = face_->glyph->bitmap_left;
          g.top = face_->glyph->bitmap_top;
          g.cov.resize(static_cast<size_t>(g.w) * g.h);
          for (int y = 0; y < g.h; y++) {
            // Rows are `pitch` bytes apart, which can be more than the width; the copy is packed.
            const uint8_t* row = bm.buffer + static_cast<ptrdiff_t>(y) * bm.pitch;
            std::copy(row, row + g.w, g.cov.begin() + static_cast<ptrdiff_t>(y) * g.w);
          }
        }
      }
    }
    return cache_.emplace(r, std::move(g)).first->second;
  }

  int64_t kernLocked(FT_UInt prev, FT_UInt cur) const {
    // Index 0 is the start of the text or a missing glyph, and neither is kerned.
    if (!prev || !cur || !FT_HAS_KERNING(face_)) return 0;
    FT_Vector k{};
    if (FT_Get_Kerning(face_, prev, cur, FT_KERNING_DEFAULT, &k)) return 0;
    return k.x;
  }

  static void paint(image::RGBA& img, const Glyph& g, int64_t gx, int64_t gy, compositor::Color c) {
    if (c.a == 0) return;
    // Clips to the image. The coverage offsets below use the unclipped gx and gy, so a glyph
    // hanging over the left edge starts with its first visible column.
    int x0 = static_cast<int>(std::max<int64_t>(gx, 0)), x1 = static_cast<int>(std::min<int64_t>(gx + g.w, img.w));
    int y0 = static_cast<int>(std::max<int64_t>(gy, 0)), y1 = static_cast<int>(std::min<int64_t>(gy + g.h, img.h));
    for (int y = y0; y < y1; y++) {
      const uint8_t* cov = g.cov.data() + static_cast<size_t>(y - gy) * g.w;
      uint8_t* p = img.at(x0, y);
      for (int x = x0; x < x1; x++, p += 4) {
        unsigned m = cov[x - gx];
        if (!m) continue;
        // Coverage 128 under alpha 128 gives a = 64 and ia = 191; red 255 over 100 becomes (19100
        // + 16320 + 127) / 255 = 139. An opaque destination stays opaque: 64 + 191 = 255.
        unsigned a = m * c.a / 255;  // coverage times the colour's own alpha
        unsigned ia = 255 - a;
        p[0] = static_cast<uint8_t>((p[0] * ia + c.r * a + 127) / 255);
        p[1] = static_cast<uint8_t>((p[1] * ia + c.g * a + 127) / 255);
        p[2] = static_cast<uint8_t>((p[2] * ia + c.b * a + 127) / 255);
        p[3] = static_cast<uint8_t>(a + (p[3] * ia + 127) / 255);
      }
    }
  }

  std::unique_ptr<Font> font_;
  // Borrowed from font_, which closes it.
  FT_Face face_;
  mutable std::mutex mu_;
  mutable std::unordered_map<char32_t, Glyph> cache_;
};

}  // namespace

std::unique_ptr<compositor::FontFace> newFace(std::unique_ptr<Font> font, double sizePx) {
  if (!font) return nullptr;
  // A size that isn't finite counts as 8; 5 gives 8 and 9000 gives 4096.
  double px = std::max(8.0, std::isfinite(sizePx) ? sizePx : 8.0);
  px = std::min(px, 4096.0);
  FT_Face face = font->impl_->face;
  // 72 dpi, so points are pixels; the size is rounded to 1/64 pixel.
  if (FT_Set_Char_Size(face, 0, static_cast<FT_F26Dot6>(std::lround(px * 64)), 72, 72)) return nullptr;
  return std::make_unique<FreeTypeFace>(std::move(font), face);
}

std::unique_ptr<compositor::FontFace> OpenFace(const std::string& locale, const std::string& fontsDir, double sizePx) {
  std::string path = findFont(locale, fontsDir);
  if (path.empty()) return nullptr;
  auto bytes = base::ReadFile(path);
  if (!bytes) return nullptr;
  auto font = parseFont(std::move(*bytes));
  if (!font) return nullptr;
  return newFace(std::move(*font), sizePx);
}

base::Result<std::unique_ptr<compositor::FontFace>> OpenFace(const workspace::Root& ws, const std::string& locale,
                                                             const std::string& fontsDir, double sizePx) {
  if (!fontsDir.empty()) {
    // A failed listing or a directory without a font name falls through to the system candidates;
    // once a file is chosen, a read failure goes back to the caller instead.
    if (auto entries = ws.List(fontsDir)) {
      std::vector<std::string> names;
      for (const auto& e : *entries) {
        if (!e.dir && isFontName(e.name)) names.push_back(e.name);
      }
      if (!names.empty()) {
        std::string path = (fs::path(fontsDir) / *std::min_element(names.begin(), names.end())).lexically_normal();
        std::string bytes = TRY(ws.ReadFile(path));
        auto font = parseFont(std::move(bytes));
        if (!font) return nullptr;
        return newFace(std::move(*font), sizePx);
      }
    }
  }
  // The empty directory keeps the other overload from listing it again by plain path.
  return OpenFace(locale, "", sizePx);
}

}  // namespace subtitle
