// The workspace root object, with openat2 and with the walk alone: what it opens, makes and
// replaces beneath the root, what it refuses, and what a directory swapped under it during a
// run of writes can (not) do.
#include "workspace/root.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <stdio.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <thread>

#include "base/process.h"
#include "support/support.h"
#include "workspace/workspace.h"

namespace {

namespace fs = std::filesystem;
using workspace::Resolve;
using workspace::Root;

const std::string kEscapes = "path escapes workspace";

// Every entry under dir, recursively, as paths relative to it.
// Links are listed, never followed (the fixture has a loop).
std::vector<std::string> Tree(const std::string& dir, const std::string& prefix = "") {
  std::vector<std::string> out;
  for (const auto& e : fs::directory_iterator(dir)) {
    std::string rel = prefix + e.path().filename().string();
    out.push_back(rel);
    if (fs::is_directory(e.symlink_status())) {
      auto sub = Tree(e.path(), rel + "/");
      out.insert(out.end(), sub.begin(), sub.end());
    }
  }
  std::sort(out.begin(), out.end());
  return out;
}

// A workspace "ws" beside an "outside" directory holding a file that must never change, with
// links in and out, relative and absolute, and the special files a hostile project can carry.
class RootTest : public testing::TestWithParam<Resolve> {
 protected:
  void SetUp() override {
    ws = tmp.path() + "/ws";
    outside = tmp.path() + "/outside";
    tmp.Write("ws/frim.yaml", "board");
    tmp.Write("ws/sub/deep/page.html", "page");
    tmp.Write("outside/secret.txt", "secret");
    fs::create_directories(ws + "/adir");
    fs::create_symlink(ws + "/sub/deep/page.html", ws + "/abs-in");
    fs::create_symlink("sub/deep/page.html", ws + "/rel-in");
    fs::create_symlink(outside + "/secret.txt", ws + "/abs-out");
    fs::create_symlink("../outside/secret.txt", ws + "/rel-out");
    fs::create_symlink(outside, ws + "/out-dir");
    fs::create_symlink("sub", ws + "/sub-link");
    fs::create_symlink(ws + "/sub", ws + "/abs-sub");
    fs::create_symlink("../../../outside", ws + "/sub/deep/up");
    fs::create_symlink("../..", ws + "/sub/deep/top");
    fs::create_symlink("/proc/self/root" + outside + "/secret.txt", ws + "/magic");
    fs::create_symlink("nowhere", ws + "/dangling");
    fs::create_symlink("loop", ws + "/loop");
    ASSERT_EQ(::mkfifo((ws + "/fifo").c_str(), 0644), 0);
    sock = ::socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::string sp = ws + "/sock";
    ASSERT_LT(sp.size(), sizeof addr.sun_path);
    std::memcpy(addr.sun_path, sp.c_str(), sp.size());
    ASSERT_EQ(::bind(sock, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    auto r = Root::Open(ws, GetParam());
    ASSERT_TRUE(r) << r.error().message();
    root.emplace(std::move(*r));
    outsideBefore = Tree(outside);
  }
  void TearDown() override {
    ::close(sock);
    EXPECT_EQ(tmp.Read("outside/secret.txt"), "secret");
    EXPECT_EQ(Tree(outside), outsideBefore) << "something was made outside the workspace";
  }

  frimtest::Scratch tmp;
  std::string ws, outside;
  int sock = -1;
  std::optional<Root> root;
  std::vector<std::string> outsideBefore;
};

TEST_P(RootTest, ReadsOnlyRegularFilesBeneathTheRoot) {
  struct Case {
    std::string path;
    std::string want;  // the content, or "!message"
  } cases[] = {
      {"frim.yaml", "board"},
      {"./sub/../frim.yaml", "board"},
      {"sub/deep/page.html", "page"},
      {"abs-in", "page"},
      {"rel-in", "page"},
      {"sub-link/deep/page.html", "page"},
      {"abs-sub/deep/page.html", "page"},
      {"sub/deep/top/frim.yaml", "board"},
      {"abs-sub/deep/top/sub-link/../frim.yaml", "board"},
      {"..cache", "!open ..cache: no such file or directory"},
      {"abs-out", "!" + kEscapes},
      {"rel-out", "!" + kEscapes},
      {"out-dir/secret.txt", "!" + kEscapes},
      {"sub/deep/up/secret.txt", "!" + kEscapes},
      {"sub-link/deep/up/secret.txt", "!" + kEscapes},
      {"magic", "!" + kEscapes},
      {"../outside/secret.txt", "!" + kEscapes},
      {"missing.yaml", "!open missing.yaml: no such file or directory"},
      {"dangling", "!open dangling: no such file or directory"},
      {"loop", "!open loop: too many levels of symbolic links"},
      {"frim.yaml/x", "!open frim.yaml/x: not a directory"},
      {"fifo", "!fifo is not a regular file"},
      {"sock", "!sock is not a regular file"},
      {"adir", "!adir is not a regular file"},
      {".", "!. is not a regular file"},
      {"", "!empty path"},
      {std::string("fr\0im.yaml", 10), "!" + kEscapes},
  };
  for (const auto& c : cases) {
    auto r = root->ReadFile(c.path);
    if (c.want.starts_with("!")) {
      ASSERT_FALSE(r) << c.path << " gave " << *r;
      EXPECT_EQ(r.error().message(), c.want.substr(1)) << c.path;
    } else {
      ASSERT_TRUE(r) << c.path << ": " << r.error().message();
      EXPECT_EQ(*r, c.want) << c.path;
    }
  }
  // Absolute paths: inside is the same file, outside is refused.
  EXPECT_EQ(root->ReadFile(ws + "/sub-link/deep/page.html").value_or(""), "page");
  EXPECT_EQ(root->ReadFile(outside + "/secret.txt").error().message(), kEscapes);
  EXPECT_EQ(root->ReadFile(ws + "/fifo").error().message(), ws + "/fifo is not a regular file");
}

TEST_P(RootTest, WritesReplaceOrRefuseButNeverFollowOutward) {
  struct Case {
    std::string path;
    std::string landsAt;  // where the bytes end up, relative to ws, or "!message"
  } cases[] = {
      {"new.txt", "new.txt"},
      {"frim.yaml", "frim.yaml"},
      {"sub/deep/new.txt", "sub/deep/new.txt"},
      {"sub-link/n.txt", "sub/n.txt"},
      {"abs-sub/deep/top/m.txt", "m.txt"},
      {"abs-in", "sub/deep/page.html"},  // a link that stays inside still names its file
      {"rel-in", "sub/deep/page.html"},
      {"fifo", "fifo"},  // replaced by the file, never opened
      {"abs-out", "!" + kEscapes},
      {"rel-out", "!" + kEscapes},
      {"magic", "!" + kEscapes},
      {"out-dir/new.txt", "!" + kEscapes},
      {"sub/deep/up/new.txt", "!" + kEscapes},
      {"../x.txt", "!" + kEscapes},
      {outside + "/x.txt", "!" + kEscapes},
      {"missing/x.txt", "!open missing/x.txt: no such file or directory"},
      {"adir", "!open adir: is a directory"},
      {"frim.yaml/x", "!open frim.yaml/x: not a directory"},
  };
  int i = 0;
  for (const auto& c : cases) {
    std::string data = "written " + std::to_string(i++);
    auto r = root->WriteFile(c.path, data);
    if (c.landsAt.starts_with("!")) {
      ASSERT_FALSE(r) << c.path;
      EXPECT_EQ(r.error().message(), c.landsAt.substr(1)) << c.path;
      continue;
    }
    ASSERT_TRUE(r) << c.path << ": " << r.error().message();
    EXPECT_EQ(tmp.Read("ws/" + c.landsAt), data) << c.path;
    EXPECT_TRUE(fs::is_regular_file(fs::symlink_status(ws + "/" + c.landsAt))) << c.path;
  }
  // Links that stay inside are still links; the refused ones were left as they were.
  for (const char* l : {"abs-in", "rel-in", "abs-out", "rel-out", "out-dir"}) {
    EXPECT_TRUE(fs::is_symlink(ws + "/" + l)) << l;
  }
  // No temporary file stays behind, whatever failed.
  for (const auto& p : Tree(ws)) EXPECT_EQ(p.find(".frim-"), std::string::npos) << p;
}

TEST_P(RootTest, NewFileLeavesTheTargetAloneUntilCommitted) {
  {
    auto f = root->Create("frim.yaml");
    ASSERT_TRUE(f) << f.error().message();
    ASSERT_TRUE(f->Write("half"));
    EXPECT_EQ(tmp.Read("ws/frim.yaml"), "board");
    EXPECT_TRUE(fs::exists(ws + "/" + f->tempName()));
  }  // dropped without Commit
  EXPECT_EQ(tmp.Read("ws/frim.yaml"), "board");
  for (const auto& p : Tree(ws)) EXPECT_EQ(p.find(".frim-"), std::string::npos) << p;

  // A child kept the descriptor writes through its /proc/self/fd name, as FFmpeg does; the
  // target appears only on Commit, and the descriptor still names the placed file afterwards.
  auto f = root->Create("sub/out.bin");
  ASSERT_TRUE(f);
  base::ProcessOptions o;
  o.path = "/bin/sh";
  o.args = {"-c", "printf from-child > " + base::FdPath(f->fd())};
  o.keep_fds = base::DescriptorsNamedIn(o.args);
  auto p = base::Process::Start(base::Context::Background(), std::move(o));
  ASSERT_TRUE(p);
  ASSERT_TRUE((*p)->Wait());
  EXPECT_FALSE(fs::exists(ws + "/sub/out.bin"));
  ASSERT_TRUE(f->Commit());
  EXPECT_EQ(tmp.Read("ws/sub/out.bin"), "from-child");
  struct stat a, b;
  ASSERT_EQ(::fstat(f->fd(), &a), 0);
  ASSERT_EQ(::stat((ws + "/sub/out.bin").c_str(), &b), 0);
  EXPECT_EQ(a.st_ino, b.st_ino);
}

TEST_P(RootTest, MakesDirectoriesWithMode0755) {
  mode_t old = ::umask(077);
  auto made = root->MkdirAll("a/b/c");
  auto viaLink = root->MkdirAll(ws + "/sub-link/x/y");
  auto out = root->MkdirAll("out-dir/evil");
  auto up = root->MkdirAll("sub/deep/up/evil");
  auto file = root->MkdirAll("frim.yaml/x");
  auto again = root->MkdirAll("a/b/c");
  std::string deep = "deep";
  for (int i = 0; i < 150; ++i) deep += "/d";
  auto deepMade = root->MkdirAll(deep);
  ::umask(old);
  ASSERT_TRUE(made) << made.error().message();
  ASSERT_TRUE(viaLink) << viaLink.error().message();
  EXPECT_TRUE(again);
  EXPECT_TRUE(deepMade) << deepMade.error().message();
  EXPECT_TRUE(fs::is_directory(ws + "/" + deep));
  for (const char* d : {"a", "a/b", "a/b/c", "sub/x", "sub/x/y"}) {
    struct stat st;
    ASSERT_EQ(::lstat((ws + "/" + d).c_str(), &st), 0) << d;
    EXPECT_TRUE(S_ISDIR(st.st_mode)) << d;
    EXPECT_EQ(st.st_mode & 0777, 0755u) << d;
  }
  EXPECT_EQ(out.error().message(), kEscapes);
  EXPECT_EQ(up.error().message(), kEscapes);
  EXPECT_EQ(file.error().message(), "mkdir frim.yaml/x: not a directory");
}

TEST_P(RootTest, RemovesTheEntryNotWhatALinkNames) {
  ASSERT_TRUE(root->Remove("abs-out"));
  EXPECT_FALSE(fs::exists(fs::symlink_status(ws + "/abs-out")));
  ASSERT_TRUE(root->Remove("sub-link/deep/page.html"));
  EXPECT_FALSE(fs::exists(ws + "/sub/deep/page.html"));
  EXPECT_EQ(root->Remove("out-dir/secret.txt").error().message(), kEscapes);
  EXPECT_EQ(root->Remove("missing").error().message(), "remove missing: no such file or directory");
}

TEST_P(RootTest, ListsAndStats) {
  auto list = root->List("sub-link/deep");
  ASSERT_TRUE(list) << list.error().message();
  std::vector<std::string> names;
  for (const auto& e : *list) names.push_back(e.name + (e.dir ? "/" : ""));
  std::sort(names.begin(), names.end());
  EXPECT_EQ(names, (std::vector<std::string>{"page.html", "top", "up"}));
  EXPECT_EQ(root->List("out-dir").error().message(), kEscapes);
  auto st = root->Stat("abs-in");
  ASSERT_TRUE(st);
  EXPECT_TRUE(S_ISREG(st->st_mode));
  EXPECT_EQ(st->st_size, 4);
  EXPECT_EQ(root->Stat("abs-out").error().message(), kEscapes);
}

// Another process flips "sw" between a real directory and a link to the outside while writes,
// directory creation and reads run through it. Whatever each one sees, nothing may reach the
// outside and nothing outside may be read.
TEST_P(RootTest, ADirectorySwappedForALinkLeavesNothingOutside) {
  tmp.Write("ws/sw/f.txt", "inside");
  tmp.Write("outside/f.txt", "secret");
  outsideBefore = Tree(outside);
  fs::create_symlink(outside, ws + "/sw-alt");
  std::atomic<bool> stop{false};
  std::atomic<int> flips{0};
  std::thread swapper([&] {
    while (!stop) {
      if (::renameat2(AT_FDCWD, (ws + "/sw").c_str(), AT_FDCWD, (ws + "/sw-alt").c_str(), RENAME_EXCHANGE) == 0) {
        ++flips;
      }
    }
  });
  int wrote = 0, refused = 0;
  // At least 400 rounds, and more (bounded) until the swap has been seen both ways.
  for (int i = 0; i < 20000 && (i < 400 || wrote == 0 || refused == 0); ++i) {
    auto w = root->WriteFile("sw/x" + std::to_string(i) + ".txt", "x");
    (w ? wrote : refused)++;
    (void)root->MkdirAll("sw/d" + std::to_string(i));
    if (auto r = root->ReadFile("sw/f.txt")) {
      EXPECT_EQ(*r, "inside");
    }
    if (auto f = root->Create("sw/y" + std::to_string(i))) (void)f->Commit();
  }
  stop = true;
  swapper.join();
  EXPECT_GT(flips.load(), 0);
  EXPECT_GT(wrote, 0) << "the swap never let a write through: the race was not exercised";
  EXPECT_GT(refused, 0) << "the swap never got in the way: the race was not exercised";
  EXPECT_EQ(tmp.Read("outside/f.txt"), "secret");
}

INSTANTIATE_TEST_SUITE_P(Resolvers, RootTest, testing::Values(Resolve::Auto, Resolve::Walk),
                         [](const testing::TestParamInfo<Resolve>& p) {
                           return p.param == Resolve::Auto ? std::string("Openat2") : std::string("Walk");
                         });

TEST(Root, OpenResolvesLikeResolveRoot) {
  frimtest::Scratch tmp;
  tmp.Write("file", "x");
  auto r = Root::Open(tmp.path() + "/./");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->path(), *workspace::ResolveRoot(tmp.path()));
  EXPECT_EQ(Root::Open(tmp.path() + "/file").error().message(), "workspace is not a directory");
  EXPECT_TRUE(Root::Open(tmp.path() + "/missing").error().message().starts_with("workspace: "));
}

// The Auto resolver must really be using openat2 on a kernel that has it: a fast path that
// quietly switched itself off would leave only the walk tested.
TEST(Root, Openat2StaysInUse) {
  frimtest::Scratch tmp;
  tmp.Write("a/b.txt", "x");
  auto r = Root::Open(tmp.path());
  ASSERT_TRUE(r);
  ASSERT_TRUE(r->ReadFile("a/b.txt"));
  if (!workspace::Openat2InUse()) GTEST_SKIP() << "this kernel (or its seccomp filter) has no openat2";
  ASSERT_TRUE(r->WriteFile("a/c.txt", "y"));
  ASSERT_TRUE(r->MkdirAll("a/d/e"));
  EXPECT_FALSE(r->ReadFile("a").has_value());
  EXPECT_TRUE(workspace::Openat2InUse());
}

}  // namespace
