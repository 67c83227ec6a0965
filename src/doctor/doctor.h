// Environment inspection: is there a browser, an FFmpeg that can encode H.264, and caption
// fonts for each script? The browser and FFmpeg are found as a render finds them
// (cdp::FindChrome, ffmpeg::Find).
#pragma once

#include <string>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/json.h"

namespace workspace {
class Root;
}

namespace doctor {

struct ChromeInfo {
  bool Found = false;
  std::string Path;     // omitted from JSON when empty
  std::string Version;  // omitted from JSON when empty
};

struct FFmpegInfo {
  bool Found = false;
  std::string Path;     // omitted when empty
  std::string FFprobe;  // omitted when empty
  std::string Version;  // omitted when empty
  bool Libx264 = false;
  bool Libass = false;
};

struct FontInfo {
  bool Latin = false;
  bool ZhCN = false;
  bool ZhTW = false;
  bool Ja = false;
  bool Ko = false;
};

// The caption face a locale will be drawn with: the storyboard's font_family when it is found,
// else the locale's own font. Empty family and path: none (the bitmap font).
struct FaceInfo {
  std::string Locale;
  std::string Family;
  std::string Path;
};

struct Report {
  bool Ready = false;  // browser and FFmpeg found, and FFmpeg has libx264
  ChromeInfo Chrome;
  FFmpegInfo FFmpeg;
  FontInfo Fonts;
  std::string Workspace;  // the root as passed in
  std::vector<FaceInfo> Faces;  // every supported locale, in menu order; omitted from JSON when empty
};

// JSON keys in field order: ready, chrome, ffmpeg, fonts, workspace.
base::json::Ordered ToJSON(const ChromeInfo& c);
base::json::Ordered ToJSON(const FFmpegInfo& f);
base::json::Ordered ToJSON(const FontInfo& f);
base::json::Ordered ToJSON(const Report& r);

// Inspects the machine; empty paths mean discovery. Never fails: what is missing is reported.
Report Inspect(const base::Context& ctx, const std::string& workspace, const std::string& chromePath,
               const std::string& ffmpegPath);

// First line of `exe arg`'s standard output, trimmed; "" on any failure or after 4 seconds.
std::string commandLine(const base::Context& ctx, const std::string& exe, const std::string& arg);

// Whether captions can find a font for each script, by the same search the captions use.
FontInfo probeFonts();

// The face of every supported locale for a font_family and fonts_dir (both may be empty), as
// a render in this workspace would choose it.
std::vector<FaceInfo> probeFaces(const workspace::Root& ws, const std::string& fontFamily, const std::string& fontsDir);

}  // namespace doctor
