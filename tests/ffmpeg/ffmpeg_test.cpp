/*
 * Checks an FFmpeg wrapper from the outside: which executables it finds, the exact argument lists
 * and filter graphs it builds, and how it runs, feeds and stops child processes. The builders are
 * compared element by element with expected lists. The code that starts processes is pointed at
 * small shell scripts in a scratch directory, or at a path that does not exist, so that the kind
 * of error shows how far a call got. Several tests change state that belongs to the whole process:
 * environment variables, the current directory, descriptor 2 and the stall time. Each change is
 * undone before its test ends, so these tests may follow one another but must not share a process
 * at the same time.
 */
#include "ffmpeg/ffmpeg.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <optional>
#include <thread>

#include "fakes.h"
#include "support/support.h"

namespace {

using namespace std::chrono_literals;
using Args = std::vector<std::string>;

using frimtest::ScopedEnv;

// Moves the whole process into a directory for the life of the object and back again afterwards,
// so relative names can be tested. Every thread sees the change, so keep the scope as small as
// possible.
class ScopedCwd {
 public:
  explicit ScopedCwd(const std::string& dir) {
    char buf[4096];
    // The old directory has to be read before chdir, or the destructor would lead back to the new
    // one.
    old_ = getcwd(buf, sizeof buf);
    EXPECT_EQ(chdir(dir.c_str()), 0);
  }
  // getcwd gave an absolute path, so the way back works wherever the process stands by then. A
  // destructor has no way to return a failure, so the result is dropped.
  ~ScopedCwd() { (void)chdir(old_.c_str()); }

