// frim init and frim validate through the real binary.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>

#include "support/support.h"

namespace {

using frimtest::RunFrim;
using frimtest::Scratch;

// The command prints resolved paths, so a scratch directory reached through a symlink would not
// match its raw name. The path must exist, or canonical throws.
std::string canon(const std::string& p) { return std::filesystem::canonical(p).string(); }

// The generated file has to pass the program's own validation without edits. The prefix fixes key
// order and the four-space indent.
TEST(Init, ThenValidate) {
  Scratch ws;
  auto init = RunFrim({"init"}, ws.path());
  ASSERT_EQ(init.status, 0) << init.err;
  EXPECT_EQ(init.out, canon(ws.path()) + "/frim.yaml\n");
  EXPECT_EQ(init.err, "");
  std::string yaml = ws.Read("frim.yaml");
  EXPECT_TRUE(yaml.starts_with("version: 1\nproject:\n    name: Product demo\n    slug: product-demo\n")) << yaml;
  // A plain substring search over the whole file, so these words may not turn up in any generated
  // text either.
  for (const char* absent : {"background", "shadow", "brand", "audio"}) {
    EXPECT_EQ(yaml.find(absent), std::string::npos) << absent;
  }
  struct stat st {};
  ASSERT_EQ(::stat((ws.path() + "/frim.yaml").c_str(), &st), 0);
  // A umask can be read only by setting another, so the lambda sets 0 and puts the old one back.
  // The child process inherits it: with 022 the file is 0644, with 077 it is 0600.
  EXPECT_EQ(st.st_mode & 0777, 0644 & ~[] { mode_t m = ::umask(0); ::umask(m); return m; }());

  auto v = RunFrim({"validate"}, ws.path());
  EXPECT_EQ(v.status, 0) << v.err;
  EXPECT_EQ(v.out, "valid 1300ms\n");
  EXPECT_EQ(v.err, "");

  // 39 frames over 1300 ms is 30 frames per second.
  auto j = RunFrim({"validate", "--json"}, ws.path());
  EXPECT_EQ(j.status, 0);
  EXPECT_EQ(j.out,
            "{\n  \"valid\": true,\n  \"errors\": [],\n  \"warnings\": [],\n  \"estimated_duration_ms\": 1300,\n"
            "  \"estimated_frames\": 39\n}\n");
}

// The first locale listed becomes the default, the slug is derived from the name, and the name
// also becomes the window title.
TEST(Init, NameAndLocales) {
  Scratch ws;
  auto r = RunFrim({"init", "--locales", "ja,fr", "--name", "Acme Tour"}, ws.path());
  ASSERT_EQ(r.status, 0) << r.err;
  std::string y = ws.Read("frim.yaml");
  for (const char* want : {"    name: Acme Tour\n", "    slug: acme-tour\n", "    default_locale: ja\n",
                           "    locales:\n        - ja\n        - fr\n",
                           "                fr: Produisez la demo depuis un seul storyboard.\n",
                           "                ja: 1つのストーリーボードからデモを作ります。\n",
                           "    window_title: Acme Tour\n"}) {
    EXPECT_NE(y.find(want), std::string::npos) << want << "\n" << y;
  }
  // English was not asked for, so no English text may be written. The pattern would also hit any
  // longer key that ends in "en".
  EXPECT_EQ(y.find("en: "), std::string::npos);
  EXPECT_EQ(RunFrim({"validate"}, ws.path()).out, "valid 1300ms\n");
}

TEST(Init, FlagForms) {
  Scratch ws;
  // --name=Demo takes no next token; the remaining word is an ignored positional.
  auto r = RunFrim({"init", "--name=Demo", "extra", "--preset", "custom", "--aspect", "1:1", "--url",
                    "https://example.com/app"},
                   ws.path());
  ASSERT_EQ(r.status, 0) << r.err;
  std::string y = ws.Read("frim.yaml");
  EXPECT_NE(y.find("    name: Demo\n"), std::string::npos);
  EXPECT_NE(y.find("    preset: custom\n"), std::string::npos);  // written unchecked
  // The quotes keep the ratio a string: YAML 1.1 reads a bare 1:1 as the base-60 number 61.
  EXPECT_NE(y.find("    aspect: \"1:1\"\n"), std::string::npos);
  EXPECT_NE(y.find("url: https://example.com/app\n"), std::string::npos);
  // init accepted a preset that lacks its background settings; the mistake surfaces here, on
  // stderr with status 1.
  auto v = RunFrim({"validate"}, ws.path());
  EXPECT_EQ(v.status, 1);
  EXPECT_EQ(v.err, "custom background type is invalid\n");
  EXPECT_EQ(v.out, "");
}

// Missing parent directories of --out are created, and the full resolved path is printed.
TEST(Init, OutPaths) {
  Scratch ws;
  auto nested = RunFrim({"init", "--out", "sub/dir/demo.yaml"}, ws.path());
  ASSERT_EQ(nested.status, 0) << nested.err;
  EXPECT_EQ(nested.out, canon(ws.path()) + "/sub/dir/demo.yaml\n");
  EXPECT_TRUE(ws.Exists("sub/dir/demo.yaml"));
  EXPECT_EQ(RunFrim({"validate", "sub/dir/demo.yaml"}, ws.path()).out, "valid 1300ms\n");

  // A second scratch keeps the escape observable: ../demo.yaml seen from ws lands in inner, where
  // its absence can be checked and no earlier step has written anything.
  Scratch inner;
  std::filesystem::create_directories(inner.path() + "/ws");
  auto escape = RunFrim({"init", "--out", "../demo.yaml", "--workspace", "ws"}, inner.path());
  EXPECT_EQ(escape.status, 1);
  EXPECT_EQ(escape.err, "path escapes workspace\n");
  EXPECT_EQ(escape.out, "");
  EXPECT_FALSE(inner.Exists("demo.yaml"));

  // A file where a directory has to go.
  EXPECT_EQ(RunFrim({"init"}, ws.path()).status, 0);
  // The line above made frim.yaml a regular file, so no directory of that name can be created. The
  // wording of the error is left open.
  auto file = RunFrim({"init", "--out", "frim.yaml/x.yaml"}, ws.path());
  EXPECT_EQ(file.status, 1);
  EXPECT_NE(file.err, "");
}

// An existing storyboard is replaced without a question, and the default file name is resolved
// inside the given workspace, not the current directory.
TEST(Init, OverwritesAndWorkspaceFlag) {
  Scratch ws;
  ws.Write("proj/frim.yaml", "old content\n");
  auto r = RunFrim({"init", "--workspace", "proj", "--name", "Second"}, ws.path());
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, canon(ws.path()) + "/proj/frim.yaml\n");
  EXPECT_NE(ws.Read("proj/frim.yaml").find("name: Second"), std::string::npos);

