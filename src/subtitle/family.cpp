// Caption fonts by family name, through fontconfig: the workspace's fonts directory first (its
// files read and named by us, never scanned by a library that would follow links out of the
// workspace or wait on a FIFO), then the system's fonts.
#include <fontconfig/fontconfig.h>
#include <ft2build.h>
#include FT_FREETYPE_H
#include FT_TRUETYPE_TABLES_H
#include <fontconfig/fcfreetype.h>

#include <algorithm>
#include <cmath>
#include <mutex>
#include <unordered_map>

#include "base/fs.h"
#include "base/utf8.h"
#include "subtitle/fonts.h"
#include "workspace/root.h"
#include "workspace/workspace.h"

namespace subtitle {

namespace {

// Bounds on what a fonts directory can make us read (and kMaxFontBytes per file).
constexpr int kMaxFontFiles = 64;
constexpr int kMaxFacesPerFile = 32;

// FcInit runs once per process, whichever function or thread asks first; a failure is remembered
// as well, and later calls return false without trying again.
std::once_flag fcOnce;
bool fcReady = false;

bool initFontconfig() {
  std::call_once(fcOnce, [] { fcReady = FcInit() == FcTrue; });
  return fcReady;
}

// Family names compare as fontconfig compares them: blanks ignored, case folded.
std::string unblank(std::string_view s) {
  std::string out;
  for (char c : s) {
    if (c != ' ') out += c;
  }
  return out;
}

bool sameFamily(const FcChar8* a, const std::string& b) {
  const std::string x = unblank(reinterpret_cast<const char*>(a)), y = unblank(b);
  return FcStrCmpIgnoreCase(reinterpret_cast<const FcChar8*>(x.c_str()), reinterpret_cast<const FcChar8*>(y.c_str())) == 0;
}

// How far a face is from the plain upright regular one; lower is better.
int styleDistance(FcPattern* p) {
  int weight = FC_WEIGHT_REGULAR, slant = FC_SLANT_ROMAN, width = FC_WIDTH_NORMAL;
  // A property the pattern lacks leaves its default in place and so adds nothing to the distance.
  FcPatternGetInteger(p, FC_WEIGHT, 0, &weight);
  FcPatternGetInteger(p, FC_SLANT, 0, &slant);
  FcPatternGetInteger(p, FC_WIDTH, 0, &width);
  // Slant weighs heaviest: on fontconfig's scales bold is 120 above regular (200 against 80),
  // while italic costs 4 * 100 = 400, so an upright bold beats a regular italic. Condensed, 75
  // against 100, costs 2 * 25 = 50.
  return std::abs(weight - FC_WEIGHT_REGULAR) + 4 * std::abs(slant - FC_SLANT_ROMAN) + 2 * std::abs(width - FC_WIDTH_NORMAL);
}

// The spelling of `family` among the pattern's family names, or "" when it has none alike.
std::string familyIn(FcPattern* p, const std::string& family) {
  FcChar8* s = nullptr;
  // A pattern can carry several family names, so the index walks them until fontconfig reports no
  // further value. The string belongs to the pattern, hence the copy on return.
  for (int i = 0; FcPatternGetString(p, FC_FAMILY, i, &s) == FcResultMatch; i++) {
    if (sameFamily(s, family)) return reinterpret_cast<const char*>(s);
  }
  return "";
}

bool fontName(const std::string& name) {
  std::string l = name;
  for (char& c : l) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return l.ends_with(".ttf") || l.ends_with(".otf") || l.ends_with(".ttc");
}

// Examines the faces of the accepted files and keeps the one of this family with the least style
// distance. A directory that can't be resolved or listed gives an empty match, and FindFamily then
// asks the system.
FontMatch inFontsDir(const std::string& family, const workspace::Root& ws, const std::string& fontsDir) {
  FontMatch best;
  if (fontsDir.empty()) return best;
  // Confined for the resolved path the match names; listed beneath the root.
  auto dir = workspace::Confine(ws.path(), fontsDir);
  if (!dir) return best;
  auto entries = ws.List(*dir);
  if (!entries) return best;
  std::vector<std::string> names;
  for (const auto& e : *entries) {
    if (!e.dir && fontName(e.name)) names.push_back(e.name);
  }
  // Sorted before the cut, so which 64 names survive, and which of two equally good faces is met
  // first, doesn't depend on listing order.
  std::sort(names.begin(), names.end());
  if (names.size() > static_cast<size_t>(kMaxFontFiles)) names.resize(kMaxFontFiles);

  FT_Library lib = nullptr;
  if (FT_Init_FreeType(&lib)) return best;
  int bestDistance = 1 << 30;
  for (const std::string& name : names) {
    const std::string path = *dir + "/" + name;
    auto bytes = ws.ReadUserFile(path, kMaxFontBytes);
    if (!bytes) continue;  // a link out of the workspace, a FIFO, a huge file: passed over
    // Shared because FreeType reads the buffer while its faces are open and the winning match
    // keeps it afterwards: loadFont and openLine then use the bytes examined here instead of
    // opening the path again.
    auto shared = std::make_shared<const std::string>(std::move(*bytes));
    for (int index = 0; index < kMaxFacesPerFile; index++) {
      FT_Face face = nullptr;
      if (FT_New_Memory_Face(lib, reinterpret_cast<const FT_Byte*>(shared->data()),
                             static_cast<FT_Long>(shared->size()), index, &face))
        break;
      const int faces = static_cast<int>(face->num_faces);
      FcPattern* p = FcFreeTypeQueryFace(face, reinterpret_cast<const FcChar8*>(path.c_str()),
                                         static_cast<unsigned>(index), nullptr);
      if (p) {
        std::string spelled = familyIn(p, family);
        int d = styleDistance(p);
        // The strict comparison leaves the earlier face in place on a tie, that is the file
        // sorting first and then the lower index.
        if (!spelled.empty() && FT_IS_SCALABLE(face) && d < bestDistance) {
          bestDistance = d;
          best.Path = path;
          best.Index = index;
          best.Family = spelled;
          best.FromFontsDir = true;
          best.Bytes = shared;
        }
        FcPatternDestroy(p);
      }
      FT_Done_Face(face);
      // Stops at the file's own face count: a plain .ttf with one face ends after index 0.
      if (index + 1 >= faces) break;
    }
  }
  FT_Done_FreeType(lib);
  return best;
}

// FcFontList returns installed fonts that fit the pattern and substitutes nothing, so an unknown
// family yields an empty match; MatchSystemFont is the one that accepts the nearest font instead.
FontMatch inSystem(const std::string& family) {
  FontMatch best;
  if (!initFontconfig()) return best;
  FcPattern* pat = FcPatternCreate();
  FcPatternAddString(pat, FC_FAMILY, reinterpret_cast<const FcChar8*>(family.c_str()));
  FcPatternAddBool(pat, FC_SCALABLE, FcTrue);
  // Listed patterns carry just the properties named here. Weight, slant and width have to be among
  // them, or styleDistance would fall back on its defaults and rate every face 0.
  FcObjectSet* os = FcObjectSetBuild(FC_FILE, FC_INDEX, FC_FAMILY, FC_WEIGHT, FC_SLANT, FC_WIDTH, nullptr);
  FcFontSet* set = FcFontList(nullptr, pat, os);
  int bestDistance = 1 << 30;
  for (int i = 0; set && i < set->nfont; i++) {
    FcPattern* p = set->fonts[i];
    FcChar8* file = nullptr;
    if (FcPatternGetString(p, FC_FILE, 0, &file) != FcResultMatch) continue;
    std::string spelled = familyIn(p, family);
    if (spelled.empty()) continue;
    int d = styleDistance(p);
    // Equal styles: the file that sorts first, so the choice does not depend on listing order.
    if (d < bestDistance || (d == bestDistance && reinterpret_cast<const char*>(file) < best.Path)) {
      int index = 0;
      FcPatternGetInteger(p, FC_INDEX, 0, &index);
      bestDistance = d;
      best.Path = reinterpret_cast<const char*>(file);
      best.Index = index & 0xffff;  // the upper bits name a variation instance
      best.Family = spelled;
    }
  }
  if (set) FcFontSetDestroy(set);
  FcObjectSetDestroy(os);
  FcPatternDestroy(pat);
  return best;
}

base::Result<std::unique_ptr<Font>> loadFont(const FontMatch& m) {
  if (!m.found()) return base::Fail("no font");
  std::string bytes;
  if (m.Bytes) {
    bytes = *m.Bytes;
  } else {
    bytes = TRY(base::ReadFile(m.Path));
  }
  return parseFont(std::move(bytes), m.Index);
}

}  // namespace

namespace {

// A name made of spaces would shrink to an empty string in sameFamily, and fontconfig takes names
// as UTF-8, so both kinds are refused before a search starts.
bool validFamily(const std::string& family) {
  return family.find_first_not_of(" \t\r\n") != std::string::npos && base::utf8::Valid(family);
}

}  // namespace

// A match in the fonts directory wins outright, even when the system holds a face nearer to
// regular.
FontMatch FindFamily(const std::string& family, const workspace::Root& ws, const std::string& fontsDir) {
  if (!validFamily(family)) return {};
  FontMatch m = inFontsDir(family, ws, fontsDir);
  if (m.found()) return m;
  return inSystem(family);
}

FontMatch FindFamily(const std::string& family) {
  if (!validFamily(family)) return {};
  return inSystem(family);
}

// Asks for the best match instead of a listing, so an unknown name can still bring back an
// installed font; Family reports the font obtained, which may differ from the one requested.
FontMatch MatchSystemFont(const std::string& family) {
  FontMatch m;
  if (!initFontconfig()) return m;
  FcPattern* pat = FcPatternCreate();
  FcPatternAddString(pat, FC_FAMILY, reinterpret_cast<const FcChar8*>(family.c_str()));
  // FcFontMatch expects a pattern that has been through both substitutions, the configured rules
  // first and then the defaults for whatever is still unset.
  FcConfigSubstitute(nullptr, pat, FcMatchPattern);
  FcDefaultSubstitute(pat);
  FcResult res = FcResultNoMatch;
  FcPattern* got = FcFontMatch(nullptr, pat, &res);
  if (got) {
    FcChar8* file = nullptr;
    FcChar8* fam = nullptr;
    int index = 0;
    if (FcPatternGetString(got, FC_FILE, 0, &file) == FcResultMatch) {
      m.Path = reinterpret_cast<const char*>(file);
      FcPatternGetInteger(got, FC_INDEX, 0, &index);
      m.Index = index & 0xffff;
      if (FcPatternGetString(got, FC_FAMILY, 0, &fam) == FcResultMatch) m.Family = reinterpret_cast<const char*>(fam);
    }
    FcPatternDestroy(got);
  }
  FcPatternDestroy(pat);
  return m;
}

// Looks the path up among the fonts fontconfig lists, without opening the file here; a path it
// doesn't list gives "".
std::string FamilyOfFile(const std::string& path) {
  if (!initFontconfig()) return "";
  FcPattern* pat = FcPatternCreate();
  FcPatternAddString(pat, FC_FILE, reinterpret_cast<const FcChar8*>(path.c_str()));
  FcObjectSet* os = FcObjectSetBuild(FC_FAMILY, FC_INDEX, nullptr);
  FcFontSet* set = FcFontList(nullptr, pat, os);
  std::string family;
  int bestIndex = 1 << 30;
  for (int i = 0; set && i < set->nfont; i++) {
    FcChar8* f = nullptr;
    int index = 0;
    FcPatternGetInteger(set->fonts[i], FC_INDEX, 0, &index);
    // The first face of a collection is the one captions use.
    if (index < bestIndex && FcPatternGetString(set->fonts[i], FC_FAMILY, 0, &f) == FcResultMatch) {
      bestIndex = index;
      family = reinterpret_cast<const char*>(f);
    }
  }
  if (set) FcFontSetDestroy(set);
  FcObjectSetDestroy(os);
  FcPatternDestroy(pat);
  return family;
}

std::unique_ptr<compositor::FontFace> OpenMatch(const FontMatch& m, double sizePx) {
  auto font = loadFont(m);
  if (!font) return nullptr;
  return newFace(std::move(*font), sizePx);
}

namespace {

// The font fontconfig offers for a character the caption font lacks, as libass asks for it.
FontMatch fallbackFor(char32_t ch, const std::string& family) {
  FontMatch m;
  if (!initFontconfig()) return m;
  FcPattern* pat = FcPatternCreate();
  if (!family.empty()) FcPatternAddString(pat, FC_FAMILY, reinterpret_cast<const FcChar8*>(family.c_str()));
  FcCharSet* cs = FcCharSetCreate();
  FcCharSetAddChar(cs, static_cast<FcChar32>(ch));
  FcPatternAddCharSet(pat, FC_CHARSET, cs);
  FcConfigSubstitute(nullptr, pat, FcMatchPattern);
  FcDefaultSubstitute(pat);
  FcResult res = FcResultNoMatch;
  FcPattern* got = FcFontMatch(nullptr, pat, &res);
  if (got) {
    FcChar8* file = nullptr;
    FcCharSet* has = nullptr;
    int index = 0;
    // FcFontMatch can return its nearest font even if that font lacks the character, so coverage
    // is checked before the match is filled in; otherwise it stays empty and fallbackWidth
    // estimates.
    if (FcPatternGetString(got, FC_FILE, 0, &file) == FcResultMatch &&
        FcPatternGetCharSet(got, FC_CHARSET, 0, &has) == FcResultMatch && FcCharSetHasChar(has, static_cast<FcChar32>(ch))) {
      m.Path = reinterpret_cast<const char*>(file);
      FcPatternGetInteger(got, FC_INDEX, 0, &index);
      m.Index = index & 0xffff;
    }
    FcPatternDestroy(got);
  }
  FcCharSetDestroy(cs);
  FcPatternDestroy(pat);
  return m;
}

// Declared ahead because openLine builds FreeTypeLine objects and FreeTypeLine in turn opens
// fallback fonts through it.
std::unique_ptr<LineMetrics> openLine(const FontMatch& m, double assFontSize, bool fallbacks);

// Measures one line of text in a font sized as libass would size it. Owns library, face and bytes;
// Width is serialized by a mutex because loading a glyph overwrites the face's single slot.
class FreeTypeLine final : public LineMetrics {
 public:
  FreeTypeLine(FT_Library lib, FT_Face face, std::unique_ptr<std::string> bytes, double size, std::string family,
               bool fallbacks)
      : lib_(lib), face_(face), bytes_(std::move(bytes)), size_(size), family_(std::move(family)), fallbacks_(fallbacks) {}
  ~FreeTypeLine() override {
    FT_Done_Face(face_);
    FT_Done_FreeType(lib_);
  }
  double Width(std::string_view text) const override {
    std::lock_guard lk(mu_);
    double pen = 0;
    FT_UInt prev = 0;
    for (size_t i = 0; i < text.size();) {
      auto [r, n] = base::utf8::Decode(text, i);
      i += n;
      FT_UInt g = FT_Get_Char_Index(face_, r);
      if (g == 0) {
        // libass draws a missing character from the font fontconfig offers for it, sized by
        // that font's own metrics.
        pen += fallbackWidth(r);
        // No kerning across a change of font.
        prev = 0;
        continue;
      }
      if (prev && FT_HAS_KERNING(face_)) {
        // FreeType returns 0 on success, and its 26.6 values are divided by 64: 1000 units are
        // 15.625 pixels. Hinting is off and kerning unfitted, so fractions survive instead of
        // being rounded glyph by glyph.
        FT_Vector k{};
        if (!FT_Get_Kerning(face_, prev, g, FT_KERNING_UNFITTED, &k)) pen += k.x / 64.0;
      }
      if (!FT_Load_Glyph(face_, g, FT_LOAD_NO_HINTING | FT_LOAD_NO_BITMAP)) pen += face_->glyph->advance.x / 64.0;
      prev = g;
    }
    return pen;
  }
  // The descender is negative below the baseline, so subtracting adds its depth: (1900 + 500) / 64
  // = 37.5.
  double Height() const override { return (face_->size->metrics.ascender - face_->size->metrics.descender) / 64.0; }
  double Ascent() const override { return face_->size->metrics.ascender / 64.0; }