 private:
  std::string old_;
};

// The list that candidates appends after the explicit path, the variable and the PATH hit. The
// vectors are compared whole, so the order of these four entries is part of what is tested.
const Args kFixed = {"/opt/homebrew/opt/ffmpeg-full/bin/ffmpeg", "/opt/homebrew/bin/ffmpeg", "/usr/local/bin/ffmpeg",
                     "/usr/bin/ffmpeg"};

// Takes its first list by value, so the extra entries land in a copy and kFixed stays as it is for
// the next row.
Args Concat(Args a, const Args& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

// Pins the order in which candidates lists its paths: the explicit one, FRIM_FFMPEG_PATH, the hit
// on PATH, then the fixed places. The list holds names to try, not files known to exist:
// "/a/ffmpeg" and "/b/ffmpeg" are kept although the test never creates them.
TEST(Candidates, Order) {
  frimtest::Scratch s;
  std::string onPath = fakes::FakeFFmpeg(s, "bin/ffmpeg", {});
  struct Case {
    std::string name, explicitPath;
    // An unset variable and one that holds only blanks are separate inputs; both must add nothing
    // to the list.
    std::optional<std::string> env;
    std::string path;
    Args want;
  };
  // Blanks decide whether an entry counts but are not removed from one that does. "\t " gives no
  // entry, while " /usr/bin/ffmpeg " is kept with its spaces and stands beside the fixed
  // "/usr/bin/ffmpeg" as a different name.
  const Case cases[] = {
      {"nothing set, no ffmpeg on PATH", "", std::nullopt, "/nonexistent", kFixed},
      {"explicit of blanks is no candidate", "   ", std::string("\t "), "/nonexistent", kFixed},
      {"explicit kept as spelled", " C:\\tools\\ffmpeg.exe", std::nullopt, "/nonexistent",
       Concat({" C:\\tools\\ffmpeg.exe"}, kFixed)},
      {"variable appended untrimmed", "", std::string(" /usr/bin/ffmpeg "), "/nonexistent",
       Concat({" /usr/bin/ffmpeg "}, kFixed)},
      {"explicit, variable, PATH, fixed", "/a/ffmpeg", std::string("/b/ffmpeg"), s.path() + "/bin",
       Concat({"/a/ffmpeg", "/b/ffmpeg", onPath}, kFixed)},
  };
  for (const auto& c : cases) {
    // Both variables are set for each row, even when the row does not care, so the settings of the
    // machine running the test cannot add candidates.
    ScopedEnv env("FRIM_FFMPEG_PATH", c.env);
    ScopedEnv path("PATH", c.path);
    EXPECT_EQ(ffmpeg::candidates(c.explicitPath), c.want) << c.name;
  }
}

// A token has to equal a whole field between white space. "libx264rgb" begins with "libx264" and
// still does not match. In the two-line listing the search must go on past the false hit in
// "assfake" to reach the field "ass" on the next line.
TEST(HasToken, WholeFieldsOnly) {
  struct Case {
    std::string text, token;
    bool want;
  };
  const Case cases[] = {
      {" V....D libx264  H.264\n", "libx264", true},
      {" V....D libx264rgb  H.264 RGB\n", "libx264", false},
      {"libx264", "libx264", true},
      {"a\tlibx264\r\n", "libx264", true},  // \r is white space too
      {" ... assfake V->V\n ... subtitles V->V Render ass subtitles\n", "ass", true},
      {" ... assfake V->V\n", "ass", false},
      {"", "ass", false},
  };
  for (const auto& c : cases) EXPECT_EQ(ffmpeg::hasToken(c.text, c.token), c.want) << c.text;
}

// siblingProbe turns a trailing "ffmpeg" into "ffprobe" and looks there first, then on PATH, and
// gives an empty string when neither has it. So "x/ffmpeg" leads to "x/ffprobe" in the same
// directory.
TEST(SiblingProbe, BesideThenPath) {
  frimtest::Scratch s;
  // An empty file will do here, since the lookup does not run what it finds.
  std::string beside = s.Write("x/ffprobe", "");
  s.Write("y/FFMPEGffprobe", "");
  s.Write("z/ffprobe/keep", "");  // a directory named ffprobe does not count
  std::string onPath = fakes::Executable(s, "bin/ffprobe", "#!/bin/sh\n");
  {
    ScopedEnv path("PATH", s.path() + "/bin");
    EXPECT_EQ(ffmpeg::siblingProbe(s.path() + "/x/ffmpeg"), beside);
    // The suffix test is case-sensitive: "FFMPEG" keeps its name and gains "ffprobe".
    EXPECT_EQ(ffmpeg::siblingProbe(s.path() + "/y/FFMPEG"), s.path() + "/y/FFMPEGffprobe");
    EXPECT_EQ(ffmpeg::siblingProbe(s.path() + "/z/ffmpeg"), onPath);
    // The name ends in ".exe", not in "ffmpeg", and nothing beside it fits, so the answer comes
    // from PATH.
    EXPECT_EQ(ffmpeg::siblingProbe("C:\\tools\\ffmpeg.exe"), onPath);
  }
  {
    // With PATH leading nowhere and only a directory beside ffmpeg, there is nothing left to
    // return. The empty result is what ProbeFile later reports as "ffprobe not found".
    ScopedEnv path("PATH", "/nonexistent");
    EXPECT_EQ(ffmpeg::siblingProbe(s.path() + "/z/ffmpeg"), "");
    // The bare name looks in the current directory first.
    ScopedCwd cwd(s.path() + "/x");
    // The answer stays relative: "ffmpeg" becomes "ffprobe", found in x, and no directory is put
    // in front of it.
    EXPECT_EQ(ffmpeg::siblingProbe("ffmpeg"), "ffprobe");
  }
}

TEST(ProbeCaps, ReadsTheListings) {
  frimtest::Scratch s;
  struct Case {
    fakes::Build build;
  };
  // All four combinations are tried, so a probe that mixed up the two flags, or set one from the
  // other, would fail on the rows where they differ.
  for (fakes::Build b : {fakes::Build{false, false}, fakes::Build{true, false}, fakes::Build{false, true},
                         fakes::Build{true, true}}) {
    // The flags print as 0 or 1, so {true, false} is written as "ff10" and each build gets a file
    // of its own.
    std::string p = fakes::FakeFFmpeg(s, "ff" + std::to_string(b.libx264) + std::to_string(b.ass), b);
    auto caps = ffmpeg::probeCaps(p);
    EXPECT_EQ(caps.libx264, b.libx264) << p;
    EXPECT_EQ(caps.ass, b.ass) << p;
  }
  // A program that fails or cannot start has no capabilities.
  std::string failing = fakes::Executable(s, "failing", "#!/bin/sh\necho ' V libx264 x'\nexit 1\n");
  EXPECT_TRUE(ffmpeg::probeCaps(failing).libx264);  // exit status is ignored; the listing counts
  // A program that cannot be started yields a result with both flags false instead of an error, so
  // a caller can go on to the next candidate.
  auto none = ffmpeg::probeCaps(s.path() + "/missing");
  EXPECT_FALSE(none.libx264);
  EXPECT_FALSE(none.ass);
}

// findIn insists on libx264 and prefers libass. The first build with both ends the search; until
// then the first build with libx264 alone is remembered and used if nothing better turns up.
TEST(Find, PicksBestCandidateInOrder) {
  frimtest::Scratch s;
  std::string a = fakes::FakeFFmpeg(s, "a/ffmpeg", {true, false});
  std::string b = fakes::FakeFFmpeg(s, "b/ffmpeg", {true, true});
  std::string c = fakes::FakeFFmpeg(s, "c/ffmpeg", {false, false});
  std::string d = fakes::FakeFFmpeg(s, "d/ffmpeg", {false, true});
  // Writing a file below it makes "dir/ffmpeg" a directory, which carries the right name but
  // cannot be run.
  s.Write("dir/ffmpeg/placeholder", "");
  std::string dir = s.path() + "/dir/ffmpeg";
  struct Case {
    std::string name;
    Args cands;
    std::string wantPath;  // empty: "ffmpeg not found"
    bool wantAss;
  };
  // In {a, c, a2} the builds a and a2 are equally good, so the earlier one must win. In {c, d} the
  // second has libass, but without libx264 that does not help and the search fails.
  const Case cases[] = {
      {"libx264 only, then both: both wins", {a, b}, b, true},
      {"libx264 only, then neither: first kept", {a, c}, a, false},
      {"both first stops the search", {b, a}, b, true},
      {"first libx264-only is the fallback", {a, c, fakes::FakeFFmpeg(s, "a2/ffmpeg", {true, false})}, a, false},
      {"only builds without libx264", {c, d}, "", false},
      {"directory named ffmpeg skipped", {dir, a}, a, false},
      {"empty and missing skipped", {"", s.path() + "/missing/ffmpeg", b}, b, true},
  };
  for (const auto& c : cases) {
    auto t = ffmpeg::findIn(c.cands);
    // Rows that expect a failure stop here, because a failed result has no value for the checks
    // below to read.
    if (c.wantPath.empty()) {
      ASSERT_FALSE(t) << c.name;
      EXPECT_EQ(t.error().message(), "ffmpeg not found") << c.name;
      continue;
    }
    ASSERT_TRUE(t) << c.name << ": " << t.error().message();
    EXPECT_EQ(t->Path, c.wantPath) << c.name;
    EXPECT_TRUE(t->Libx264) << c.name;
    EXPECT_EQ(t->Libass, c.wantAss) << c.name;
  }
}

TEST(Find, ExplicitPathReturnedAsSpelled) {
  frimtest::Scratch s;
  // A Windows-style name is just a file name here; it must come back exactly as given,
  // ahead of the real FFmpeg that later candidates would find.
  fakes::FakeFFmpeg(s, "C:\\tools\\ffmpeg.exe", {true, true});
  // The doubled slash names the same file but is a different string, so any tidying of the path on
  // the way through would make the comparison fail.
  std::string spelled = s.path() + "//C:\\tools\\ffmpeg.exe";
  // Cleared so that a value from the outer environment cannot join the candidates.
  ScopedEnv env("FRIM_FFMPEG_PATH", std::nullopt);
  auto t = ffmpeg::Find(spelled);
  ASSERT_TRUE(t) << t.error().message();
  EXPECT_EQ(t->Path, spelled);
  EXPECT_TRUE(t->Libx264);
  EXPECT_TRUE(t->Libass);
}

// run copies the child's error output to our own descriptor 2 and keeps the start of it for the
// error message. The test sends far more than the 8192 bytes kept, to show that the copy is
// complete while the message is cut.
TEST(Run, ErrorKeepsFirst8192BytesAndTeesAll) {
  frimtest::Scratch s;
  std::string payload = "  \n";  // leading white space is trimmed from the message
  // The loop overshoots and the resize cuts back to exactly 20000 bytes, so the text may end in
  // the middle of a line.
  for (int i = 0; payload.size() < 20000; ++i) payload += "[error] frame " + std::to_string(i) + " broken\n";
  payload.resize(20000);
  std::string src = s.Write("errors.txt", payload);
  std::string fake = fakes::Executable(s, "ffmpeg", "#!/bin/sh\ncat '" + src + "' >&2\nexit 1\n");

  std::string teed = s.path() + "/stderr.txt";
  base::Result<void> r;
  {
    // Anything still buffered for stderr has to go out first, or it could end up in the file that
    // is compared byte for byte below.
    fflush(stderr);
    // run writes to descriptor 2 itself, so swapping the C++ stream would catch nothing. The real
    // one is kept in a duplicate while the file takes its place.
    int saved = dup(2);
    int fd = ::open(teed.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    dup2(fd, 2);
    ::close(fd);
    r = ffmpeg::run(base::Context::Background(), fake, {"-i", "x"});
    // Put back before the first ASSERT, since an ASSERT that fails returns from the test and would
    // leave stderr pointing at the file.
    dup2(saved, 2);
    ::close(saved);
  }
  ASSERT_FALSE(r);
  // The cut comes before the trimming. The three leading blanks count towards the 8192 bytes, so
  // the message holds at most 8189 bytes of the text.
  std::string first = payload.substr(0, 8192);
  std::string trimmed = first.substr(3);
  while (!trimmed.empty() && (trimmed.back() == '\n' || trimmed.back() == ' ')) trimmed.pop_back();
  EXPECT_EQ(r.error().message(), "ffmpeg: exit status 1: " + trimmed);
  // The message is a wrapped one, and the cause below it keeps the bare exit status for callers
  // that want it without the captured text.
  ASSERT_NE(r.error().cause(), nullptr);
  EXPECT_EQ(r.error().cause()->message(), "exit status 1");
  EXPECT_EQ(s.Read("stderr.txt"), payload);
}

// A program that cannot be started gets the same "ffmpeg: " prefix as one that fails, and the
// error's kind survives the wrapping, so NotFound can still be tested for.
TEST(Run, StartFailureIsWrapped) {
  auto r = ffmpeg::run(base::Context::Background(), "/nonexistent/ffmpeg", {});
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().message().starts_with("ffmpeg: ")) << r.error().message();
  EXPECT_TRUE(r.error().Is(base::Kind::NotFound));
}

// Pins the command that reads raw RGBA frames from standard input. FFmpeg applies options to the
// next file named, so order carries meaning: the first -pix_fmt describes the incoming frames and
// the second one the encoded video.
TEST(RawVideoArgs, ElementForElement) {
  struct Case {
    std::string name;
    int w, h, fps;
    std::string preset;
    int crf;
    std::string out, subs, audio;
    Args want;
  };
  // An empty preset becomes "veryfast", and a crf of 0 or below becomes 18, so 0 cannot be used to
  // ask for lossless output. Audio comes after the pipe and is therefore input 1, which is what
  // "1:a" refers to. The -map options appear only together with audio.
  const Case cases[] = {
      {"defaults",
       1920, 1080, 30, "", 0, "out.mp4", "", "",
       {"-y", "-hide_banner", "-loglevel", "error", "-f", "rawvideo", "-pix_fmt", "rgba", "-s", "1920x1080", "-r", "30",
        "-i", "pipe:0", "-c:v", "libx264", "-preset", "veryfast", "-crf", "18", "-pix_fmt", "yuv420p", "-movflags",
        "+faststart", "-f", "mp4", "out.mp4"}},
      {"subtitles and audio",
       640, 360, 60, "medium", 23, "o.mp4", "/w/c:a.ass", "/w/bgm.mp3",
       {"-y", "-hide_banner", "-loglevel", "error", "-f", "rawvideo", "-pix_fmt", "rgba", "-s", "640x360", "-r", "60",
        "-i", "pipe:0", "-i", "/w/bgm.mp3", "-vf", "ass=filename=/w/c\\\\:a.ass", "-c:v", "libx264", "-preset", "medium",
        "-crf", "23", "-pix_fmt", "yuv420p", "-movflags", "+faststart", "-map", "0:v", "-map", "1:a", "-c:a", "aac",
        "-b:a", "192k", "-shortest", "-f", "mp4", "o.mp4"}},
      {"negative crf is the default",
       2, 2, 1, "", -4, "o.mp4", "s.ass", "",
       {"-y", "-hide_banner", "-loglevel", "error", "-f", "rawvideo", "-pix_fmt", "rgba", "-s", "2x2", "-r", "1", "-i",
        "pipe:0", "-vf", "ass=filename=s.ass", "-c:v", "libx264", "-preset", "veryfast", "-crf", "18", "-pix_fmt",
        "yuv420p", "-movflags", "+faststart", "-f", "mp4", "o.mp4"}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(ffmpeg::RawVideoArgs(c.w, c.h, c.fps, c.preset, c.crf, c.out, c.subs, c.audio), c.want) << c.name;
  }
  // Absent subtitles and audio leave no empty arguments behind: 4 general ones, 10 for the raw
  // input and 13 for the output make 27.
  EXPECT_EQ(ffmpeg::RawVideoArgs(1920, 1080, 30, "", 0, "out.mp4", "", "").size(), 27u);
}

TEST(TranscodeArgs, ElementForElement) {
  // Without a separate audio file the input's own sound is copied. The question mark in "0:a?"
  // makes that mapping optional, so a silent input does not fail.
  EXPECT_EQ(ffmpeg::transcodeArgs("in.mp4", "", "out.mp4", "", 0, ""),
            (Args{"-y", "-hide_banner", "-loglevel", "error", "-i", "in.mp4", "-c:v", "libx264", "-preset", "veryfast",
                  "-crf", "18", "-pix_fmt", "yuv420p", "-movflags", "+faststart", "-map", "0:v:0", "-map", "0:a?",
                  "-c:a", "copy", "-f", "mp4", "out.mp4"}));
  // A given audio file becomes input 1 and replaces the sound of the input, still copied and not
  // encoded. The brackets in the subtitle name are escaped because they would otherwise read as
  // stream labels.
  EXPECT_EQ(ffmpeg::transcodeArgs("in.mp4", "s[1].ass", "out.mp4", "slow", 20, "a.m4a"),
            (Args{"-y", "-hide_banner", "-loglevel", "error", "-i", "in.mp4", "-i", "a.m4a", "-vf",
                  "ass=filename=s\\[1\\].ass", "-c:v", "libx264", "-preset", "slow", "-crf", "20", "-pix_fmt",
                  "yuv420p", "-movflags", "+faststart", "-map", "0:v:0", "-map", "1:a:0", "-c:a", "copy", "-f",
                  "mp4", "out.mp4"}));
}

// Covers the optional fonts directory and background music, which turn the plain audio mapping
// into a filter graph ending in [aout].
TEST(EncodeExtras, FontsDirAndMusic) {
  ffmpeg::EncodeExtras x;
  x.FontsDir = "/t/fonts";
  x.Music = "/w/bgm.mp3";
  x.MusicVolume = 0.4;
  x.DurationSec = 6.5;
  // The fade begins one second before the end: 6.5 - 1 = 5.5. apad makes the sound endless and
  // atrim cuts it at 6.5, so music of any length comes out exactly as long as the video.
  const std::string bed = "[1:a]apad,atrim=end=6.500,asetpts=PTS-STARTPTS,volume=0.400,afade=t=out:st=5.500:d=1.000";
  // Music alone: looped, trimmed to the video, faded over the last second.
  EXPECT_EQ(ffmpeg::RawVideoArgs(64, 48, 10, "", 0, "o.mp4", "s.ass", "", x),
            (Args{"-y", "-hide_banner", "-loglevel", "error", "-f", "rawvideo", "-pix_fmt", "rgba", "-s", "64x48", "-r",
                  "10", "-i", "pipe:0", "-stream_loop", "-1", "-i", "/w/bgm.mp3", "-filter_complex", bed + "[aout]",
                  "-vf", "ass=filename=s.ass:fontsdir=/t/fonts", "-c:v", "libx264", "-preset", "veryfast", "-crf", "18",
                  "-pix_fmt", "yuv420p", "-movflags", "+faststart", "-map", "0:v", "-map", "[aout]", "-c:a", "aac",
                  "-b:a", "192k", "-shortest", "-f", "mp4", "o.mp4"}));
  // With a voice-over the music is input 2 and ducks under the voice, which is padded so the
  // video keeps its length.
  auto m = ffmpeg::musicArgs(1, true, x);
  // The first argument of musicArgs is the index of the first input after the video. With a voice
  // that index is the voice's and the music takes the next one; without a voice the music takes
  // it. -stream_loop must stand before the -i it applies to.
  EXPECT_EQ(m.inputs, (Args{"-stream_loop", "-1", "-i", "/w/bgm.mp3"}));
  // The voice is split because it is needed twice: [vkey] steers the compressor that lowers the
  // music, and [vmix] is what is heard. amix stops with its first input, the voice, which has
  // already been padded and cut to 6.5 seconds.
  EXPECT_EQ(m.graph,
            "[1:a]apad,atrim=end=6.500,asplit=2[vkey][vmix];"
            "[2:a]apad,atrim=end=6.500,asetpts=PTS-STARTPTS,volume=0.400,afade=t=out:st=5.500:d=1.000[bed];"
            "[bed][vkey]sidechaincompress=threshold=0.02:ratio=12:attack=10:release=400[ducked];"
            "[vmix][ducked]amix=inputs=2:duration=first:dropout_transition=0:normalize=0[aout]");
  // A transcode re-encodes the mixed audio instead of copying.
  auto t = ffmpeg::transcodeArgs("in.mp4", "", "out.mp4", "", 0, "v.wav", x);
  // The last 11 arguments hold the two mappings, the audio codec and the output. Filtered sound
  // cannot be stream-copied, so "aac" takes the place of "copy".
  EXPECT_EQ(Args(t.end() - 11, t.end()),
            (Args{"-map", "0:v:0", "-map", "[aout]", "-c:a", "aac", "-b:a", "192k", "-f", "mp4", "out.mp4"}));
  // Shorter than a second: the fade is the whole clip; volumes are held to 0..1.
  x.DurationSec = 0.5;
  x.MusicVolume = 7;
  // For a clip of 0.5 seconds a fade starting one second before the end would begin at -0.5, so
  // the start is held at 0 and the length at 0.5. The volume of 7 comes down to 1.
  EXPECT_NE(ffmpeg::musicArgs(1, false, x).graph.find("volume=1.000,afade=t=out:st=0.000:d=0.500[aout]"),
            std::string::npos);
  // Without extras nothing changes.
  EXPECT_EQ(ffmpeg::RawVideoArgs(64, 48, 10, "", 0, "o.mp4", "s.ass", "a.wav", {}),
            ffmpeg::RawVideoArgs(64, 48, 10, "", 0, "o.mp4", "s.ass", "a.wav"));
  // An empty fonts directory adds no fontsdir option at all, not an empty one.
  EXPECT_EQ(ffmpeg::assFilter("a:b.ass", ""), "ass=filename=a\\\\:b.ass");
}

// An encode with the GIF's first pass: the MP4's options stay where -vf put them, the graph
// splits the GIF's frames off after the conversion to yuv420p, and the two extra outputs follow.
TEST(GIFPassArgs, ElementForElement) {
  // paletteDiff is left at its default, which is on: the graphs below carry stats_mode=diff until
  // the test turns it off.
  ffmpeg::GIFPass gif;
  gif.fps = 12;
  gif.width = 640;
  gif.framesPath = "f.nut";
  gif.palettePath = "p.png";
  // The frames are stored losslessly as RGB, so the second pass works on the same colours the
  // palette was made from. "-frames:v 1" with "-update 1" writes one palette picture under exactly
  // that name, not a numbered series.
  const Args passOutputs = {"-map", "[gf]", "-c:v", "libx264rgb", "-preset", "ultrafast", "-qp", "0", "-f", "nut",
                            "f.nut", "-map", "[p]", "-frames:v", "1", "-update", "1", "-f", "image2", "p.png"};
  // The two extra outputs come after the finished MP4 command, because each output's options have
  // to stand directly before its own file name.
  auto with = [&](Args a) {
    a.insert(a.end(), passOutputs.begin(), passOutputs.end());
    return a;
  };
  EXPECT_EQ(*ffmpeg::rawVideoGIFArgs(1920, 1080, 30, "", 0, "out.mp4", "", "", gif),
            with({"-y", "-hide_banner", "-loglevel", "error", "-f", "rawvideo", "-pix_fmt", "rgba", "-s", "1920x1080",
                  "-r", "30", "-i", "pipe:0", "-filter_complex",
                  "[0:v]format=yuv420p,split[v][g];[g]fps=12,scale=640:-1:flags=lanczos,split[gf][gp];"
                  "[gp]palettegen=stats_mode=diff[p]",
                  "-map", "[v]", "-c:v", "libx264", "-preset", "veryfast", "-crf", "18", "-pix_fmt", "yuv420p",
                  "-movflags", "+faststart", "-f", "mp4", "out.mp4"}));
  EXPECT_EQ(*ffmpeg::rawVideoGIFArgs(64, 48, 24, "slow", 20, "o.mp4", "s:1.ass", "a.wav", gif),
            with({"-y", "-hide_banner", "-loglevel", "error", "-f", "rawvideo", "-pix_fmt", "rgba", "-s", "64x48",
                  "-r", "24", "-i", "pipe:0", "-i", "a.wav", "-filter_complex",
                  "[0:v]ass=filename=s\\\\:1.ass,format=yuv420p,split[v][g];[g]fps=12,scale=640:-1:flags=lanczos,"
                  "split[gf][gp];[gp]palettegen=stats_mode=diff[p]",
                  "-map", "[v]", "-c:v", "libx264", "-preset", "slow", "-crf", "20", "-pix_fmt", "yuv420p",
                  "-movflags", "+faststart", "-map", "1:a", "-c:a", "aac", "-b:a", "192k", "-shortest", "-f", "mp4",
                  "o.mp4"}));
  // Turning the flag off leaves a bare palettegen; the rest of the graph stays the same.
  gif.paletteDiff = false;
  EXPECT_EQ(*ffmpeg::transcodeGIFArgs("in.mp4", "s.ass", "out.mp4", "", 0, "", gif),
            with({"-y", "-hide_banner", "-loglevel", "error", "-i", "in.mp4", "-filter_complex",
                  "[0:v:0]ass=filename=s.ass,format=yuv420p,split[v][g];[g]fps=12,scale=640:-1:flags=lanczos,"
                  "split[gf][gp];[gp]palettegen[p]",
                  "-map", "[v]", "-c:v", "libx264", "-preset", "veryfast", "-crf", "18", "-pix_fmt", "yuv420p",
                  "-movflags", "+faststart", "-map", "0:a?", "-c:a", "copy", "-f", "mp4", "out.mp4"}));
  auto audio = *ffmpeg::transcodeGIFArgs("in.mp4", "", "out.mp4", "", 0, "a.m4a", gif);
  // Element 9 is the graph: 4 general arguments, two pairs of -i and file name, and
  // -filter_complex come before it. The audio file does not appear in the graph, as it is mapped
  // directly.
  EXPECT_EQ(audio[9], "[0:v:0]format=yuv420p,split[v][g];[g]fps=12,scale=640:-1:flags=lanczos,split[gf][gp];"
                      "[gp]palettegen[p]");
  // These seven elements follow the video options and close the MP4 output; the GIF outputs begin
  // at element 29.
  EXPECT_EQ(Args(audio.begin() + 22, audio.begin() + 29), (Args{"-map", "1:a:0", "-c:a", "copy", "-f", "mp4", "out.mp4"}));
  // The second pass maps the stored frames the way GIFFilter's paletteuse would.
  EXPECT_EQ(ffmpeg::gifFromFramesArgs("f.nut", "p.png", "o.gif", true),
            (Args{"-y", "-hide_banner", "-loglevel", "error", "-i", "f.nut", "-i", "p.png", "-filter_complex",
                  "[0:v][1:v]paletteuse=dither=bayer:bayer_scale=3:diff_mode=rectangle", "-loop", "0", "-f", "gif",
                  "o.gif"}));
  EXPECT_EQ(ffmpeg::gifFromFramesArgs("f.nut", "p.png", "o.gif", false)[9], "[0:v][1:v]paletteuse");
  // GIF settings out of range fail like GIFFilter, and nothing starts.
  for (auto [fps, width] : {std::pair{0, 640}, {61, 640}, {12, 15}, {12, 4097}}) {
    // Each pair has one value a single step outside its range, 1 to 60 for the rate and 16 to 4096
    // for the width, while the other value is fine.
    gif.fps = fps;
    gif.width = width;
    auto raw = ffmpeg::rawVideoGIFArgs(64, 48, 24, "", 0, "o.mp4", "", "", gif);
    ASSERT_FALSE(raw);
    EXPECT_EQ(raw.error().message(), "gif parameters out of range");
    auto tr = ffmpeg::transcodeGIFArgs("in.mp4", "", "o.mp4", "", 0, "", gif);
    ASSERT_FALSE(tr);
    EXPECT_EQ(tr.error().message(), "gif parameters out of range");
    auto enc = ffmpeg::StartRaw(base::Context::Background(), "/nonexistent/ffmpeg",
                                {.Width = 64, .Height = 48, .Fps = 24, .OutputPath = "o.mp4", .GIF = &gif});
    // A start attempt with this path would fail as not found, so the range message shows that the
    // GIF settings are checked before any process is started.
    ASSERT_FALSE(enc);
    EXPECT_EQ(enc.error().message(), "gif parameters out of range");
  }
}

// The GIF pass beside an encode with music and a fonts directory: the caption burn keeps its
// fonts, the music's chain joins the one graph, and the MP4 takes the mixed audio.
TEST(GIFPassArgs, WithMusicAndFonts) {
  ffmpeg::GIFPass gif;
  gif.fps = 12;
  gif.width = 640;
  gif.framesPath = "f.nut";
  gif.palettePath = "p.png";
  ffmpeg::EncodeExtras x;
  x.FontsDir = "/t/fonts";
  x.Music = "/w/bgm.mp3";
  x.MusicVolume = 0.4;
  x.DurationSec = 6.5;
  // The picture half of the graph, shared by the cases below. The captions are burned in before
  // the split, so the MP4 and the GIF both show them.
  const std::string pictures =
      "[0:v]ass=filename=s.ass:fontsdir=/t/fonts,format=yuv420p,split[v][g];[g]fps=12,scale=640:-1:flags=lanczos,"
      "split[gf][gp];[gp]palettegen=stats_mode=diff[p]";
  const Args passOutputs = {"-map", "[gf]", "-c:v", "libx264rgb", "-preset", "ultrafast", "-qp", "0", "-f", "nut",
                            "f.nut", "-map", "[p]", "-frames:v", "1", "-update", "1", "-f", "image2", "p.png"};
  // Music alone.
  Args want = {"-y", "-hide_banner", "-loglevel", "error", "-f", "rawvideo", "-pix_fmt", "rgba", "-s", "64x48", "-r",
               "10", "-i", "pipe:0", "-stream_loop", "-1", "-i", "/w/bgm.mp3", "-filter_complex",
               pictures + ";" + ffmpeg::musicArgs(1, false, x).graph, "-map", "[v]", "-c:v", "libx264", "-preset",
               "veryfast", "-crf", "18", "-pix_fmt", "yuv420p", "-movflags", "+faststart", "-map", "[aout]", "-c:a",
               "aac", "-b:a", "192k", "-shortest", "-f", "mp4", "o.mp4"};
  want.insert(want.end(), passOutputs.begin(), passOutputs.end());
  // Music alone is input 1, so its chain comes from musicArgs(1, false, x) and is joined to the
  // picture chain with a semicolon.
  EXPECT_EQ(*ffmpeg::rawVideoGIFArgs(64, 48, 10, "", 0, "o.mp4", "s.ass", "", gif, x), want);
  // With a voice-over: the voice is input 1, the music input 2, ducked under it.
  auto voiced = *ffmpeg::rawVideoGIFArgs(64, 48, 10, "", 0, "o.mp4", "s.ass", "v.wav", gif, x);
  // The first 14 elements are the general options and the raw input. The eight after them must
  // keep the voice before the music, because the graph refers to the inputs by number.
  EXPECT_EQ(Args(voiced.begin() + 14, voiced.begin() + 22),
            (Args{"-i", "v.wav", "-stream_loop", "-1", "-i", "/w/bgm.mp3", "-filter_complex",
                  pictures + ";" + ffmpeg::musicArgs(1, true, x).graph}));
  EXPECT_EQ(std::count(voiced.begin(), voiced.end(), "1:a"), 0) << "the voice reaches the MP4 only through the mix";
  // A transcode encodes the mixed audio instead of copying.
  auto t = *ffmpeg::transcodeGIFArgs("in.mp4", "", "out.mp4", "", 0, "v.wav", gif, x);
  // Two inputs and the music's loop option come before the graph, which puts it at element 13.
  EXPECT_EQ(t[13], "[0:v:0]format=yuv420p,split[v][g];[g]fps=12,scale=640:-1:flags=lanczos,split[gf][gp];"
                   "[gp]palettegen=stats_mode=diff[p];" + ffmpeg::musicArgs(1, true, x).graph);
  // The GIF outputs follow the MP4, so its arguments are found by file name and not counted from
  // the end.
  auto mp4 = std::find(t.begin(), t.end(), "out.mp4");
  ASSERT_NE(mp4, t.end());
  // Guards the subtraction below: stepping back past the start of the list would be undefined.
  ASSERT_GE(mp4 - t.begin(), 8);
  EXPECT_EQ(Args(mp4 - 8, mp4 + 1), (Args{"-map", "[aout]", "-c:a", "aac", "-b:a", "192k", "-f", "mp4", "out.mp4"}));
}

// GIFFilter builds a graph for doing the whole GIF in one go: the frames are split, one copy makes
// the palette and the other is mapped to it.
TEST(GIFFilter, RangesAndText) {
  struct Case {
    int fps, width;
    bool ok;
  };
  // Both limits belong to the range: 60 at 4096 and 1 at 16 pass, while one step outside any of
  // the four limits is refused.
  const Case cases[] = {{61, 640, false}, {15, 15, false}, {0, 640, false}, {10, 4097, false},
                        {60, 4096, true}, {1, 16, true}};
  for (const auto& c : cases) {
    for (bool diff : {false, true}) {
      auto f = ffmpeg::GIFFilter(c.fps, c.width, diff);
      EXPECT_EQ(f.has_value(), c.ok) << c.fps << "x" << c.width;
      if (!c.ok) { EXPECT_EQ(f.error().message(), "gif parameters out of range"); }
    }
  }
  EXPECT_EQ(*ffmpeg::GIFFilter(12, 640, true),
            "fps=12,scale=640:-1:flags=lanczos,split[s0][s1];[s0]palettegen=stats_mode=diff[p];"
            "[s1][p]paletteuse=dither=bayer:bayer_scale=3");
  EXPECT_EQ(*ffmpeg::GIFFilter(12, 640, false),
            "fps=12,scale=640:-1:flags=lanczos,split[s0][s1];[s0]palettegen[p];[s1][p]paletteuse");
  // The filter text is handed through untouched, so a placeholder is enough here. "-loop 0" makes
  // the GIF repeat without end.
  EXPECT_EQ(ffmpeg::gifArgs("in.mp4", "out.gif", "F"),
            (Args{"-y", "-hide_banner", "-loglevel", "error", "-i", "in.mp4", "-vf", "F", "-loop", "0", "-f", "gif",
                  "out.gif"}));
  // Out of range fails before anything runs.
  auto r = ffmpeg::GIF(base::Context::Background(), "/nonexistent/ffmpeg", "in.mp4", "out.gif", 0, 640, true);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "gif parameters out of range");
}

// Each special character gets as many backslashes as it needs to survive: a colon two, a backslash
// becomes four, a quote gets three, and , ; = [ ] one each. For the colon, the first unescaping
// turns \\: into \: and the second leaves the plain colon. Line breaks and NUL bytes are dropped,
// and other text, including UTF-8, passes unchanged.
TEST(EscapeFilterPath, Cases) {
  struct Case {
    std::string in, want;
  };
  // Written as FFmpeg must receive them: ' : and \ survive two unescaping passes.
  const Case cases[] = {
      {R"(C:\work\captions.ass)", R"(C\\:\\\\work\\\\captions.ass)"},
      {"a'b", R"(a\\\'b)"},
      {"/tmp/a\nb\r.ass", "/tmp/ab.ass"},
      {std::string("x\0y", 3), "xy"},
      {",;=[]", R"(\,\;\=\[\])"},
      {"/tmp/字幕 é.ass", "/tmp/字幕 é.ass"},
      {"", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(ffmpeg::EscapeFilterPath(c.in), c.want) << c.in;
}

// Silence accepts a noise level from -90 to 0 and a minimum length above 0 and up to 60.
TEST(Silence, ParameterRangesAndArgs) {
  struct Case {
    double noise, min;
    bool ok;
  };
  // NaN needs its own row because comparisons with it are false: a check that only asks whether
  // the value is too small or too large would let it through.
  const Case cases[] = {{-90, 60, true}, {0, 0.001, true}, {-90.5, 1, false}, {-30, 0, false},
                        {1, 1, false},   {-30, 60.5, false}, {-30, -1, false}, {std::nan(""), 1, false}};
  for (const auto& c : cases) {
    // A missing executable shows the parameters passed the check: the failure is then the start.
    auto r = ffmpeg::Silence(base::Context::Background(), "/nonexistent/ffmpeg", "in.mp4", c.noise, c.min);
    // Both kinds of row fail, so the test looks at which error came back, not at whether there was
    // one.
    ASSERT_FALSE(r.err);
    EXPECT_EQ(r.err.error().message() == "silence parameters out of range", !c.ok) << c.noise << " " << c.min;
    // Callers tell a refusal from a failed run by its kind, never by its text.
    EXPECT_EQ(r.err.error().Is(base::Kind::InvalidArgument), !c.ok) << c.noise << " " << c.min;
  }
  // There is no "-loglevel error" here, unlike in the other commands, because silencedetect
  // reports its findings as info messages and they would be hidden. The null output throws the
  // decoded sound away.
  EXPECT_EQ(ffmpeg::silenceArgs("in.wav", -35, 0.5),
            (Args{"-hide_banner", "-i", "in.wav", "-af", "silencedetect=noise=-35.000dB:d=0.500", "-f", "null", "-"}));
}

// The captured text and the error come back side by side, so what was found before a failure is
// not lost. The error is the bare exit status, without the "ffmpeg: " prefix that run adds.
TEST(Silence, ReturnsOutputEvenOnFailure) {
  frimtest::Scratch s;
  std::string fake = fakes::Executable(s, "ffmpeg", "#!/bin/sh\necho '[silencedetect] silence_start: 1' >&2\nexit 1\n");
  auto r = ffmpeg::Silence(base::Context::Background(), fake, "in.wav", -35, 0.5);
  EXPECT_EQ(r.text, "[silencedetect] silence_start: 1\n");
  ASSERT_FALSE(r.err);
  EXPECT_EQ(r.err.error().message(), "exit status 1");
}

// parseProbe describes the first video stream of an ffprobe JSON listing and notes whether there
// is any audio stream beside it.
TEST(ParseProbe, Cases) {
  struct Case {
    std::string name, json;
    std::string err;  // empty: success
    ffmpeg::MediaInfo want;
  };
  // The expected values follow the member order of MediaInfo: codec, width, height, pixel format,
  // duration, frame rate, audio. "30000/1001" gives about 29.97. "0/0" must not become NaN, and in
  // "x/2" the unreadable part counts as 0, so both rates come out as 0. Missing fields stay empty
  // or 0.
  const Case cases[] = {
      {"stream duration replaces N/A",
       R"({"streams":[{"codec_type":"video","codec_name":"h264","width":1920,"height":1080,"pix_fmt":"yuv420p",
          "duration":"12.5","r_frame_rate":"30000/1001"},{"codec_type":"audio","codec_name":"aac"}],
          "format":{"duration":"N/A"}})",
       "", {"h264", 1920, 1080, "yuv420p", 12.5, 30000.0 / 1001.0, true}},
      {"format duration kept when the stream has none; 0/0 leaves fps 0",
       R"({"streams":[{"codec_type":"video","codec_name":"gif","width":640,"height":360,"pix_fmt":"bgra",
          "r_frame_rate":"0/0"}],"format":{"duration":"3.200000"}})",
       "", {"gif", 640, 360, "bgra", 3.2, 0, false}},
      {"first video stream wins; unreadable rate parts read 0",
       R"({"streams":[{"codec_type":"video","codec_name":"a","width":2,"height":4,"r_frame_rate":"x/2"},
          {"codec_type":"video","codec_name":"b","width":8,"height":8,"r_frame_rate":"25/1"}],"format":{}})",
       "", {"a", 2, 4, "", 0, 0, false}},
      {"audio only", R"({"streams":[{"codec_type":"audio","codec_name":"aac"}],"format":{"duration":"1"}})",
       "no video stream", {}},
      {"no streams", R"({})", "no video stream", {}},
  };
  for (const auto& c : cases) {
    auto m = ffmpeg::parseProbe(c.json);
    if (!c.err.empty()) {
      ASSERT_FALSE(m) << c.name;
      EXPECT_EQ(m.error().message(), c.err) << c.name;
      continue;
    }
    ASSERT_TRUE(m) << c.name << ": " << m.error().message();
    EXPECT_EQ(m->Codec, c.want.Codec) << c.name;
    EXPECT_EQ(m->Width, c.want.Width) << c.name;
    EXPECT_EQ(m->Height, c.want.Height) << c.name;
    EXPECT_EQ(m->PixFmt, c.want.PixFmt) << c.name;
    // The durations and rates are the result of parsing and division, so they are compared with a
    // tolerance of a few rounding steps.
    EXPECT_DOUBLE_EQ(m->Duration, c.want.Duration) << c.name;
    EXPECT_DOUBLE_EQ(m->FPS, c.want.FPS) << c.name;
    EXPECT_EQ(m->HasAudio, c.want.HasAudio) << c.name;
  }
  // Text that is not JSON comes back as an error result; no exception reaches the caller.
  EXPECT_FALSE(ffmpeg::parseProbe("not json"));
}

