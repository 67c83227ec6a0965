// The pure half of the polish: the detector's report, the kept segments, cue remapping and
// the caption file. Nothing here touches a process.
#include <algorithm>
#include <charconv>
#include <cmath>
#include <deque>
#include <limits>
#include <optional>
#include <cstring>

#include "base/fs.h"
#include "base/strings.h"
#include "polish/polish.h"
#include "workspace/root.h"

namespace polish {

namespace {

// A decimal real in full, as the detector prints it ("1.5", "9", "3.")
std::optional<double> parseReal(std::string_view s) {
  if (s.empty()) return std::nullopt;
  double v = 0;
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  // Leftover characters refuse the whole text, so "1.2.3", which numberAfter can hand over, gives
  // no value rather than 1.2.
  if (ec != std::errc() || p != s.data() + s.size()) return std::nullopt;
  return v;
}

// Seconds to whole milliseconds, truncated toward zero; saturates instead of overflowing.
int64_t toMs(double sec) {
  double ms = sec * 1000.0;
  if (std::isnan(ms)) return 0;
  // 9.0e18 lies just below 2^63, about 9.22e18, so the cast at the end never gets a value outside
  // int64_t, which would be undefined behaviour.
  if (ms >= 9.0e18) return std::numeric_limits<int64_t>::max();
  if (ms <= -9.0e18) return std::numeric_limits<int64_t>::min();
  return static_cast<int64_t>(ms);
}

// A decimal integer with an optional sign, nothing else around it.
base::Result<int64_t> atoi64(std::string_view s) {
  std::string_view digits = s;
  bool neg = false;
  if (!digits.empty() && (digits[0] == '+' || digits[0] == '-')) {
    neg = digits[0] == '-';
    digits.remove_prefix(1);
  }
  if (digits.empty() || !std::all_of(digits.begin(), digits.end(), [](char c) { return c >= '0' && c <= '9'; })) {
    return base::Fail(fmt::format("parse {}: invalid syntax", base::Quote(s)));
  }
  uint64_t u = 0;
  auto [p, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), u);
  // The negative side reaches one further: 2^63 itself is allowed only with a minus sign.
  uint64_t limit = neg ? uint64_t{1} << 63 : (uint64_t{1} << 63) - 1;
  if (ec != std::errc() || p != digits.data() + digits.size() || u > limit) {
    return base::Fail(fmt::format("parse {}: value out of range", base::Quote(s)));
  }
  // Negating while still unsigned lets 2^63 become the smallest int64_t; negating it as a signed
  // value would overflow.
  return neg ? static_cast<int64_t>(0 - u) : static_cast<int64_t>(u);
}

}  // namespace

base::json::Ordered ToJSON(const Segment& s) {
  base::json::Ordered j;
  j["start"] = s.Start;
  j["end"] = s.End;
  return j;
}

base::json::Ordered ToJSON(const Plan& p) {
  base::json::Ordered j;
  j["original_duration_ms"] = p.OriginalDurationMs;
  j["trimmed_duration_ms"] = p.TrimmedDurationMs;
  j["removed_silence_ms"] = p.RemovedSilenceMs;
  // Made an array up front, so a plan without segments still carries the key with an empty list.
  j["segments"] = base::json::Ordered::array();
  for (const auto& s : p.Segments) j["segments"].push_back(ToJSON(s));
  return j;
}

base::json::Ordered ToJSON(const Result& r) {
  base::json::Ordered j;
  j["plan"] = ToJSON(r.Plan);
  j["outputs"] = base::json::Ordered::array();
  for (const auto& o : r.Outputs) j["outputs"].push_back(o);
  return j;
}

namespace {

// What the pattern key\s*([0-9.]+) finds first in a line: the digits and dots after the
// first occurrence of key that has any. Scanned by hand: std::regex recurses once per
// character of the run, and a long run in a hostile file's metadata overflows the stack.
std::optional<std::string> numberAfter(std::string_view line, std::string_view key) {
  for (size_t at = line.find(key); at != std::string_view::npos; at = line.find(key, at + 1)) {
    size_t i = at + key.size();
    while (i < line.size() && std::strchr(" \t\n\v\f\r", line[i]) && line[i] != '\0') ++i;
    size_t start = i;
    while (i < line.size() && ((line[i] >= '0' && line[i] <= '9') || line[i] == '.')) ++i;
    if (i > start) return std::string(line.substr(start, i - start));
  }
  return std::nullopt;
}

}  // namespace

std::vector<Silence> ParseSilence(std::string_view report, double durationSec) {
  std::vector<Silence> out;
  std::deque<double> open;  // starts waiting for their end, oldest first
  for (const std::string& line : base::Split(report, "\n")) {
    if (auto m = numberAfter(line, "silence_start:")) {
      if (auto v = parseReal(*m)) open.push_back(*v);
    }
    if (auto m = numberAfter(line, "silence_end:")) {
      // An end closes the oldest open start, and an end with none waiting is dropped. Starts 2 and
      // 8 with a single end 5 give {2, 5} and leave 8 for the loop below.
      if (auto v = parseReal(*m); v && !open.empty()) {
        out.push_back({open.front(), *v});
        open.pop_front();
      }
    }
  }
  // A silence running into the end of the file never gets its end line.
  for (double s : open) {
    if (s < durationSec) out.push_back({s, durationSec});
  }
  return out;
}