 private:
  // Called with mu_ held.
  double fallbackWidth(char32_t r) const {
    if (fallbacks_) {
      FontMatch m = fallbackFor(r, family_);
      if (m.found()) {
        const std::string key = m.Path + "#" + std::to_string(m.Index);
        auto it = others_.find(key);
        // At most 8 fallback fonts are held per line object. A nullptr from openLine is stored
        // too, which keeps a font that fails from being reopened for each character. Passing false
        // makes the nested line estimate a missing glyph instead of searching further, so the
        // recursion ends there.
        if (it == others_.end() && others_.size() < 8) it = others_.emplace(key, openLine(m, size_, false)).first;
        if (it != others_.end() && it->second) {
          std::string one;
          base::utf8::Append(one, r);
          const double w = it->second->Width(one);
          if (w > 0) return w;
        }
      }
    }
    return 0.7 * size_;  // nothing better known: about a full-width character's share of the line
  }

  FT_Library lib_;
  FT_Face face_;
  std::unique_ptr<std::string> bytes_;  // FreeType reads from it for the face's whole life
  double size_;
  std::string family_;
  bool fallbacks_;
  mutable std::mutex mu_;
  mutable std::unordered_map<std::string, std::unique_ptr<LineMetrics>> others_;
};

}  // namespace

namespace {

std::unique_ptr<LineMetrics> openLine(const FontMatch& m, double assFontSize, bool fallbacks) {
  // Written as !(size > 0) so that NaN is refused as well.
  if (!m.found() || !(assFontSize > 0) || !std::isfinite(assFontSize)) return nullptr;
  // Held by pointer so the string object stays put when ownership moves to FreeTypeLine; moving a
  // short string itself could change the address FreeType reads from.
  auto bytes = std::make_unique<std::string>();
  if (m.Bytes) {
    *bytes = *m.Bytes;
  } else {
    auto b = base::ReadFile(m.Path);
    if (!b) return nullptr;
    *bytes = std::move(*b);
  }
  FT_Library lib = nullptr;
  if (FT_Init_FreeType(&lib)) return nullptr;
  FT_Face face = nullptr;
  if (FT_New_Memory_Face(lib, reinterpret_cast<const FT_Byte*>(bytes->data()), static_cast<FT_Long>(bytes->size()),
                         m.Index, &face) ||
      !FT_IS_SCALABLE(face)) {
    if (face) FT_Done_Face(face);
    FT_Done_FreeType(lib);
    return nullptr;
  }
  // libass's sizing: the requested size covers the hhea line, scaled by how that line
  // compares with the OS/2 one when the font has both.
  double mscale = 1;
  auto* hori = static_cast<TT_HoriHeader*>(FT_Get_Sfnt_Table(face, FT_SFNT_HHEA));
  auto* os2 = static_cast<TT_OS2*>(FT_Get_Sfnt_Table(face, FT_SFNT_OS2));
  if (hori && os2) {
    // The hhea descender is signed and normally negative, the OS/2 one a positive depth, hence
    // minus here and plus below. With 900 and -300 against 1100 and 400 the scale is 1200 / 1500 =
    // 0.8, and a size of 50 requests 40 pixels, 2560 in 26.6 units.
    int hh = hori->Ascender - hori->Descender;
    int oh = os2->usWinAscent + os2->usWinDescent;
    if (hh && oh) mscale = static_cast<double>(hh) / oh;
  }
  FT_Size_RequestRec rq{};
  rq.type = FT_SIZE_REQUEST_TYPE_REAL_DIM;
  rq.height = std::lround(std::min(assFontSize, 4096.0) * mscale * 64);
  if (FT_Request_Size(face, &rq)) {
    FT_Done_Face(face);
    FT_Done_FreeType(lib);
    return nullptr;
  }
  // Library and face now belong to the object. The unscaled size is passed on, so a fallback font
  // applies its own hhea to OS/2 ratio.
  return std::make_unique<FreeTypeLine>(lib, face, std::move(bytes), assFontSize, m.Family, fallbacks);
}

}  // namespace

std::unique_ptr<LineMetrics> OpenLineMetrics(const FontMatch& m, double assFontSize) {
  return openLine(m, assFontSize, true);
}

}  // namespace subtitle