  // A workspace that does not exist is an error; init does not create it.
  auto missing = RunFrim({"init", "--workspace", "nope"}, ws.path());
  EXPECT_EQ(missing.status, 1);
  EXPECT_TRUE(missing.err.starts_with("workspace: ")) << missing.err;
}

// Bad flags end with status 2 and help with 0, and the last check shows that neither run went on
// to write the default file.
TEST(Init, FlagErrors) {
  Scratch ws;
  auto bad = RunFrim({"init", "--bogus"}, ws.path());
  EXPECT_EQ(bad.status, 2);
  EXPECT_EQ(bad.err, "flag provided but not defined: -bogus\n");
  auto help = RunFrim({"init", "-h"}, ws.path());
  EXPECT_EQ(help.status, 0);
  EXPECT_EQ(help.out,
            "usage: frim init [--url URL] [--preset NAME] [--out frim.yaml] [--name NAME] [--aspect 16:9] "
            "[--locales en] [--workspace .]\n");
  EXPECT_FALSE(ws.Exists("frim.yaml"));
}

// Parse errors speak of frim.yaml whatever file was named, and a missing file is reported as a
// path that escapes the workspace. Only prefixes are compared, because the detail after some of
// them is left open. Rule violations are collected and printed one per line instead of stopping at
// the first.
TEST(Validate, Failures) {
  Scratch ws;
  ws.Write("bad.yaml", "version: 1\noutput:\n  fsp: 30\n");
  ws.Write("two.yaml", "version: 1\n---\nversion: 1\n");
  ws.Write("empty.yaml", "");
  ws.Write("syntax.yaml", "version: 1\n  x: [\n");
  ws.Write("invalid.yaml", "version: 2\noutput:\n  fps: 25\n  gif_fps: 30\n");
  struct Case {
    std::vector<std::string> args;
    int status;
    std::string errPrefix;
  } cases[] = {
      {{"validate", "missing.yaml"}, 1, "path escapes workspace\n"},
      {{"validate"}, 1, "path escapes workspace\n"},
      {{"validate", "bad.yaml"}, 1, "parse frim.yaml: yaml: line 3: "},
      {{"validate", "two.yaml"}, 1, "parse frim.yaml: trailing document\n"},
      {{"validate", "empty.yaml"}, 1, "parse frim.yaml: EOF\n"},
      {{"validate", "syntax.yaml"}, 1, "parse frim.yaml: "},
      {{"validate", "invalid.yaml"}, 1,
       "version must be 1\nfps must be 24, 30, or 60\ngif_fps must be 8..24\nat least one scene is required\n"
       "storyboard has no duration\n"},
      {{"validate", "--bogus"}, 2, "flag provided but not defined: -bogus\n"},
      {{"validate", "--json", "false"}, 1, "path escapes workspace\n"},  // false is the path
      {{"validate", "../x.yaml"}, 1, "path escapes workspace\n"},
  };
  for (const auto& c : cases) {
    auto r = RunFrim(c.args, ws.path());
    EXPECT_EQ(r.status, c.status) << c.args.back() << ": " << r.err;
    EXPECT_TRUE(r.err.starts_with(c.errPrefix)) << c.args.back() << ": " << r.err;
    EXPECT_EQ(r.out, "") << c.args.back();
  }

  auto help = RunFrim({"validate", "-h"}, ws.path());
  EXPECT_EQ(help.status, 0);
  EXPECT_EQ(help.out, "usage: frim validate [frim.yaml] [--json] [--workspace .] [--allow-file-url]\n");

  // With --json the verdict moves to stdout even when it is negative and stderr stays empty; the
  // status is still 1. The flag is accepted after the path.
  auto j = RunFrim({"validate", "invalid.yaml", "--json"}, ws.path());
  EXPECT_EQ(j.status, 1);
  EXPECT_EQ(j.err, "");
  EXPECT_EQ(j.out,
            "{\n  \"valid\": false,\n  \"errors\": [\n    \"version must be 1\",\n    \"fps must be 24, 30, or 60\",\n"
            "    \"gif_fps must be 8..24\",\n    \"at least one scene is required\",\n"
            "    \"storyboard has no duration\"\n  ],\n  \"warnings\": [],\n  \"estimated_duration_ms\": 0,\n"
            "  \"estimated_frames\": 0\n}\n");
}

