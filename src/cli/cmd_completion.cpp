// `frim completion bash|zsh`: shell completion scripts written from one table of the commands,
// their flags and what each flag and positional argument takes.
#include <cstdio>
#include <string>
#include <string_view>
#include <vector>

#include <fmt/format.h>

#include "base/strings.h"
#include "cli/cli.h"
#include "storyboard/storyboard.h"

namespace cli {

namespace {

// What a flag value or a positional argument is, which decides what gets offered.
enum class Kind {
  None,        // a switch, or a positional the command does not take
  Any,         // free text or a number: nothing to offer
  Dir,
  File,
  Yaml,        // storyboards
  Video,       // recordings
  Captions,    // SRT or JSON caption files
  Preset,
  Locale,      // one locale
  Locales,     // a comma-separated list of locales
  Formats,     // a comma-separated list of mp4 and gif
  SubFormat,   // ass, srt or vtt
  Aspect,
  Resolution,
  Shell,
  Subcommand,  // "export" for subtitles
  TakesAction, // "prune" for takes
  Time,        // a time in the video: 2.5s, 2500ms
};

// The views do not own their text, so they must point at storage that outlives the table, such as
// the string literals used below. The kind also decides whether the flag is written with a
// trailing "=".
struct Flag {
  std::string_view name;
  Kind value;  // None: takes no value
  std::string_view help;
};

// An empty positional list means the scripts get no positional rule for the command.
struct Command {
  std::string_view name;
  std::string_view help;
  std::vector<Kind> positional;  // by position; the last one repeats
  std::vector<Flag> flags;
};

// Kept in step with each command's flags; a test runs every flag listed here against the
// command and checks every flag a command defines is listed.
const std::vector<Command>& commands() {
  // Flags that several commands take are defined once, so their kind and help text stay the same
  // wherever they appear.
  static const Flag workspace{"workspace", Kind::Dir, "workspace directory"};
  static const Flag allowFile{"allow-file-url", Kind::None, "accept file URLs inside the workspace"};
  static const Flag allowFiles{"allow-file-urls", Kind::None, "accept file URLs inside the workspace"};
  static const Flag chromePath{"chrome-path", Kind::File, "browser executable"};
  static const Flag ffmpegPath{"ffmpeg-path", Kind::File, "FFmpeg executable"};
  static const Flag quiet{"quiet", Kind::None, "print only the result and errors"};
  // Built on the first call and kept until the program exits, so the returned reference and the
  // views inside it stay valid.
  static const std::vector<Command> list = {
      {"doctor",
       "check the browser, FFmpeg and fonts",
       {},
       {{"json", Kind::None, "print the whole report as JSON"}, workspace, chromePath, ffmpegPath}},
      {"init",
       "write a starter storyboard",
       {},
       {{"url", Kind::Any, "page the first action opens"},
        {"preset", Kind::Preset, "stage preset"},
        {"out", Kind::Yaml, "file to write"},
        {"name", Kind::Any, "project name"},
        {"aspect", Kind::Aspect, "output aspect"},
        {"locales", Kind::Locales, "caption locales"},
        workspace}},
      {"validate",
       "check a storyboard and estimate its length",
       {Kind::Yaml},
       {{"json", Kind::None, "print the whole report as JSON"}, allowFile, allowFiles, workspace}},
      {"render",
       "render a storyboard to videos",
       {Kind::Yaml},
       {{"locales", Kind::Locales, "locales to render"},
        {"formats", Kind::Formats, "formats to produce"},
        {"resolution", Kind::Resolution, "output resolution"},
        {"fps", Kind::Any, "frame rate"},
        {"headed", Kind::None, "show the browser window"},
        {"ci", Kind::None, "mark an unattended run"},
        allowFile,
        allowFiles,
        workspace,
        chromePath,
        ffmpegPath,
        quiet,
        {"reuse-take", Kind::None, "compose from the footage kept by the last filming"}}},
      {"preview",
       "write one composed frame as a PNG",
       {Kind::Yaml},
       {{"at", Kind::Time, "time in the video, such as 2.5s"},
        {"locale", Kind::Locale, "locale whose captions the frame shows"},
        {"out", Kind::File, "PNG file to write"},
        {"headed", Kind::None, "show the browser window when filming"},
        allowFile,
        allowFiles,
        workspace,
        chromePath}},
      {"takes", "list the kept footage, or prune what no storyboard films", {Kind::TakesAction}, {workspace}},
      {"polish",
       "cut the silences of a recording and frame it",
       {Kind::Video},
       {{"out", Kind::Video, "output video"},
        {"silence-threshold", Kind::Any, "loudness in dB below which audio is silence"},
        {"min-silence-ms", Kind::Any, "shortest silence that is cut"},
        {"padding-ms", Kind::Any, "audio kept on each side of a cut"},
        {"keep-silence", Kind::None, "keep the silences"},
        {"subtitles", Kind::Captions, "caption file to burn in"},
        {"locales", Kind::Locales, "subtitle locales"},
        {"preset", Kind::Preset, "stage preset"},
        {"aspect", Kind::Aspect, "output aspect"},
        {"storyboard", Kind::Yaml, "storyboard whose look frames the recording"},
        workspace,
        ffmpegPath,
        quiet}},
      {"subtitles",
       "export captions as subtitle files",
       {Kind::Subcommand, Kind::Yaml},
       {{"format", Kind::SubFormat, "subtitle format"},
        {"locales", Kind::Locales, "locales to export"},
        {"out", Kind::Dir, "output directory"},
        workspace}},
      {"studio",
       "run the local studio",
       {Kind::Yaml},
       {{"port", Kind::Any, "port on 127.0.0.1"},
        {"open", Kind::None, "open the studio in the browser"},
        allowFile,
        workspace,
        {"project", Kind::Yaml, "storyboard the studio edits"}}},
      {"mcp", "serve the agent tools on standard input and output", {}, {workspace, allowFile, allowFiles}},
      {"help", "show the commands", {}, {}},
      {"version", "print the version", {}, {}},
      {"completion", "print a shell completion script", {Kind::Shell}, {}},
  };
  return list;
}

// Gives the fixed candidates of a kind. Kinds completed from the file system, and those with
// nothing fixed to offer such as Any and Time, give an empty list.
std::vector<std::string> words(Kind k) {
  // Copies the storyboard module's own arrays, so a value added there is offered by both scripts
  // without an edit here.
  auto all = [](const auto& arr) { return std::vector<std::string>(arr.begin(), arr.end()); };
  switch (k) {
    case Kind::Preset: return all(storyboard::StagePresets);
    case Kind::Locale:
    case Kind::Locales: return all(storyboard::SupportedLocales);
    case Kind::Formats: return all(storyboard::Formats);
    case Kind::SubFormat: return {"ass", "srt", "vtt"};
    case Kind::Aspect: return all(storyboard::Aspects);
    case Kind::Resolution: return all(storyboard::Resolutions);
    case Kind::Shell: return {"bash", "zsh"};
    case Kind::Subcommand: return {"export"};
    case Kind::TakesAction: return {"prune"};
    default: return {};
  }
}

// Space-separated because the bash script loops over the words. zshAction spells out the same
// extensions in its own glob, so a change here has to be made there too.
const char* videoExts = "mp4 mov mkv webm m4v";

// ---- bash ----

// The word the bash script dispatches on for a kind.
std::string bashKind(Kind k) {
  // The tag before the colon selects a branch of the script's _frim_complete, and what follows is
  // the space-separated list that branch loops over. An empty result makes bashScript write no
  // case line, so nothing is offered.
  switch (k) {
    case Kind::None:
    case Kind::Any: return "";
    case Kind::Dir: return "dir";
    case Kind::File: return "file";
    case Kind::Yaml: return "ext:yaml yml";
    case Kind::Video: return std::string("ext:") + videoExts;
    case Kind::Captions: return "ext:srt json";
    // The "list:" branch keeps the items already typed. With the value "a,b" it splits off "a,"
    // and puts that before each candidate, so only the item under the cursor is completed.
    case Kind::Locales:
    case Kind::Formats: return "list:" + base::Join(words(k), " ");
    // Time has no words, so it gives a bare "words:", which matches its branch in the script and
    // offers nothing.
    default: return "words:" + base::Join(words(k), " ");
  }
}

// Builds three sets of case lines and the list of command names, then splices them into the
// script's functions. The generated text sits inside single quotes in the shell, so no flag name
// or candidate word may contain a single quote.
std::string bashScript() {
  std::string flags, values, positional, names;
  for (const auto& c : commands()) {
    names += (names.empty() ? "" : " ") + std::string(c.name);
    // Only the name is added here, because the "ui" cases in the script forward to the studio
    // entries.
    if (c.name == "studio") names += " ui";
    std::vector<std::string> f;
    for (const auto& fl : c.flags) {
      // The trailing "=" tells the script that a flag takes a value. In "--fps 30" it marks 30 as
      // that value rather than a positional argument; after "--headed" the next word counts as
      // positional. The script strips the sign again when it offers flag names.
      f.push_back("--" + std::string(fl.name) + (fl.value == Kind::None ? "" : "="));
      if (std::string k = bashKind(fl.value); !k.empty()) {
        // The key is command and flag together, as in "render resolution", because the same flag
        // name can have different kinds: "out" is a storyboard for init and a directory for
        // subtitles.
        values += fmt::format("        \"{} {}\") echo '{}' ;;\n", c.name, fl.name, k);
      }
    }
    // A command without a line here makes _frim_flags return 1, and _frim then stops without
    // candidates. The script assigns flags apart from its local declaration, since local would
    // replace that status with its own.
    flags += fmt::format("        {}) echo '{}' ;;\n", c.name, base::Join(f, " "));
    // Bash takes the first matching case, so exact positions must come before the wildcard. For
    // subtitles, "subtitles 0" offers export, and "subtitles "* then catches position 1 and later
    // with storyboard files.
    for (size_t i = 0; i < c.positional.size(); ++i) {
      if (std::string k = bashKind(c.positional[i]); !k.empty()) {
        bool last = i + 1 == c.positional.size();
        // The last kind repeats: its pattern matches any later position.
        positional += last ? fmt::format("        \"{} \"*) echo '{}' ;;\n", c.name, k)
                           : fmt::format("        \"{} {}\") echo '{}' ;;\n", c.name, i, k);
      }
    }
  }
  // Doubled braces come out as single ones, and the four empty pairs are filled in argument order:
  // flags, values, positional, names. The script splits the line up to the cursor itself, because
  // bash's own word array also breaks at "=" and ":". Tracing "frim render --fps 30 b": --fps sets
  // want, 30 clears it, n stays 0 and the current word is b, so position 0 of render is completed
  // with storyboard files.
  return fmt::format(R"BASH(# bash completion for frim: commands, flags and their values, storyboard files.
# Load it with: source <(frim completion bash)

_frim_flags() {{
    case $1 in
{}        ui) _frim_flags studio ;;
        *) return 1 ;;
    esac
}}

_frim_value() {{
    case "$1 $2" in
{}        "ui "*) _frim_value studio "$2" ;;
    esac
}}

_frim_positional() {{
    case "$1 $2" in
{}        "ui "*) _frim_positional studio "$2" ;;
    esac
}}