// Silences become millisecond spans clipped to the recording, the gaps they leave become the kept
// stretches, and each stretch is widened by the padding and joined to the one before if they now
// meet. With 10000 ms, padding 150 and one silence from 2 s to 5 s, the gaps {0, 2000} and {5000,
// 10000} become {0, 2150} and {4850, 10000}.
std::vector<Segment> KeepSegments(int64_t durationMs, int64_t paddingMs, const std::vector<Silence>& silences) {
  if (durationMs < 1) return {};
  struct span {
    int64_t a, b;
  };
  std::vector<span> spans;
  for (const auto& s : silences) {
    int64_t a = toMs(s.Start), b = toMs(s.End);
    int64_t lo = std::min(a, b), hi = std::max(a, b);
    if (hi <= 0 || lo >= durationMs) continue;
    spans.push_back({std::max<int64_t>(lo, 0), std::min(hi, durationMs)});
  }

  std::vector<Segment> kept;
  int64_t cursor = 0;
  for (const auto& sp : spans) {
    if (cursor < sp.a) kept.push_back({cursor, sp.a});
    // Taking the maximum keeps the cursor from moving back when a span ends inside one already
    // passed.
    cursor = std::max(cursor, sp.b);
  }
  if (cursor < durationMs) kept.push_back({cursor, durationMs});

  int64_t p = std::max<int64_t>(paddingMs, 0);
  std::vector<Segment> merged;
  for (auto seg : kept) {
    seg.Start = std::max<int64_t>(seg.Start - p, 0);
    // Comparing with durationMs - p first avoids adding a very large padding to seg.End, which
    // could overflow.
    seg.End = seg.End > durationMs - p ? durationMs : seg.End + p;
    if (seg.Start >= seg.End) continue;
    // Touching stretches join too, because a start equal to the previous end opens no new segment.
    // A 250 ms silence with 150 ms of padding on each side is closed this way and stays in full.
    if (merged.empty() || seg.Start > merged.back().End) {
      merged.push_back(seg);
    } else {
      merged.back().End = std::max(merged.back().End, seg.End);
    }
  }
  // A recording that is silent throughout is kept whole rather than cut to nothing.
  if (merged.empty()) merged.push_back({0, durationMs});
  return merged;
}

namespace {

// Where input time t lands on the cut timeline, if it is kept.
std::optional<int64_t> position(int64_t t, const std::vector<Segment>& segments) {
  // sum is the kept time before s. With {0, 2150} and {4850, 10000}, input 5000 lands at 2150 +
  // 150 = 2300, while 3000 lies in the gap and has no position. Returning early there relies on
  // segments in ascending order, as KeepSegments delivers them.
  int64_t sum = 0;
  for (const auto& s : segments) {
    if (t < s.Start) return std::nullopt;
    // The end itself counts as kept, so a cue that stops exactly at a cut still has a position.
    if (t <= s.End) return sum + (t - s.Start);
    sum += s.End - s.Start;
  }
  return std::nullopt;
}

}  // namespace

// When both ends are kept the cue takes their two positions, even with a cut in between. Otherwise
// it is limited to the first segment it overlaps: with {0, 2150} and {4850, 10000}, a cue from
// 4000 to 6000 has no start position, so it is clipped to 4850..6000 and lands at 2150..3300.
Remapped RemapCue(int64_t startMs, int64_t endMs, const std::vector<Segment>& segments) {
  // An end before the start is raised to it, which makes a cue of no length.
  int64_t end = std::max(endMs, startMs);
  auto ps = position(startMs, segments);
  auto pe = position(end, segments);
  if (ps && pe && *pe >= *ps) return {*ps, *pe, true};
  for (const auto& s : segments) {
    if (s.Start < end && startMs < s.End) {
      int64_t ns = position(std::max(startMs, s.Start), segments).value_or(0);
      int64_t ne = position(std::min(s.End, end), segments).value_or(0);
      return {ns, std::max(ne, ns), true};
    }
  }
  return {0, 0, false};
}

