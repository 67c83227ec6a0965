// The write primitive, descriptor paths for children, reads that refuse special files, and
// temporary directories.
#include "base/fs.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>

#include "base/process.h"
#include "support/support.h"

namespace {

namespace fs = std::filesystem;

// The order of the cases: two different descriptors, one named twice and reported once, then texts
// that do not count (no number, another directory, another process), and a number that ends at a
// slash.
TEST(DescriptorsNamedIn, FindsEveryDescriptorPath) {
  struct Case {
    std::vector<std::string> args;
    std::vector<int> want;
  } cases[] = {
      {{"-i", "/proc/self/fd/7", "-f", "mp4", "/proc/self/fd/12"}, {7, 12}},
      {{"-vf", "ass=filename=/proc/self/fd/9", "-i", "/proc/self/fd/9"}, {9}},
      {{"/proc/self/fd/", "/proc/self/fdx/3", "/proc/1/fd/4", "x.mp4"}, {}},
      {{"/proc/self/fd/3/name"}, {3}},
  };
  for (const auto& c : cases) EXPECT_EQ(base::DescriptorsNamedIn(c.args), c.want);
}

TEST(WriteFile, ReplacesWhateverIsAtTheNameAndLeavesNoTemporaryFile) {
  frimtest::Scratch tmp;
  tmp.Write("victim", "keep me");
  struct Case {
    std::string label;
    // Puts something at the target name before the write.
    std::function<void(const std::string&)> plant;
  } cases[] = {
      {"nothing there", [](const std::string&) {}},
      {"a file", [&](const std::string& p) { tmp.Write(fs::path(p).filename(), "old"); }},
      {"a link to another file", [&](const std::string& p) { fs::create_symlink(tmp.path() + "/victim", p); }},
      {"a FIFO", [](const std::string& p) { ASSERT_EQ(::mkfifo(p.c_str(), 0644), 0); }},
  };
  int i = 0;
  for (const auto& c : cases) {
    // Each case gets its own name, t0 to t3, so nothing is left over from the case before.
    std::string p = tmp.path() + "/t" + std::to_string(i++);
    c.plant(p);
    // For the FIFO this also shows that the write goes to a new file: opening the FIFO itself for
    // writing would wait for a reader.
    ASSERT_TRUE(base::WriteFile(p, "new")) << c.label;
    EXPECT_EQ(tmp.Read(fs::path(p).filename()), "new") << c.label;
    // symlink_status does not follow links, so a link still in place would fail here.
    EXPECT_TRUE(fs::is_regular_file(fs::symlink_status(p))) << c.label;
  }
  // The link was replaced and not written through, so the file it pointed to is unchanged.
  EXPECT_EQ(tmp.Read("victim"), "keep me");
  for (const auto& e : fs::directory_iterator(tmp.path())) {
    // Temporary files carry ".frim-" in their names; one found here was left behind by a write.
    EXPECT_EQ(e.path().filename().string().find(".frim-"), std::string::npos) << e.path();
  }
}

// Until Commit succeeds the target keeps its old content, whether the new file is abandoned,
// refused or fails at the rename.
TEST(NewFile, FailureLeavesTheTargetUntouched) {
  frimtest::Scratch tmp;
  tmp.Write("target", "old");
  fs::create_directories(tmp.path() + "/adir");
  // An O_PATH descriptor cannot list or read the directory, but it is enough to name entries
  // relative to it.
  base::UniqueFd dir(::open(tmp.path().c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
  {
    auto f = base::NewFile::Create(dir.get(), "target", "target");
    ASSERT_TRUE(f);
    // No Commit follows, so f is destroyed at the closing brace and its content is dropped.
    ASSERT_TRUE(f->Write("new but abandoned"));
  }
  EXPECT_EQ(tmp.Read("target"), "old");
  // A directory in the way is refused at once.
  EXPECT_EQ(base::NewFile::Create(dir.get(), "adir", "adir").error().message(), "open adir: is a directory");
  // One that appears meanwhile fails the rename: the temporary file goes, the directory stays.
  auto f = base::NewFile::Create(dir.get(), "later", tmp.path() + "/adir");
  ASSERT_TRUE(f);
  ASSERT_TRUE(f->Write("x"));
  // Writing a file below "later" makes a directory of that name, which now stands where the rename
  // must go.
  tmp.Write("later/inside", "");
  auto c = f->Commit();
  ASSERT_FALSE(c);
  // The message shows the third argument of Create, not the entry name "later" from the second.
  EXPECT_EQ(c.error().message(), "rename " + tmp.path() + "/adir: is a directory");
  EXPECT_TRUE(fs::is_directory(tmp.path() + "/later"));
  std::vector<std::string> names;
  for (const auto& e : fs::directory_iterator(tmp.path())) names.push_back(e.path().filename());
  // Directory iteration has no fixed order, so the names are sorted before they are compared.
  std::sort(names.begin(), names.end());
  EXPECT_EQ(names, (std::vector<std::string>{"adir", "later", "target"}));
  // A name with a slash is not one entry of the directory.
  EXPECT_FALSE(base::NewFile::Create(dir.get(), "a/b", "a/b"));
  // ".." has no slash but names the parent directory, so it is refused too.
  EXPECT_FALSE(base::NewFile::Create(dir.get(), "..", ".."));
}

// A child started with the descriptor kept writes into our file through /proc/self/fd/N;
// without keep_fds it cannot reach it.
TEST(NewFile, ChildWritesThroughTheKeptDescriptor) {
  frimtest::Scratch tmp;
  base::UniqueFd dir(::open(tmp.path().c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
  for (bool keep : {false, true}) {
    auto f = base::NewFile::Create(dir.get(), "out", "out");
    ASSERT_TRUE(f);
    base::ProcessOptions o;
    o.path = "/bin/sh";
    o.args = {"-c", "printf child > " + base::FdPath(f->fd())};
    // The descriptor number is read back out of the script text, so the kept list matches what the
    // child will open.
    if (keep) o.keep_fds = base::DescriptorsNamedIn(o.args);
    auto p = base::Process::Start(base::Context::Background(), std::move(o));
    ASSERT_TRUE(p);
    auto w = (*p)->Wait();
    // Without the descriptor the shell's redirection fails, the shell exits with an error and Wait
    // reports it.
    EXPECT_EQ(w.has_value(), keep) << "keep=" << keep;
    // Commit works in both rounds; without the descriptor it publishes an empty file.
    ASSERT_TRUE(f->Commit());
    EXPECT_EQ(tmp.Read("out"), keep ? "child" : "") << "keep=" << keep;
  }
}

// The FIFO has no writer, so a blocking open would hang the test here.
TEST(ReadFile, RefusesWhatIsNotARegularFileAtOnce) {
  frimtest::Scratch tmp;
  ASSERT_EQ(::mkfifo((tmp.path() + "/fifo").c_str(), 0644), 0);
  fs::create_directories(tmp.path() + "/dir");
  EXPECT_EQ(base::ReadFile(tmp.path() + "/fifo").error().message(), tmp.path() + "/fifo is not a regular file");
  EXPECT_EQ(base::ReadFile(tmp.path() + "/dir").error().message(), tmp.path() + "/dir is not a regular file");
  EXPECT_EQ(base::ReadFile(tmp.path() + "/none").error().message(),
            "open " + tmp.path() + "/none: no such file or directory");
}

TEST(TempDir, PrivateAndRemoved) {
  frimtest::Scratch tmp;
  ::setenv("TMPDIR", tmp.path().c_str(), 1);
  // With no umask in force, the 0700 seen below must come from Make itself.
  mode_t old = ::umask(0);
  auto d = base::TempDir::Make("frim-render-");
  ::umask(old);
  ::unsetenv("TMPDIR");
  // The first assertion comes after umask and TMPDIR are restored, because a failed ASSERT returns
  // at once and would leave them changed for later tests.
  ASSERT_TRUE(d);
  std::string p = d->path();
  EXPECT_EQ(fs::path(p).parent_path(), fs::path(tmp.path()));
  EXPECT_TRUE(fs::path(p).filename().string().starts_with("frim-render-"));
  struct stat st;
  ASSERT_EQ(::lstat(p.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  // A file inside a subdirectory makes Remove clear a tree, not just an empty directory. Scratch
  // takes names relative to its own path, hence the conversion.
  tmp.Write(fs::relative(p, tmp.path()) / "x" / "y", "z");
  d->Remove();
  EXPECT_FALSE(fs::exists(p));
}

}  // namespace