// Music is played when FFmpeg finds a sound in it; a picture or a video without sound is not music.
TEST(ParseAudioProbe, Cases) {
  struct Case {
    const char* name;
    const char* json;
    const char* err;  // empty: playable
  };
  // A missing duration does not matter, nor does a video stream beside the sound. What counts is
  // one stream of type audio; a codec_type of the wrong JSON type is an error and is not skipped.
  const Case cases[] = {
      {"audio", R"({"streams":[{"codec_type":"audio","codec_name":"mp3"}],"format":{"duration":"3"}})", ""},
      {"audio of unknown length", R"({"streams":[{"codec_type":"audio","codec_name":"pcm_s16le"}],"format":{}})", ""},
      {"video with sound", R"({"streams":[{"codec_type":"video","codec_name":"h264"},{"codec_type":"audio"}]})", ""},
      {"a picture", R"({"streams":[{"codec_type":"video","codec_name":"png"}],"format":{}})", "no audio stream"},
      {"no streams", R"({"format":{}})", "no audio stream"},
      {"a stream type that is not text", R"({"streams":[{"codec_type":7}]})", "is not a string"},
      {"not json", "Invalid data found when processing input", "parse error"},
  };
  for (const auto& c : cases) {
    auto r = ffmpeg::parseAudioProbe(c.json);
    if (std::string(c.err).empty()) {
      EXPECT_TRUE(r) << c.name << ": " << r.error().message();
    } else {
      ASSERT_FALSE(r) << c.name;
      // Only a fragment of the message is compared, so the wording around it is free to change.
      EXPECT_NE(r.error().message().find(c.err), std::string::npos) << c.name << ": " << r.error().message();
    }
  }
}