// Takes hours:minutes:seconds with a comma or a dot before the fraction: 00:01:02,5 is 60000 +
// 2000 + 500 = 62500 ms.
base::Result<int64_t> parseStamp(std::string_view text) {
  std::string s(base::TrimSpace(text));
  std::replace(s.begin(), s.end(), ',', '.');
  auto parts = base::Split(s, ":");
  if (parts.size() != 3) return base::Fail("bad stamp");
  int64_t h = TRY(atoi64(parts[0]));
  int64_t m = TRY(atoi64(parts[1]));
  std::string secText = parts[2], frac;
  if (auto dot = secText.find('.'); dot != std::string::npos) {
    frac = secText.substr(dot + 1);
    secText.resize(dot);
  }
  int64_t sec = TRY(atoi64(secText));
  // Digits past the third are cut, not rounded, and a short fraction is filled on the right.
  // Without the zeros ",5" would read as 5 ms instead of 500.
  if (frac.size() > 3) frac.resize(3);
  while (frac.size() < 3) frac += '0';
  int64_t ms = TRY(atoi64(frac));
  int64_t total = 0;
  // atoi64 lets through hours as large as int64_t holds, so each product and sum is checked; the
  // builtins return true on overflow.
  if (__builtin_mul_overflow(h, int64_t{3600000}, &h) || __builtin_mul_overflow(m, int64_t{60000}, &m) ||
      __builtin_mul_overflow(sec, int64_t{1000}, &sec) || __builtin_add_overflow(h, m, &total) ||
      __builtin_add_overflow(total, sec, &total) || __builtin_add_overflow(total, ms, &total)) {
    return base::Fail(fmt::format("stamp {} out of range", base::Quote(text)));
  }
  return total;
}

base::Result<std::vector<transcriptCue>> parseSRT(std::string_view text) {
  std::string s;
  s.reserve(text.size());
  // CRLF becomes LF first, because the split into blocks looks for two newlines in a row.
  for (size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '\r' && i + 1 < text.size() && text[i + 1] == '\n') continue;
    s += text[i];
  }
  std::vector<transcriptCue> cues;
  for (const std::string& block : base::Split(s, "\n\n")) {
    auto lines = base::Split(base::TrimSpace(block), "\n");
    if (lines.size() < 2) continue;
    size_t timing = 0;
    if (lines[0].find("-->") == std::string::npos) timing = 1;  // the cue number
    auto stamps = base::Split(lines[timing], "-->");
    // A block without exactly one arrow in its timing line is skipped, but a malformed stamp fails
    // the whole text.
    if (stamps.size() != 2) continue;
    auto start = parseStamp(stamps[0]);
    auto end = parseStamp(stamps[1]);
    if (!start || !end) return base::Fail("bad srt timestamp");
    transcriptCue c;
    c.StartMs = *start;
    c.EndMs = *end;
    std::vector<std::string> rest(lines.begin() + static_cast<long>(timing) + 1, lines.end());
    // SRT text carries no locale, so it is filed under "en", the entry burnSubtitles falls back to
    // for other locales.
    c.Text["en"] = base::Join(rest, "\n");
    cues.push_back(std::move(c));
  }
  return cues;
}

namespace {

base::Result<int64_t> jsonMs(const base::json::Sorted& v, const char* key) {
  if (v.is_null()) return 0;
  // Unsigned first: is_number_integer holds for it too, and 2^64-1 must not read as -1.
  if (v.is_number_unsigned()) {
    // A value above the int64_t maximum drops through to the error at the end, as fractions and
    // strings do.
    if (v.get<uint64_t>() <= uint64_t(std::numeric_limits<int64_t>::max())) return static_cast<int64_t>(v.get<uint64_t>());
  } else if (v.is_number_integer()) {
    return v.get<int64_t>();
  }
  return base::Fail(fmt::format("caption {} must be an integer number of milliseconds", key));
}

base::Result<std::vector<transcriptCue>> decodeCues(std::string_view data) {
  base::json::Sorted doc;
  try {
    doc = base::json::Parse(data);
  } catch (const base::json::TooDeep& e) {
    return base::Fail(std::string("captions: ") + e.what());
  } catch (const std::exception&) {
    return base::Fail("captions: invalid JSON");
  }
  if (!doc.is_array()) return base::Fail("captions: expected a JSON array of cues");
  std::vector<transcriptCue> cues;
  for (const auto& item : doc) {
    transcriptCue c;
    if (item.is_null()) {
      // A null item still becomes a cue, with zero times and no text; burnSubtitles passes over
      // cues without text.
      cues.push_back(c);
      continue;
    }
    if (!item.is_object()) return base::Fail("captions: every cue must be a JSON object");
    if (auto it = item.find("start_ms"); it != item.end()) c.StartMs = TRY(jsonMs(*it, "start_ms"));
    if (auto it = item.find("end_ms"); it != item.end()) c.EndMs = TRY(jsonMs(*it, "end_ms"));
    if (auto it = item.find("text"); it != item.end() && !it->is_null()) {
      if (!it->is_object()) return base::Fail("captions: text must map locale codes to strings");
      for (const auto& [loc, t] : it->items()) {
        if (!t.is_string()) return base::Fail("captions: text must map locale codes to strings");
        c.Text[loc] = t.get<std::string>();
      }
    }
    cues.push_back(std::move(c));
  }
  return cues;
}

}  // namespace

base::Result<std::vector<transcriptCue>> parseCues(std::string_view data) {
  if (base::TrimSpace(data).starts_with("[")) return decodeCues(data);
  return parseSRT(data);
}

base::Result<std::vector<transcriptCue>> readCues(const workspace::Root& ws, const std::string& path) {
  std::string data = TRY(ws.ReadFile(path));
  return parseCues(data);
}

}  // namespace polish