TEST(Validate, FileURLsNeedTheFlag) {
  Scratch ws;
  ws.Write("index.html", "<p>hi</p>");
  std::string page = canon(ws.path()) + "/index.html";
  // The URL needs the canonical path, since the workspace check compares resolved locations.
  ws.Write("frim.yaml", "version: 1\nscenes:\n  - id: a\n    actions:\n      - type: goto\n        url: file://" + page +
                            "\n");
  auto plain = RunFrim({"validate"}, ws.path());
  EXPECT_EQ(plain.status, 1);
  EXPECT_EQ(plain.err, "action 1 url: file urls are disabled\n");
  for (const char* flag : {"--allow-file-url", "--allow-file-urls", "-allow-file-url=true"}) {
    auto ok = RunFrim({"validate", flag}, ws.path());
    EXPECT_EQ(ok.status, 0) << flag << ": " << ok.err;
    EXPECT_EQ(ok.out, "valid 400ms\n");
  }
  // Flags may follow the path, and the workspace flag moves the root.
  Scratch outer;
  // The copied storyboard still points at the page in the first scratch, which lies outside
  // outer/proj, so allowing file URLs is not enough.
  outer.Write("proj/frim.yaml", ws.Read("frim.yaml"));
  auto elsewhere = RunFrim({"validate", "frim.yaml", "--workspace", "proj", "--allow-file-url"}, outer.path());
  EXPECT_EQ(elsewhere.status, 1);
  EXPECT_EQ(elsewhere.err, "action 1 url: file url escapes workspace\n");
}