# Adds the candidates that extend the current word to COMPREPLY, less the part before the
# last '=' or ':' that bash treats as a word break (it only replaces what follows).
_frim_reply() {{
    local cur=$1 pre="" c ch i
    shift
    for ((i = ${{#cur}} - 1; i >= 0; i--)); do
        ch=${{cur:i:1}}
        if [[ ($ch == "=" || $ch == ":") && $COMP_WORDBREAKS == *"$ch"* ]]; then
            pre=${{cur:0:i+1}}
            break
        fi
    done
    for c in "$@"; do
        [[ $c == "$cur"* ]] && COMPREPLY+=("${{c#"$pre"}}")
    done
}}

# Completes `val` (the value part of `cur`, after `head`) as `kind` says.
_frim_complete() {{
    local kind=$1 cur=$2 head=$3 val=${{2#"$3"}} c e
    local -a cands=() found=()
    case $kind in
        dir)
            # Bash quotes the names and marks directories itself.
            compopt -o filenames 2>/dev/null
            mapfile -t found < <(compgen -d -- "$val")
            for c in "${{found[@]}}"; do cands+=("$head$c"); done
            ;;
        file|ext:*)
            compopt -o filenames 2>/dev/null
            mapfile -t found < <(compgen -f -- "$val")
            for c in "${{found[@]}}"; do
                if [[ -d $c || $kind == file ]]; then
                    cands+=("$head$c")
                else
                    for e in ${{kind#ext:}}; do
                        [[ $c == *."$e" ]] && cands+=("$head$c")
                    done
                fi
            done
            ;;
        list:*)
            # One item of a comma-separated list: the items before the cursor stay.
            local done=${{val%"${{val##*,}}"}}
            for c in ${{kind#list:}}; do cands+=("$head$done$c"); done
            ;;
        words:*)
            for c in ${{kind#words:}}; do cands+=("$head$c"); done
            ;;
    esac
    _frim_reply "$cur" "${{cands[@]}}"
}}

_frim() {{
    COMPREPLY=()
    local line=${{COMP_LINE:0:COMP_POINT}}
    local cur=${{line##*[[:space:]]}}
    local -a words
    read -ra words <<<"${{line:0:${{#line}}-${{#cur}}}}"
    if ((${{#words[@]}} <= 1)); then
        _frim_reply "$cur" {} -h --help -v --version
        return 0
    fi
    local cmd=${{words[1]}} flags w name want="" n=0 i
    flags=" $(_frim_flags "$cmd") " || return 0
    # Walk what follows the command: flags, the values they take, positional arguments.
    for ((i = 2; i < ${{#words[@]}}; i++)); do
        w=${{words[i]}}
        if [[ -n $want ]]; then
            want=""
        elif [[ $w == -?* && $w != -- && $w != *=* ]]; then
            name=${{w#-}}
            name=${{name#-}}
            [[ $flags == *" --$name= "* ]] && want=$name
        elif [[ $w != -* ]]; then
            n=$((n + 1))
        fi
    done
    if [[ -n $want ]]; then
        _frim_complete "$(_frim_value "$cmd" "$want")" "$cur" ""
    elif [[ $cur == -*=* ]]; then
        name=${{cur%%=*}}
        name=${{name#-}}
        name=${{name#-}}
        _frim_complete "$(_frim_value "$cmd" "$name")" "$cur" "${{cur%%=*}}="
    elif [[ $cur == -* ]]; then
        _frim_reply "$cur" ${{flags//=/}} --help
    else
        _frim_complete "$(_frim_positional "$cmd" "$n")" "$cur" ""
    fi
    return 0
}}

complete -F _frim frim
)BASH",
                     flags, values, positional, names);
}

// ---- zsh ----

std::string zshAction(Kind k) {
  // Gives the action field of an _arguments spec, the part after the last colon that says how
  // matches are produced.
  switch (k) {
    case Kind::None:
    // A single space tells _arguments that a value is expected but no matches can be generated, so
    // just the message is shown.
    case Kind::Any: return " ";
    case Kind::Dir: return "_files -/";
    case Kind::File: return "_files";
    // Specs are single-quoted in the script, so the patterns take double quotes.
    case Kind::Yaml: return "_files -g \"*.(yaml|yml)(-.)\"";
    // The qualifier (-.) keeps regular files, including those reached through a symbolic link.
    case Kind::Video: return "_files -g \"*.(mp4|mov|mkv|webm|m4v)(-.)\"";
    case Kind::Captions: return "_files -g \"*.(srt|json)(-.)\"";
    case Kind::Locales:
    // _sequence completes one item of a comma-separated list at a time, the counterpart of the
    // bash script's "list:" branch.
    case Kind::Formats: return "_sequence compadd - " + base::Join(words(k), " ");
    default: {
      // A colon would end the _arguments action field.
      std::string list;
      // A word such as a:b comes out as a\:b, and the other characters pass unchanged.
      for (const auto& w : words(k)) {
        if (!list.empty()) list += ' ';
        for (char c : w) list += c == ':' ? std::string("\\:") : std::string(1, c);
      }
      // A kind without words, such as Time, gives "()", a list with nothing in it.
      return "(" + list + ")";
    }
  }
}

// Names what is being completed, for zsh to show with the matches. The text sits between two
// colons of a spec, so it must not contain a colon or a single quote.
std::string zshMessage(Kind k) {
  switch (k) {
    case Kind::Dir: return "directory";
    case Kind::File: return "file";
    case Kind::Yaml: return "storyboard";
    case Kind::Video: return "video";
    case Kind::Captions: return "caption file";
    case Kind::Preset: return "preset";
    case Kind::Locale:
    case Kind::Locales: return "locale";
    case Kind::Formats:
    case Kind::SubFormat: return "format";
    case Kind::Aspect: return "aspect";
    case Kind::Resolution: return "resolution";
    case Kind::Shell: return "shell";
    case Kind::Subcommand:
    case Kind::TakesAction: return "subcommand";
    case Kind::Time: return "time";
    default: return "value";
  }
}

// Builds two parts: name and help pairs for the command list, and one case per command with its
// _arguments specs. Help texts land inside single quotes and, for flags, square brackets, so they
// must contain neither a single quote nor a closing bracket.
std::string zshScript() {
  std::string cmds, cases;
  for (const auto& c : commands()) {
    cmds += fmt::format("    '{}:{}'\n", c.name, c.help);
    // The alias needs its own entry to appear in the command list, while its case is shared
    // through the pattern "studio|ui" below.
    if (c.name == "studio") cmds += fmt::format("    'ui:{}'\n", c.help);
    std::string specs;
    for (const auto& f : c.flags) {
      if (f.value == Kind::None) {
        specs += fmt::format(" \\\n        '--{}[{}]'", f.name, f.help);
      } else {
        // The "=" after the name lets the value follow either an equals sign or a space. A switch
        // has neither "=" nor the message and action fields, so zsh expects no value after it.
        specs += fmt::format(" \\\n        '--{}=[{}]:{}:{}'", f.name, f.help, zshMessage(f.value), zshAction(f.value));
      }
    }
    for (size_t i = 0; i < c.positional.size(); ++i) {
      bool last = i + 1 == c.positional.size();
      // Positions count from 1 here but from 0 in the bash script, and "*" covers all the
      // remaining ones. For subtitles this gives "1" for export and "*" for storyboards.
      std::string pos = last ? "*" : std::to_string(i + 1);
      specs += fmt::format(" \\\n        '{}:{}:{}'", pos, zshMessage(c.positional[i]), zshAction(c.positional[i]));
    }
    std::string name(c.name);
    if (name == "studio") name = "studio|ui";
    // Reached by commands with neither flags nor positional arguments, such as help and version.
    if (specs.empty()) {
      cases += fmt::format("    {})\n      _message 'no arguments'\n      ;;\n", name);
    } else {
      // With -S, zsh stops offering flags after a "--" on the line.
      cases += fmt::format("    {})\n      _arguments -S{}\n      ;;\n", name, specs);
    }
  }
  // The two empty brace pairs take cmds and cases. The script drops the program name from words
  // and lowers CURRENT to match, so _arguments sees the command as the first word and counts
  // positions after it. The closing test handles both ways of loading: autoloaded from $fpath, the
  // file body is itself the first completion call and must run _frim at once; when sourced, it
  // only registers the function.
  return fmt::format(R"ZSH(#compdef frim
# zsh completion for frim: commands, flags and their values, storyboard files.
# Load it with: source <(frim completion zsh)   (after compinit), or put it on $fpath as _frim.

_frim() {{
  local -a commands
  commands=(
{}  )
  if (( CURRENT == 2 )); then
    _describe -t commands 'frim command' commands
    return
  fi
  local cmd=${{words[2]}}
  shift words
  (( CURRENT-- ))
  case $cmd in
{}  esac
}}

if [[ ${{zsh_eval_context[-1]}} == loadautofunc ]]; then
  _frim "$@"
else
  compdef _frim frim
fi
)ZSH",
                     cmds, cases);
}

}  // namespace

std::vector<std::string> completionFlags() {
  std::vector<std::string> out;
  for (const auto& c : commands()) {
    for (const auto& f : c.flags) {
      // A flag shared by several commands gives one entry for each of them, such as "init
      // --workspace=" and "render --workspace=".
      out.push_back(fmt::format("{} --{}{}", c.name, f.name, f.value == Kind::None ? "" : "="));
    }
  }
  return out;
}

// Usage mistakes, meaning a missing or extra argument or an unknown shell, go to stderr with
// status 2, so stdout holds nothing but a complete script when its output is sourced.
int cmdCompletion(const std::vector<std::string>& args) {
  const char* usage = "usage: frim completion bash|zsh";
  FlagSet fs;
  auto parsed = parseFlags(fs, args, {}, usage);
  if (!parsed.ok) return parsed.status;
  if (fs.Args().size() != 1) {
    std::fprintf(stderr, "%s\n", usage);
    return 2;
  }
  const std::string& shell = fs.Args()[0];
  std::string script;
  if (shell == "bash") {
    script = bashScript();
  } else if (shell == "zsh") {
    script = zshScript();
  } else {
    std::fprintf(stderr, "unknown shell %s; frim completes bash and zsh\n", base::Quote(shell).c_str());
    return 2;
  }
  // Written by length and without formatting, because the bash script contains percent signs that
  // printf would interpret.
  std::fwrite(script.data(), 1, script.size(), stdout);
  return 0;
}

}  // namespace cli
