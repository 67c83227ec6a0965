/*
 * Checks the path rules that keep a workspace closed, from pure string work up to real links on
 * disk. Confine takes paths that must already exist, while ConfineNew also takes ones still to be
 * created; both return an absolute path with links resolved, or an error. The fixture rebuilds its
 * tree for each test, so cases within one test share it, and the calls under test are expected to
 * leave it unchanged. ResolveRoot, contains and Clean are tested on their own, the last two on
 * names alone.
 */
#include "workspace/workspace.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>

#include "support/support.h"

namespace {

namespace fs = std::filesystem;
using workspace::Confine;
using workspace::ConfineNew;
using workspace::ResolveRoot;

// A workspace "ws" beside an "outside" directory, with links pointing in and out at several levels.
class Confinement : public testing::Test {
 protected:
  void SetUp() override {
    root = tmp.path() + "/ws";
    outside = tmp.path() + "/outside";
    tmp.Write("ws/frim.yaml", "x");
    tmp.Write("ws/sub/deep/page.html", "x");
    tmp.Write("ws/..cache/a", "x");
    tmp.Write("outside/secret.txt", "x");
    fs::create_symlink(root + "/sub/deep/page.html", root + "/link-in");
    fs::create_symlink(outside + "/secret.txt", root + "/link-out");
    fs::create_symlink(outside, root + "/out-dir");
    fs::create_symlink(root + "/sub", root + "/sub-link");
    fs::create_symlink(root + "/nowhere", root + "/dangling");
    // A relative target starts from the link's own directory, ws/sub/deep, so three steps up pass
    // sub and ws and reach the scratch directory, where outside lies.
    fs::create_symlink("../../../outside", root + "/sub/deep/up");
  }
  frimtest::Scratch tmp;
  std::string root, outside;
};

// Results are compared as root + want, so "." with an empty want must give the root itself. The
// explicit length 10 keeps the NUL inside the string; built from the literal alone it would end at
// "fr".
TEST_F(Confinement, Confine) {
  const std::string esc = "path escapes workspace";
  struct Case {
    std::string path;
    std::string want;  // result relative to root, or "!message"
  } cases[] = {
      {"frim.yaml", "/frim.yaml"},
      {"./sub/../frim.yaml", "/frim.yaml"},
      {"sub/deep/page.html", "/sub/deep/page.html"},
      {"link-in", "/sub/deep/page.html"},
      {"sub-link/deep/page.html", "/sub/deep/page.html"},
      {"..cache/a", "/..cache/a"},
      {".", ""},
      {"../outside/secret.txt", "!" + esc},
      {"link-out", "!" + esc},
      {"out-dir/secret.txt", "!" + esc},
      {"sub/deep/up/secret.txt", "!" + esc},
      {"missing.yaml", "!" + esc},
      {"", "!empty path"},
      {"  ", "!empty path"},
      {std::string("fr\0im.yaml", 10), "!" + esc},
  };
  for (const auto& c : cases) {
    auto r = Confine(root, c.path);
    if (c.want.starts_with("!")) {
      ASSERT_FALSE(r) << c.path << " gave " << *r;
      EXPECT_EQ(r.error().message(), c.want.substr(1)) << c.path;
    } else {
      ASSERT_TRUE(r) << c.path << ": " << r.error().message();
      EXPECT_EQ(*r, root + c.want) << c.path;
    }
  }
  // A dangling link exists but cannot be resolved: the resolution error comes back unchanged.
  auto d = Confine(root, "dangling");
  ASSERT_FALSE(d);
  EXPECT_NE(d.error().message(), esc);
}

TEST_F(Confinement, AbsolutePaths) {
  EXPECT_EQ(*Confine(root, root + "/frim.yaml"), root + "/frim.yaml");
  EXPECT_FALSE(Confine(root, outside + "/secret.txt"));
  EXPECT_EQ(*ConfineNew(root, root + "/out/x.mp4"), root + "/out/x.mp4");
  EXPECT_EQ(ConfineNew(root, outside + "/x.mp4").error().message(), "path escapes workspace");
  EXPECT_EQ(ConfineNew(root, "/x.mp4").error().message(), "path escapes workspace");
}

// The part that exists is resolved and the rest is kept as named: sub-link/new.mp4 gives
// /sub/new.mp4 although new.mp4 is absent. A link leading out is refused even when several names
// after it don't exist, as in out-dir/a/b.mp4.
TEST_F(Confinement, ConfineNew) {
  const std::string esc = "path escapes workspace";
  struct Case {
    std::string path;
    std::string want;
  } cases[] = {
      {"out/new/file.mp4", "/out/new/file.mp4"},
      {"frim.yaml", "/frim.yaml"},
      {"sub-link/new.mp4", "/sub/new.mp4"},
      {"..cache/new", "/..cache/new"},
      {"out-dir/file.mp4", "!" + esc},
      {"out-dir/a/b.mp4", "!" + esc},
      {"sub/deep/up/x", "!" + esc},
      {"../x.mp4", "!" + esc},
      {"", "!empty path"},
      {std::string("a\0b", 3), "!" + esc},
  };
  for (const auto& c : cases) {
    auto r = ConfineNew(root, c.path);
    if (c.want.starts_with("!")) {
      ASSERT_FALSE(r) << c.path << " gave " << *r;
      EXPECT_EQ(r.error().message(), c.want.substr(1)) << c.path;
    } else {
      ASSERT_TRUE(r) << c.path << ": " << r.error().message();
      EXPECT_EQ(*r, root + c.want) << c.path;
    }
  }
  EXPECT_FALSE(fs::exists(root + "/out")) << "confinement must not create directories";
}

TEST_F(Confinement, RelativeRootIsResolvedEachCall) {
  std::string cwd = fs::current_path();
  fs::current_path(tmp.path());
  auto r = Confine("ws/sub-link/..", "frim.yaml");
  // The working directory belongs to the whole process, so it is restored before any ASSERT can
  // return early and leave later tests in a directory that Scratch removes.
  fs::current_path(cwd);
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(*r, root + "/frim.yaml");
}

TEST(ResolveRoot, Cases) {
  frimtest::Scratch tmp;
  tmp.Write("file.txt", "x");
  fs::create_symlink(tmp.path(), tmp.path() + "/self");
  std::string cwd = fs::current_path();
  fs::current_path(tmp.path());
  auto blank = ResolveRoot("   ");
  auto empty = ResolveRoot("");
  auto linked = ResolveRoot("self");
  auto file = ResolveRoot("file.txt");
  auto missing = ResolveRoot("nope/x");
  fs::current_path(cwd);
  // Blank and empty both mean the current directory. The comparison with tmp.path() also needs
  // Scratch to hand out a path already free of links.
  EXPECT_EQ(*blank, tmp.path());
  EXPECT_EQ(*empty, tmp.path());
  EXPECT_EQ(*linked, tmp.path());
  ASSERT_FALSE(file);
  EXPECT_EQ(file.error().message(), "workspace is not a directory");
  ASSERT_FALSE(missing);
  EXPECT_TRUE(missing.error().message().starts_with("workspace: ")) << missing.error().message();
}

// A bare prefix match isn't enough: /wx starts with /w but is a sibling. Dots count only as a
// whole component, so /w/.. climbs to / while /w/..data is an ordinary name inside.
TEST(Contains, Names) {
  struct Case {
    std::string path;
    bool in;
  } cases[] = {
      {"/w", true}, {"/w/a", true}, {"/w/..data", true}, {"/w/a/../b", true},
      {"/", false}, {"/wx", false}, {"/w/..", false}, {"/other/w", false},
  };
  for (const auto& c : cases) EXPECT_EQ(workspace::contains("/w", c.path), c.in) << c.path;
}

// Extra ".." steps vanish at an absolute root but survive in a relative path: /../a gives /a,
// while in a/../../b the first cancels a and the second stays, giving ../b.
TEST(Clean, Lexical) {
  struct Case {
    std::string in, want;
  } cases[] = {
      {"/a//b/./c/..", "/a/b"}, {"/../a", "/a"}, {"a/../../b", "../b"}, {"", "."}, {"/", "/"}, {"./", "."},
  };
  for (const auto& c : cases) EXPECT_EQ(workspace::Clean(c.in), c.want) << c.in;
}

}  // namespace