TEST(ProbeFile, NeedsFFprobe) {
  // An empty path is what siblingProbe returns when it finds nothing, so the two can be chained
  // without a check in between.
  auto m = ffmpeg::ProbeFile(base::Context::Background(), "", "x.mp4");
  ASSERT_FALSE(m);
  EXPECT_EQ(m.error().message(), "ffprobe not found");
}

TEST(StartRaw, RefusesBadGeometryBeforeStarting) {
  struct Case {
    int w, h, fps;
  };
  // Width and height must be positive and even, since yuv420p stores colour at half the size in
  // both directions, and the rate must be above 0. Each row breaks one of these rules.
  const Case cases[] = {{1921, 1080, 30}, {1920, 1081, 30}, {0, 1080, 30}, {-2, 2, 30}, {2, 0, 30}, {1920, 1080, 0}};
  for (const auto& c : cases) {
    // The executable does not exist: reaching the start would give a different error.
    auto e = ffmpeg::StartRaw(base::Context::Background(), "/nonexistent/ffmpeg",
                              {.Width = c.w, .Height = c.h, .Fps = c.fps, .OutputPath = "o.mp4"});
    ASSERT_FALSE(e);
    EXPECT_EQ(e.error().message(), "invalid rawvideo geometry") << c.w << "x" << c.h << "@" << c.fps;
  }
}

