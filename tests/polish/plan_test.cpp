/*
 * Pins down how a silence report becomes a cut plan and what that plan does to captions. The tests
 * follow the data: report text is parsed into silences in seconds, silences become kept segments
 * in milliseconds, and cues are moved onto the shortened timeline. Stamp, SRT and cue file reading
 * come next, then the JSON form of the result. Most tests are tables whose case name or input is
 * printed on failure, so a new rule usually means one new row.
 */
#include <gtest/gtest.h>

#include "base/json.h"
#include "polish/polish.h"
#include "workspace/root.h"
#include "support/support.h"

namespace {

using polish::Segment;
using polish::Silence;
using Segs = std::vector<Segment>;

// Renders segments as text, so {0,1650},{3100,9150} becomes "(0,1650)(3100,9150)" and an empty
// list becomes an empty string. Comparing two such strings checks count, order and both bounds at
// once, and a failure prints readable numbers.
std::string show(const Segs& s) {
  std::string out;
  for (const auto& x : s) out += "(" + std::to_string(x.Start) + "," + std::to_string(x.End) + ")";
  return out;
}

TEST(ParseSilence, Reports) {
  struct Case {
    std::string name;
    std::string report;
    // In seconds, like the report. It closes a silence that never ended: a start at 9 with
    // duration 10 gives {9, 10}, while an open start at 10 or 12 would be empty or reversed and is
    // dropped.
    double duration;
    std::vector<Silence> want;
  } cases[] = {
      {"closed and unclosed",
       "[silencedetect @ 0x1] silence_start: 1.5\n"
       "[silencedetect @ 0x1] silence_end: 3.25 | silence_duration: 1.75\n"
       "frame=  10 fps=0.0\n"
       "[silencedetect @ 0x1] silence_start: 9\n",
       10,
       {{1.5, 3.25}, {9, 10}}},
      {"two starts then two ends pair first with first",
       "silence_start: 1\nsilence_start: 2\nsilence_end: 3\nsilence_end: 4\n",
       10,
       {{1, 3}, {2, 4}}},
      {"negative values do not match", "silence_start: -0.01\nsilence_end: 1.2\nsilence_start: 2\nsilence_end: 2.5", 10,
       {{2, 2.5}}},
      {"end without a start is ignored", "silence_end: 4\n", 10, {}},
      {"open start at or past the duration is dropped", "silence_start: 10\nsilence_start: 12\n", 10, {}},
      {"start and end on one line", "silence_start: 1 silence_end: 2", 10, {{1, 2}}},
      {"unparsable capture is skipped", "silence_start: 1.2.3\nsilence_end: 4\n", 10, {}},
      {"crlf lines still read", "silence_start: 1\r\nsilence_end: 2\r\n", 10, {{1, 2}}},
      {"nothing", "", 10, {}},
      {"a later key with a number counts", "silence_start: x silence_start:\t\f2.5", 10, {{2.5, 10}}},
      {"key at the end of a line", "silence_start:", 10, {}},
      // A hostile file's metadata in the report: a run this long overflowed a regex engine.
      {"a very long number", "silence_start: " + std::string(1000000, '1') + "\nsilence_end: " +
                                 std::string(500000, '.') + "\n", 10, {}},
  };
  // The comparison is exact, which suits these rows because 1.5, 2.5, 3.25 and whole numbers have
  // exact binary forms. A row with a value such as 0.1 would depend on how the parser rounds.
  for (const auto& c : cases) {
    EXPECT_EQ(polish::ParseSilence(c.report, c.duration), c.want) << c.name;
  }
}

// Padding shrinks a silence from both sides before it is cut. With 150 ms, silence 1.5 to 3.25 s
// removes 1650 to 3100, so speech keeps a margin. Silence 2 to 2.25 s would run from 2150 back to
// 2100, so nothing is cut. A plan that would keep nothing falls back to the whole recording, as
// the silent 5000 ms case shows.
TEST(KeepSegments, Plans) {
  struct Case {
    std::string name;
    // Both are milliseconds while the silences below are seconds. The conversion drops the
    // fraction: 1.0019 s becomes 1001 and 2.9999 s becomes 2999.
    int64_t duration, padding;
    std::vector<Silence> silences;
    Segs want;
  } cases[] = {
      {"padded cuts", 10000, 150, {{1.5, 3.25}, {9, 10}}, {{0, 1650}, {3100, 9150}}},
      {"short silence vanishes and neighbours merge", 10000, 150, {{2, 2.25}}, {{0, 10000}}},
      {"padding zero cuts exactly", 10000, 0, {{1.5, 3.25}}, {{0, 1500}, {3250, 10000}}},
      {"negative padding is zero", 10000, -40, {{1.5, 3.25}}, {{0, 1500}, {3250, 10000}}},
      {"clipped to the recording", 10000, 0, {{-2, 1}, {9.5, 12}}, {{1000, 9500}}},
      {"reversed silence is normalised", 10000, 0, {{3.25, 1.5}}, {{0, 1500}, {3250, 10000}}},
      {"outside the recording is ignored", 10000, 0, {{10, 11}, {-3, 0}}, {{0, 10000}}},
      {"silent throughout is kept whole", 5000, 150, {{0, 5}}, {{0, 5000}}},
      {"overlapping silences", 10000, 0, {{1, 4}, {2, 3}, {3.5, 5}}, {{0, 1000}, {5000, 10000}}},
      {"touching segments merge", 10000, 500, {{4, 5}}, {{0, 10000}}},
      {"milliseconds truncate", 10000, 0, {{1.0019, 2.9999}}, {{0, 1001}, {2999, 10000}}},
      {"no duration", 0, 150, {}, {}},
  };
  for (const auto& c : cases) {
    Segs got = polish::KeepSegments(c.duration, c.padding, c.silences);
    EXPECT_EQ(show(got), show(c.want)) << c.name;
  }
}

// Each kept segment is shifted left by the silence removed before it. The first is 1650 ms long,
// so source time 3100 lands at 1650 and the second segment moves by 1450: a cue ending at 3500
// ends at 2050, and one ending at 4000 ends at 2550.
TEST(RemapCue, OntoCutTimeline) {
  const Segs segs = {{0, 1650}, {3100, 9150}};
  struct Case {
    std::string name;
    int64_t start, end;
    polish::Remapped want;
  } cases[] = {
      {"inside the first segment", 200, 900, {200, 900, true}},
      {"inside removed silence", 2000, 2500, {0, 0, false}},
      {"runs into silence: clipped", 1000, 2000, {1000, 1650, true}},
      {"starts in silence: clipped to the next segment", 2000, 3500, {1650, 2050, true}},
      {"spans a cut: both parts joined", 1000, 4000, {1000, 2550, true}},
      {"end before start counts as start", 500, 100, {500, 500, true}},
      {"after the last segment", 9500, 9800, {0, 0, false}},
      {"segment end is inclusive", 1650, 1650, {1650, 1650, true}},
  };
  for (const auto& c : cases) {
    // A cue that touches no kept segment must come back as zero, zero and not found, so the bounds
    // are compared even when Found is false.
    auto got = polish::RemapCue(c.start, c.end, segs);
    EXPECT_EQ(got.Start, c.want.Start) << c.name;
    EXPECT_EQ(got.End, c.want.End) << c.name;
    EXPECT_EQ(got.Found, c.want.Found) << c.name;
  }
}

// Digits after the comma or dot are a decimal fraction, not a count of milliseconds: ",5" is 500
// ms, ".05" is 50 ms, and ".1234" is cut to 123 ms. Hours, minutes and seconds must all be
// present, but the fraction may be left out.
TEST(ParseStamp, Values) {
  struct Case {
    std::string text;
    int64_t want;  // -1: fails
    // Checked only when not empty; a failing row with an empty string accepts whatever message the
    // parser gives.
    std::string err;
  } cases[] = {
      {"00:00:01,5", 1500, ""},
      {"01:02:03.1234", 3723123, ""},
      {" 00:00:02,000 ", 2000, ""},
      {"00:00:02", 2000, ""},
      {"00:01:00.05", 60050, ""},
      {"00:61:00,000", 3660000, ""},  // not range-checked
      {"00:01.000", -1, "bad stamp"},
      {"1:2:3:4", -1, "bad stamp"},
      {"aa:00:01,000", -1, ""},
      {"00:00:x", -1, ""},
      {"00:00:01,5x", -1, ""},
      {"99999999999999:00:00", -1, ""},
  };
  for (const auto& c : cases) {
    auto got = polish::parseStamp(c.text);
    if (c.want < 0) {
      // An assertion stops the test here, because reading error() below makes sense only when
      // there is no value.
      ASSERT_FALSE(got.has_value()) << c.text;
      if (!c.err.empty()) {
        EXPECT_EQ(got.error().message(), c.err) << c.text;
      }
    } else {
      // The streamed message is evaluated only when the assertion fails, so error() is not called
      // on a successful result.
      ASSERT_TRUE(got.has_value()) << c.text << ": " << got.error().message();
      EXPECT_EQ(*got, c.want) << c.text;
    }
  }
}

// Five blocks yield three cues. The single line and the block without an arrow are skipped, the
// number line is optional, and a timed block with no text is kept with an empty string. CRLF and
// LF endings are mixed on purpose, and joined text lines use a plain newline.
TEST(ParseSRT, Blocks) {
  auto cues = polish::parseSRT(
      "1\r\n00:00:01,000 --> 00:00:02,500\r\nHello\r\nworld\r\n\r\n"
      "00:00:03,000 --> 00:00:04,000\nno number line\n\n"
      "just one line\n\n"
      "3\nnot a timing line\ntext\n\n"
      "4\n00:00:05,000 --> 00:00:06,000\n\n\n\n");
  ASSERT_TRUE(cues.has_value()) << cues.error().message();
  // Must hold before the indexing below, which would otherwise read past the end.
  ASSERT_EQ(cues->size(), 3u);
  EXPECT_EQ((*cues)[0].StartMs, 1000);
  EXPECT_EQ((*cues)[0].EndMs, 2500);
  EXPECT_EQ((*cues)[0].Text.at("en"), "Hello\nworld");
  EXPECT_EQ((*cues)[1].StartMs, 3000);
  EXPECT_EQ((*cues)[1].Text.at("en"), "no number line");
  EXPECT_EQ((*cues)[2].StartMs, 5000);
  EXPECT_EQ((*cues)[2].Text.at("en"), "");

  // Once a block has an arrow, an unreadable stamp on either side fails the whole parse instead of
  // skipping that block. The two inputs break the start and the end in turn.
  for (std::string bad : {"1\n00:01.000 --> 00:00:02,000\nx\n", "1\n00:00:01,000 --> soon\nx\n"}) {
    auto r = polish::parseSRT(bad);
    ASSERT_FALSE(r.has_value()) << bad;
    EXPECT_EQ(r.error().message(), "bad srt timestamp");
  }
}

TEST(ReadCues, Formats) {
  frimtest::Scratch dir;
  auto ws = workspace::Root::Open(dir.path());
  ASSERT_TRUE(ws.has_value());
  struct Case {
    std::string name;
    std::string content;
    size_t count;  // npos: fails
    std::string firstEn, firstDe;
  } cases[] = {
      {"json after blank lines", "\n\n  [{\"start_ms\": 100, \"end_ms\": 900, \"text\": {\"en\": \"Hi\", \"de\": \"Hallo\"}}]", 1,
       "Hi", "Hallo"},
      {"srt", "1\n00:00:00,100 --> 00:00:00,900\nHi\n", 1, "Hi", ""},
      {"empty json array", "[]", 0, "", ""},
      {"json with trailing garbage", "[] x", std::string::npos, "", ""},
      {"json text not a map", "[{\"start_ms\": 1, \"text\": \"Hi\"}]", std::string::npos, "", ""},
      {"json fractional milliseconds", "[{\"start_ms\": 1.5}]", std::string::npos, "", ""},
      {"srt with a bad stamp", "1\n00:00:01 --> 1\nx\n", std::string::npos, "", ""},
      {"json milliseconds beyond 64 bits signed", "[{\"start_ms\": 18446744073709551615}]", std::string::npos, "", ""},
      {"json largest milliseconds", "[{\"start_ms\": 9223372036854775807, \"text\": {\"en\": \"x\"}}]", 1, "x", ""},
      {"json nested too deeply", "[" + std::string(100000, '[') + std::string(100000, ']') + "]", std::string::npos, "", ""},
  };
  int i = 0;
  for (const auto& c : cases) {
    // A fresh file per case, cues0, cues1 and so on. The names carry no extension, so JSON and SRT
    // can be told apart only by content.
    std::string path = dir.Write("cues" + std::to_string(i++), c.content);
    auto got = polish::readCues(*ws, path);
    if (c.count == std::string::npos) {
      EXPECT_FALSE(got.has_value()) << c.name;
      continue;
    }
    ASSERT_TRUE(got.has_value()) << c.name << ": " << got.error().message();
    ASSERT_EQ(got->size(), c.count) << c.name;
    // An empty list is a valid result, but it has no first cue to look at.
    if (c.count == 0) continue;
    // Indexing by language gives an empty string for a missing one, which is how the SRT row,
    // holding English only, matches its empty German text.
    EXPECT_EQ((*got)[0].Text["en"], c.firstEn) << c.name;
    EXPECT_EQ((*got)[0].Text["de"], c.firstDe) << c.name;
  }
  // A missing file is an error, unlike the empty JSON array above, which is a success with no
  // cues.
  EXPECT_FALSE(polish::readCues(*ws, dir.path() + "/missing.srt").has_value());
}

TEST(PlanJSON, KeysInOrder) {
  polish::Result r;
  // Filled by position, so the values rely on the field order of the plan. They agree with each
  // other: 1650 plus 6050 is 7700 kept, and 10000 minus 7700 is 2300 removed.
  r.Plan = {10000, 7700, 2300, {{0, 1650}, {3100, 9150}}};
  r.Outputs = {"/w/out/polished.mp4", "/w/out/polish-plan.json"};
  // Compares the exact text, so renaming or reordering a key, or adding white space, fails the
  // test.
  EXPECT_EQ(base::json::Dump(polish::ToJSON(r), base::json::Mode::Reply),
            R"({"plan":{"original_duration_ms":10000,"trimmed_duration_ms":7700,"removed_silence_ms":2300,)"
            R"("segments":[{"start":0,"end":1650},{"start":3100,"end":9150}]},)"
            R"("outputs":["/w/out/polished.mp4","/w/out/polish-plan.json"]})");
}

}  // namespace
