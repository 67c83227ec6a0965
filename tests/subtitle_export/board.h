// A storyboard with two captions; its cues are known to the millisecond.
#pragma once

#include <string>

namespace exporttest {

// goto 0-400 ms; caption 1 at 400 (1800 ms, cut to 850 by the next cue); wait 400-900;
// caption 2 at 900 (1000 ms). ja has its own first text; everything else falls back to en.
inline std::string Board(bool enabled = true, const std::string& locales = "[ja, zh-CN]") {
  return std::string("version: 1\n"
                     "project:\n"
                     "  name: Demo\n"
                     "  default_locale: en\n"
                     "subtitles:\n"
                     "  enabled: ") +
         (enabled ? "true" : "false") +
         "\n"
         "  locales: " + locales + "\n"
         "  style:\n"
         "    font_size: 99\n"
         "scenes:\n"
         "  - id: s1\n"
         "    actions:\n"
         "      - type: goto\n"
         "        url: http://127.0.0.1:4173/\n"
         "      - type: caption\n"
         "        duration_ms: 1800\n"
         "        text:\n"
         "          en: Hello, world\n"
         "          ja: こんにちは\n"
         "      - type: wait\n"
         "        ms: 500\n"
         "      - type: caption\n"
         "        duration_ms: 1000\n"
         "        text:\n"
         "          en: \"Second {line}\\r\\nnext\"\n";
}

inline const char* kJaSRT =
    "1\n00:00:00,400 --> 00:00:00,850\nこんにちは\n\n"
    "2\n00:00:00,900 --> 00:00:01,900\nSecond {line}\nnext\n\n";

inline const char* kZhVTT =
    "WEBVTT\n\n"
    "1\n00:00:00.400 --> 00:00:00.850\nHello, world\n\n"
    "2\n00:00:00.900 --> 00:00:01.900\nSecond {line}\nnext\n\n";

}  // namespace exporttest
