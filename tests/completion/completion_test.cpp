// `frim completion bash|zsh`: the scripts load into the real shells and complete commands,
// flags, flag values and storyboard files; and the flags they offer are the commands' own.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <map>
#include <regex>
#include <set>
#include <sstream>

#include "base/strings.h"
#include "cli/cli.h"
#include "support/support.h"

namespace {

namespace fs = std::filesystem;
using frimtest::RunFrim;
using frimtest::RunProgram;
using frimtest::Scratch;

// Blank lines are dropped because printf with an empty COMPREPLY still prints one newline; without
// this, "nothing offered" would look like one empty offer.
std::vector<std::string> lines(const std::string& s) {
  std::vector<std::string> out;
  for (auto& l : base::Split(s, "\n")) {
    if (!l.empty()) out.push_back(l);
  }
  return out;
}

// A workspace with a little of everything a completion might offer.
void populate(const Scratch& ws) {
  // One file per kind that some command completes, a name with a space to catch bad quoting, and
  // notes.txt, which no case expects. Writing boards/inner.yaml is what makes the directory.
  for (const char* f : {"demo.yaml", "other.yml", "rec.mp4", "cues.srt", "notes.txt", "my board.yaml",
                        "boards/inner.yaml"}) {
    ws.Write(f, "");
  }
}

// A missing or unknown shell is a usage error with status 2. The scripts themselves are only
// searched for their function name here; the tests below run them.
TEST(Completion, UsageAndShells) {
  EXPECT_EQ(RunFrim({"completion"}).status, 2);
  auto fish = RunFrim({"completion", "fish"});
  EXPECT_EQ(fish.status, 2);
  EXPECT_EQ(fish.err, "unknown shell \"fish\"; frim completes bash and zsh\n");
  auto h = RunFrim({"completion", "-h"});
  EXPECT_EQ(h.status, 0);
  EXPECT_EQ(h.out, "usage: frim completion bash|zsh\n");
  for (const char* shell : {"bash", "zsh"}) {
    auto r = RunFrim({"completion", shell});
    EXPECT_EQ(r.status, 0) << shell;
    EXPECT_NE(r.out.find("_frim"), std::string::npos) << shell;
  }
}

TEST(Completion, BashLoadsAndCompletes) {
  Scratch ws;
  populate(ws);
  // Kept beside the workspace so that the directory being completed holds just what populate
  // wrote. The process id keeps parallel runs apart.
  std::string script = ws.path() + "/../frim-completion-" + std::to_string(::getpid()) + ".bash";
  ASSERT_EQ(RunFrim({"completion", "bash"}).status, 0);
  {
    // The temporary stream is closed at the end of the statement, so the script is complete on
    // disk before bash sources it.
    std::ofstream(script) << RunFrim({"completion", "bash"}).out;
  }
  // The order of want does not matter. After '=' only the value is expected back, but in a comma
  // list the items already typed are repeated in front of each choice: "en,z" gives "en,zh-CN" and
  // "en,zh-TW". An empty list means that nothing may be offered.
  struct Case {
    std::string line;  // what is typed before the cursor
    std::vector<std::string> want;
  } cases[] = {
      {"frim ", {"doctor", "init", "validate", "render", "preview", "takes", "polish", "subtitles", "studio", "ui",
                 "mcp", "help",
                 "version", "completion", "-h", "--help", "-v", "--version"}},
      {"frim re", {"render"}},
      {"frim render --fo", {"--formats"}},
      {"frim render --q", {"--quiet"}},
      {"frim render --re", {"--resolution", "--reuse-take"}},
      {"frim takes ", {"prune"}},
      {"frim preview --locale j", {"ja"}},
      {"frim polish --", {"--out", "--silence-threshold", "--min-silence-ms", "--padding-ms", "--keep-silence",
                          "--subtitles", "--locales", "--preset", "--aspect", "--storyboard", "--workspace",
                          "--ffmpeg-path", "--quiet", "--help"}},
      {"frim render ", {"demo.yaml", "other.yml", "my board.yaml", "boards"}},
      {"frim render demo.yaml --fps 30 ", {"demo.yaml", "other.yml", "my board.yaml", "boards"}},
      {"frim validate b", {"boards"}},
      {"frim validate boards/", {"boards/inner.yaml"}},
      {"frim polish ", {"rec.mp4", "boards"}},
      {"frim polish rec.mp4 --subtitles ", {"cues.srt", "boards"}},
      {"frim polish rec.mp4 --storyboard ", {"demo.yaml", "other.yml", "my board.yaml", "boards"}},
      {"frim render --workspace ", {"boards"}},
      {"frim render --workspace=b", {"boards"}},
      {"frim render --formats ", {"mp4", "gif"}},
      {"frim render --formats=mp4,", {"mp4,mp4", "mp4,gif"}},
      {"frim render --locales en,z", {"en,zh-CN", "en,zh-TW"}},
      {"frim init --preset ", {"midnight-aurora", "obsidian-grid", "slate-studio", "sunset-ember", "clean-light",
                               "custom"}},
      {"frim init --preset=sun", {"sunset-ember"}},
      // ':' breaks words for bash: only what follows it is replaced.
      {"frim init --aspect 16", {"16:9"}},
      {"frim init --aspect 16:", {"9"}},
      {"frim render --resolution ", {"720p", "1080p", "4k"}},
      {"frim subtitles ", {"export"}},
      {"frim subtitles export ", {"demo.yaml", "other.yml", "my board.yaml", "boards"}},
      {"frim subtitles export demo.yaml --format ", {"ass", "srt", "vtt"}},
      {"frim completion ", {"bash", "zsh"}},
      {"frim ui --pro", {"--project"}},
      {"frim render --fps ", {}},
      {"frim nonsense ", {}},
      {"frim version ", {}},
  };
  // A fresh bash per case, so no completion state carries over. read drops the trailing blank,
  // hence the extra empty word: "frim render " becomes frim, render and "", and COMP_CWORD is 2,
  // the word still to be typed.
  for (const auto& c : cases) {
    // What bash sets for a completion function, from the typed line.
    std::string sh = "source " + script + R"( || exit 9
line=$1
COMP_LINE=$line; COMP_POINT=${#line}
read -ra COMP_WORDS <<<"$line"
[[ $line == *' ' ]] && COMP_WORDS+=("")
COMP_CWORD=$((${#COMP_WORDS[@]} - 1))
_frim
printf '%s\n' "${COMPREPLY[@]}"
)";
    // After -c and the script, "bash" fills $0 and the typed line arrives as $1, so it needs no
    // quoting inside the script.
    auto r = RunProgram("bash", {"--norc", "-c", sh, "bash", c.line}, ws.path());
    ASSERT_EQ(r.status, 0) << c.line << r.err;
    auto got = lines(r.out);
    std::sort(got.begin(), got.end());
    auto want = c.want;
    std::sort(want.begin(), want.end());
    // Comparing sorted vectors instead of sets also catches an offer made twice.
    EXPECT_EQ(got, want) << "[" << c.line << "]";
  }
  // The cases call _frim directly; this shows that sourcing the script also registers it for the
  // command name.
  auto p = RunProgram("bash", {"--norc", "-c", "source " + script + " && complete -p frim"});
  EXPECT_EQ(p.out, "complete -F _frim frim\n") << p.err;
  fs::remove(script);
}

TEST(Completion, ZshLoadsAndCompletes) {
  // A missing zsh fails the test instead of skipping it.
  ASSERT_EQ(RunProgram("sh", {"-c", "command -v zsh"}).status, 0) << "zsh is missing; scripts/bootstrap installs it";
  Scratch ws;
  populate(ws);
  // The driver and the link to the binary live apart from the workspace, or they would be among
  // the files zsh can offer. The link puts the tested binary on the PATH under the name the script
  // completes.
  Scratch bin;
  fs::create_symlink(frimtest::FrimBin(), bin.path() + "/frim");
  // A real interactive zsh on a pseudo-terminal: type, press Tab, then turn the line into an
  // echo of itself to read what the completion made of it.
  std::string driver = bin.Write("complete.zsh", R"(zmodload zsh/zpty
bindir=$1 workdir=$2; shift 2
zpty z "cd ${(q)workdir} && env -i HOME=${(q)workdir} TERM=xterm PATH=${(q)bindir}:/usr/bin:/bin zsh -f -i"
zpty -w z 'PS1="> "; autoload -U compinit; compinit -u -D; source <(frim completion zsh); echo @@''READY'
zpty -r z out '*@@READY*' || exit 3
for line in "$@"; do
  zpty -w -n z "$line"$'\t'
  sleep 0.3
  zpty -w -n z $'\C-a'"echo @@''GOT "$'\n'
  zpty -r z out '*@@GOT *'$'\n''*' || exit 4
  print -r -- "${${out##*@@GOT }%%$'\r'*}"
done
zpty -d z
)");
  // In the driver, Ctrl-A jumps to the start of the completed line and puts an echo in front, so
  // running it prints the line. The marker is typed as @@''GOT with empty quotes inside: the
  // terminal's copy of the typing does not match @@GOT, only the output does. Exit status 3 means
  // zsh never became ready, 4 that an echo never came.
  struct Case {
    std::string typed, want;
  } cases[] = {
      {"frim ren", "frim render"},
      {"frim completion z", "frim completion zsh"},
      {"frim validate dem", "frim validate demo.yaml"},
      {"frim validate boa", "frim validate boards"},  // the slash zsh adds goes when the cursor moves
      {"frim polish re", "frim polish rec.mp4"},
      {"frim polish rec.mp4 --story", "frim polish rec.mp4 --storyboard"},
      {"frim init --pres", "frim init --preset"},
      {"frim init --preset sun", "frim init --preset sunset-ember"},
      {"frim init --aspect 9", "frim init --aspect 9:16"},
      {"frim render --formats=mp4,g", "frim render --formats=mp4,gif"},
      {"frim render --locales en,zh-T", "frim render --locales en,zh-TW"},
      {"frim subtitles ex", "frim subtitles export"},
      {"frim ui --por", "frim ui --port"},
  };
  // The driver takes the directory of the binary first, the workspace second and the lines to type
  // after them.
  std::vector<std::string> args = {"-f", driver, bin.path(), ws.path()};
  for (const auto& c : cases) args.push_back(c.typed);
  // A shell that waits for ever on the pseudo-terminal is ended after 60 seconds; timeout then
  // returns a non-zero status and the assertion below reports it.
  auto r = RunProgram("timeout", [&] {
    std::vector<std::string> a = {"60", "zsh"};
    a.insert(a.end(), args.begin(), args.end());
    return a;
  }());
  ASSERT_EQ(r.status, 0) << r.out << r.err;
  auto got = base::Split(r.out, "\n");
  // The driver prints one line per case. This guards the indexing below; there may be more entries
  // than cases because of the final newline.
  ASSERT_GE(got.size(), std::size(cases)) << r.out;
  for (size_t i = 0; i < std::size(cases); ++i) {
    // zsh ends a finished word with a space; the echo drops it.
    EXPECT_EQ(std::string(base::TrimSpace(got[i])), cases[i].want) << "[" << cases[i].typed << "]";
  }
}

// The flags offered are flags the commands take.
TEST(Completion, OffersOnlyTheCommandsFlags) {
  for (const auto& entry : cli::completionFlags()) {
    // An entry is a command, a space and a flag, with a closing '=' if the flag takes a value. So
    // "render --fps=" runs as "frim render --fps=1 -h"; 1 is a value that text and number flags
    // can both read.
    auto sp = entry.find(' ');
    std::string cmd = entry.substr(0, sp), flag = entry.substr(sp + 1);
    std::vector<std::string> args = {cmd};
    // The flags listed for subtitles belong to its export subcommand.
    if (cmd == "subtitles") args.push_back("export");
    args.push_back(flag.ends_with("=") ? flag + "1" : flag);
    args.push_back("-h");  // parses the flag, then stops at the help request
    auto r = RunFrim(args);
    EXPECT_EQ(r.status, 0) << entry << ": " << r.err;
    EXPECT_TRUE(r.out.starts_with("usage: frim ")) << entry;
  }
}

// And every flag a command defines is offered.
TEST(Completion, OffersEveryFlagOfEveryCommand) {
  // Entries are stored without the closing '=', in the form "render --fps" that the lookup below
  // builds from the sources.
  std::set<std::string> offered;
  for (const auto& entry : cli::completionFlags()) {
    std::string e = entry;
    if (e.ends_with("=")) e.pop_back();
    offered.insert(e);
  }
  // The sources do not say which command a definition belongs to, so a flag in a file with two
  // commands counts as offered when either one has it. A new command file has to be added here to
  // be searched.
  const std::map<std::string, std::vector<std::string>> files = {
      {"cmd_doctor.cpp", {"doctor"}},   {"cmd_mcp.cpp", {"mcp"}},
      {"cmd_polish.cpp", {"polish"}},   {"cmd_render.cpp", {"render"}},
      {"cmd_studio.cpp", {"studio"}},   {"cmd_subtitles.cpp", {"subtitles"}},
      {"cmd_takes.cpp", {"takes"}},     {"cmd_preview.cpp", {"preview"}},
      {"cmd_validate_init.cpp", {"validate", "init"}},
  };
  // Finds flag definitions in the source text: a call on fs with the name as a literal first
  // argument, which may stand on the next line. Definitions written in another way are not seen.
  static const std::regex kFlag(R"(fs\.(?:String|Bool|Int|Int64|Float)\(\s*"([a-z0-9-]+)\")");
  size_t seen = 0;
  for (const auto& [file, cmds] : files) {
    std::ifstream in(frimtest::SourceDir() + "/src/cli/" + file);
    ASSERT_TRUE(in) << file;
    std::stringstream text;
    text << in.rdbuf();
    // The iterator below refers into this string, so it has to be a named variable that outlives
    // the loop.
    std::string src = text.str();
    for (std::sregex_iterator it(src.begin(), src.end(), kFlag), end; it != end; ++it) {
      ++seen;
      bool found = false;
      for (const auto& c : cmds) found = found || offered.count(c + " --" + (*it)[1].str());
      EXPECT_TRUE(found) << file << " defines --" << (*it)[1] << ", which the completion does not offer";
    }
  }
  EXPECT_GT(seen, 40u);  // the pattern still finds the definitions
}

}  // namespace