// A refused frame must leave the stream untouched. Raw video has no frame markers, so a few stray
// bytes would shift every frame after them.
TEST(Encoder, FrameSizeMismatchWritesNothing) {
  frimtest::Scratch s;
  std::string got = s.path() + "/got";
  // Stands in for FFmpeg: keeps whatever arrives on its input.
  std::string fake = fakes::Executable(s, "ffmpeg", "#!/bin/sh\nexec cat > '" + got + "'\n");
  auto e =
      ffmpeg::StartRaw(base::Context::Background(), fake, {.Width = 4, .Height = 2, .Fps = 30, .OutputPath = "o.mp4"});
  ASSERT_TRUE(e) << e.error().message();
  // Both images hold 32 bytes (2 x 4 x 4 and 4 x 2 x 4), so a check of the byte count alone would
  // accept the wrong one.
  image::RGBA wrong(2, 4), right(4, 2);
  right.pix[0] = 7;
  auto r = (*e)->WriteFrame(wrong);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "frame size mismatch");
  r = (*e)->WriteFrame(ffmpeg::FrameView());
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "frame size mismatch");
  ASSERT_TRUE((*e)->WriteFrame(right));
  // Close ends the script's input and waits for it to finish, so the file is complete before it is
  // read.
  ASSERT_TRUE((*e)->Close());
  std::string bytes = s.Read("got");
  // 4 x 2 pixels of 4 bytes make 32: just the accepted frame. The 7 set above shows that it
  // arrived from its first byte.
  ASSERT_EQ(bytes.size(), 32u);
  EXPECT_EQ(bytes[0], 7);
}