// File URLs whose paths have empty segments end in a verdict, never in an abort.
TEST(Validate, FileURLsWithEmptySegments) {
  Scratch ws;
  ws.Write("site/index.html", "<p>hi</p>");
  std::string top = canon(ws.path());
  ws.Write("frim.yaml", "version: 1\nscenes:\n  - id: a\n    actions:\n"
                        "      - {type: goto, url: 'file://" + top + "/site/'}\n"
                        "      - {type: goto, url: 'file:////etc/passwd'}\n"
                        "      - {type: goto, url: 'file:///'}\n");
  auto r = RunFrim({"validate", "--allow-file-url"}, ws.path());
  EXPECT_EQ(r.status, 1) << r.err;
  // Actions are numbered from 1 in the messages. The first URL, a directory inside the workspace
  // with a trailing slash, is accepted and so has no line.
  EXPECT_EQ(r.err, "action 2 url: file url escapes workspace\naction 3 url: file url escapes workspace\n");
}

// Other spellings of a blocked host must not get through. 0xA9 is 169 and 0xFE is 254, so the
// hexadecimal form is the same link-local address as in the third action, and a trailing dot does
// not change which host is meant.
TEST(Validate, MetadataSpellingsThroughTheCommand) {
  Scratch ws;
  ws.Write("frim.yaml",
           "version: 1\nscenes:\n  - id: a\n    actions:\n      - {type: goto, url: 'http://0xA9FEA9FE/'}\n"
           "      - {type: goto, url: 'http://metadata.google.internal./'}\n"
           "      - {type: goto, url: 'http://169.254.169.254./'}\n");
  auto r = RunFrim({"validate"}, ws.path());
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err,
            "action 1 url: link-local address is not allowed\naction 2 url: metadata host is not allowed\n"
            "action 3 url: link-local address is not allowed\n");
}

// The first list holds nine scalars and each of the twelve after it refers nine times to the one
// before, so the last stands for 9^13, about 2.5 trillion. Expanding that cannot finish, so the
// parser has to refuse the file.
TEST(Validate, AliasBombFailsAsAParseError) {
  Scratch ws;
  std::string bomb = "a: &a [lol, lol, lol, lol, lol, lol, lol, lol, lol]\n";
  std::string prev = "a";
  for (char c = 'b'; c <= 'm'; c++) {
    // Builds lines such as "b: &b [*a, *a, ...]", with nine aliases to the previous anchor.
    bomb += std::string(1, c) + ": &" + c + " [";
    for (int i = 0; i < 9; i++) bomb += std::string(i ? ", " : "") + "*" + prev;
    bomb += "]\n";
    prev = std::string(1, c);
  }
  ws.Write("frim.yaml", bomb);
  auto r = RunFrim({"validate"}, ws.path());
  EXPECT_EQ(r.status, 1);
  EXPECT_TRUE(r.err.starts_with("parse frim.yaml: ")) << r.err;
}

}  // namespace
