// Content types by file extension. Header-only so the build-time embedding tool shares it.
#pragma once

#include <string>
#include <string_view>

namespace httpd {

// The extension must include its dot: "png" finds nothing and gives "", just as an unknown
// extension does. The caller then has to choose a type or do without one.
inline std::string MimeByExtension(std::string_view ext) {
  std::string e(ext);
  // Only the copy is lowercased, so ".JPG" finds ".jpg". A table entry with a capital letter could
  // never match.
  for (auto& c : e)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  struct Entry {
    std::string_view ext, type;
  };
  // The views point at string literals and the table is built at compile time, so calls share it
  // without any setup or locking.
  static constexpr Entry kTypes[] = {
      {".html", "text/html; charset=utf-8"},
      {".htm", "text/html; charset=utf-8"},
      {".css", "text/css; charset=utf-8"},
      {".js", "text/javascript; charset=utf-8"},
      {".mjs", "text/javascript; charset=utf-8"},
      {".json", "application/json"},
      {".map", "application/json"},
      {".svg", "image/svg+xml"},
      {".png", "image/png"},
      {".gif", "image/gif"},
      {".jpg", "image/jpeg"},
      {".jpeg", "image/jpeg"},
      {".webp", "image/webp"},
      {".avif", "image/avif"},
      {".ico", "image/vnd.microsoft.icon"},
      {".wasm", "application/wasm"},
      {".pdf", "application/pdf"},
      {".xml", "text/xml; charset=utf-8"},
      {".txt", "text/plain; charset=utf-8"},
      {".woff", "font/woff"},
      {".woff2", "font/woff2"},
      {".ttf", "font/ttf"},
      {".otf", "font/otf"},
      {".mp4", "video/mp4"},
      {".m4v", "video/mp4"},
      {".mov", "video/quicktime"},
      {".webm", "video/webm"},
      {".mkv", "video/x-matroska"},
      {".mp3", "audio/mpeg"},
      {".m4a", "audio/mp4"},
      {".wav", "audio/wav"},
      {".srt", "application/x-subrip"},
      {".vtt", "text/vtt; charset=utf-8"},
      {".ass", "text/x-ssa; charset=utf-8"},
      {".yaml", "application/yaml"},
      {".yml", "application/yaml"},
  };
  // Whole extensions are compared, so ".htm" does not stop at ".html" and the order of the entries
  // does not matter while they stay distinct.
  for (auto& t : kTypes)
    if (t.ext == e) return std::string(t.type);
  return "";
}

}  // namespace httpd
