/*
 * Builds a starter storyboard and the file names of outputs. Template settles the locale list
 * first, since the captions and the default locale derive from it, then assembles one scene and
 * lets ApplyDefaults fill what it left unset. OutputName expands its pattern through replaceToken
 * and checks the finished name, so characters brought in by the values are checked too.
 */
#include "storyboard/template.h"

#include <utility>

namespace storyboard {

namespace {

constexpr std::pair<std::string_view, std::string_view> kSamples[] = {
    {"en", "Ship the product demo from one storyboard."},
    {"zh-CN", "用一份分镜生成产品演示。"},
    {"zh-TW", "用一份分鏡生成產品演示。"},
    {"ja", "1つのストーリーボードからデモを作ります。"},
    {"ko", "하나의 스토리보드로 데모를 만듭니다."},
    {"fr", "Produisez la demo depuis un seul storyboard."},
    {"de", "Erstellen Sie die Demo aus einem Storyboard."},
    {"es", "Genere la demo desde un solo storyboard."},
    {"pt", "Gere a demo a partir de um storyboard."},
    {"it", "Genera la demo da un solo storyboard."},
    {"ru", "Соберите демо из одного сценария."},
    {"mn", "Нэг сценариас демо бүтээнэ."},
    {"vi", "Tao demo tu mot storyboard."},
    {"id", "Buat demo dari satu storyboard."},
    {"tr", "Demoyu tek storyboard ile uretin."},
};

bool safeNameChar(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '.' ||
         c == '_';
}

}  // namespace

std::string SampleCaption(const std::string& locale) {
  for (const auto& [l, text] : kSamples) {
    if (l == locale) return std::string(text);
  }
  return "";
}

Storyboard Template(const std::string& url, const std::string& name, const std::string& preset,
                    const std::string& aspect, const std::vector<std::string>& requested) {
  std::vector<std::string> locales = requested.empty() ? std::vector<std::string>{"en"} : requested;
  std::map<std::string, std::string> captions;
  for (const auto& l : locales) {
    std::string text = SampleCaption(l);
    if (!text.empty()) captions[l] = text;
  }
  // If no requested locale has a sample, English stands in: for "xx" alone, captionText tries "xx"
  // as locale and as default, then finds this "en" entry.
  if (captions.empty()) captions["en"] = SampleCaption("en");

  Storyboard sb;
  sb.Version = 1;
  sb.Project.Name = name.empty() ? "Product demo" : name;
  sb.Project.DefaultLocale = locales.front();
  sb.Output.Aspect = aspect.empty() ? "16:9" : aspect;
  sb.Output.Resolution = "1080p";
  sb.Output.FPS = 30;
  sb.Output.Formats = {"mp4", "gif"};
  sb.Output.Dir = "out";
  sb.Stage.Preset = preset.empty() ? "midnight-aurora" : preset;
  sb.Stage.WindowChrome = "macos-dark";
  sb.Stage.WindowTitle = sb.Project.Name;
  sb.Subtitles.Enabled = true;
  sb.Subtitles.Locales = locales;

  Action open;
  open.Type = "goto";
  open.URL = url.empty() ? "http://127.0.0.1:4173/" : url;
  open.WaitUntil = "load";
  open.TimeoutMs = 15000;
  Action caption;
  caption.Type = "caption";
  caption.Text = Text::Of(captions);
  // The caption is not blocking, so the timeline runs goto 0 to 400, wait 400 to 900 and zoom 900
  // to 1300, and the cue opens at 400.
  caption.DurationMs = 1800;
  Action wait;
  wait.Type = "wait";
  wait.Ms = 500;
  Action zoom;
  zoom.Type = "zoom";
  zoom.Target = "reset";
  zoom.DurationMs = 400;
  zoom.Easing = "cubic-in-out";
  sb.Scenes.push_back(Scene{"intro", "Intro", {open, caption, wait, zoom}});

  ApplyDefaults(sb);
  return sb;
}

std::string replaceToken(const std::string& text, const std::string& token, const std::string& value) {
  // An empty token would match at the same position forever and the loop below would not end.
  if (token.empty()) return text;
  std::string out;
  size_t pos = 0;
  for (;;) {
    size_t hit = text.find(token, pos);
    if (hit == std::string::npos) break;
    out.append(text, pos, hit - pos);
    out += value;
    // The search resumes after the token in the original text, so an inserted value is not
    // rescanned within this call.
    pos = hit + token.size();
  }
  out.append(text, pos, std::string::npos);
  return out;
}

base::Result<std::string> OutputName(const std::string& pattern, const std::string& slug, const std::string& locale,
                                     const std::string& ext) {
  std::string name = pattern.empty() ? "{slug}-{locale}.{ext}" : pattern;
  name = replaceToken(name, "{slug}", slug);
  name = replaceToken(name, "{locale}", locale);
  name = replaceToken(name, "{ext}", ext);
  // Dots are allowed characters, so the two directory names must be ruled out separately.
  bool ok = !name.empty() && name != "." && name != "..";
  // Braces are outside the allowed set, so a pattern with an unknown token such as "{date}" is
  // refused, as is a value containing a slash.
  for (char c : name) ok = ok && safeNameChar(c);
  if (!ok) return base::Fail("output filename is not a safe basename");
  return name;
}

}  // namespace storyboard