// When FFmpeg dies early, the failed write only shows a broken pipe; the real reason is in its
// error output, and Close is what delivers it.
TEST(Encoder, CloseReportsFFmpegFailure) {
  frimtest::Scratch s;
  std::string fake = fakes::Executable(s, "ffmpeg", "#!/bin/sh\necho 'Unknown encoder libx264' >&2\nexit 1\n");
  auto e = ffmpeg::StartRaw(base::Context::Background(), fake,
                            {.Width = 64, .Height = 64, .Fps = 30, .OutputPath = "o.mp4"});
  ASSERT_TRUE(e);
  image::RGBA f(64, 64);
  base::Result<void> w;
  // A frame is 16384 bytes, so the first few may still fit into the pipe or arrive before the
  // script has exited. The loop goes on until a write fails, with 200 as its limit.
  for (int i = 0; i < 200 && w; ++i) w = (*e)->WriteFrame(f);  // FFmpeg is gone: writes fail, not crash
  EXPECT_FALSE(w);
  auto c = (*e)->Close();
  ASSERT_FALSE(c);
  EXPECT_EQ(c.error().message(), "ffmpeg: exit status 1: Unknown encoder libx264");
  EXPECT_FALSE((*e)->Close());  // only once
}

// writeRGBA passes on pointers into the frame's own memory: one write when the rows lie end to
// end, one per row when there is padding between them.
TEST(WriteRGBA, ContiguousInOneWriteFromTheBufferPaddedRowByRow) {
  struct Write {
    const void* data;
    size_t n;
  };
  // Only addresses and sizes are recorded, so the buffers have to stay alive until they have been
  // compared.
  std::vector<Write> writes;
  ffmpeg::Sink sink = [&](const void* d, size_t n) -> base::Result<void> {
    writes.push_back({d, n});
    return {};
  };
  image::RGBA img(6, 3);
  ASSERT_TRUE(ffmpeg::writeRGBA(sink, img));
  ASSERT_EQ(writes.size(), 1u);
  EXPECT_EQ(writes[0].data, img.pix.data());  // no copy: the image's own buffer
  EXPECT_EQ(writes[0].n, 6u * 3 * 4);

  writes.clear();
  // Each row takes 32 bytes, of which 6 x 4 = 24 are pixels. The other 8 are padding and must not
  // reach FFmpeg.
  std::vector<uint8_t> padded(3 * 32);
  ASSERT_TRUE(ffmpeg::writeRGBA(sink, ffmpeg::FrameView(padded.data(), 6, 3, 32)));
  ASSERT_EQ(writes.size(), 3u);
  for (int y = 0; y < 3; ++y) {
    EXPECT_EQ(writes[y].data, padded.data() + 32 * y);
    EXPECT_EQ(writes[y].n, 24u);
  }

  int calls = 0;
  ffmpeg::Sink failing = [&](const void*, size_t) -> base::Result<void> {
    // The second of three rows fails, so a loop that carried on would show up as a third call.
    if (++calls == 2) return base::Fail("write |1: broken pipe");
    return {};
  };
  auto r = ffmpeg::writeRGBA(failing, ffmpeg::FrameView(padded.data(), 6, 3, 32));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "write |1: broken pipe");
  EXPECT_EQ(calls, 2);  // stopped at the first failure
}

// ---- the progress watchdog ----
// Stand-ins for FFmpeg runs, shell scripts that report (or stop reporting) on the -progress
// pipe the way FFmpeg does: key=value lines, a block per period, on the descriptor it names.

// Shortens the stall time for one test.
class ScopedStall {
 public:
  explicit ScopedStall(base::Duration d) { ffmpeg::SetStallTimeout(d); }
  // This goes back to the default, not to the value set before, so these guards must not be
  // nested.
  ~ScopedStall() { ffmpeg::SetStallTimeout({}); }
};

// The -progress argument the watchdog gives: "pipe:N" -> N, so a script writes where FFmpeg would.
const char* kReport =
    "#!/bin/sh\n"
    "fd=\"${2#pipe:}\"\n"
    "[ \"$1\" = -progress ] || { echo 'no -progress pipe' >&2; exit 9; }\n"
    "report() { eval \"printf '%s\\n' \\\"\\$1\\\" >&$fd\"; }\n";

// Puts the report helper in front of a script body. The helper expects "-progress pipe:N" as the
// first two arguments: for "pipe:5" it sets fd to 5, and "report frame=1" prints that line to
// descriptor 5. With anything else in front the script exits with 9, so these tests also fix the
// position of the option.
std::string standIn(const frimtest::Scratch& s, const std::string& name, const std::string& body) {
  return fakes::Executable(s, name, std::string(kReport) + body);
}

struct StallCase {
  std::string name;
  std::string body;     // after the report helper
  bool killed;          // by the watchdog
  std::string errText;  // after "no progress for 300ms", when killed
};

// The watchdog judges by progress, not by running time or by mere output. The steady script
// outlives the stall time and passes, while the frozen one writes every 50 ms but repeats the same
// values and is killed.
TEST(Watchdog, KillsOnlyARunThatStopsProgressing) {
  ScopedStall stall(300ms);
  // The scripts end in "exec sleep" so that sleep takes over the shell's process. A kill then hits
  // it directly and leaves no child behind that holds the pipes open.
  std::vector<StallCase> cases = {
      // Runs for five stall times, moving all the while: never killed, however long it takes.
      {"steady", "i=0; while [ $i -lt 15 ]; do i=$((i+1)); report frame=$i; report progress=continue; sleep 0.1; done\n"
                 "report progress=end\nexit 0\n",
       false, ""},
      // The same block again and again is a loop that goes nowhere.
      {"frozen", "echo 'Error while decoding stream #0:0' >&2\n"
                 "while :; do report frame=7; report out_time_us=1000; report progress=continue; sleep 0.05; done\n",
       true, ": Error while decoding stream #0:0"},
      // Silent from the start, with no error text: no stray colon.
      {"silent", "exec sleep 30\n", true, ""},
      // Moves, then stops.
      {"stops", "report frame=1; report frame=2; echo 'stuck on disk' >&2; exec sleep 30\n", true, ": stuck on disk"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    frimtest::Scratch s;
    std::string ff = standIn(s, "ff-" + c.name, c.body);
    auto start = std::chrono::steady_clock::now();
    // GIF and Transcode are both runs; the GIF is the one a long board used to lose.
    auto r = ffmpeg::GIF(base::Context::Background(), ff, s.path() + "/in.mp4", s.path() + "/out.gif", 15, 960, true);
    auto took = std::chrono::steady_clock::now() - start;
    if (!c.killed) {
      EXPECT_TRUE(r) << r.error().message();
      // 15 rounds of 0.1 seconds take at least 1.5 seconds; the bound sits a little lower to leave
      // room for timing.
      EXPECT_GE(took, 1400ms);  // it really ran past many stall times
      continue;
    }
    ASSERT_FALSE(r);
    // The message names the stall time in force and then adds the trimmed error output, with a
    // colon only if there is some.
    EXPECT_EQ(r.error().message(), "ffmpeg stalled: no progress for 300ms" + c.errText);
    EXPECT_FALSE(r.error().IsCancellation());
    // Far below the 30 seconds the scripts sleep, so the run was cut short and did not end by
    // itself.
    EXPECT_LT(took, 10s);
  }
}

TEST(Watchdog, TranscodeAndSilenceAreWatchedToo) {
  ScopedStall stall(200ms);
  frimtest::Scratch s;
  std::string ff = standIn(s, "ff", "exec sleep 30\n");
  auto t = ffmpeg::Transcode(base::Context::Background(), ff,
                             {.InputPath = "in.mp4", .OutputPath = s.path() + "/o.mp4", .Crf = 18});
  ASSERT_FALSE(t);
  EXPECT_EQ(t.error().message(), "ffmpeg stalled: no progress for 200ms");
  auto sil = ffmpeg::Silence(base::Context::Background(), ff, "in.mp4", -35, 0.5);
  // Silence reports a stall through the err member of its result, like its other failures.
  ASSERT_FALSE(sil.err);
  EXPECT_EQ(sil.err.error().message(), "ffmpeg stalled: no progress for 200ms");
}

TEST(Watchdog, CancellationIsNotAStall) {
  // Far longer than the 200 ms before the cancel, so the watchdog cannot be what ends this run.
  ScopedStall stall(5s);
  frimtest::Scratch s;
  std::string ff = standIn(s, "ff", "exec sleep 30\n");
  auto ctx = base::Context::WithCancel(base::Context::Background());
  // A jthread joins when it is destroyed, so even a failed ASSERT, which returns early, leaves no
  // thread running. The context is captured by copy, and cancelling the copy also cancels the run.
  std::jthread canceller([ctx] {
    std::this_thread::sleep_for(200ms);
    ctx.Cancel();
  });
  auto r = ffmpeg::GIF(ctx, ff, "in.mp4", s.path() + "/o.gif", 15, 960, true);
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().Is(base::Kind::Canceled));
  // Nothing captured: the message ends with the cause, not with a colon.
  EXPECT_EQ(r.error().message(), "ffmpeg: context canceled");
}

TEST(Watchdog, EncoderWaitingForFramesIsNotStalled) {
  // The pause below lasts 1200 ms, four stall times, so a watchdog that ran on while FFmpeg waits
  // for input would kill this encoder.
  ScopedStall stall(300ms);
  frimtest::Scratch s;
  // Reads every frame and finishes at the end of input, reporting nothing at all: only our
  // own writes show it is alive.
  std::string ff = standIn(s, "ff", "cat >/dev/null\nreport progress=end\nexit 0\n");
  auto enc = ffmpeg::StartRaw(base::Context::Background(), ff,
                              {.Width = 64, .Height = 64, .Fps = 30, .OutputPath = s.path() + "/o.mp4"});
  ASSERT_TRUE(enc) << enc.error().message();
  image::RGBA f(64, 64);
  ASSERT_TRUE((*enc)->WriteFrame(f));
  std::this_thread::sleep_for(1200ms);  // filming a slow page: FFmpeg waits for us
  ASSERT_TRUE((*enc)->WriteFrame(f));
  // Closing the input ends cat, after which the script reports its end and exits with 0.
  auto c = (*enc)->Close();
  EXPECT_TRUE(c) << c.error().message();
}

// The counterpart of the waiting encoder: here FFmpeg owes us progress, either by taking the data
// of a write or by finishing after its input has ended.
TEST(Watchdog, EncoderThatStopsReadingIsKilled) {
  ScopedStall stall(300ms);
  struct Case {
    std::string name;
    std::string body;
    bool failsInWrite;
  };
  std::vector<Case> cases = {
      {"never reads", "echo 'cannot open output' >&2\nexec sleep 30\n", true},
      {"never finishes", "cat >/dev/null\necho 'cannot open output' >&2\nexec sleep 30\n", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    frimtest::Scratch s;
    std::string ff = standIn(s, "ff", c.body);
    // Bigger than the pipe, so a write waits for FFmpeg to read.
    auto enc = ffmpeg::StartRaw(base::Context::Background(), ff,
                                {.Width = 1024, .Height = 1024, .Fps = 30, .OutputPath = s.path() + "/o.mp4"});
    ASSERT_TRUE(enc) << enc.error().message();
    image::RGBA f(1024, 1024);
    auto start = std::chrono::steady_clock::now();
    auto w = (*enc)->WriteFrame(f);
    // A script that never reads blocks the write until the watchdog kills it, so the write fails.
    // One that reads everything lets the write succeed, and the stall comes to light in Close.
    EXPECT_EQ(!w, c.failsInWrite);
    auto r = (*enc)->Close();
    ASSERT_FALSE(r);
    // Wherever the stall was noticed, Close names it as the cause together with the error output,
    // not as a broken pipe or a kill signal.
    EXPECT_EQ(r.error().message(), "ffmpeg stalled: no progress for 300ms: cannot open output");
    EXPECT_LT(std::chrono::steady_clock::now() - start, 10s);
  }
}

TEST(Watchdog, StallTimeDefaultsAndCeilingIsGenerous) {
  EXPECT_EQ(ffmpeg::StallTimeout(), 60s);
  {
    ScopedStall stall(2s);
    EXPECT_EQ(ffmpeg::StallTimeout(), 2s);
  }
  // The default is back once the guard is gone, which the other tests depend on.
  EXPECT_EQ(ffmpeg::StallTimeout(), 60s);
  // A ten-minute 4k board at 60 fps encoded at one frame a second still fits.
  EXPECT_GE(ffmpeg::Ceiling(), std::chrono::seconds(600 * 60));
  EXPECT_EQ(ffmpeg::ProbeDeadline(), 15s);
}

}  // namespace
