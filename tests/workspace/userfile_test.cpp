// The user's own files: inside the workspace, regular, bounded.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <chrono>
#include <filesystem>

#include "support/support.h"
#include "workspace/userfile.h"

namespace {

namespace fs = std::filesystem;

TEST(UserFile, OnlyRegularFilesInsideTheWorkspace) {
  frimtest::Scratch ws, outside;
  ws.Write("logo.png", "pixels");
  // At 3 << 20 (3145728) bytes this exceeds the 2 << 20 (2097152) limit used in the loop, so that
  // read fails on size alone. UserFilePath takes no limit and accepts the same file.
  ws.Write("big.bin", std::string(3 << 20, 'x'));
  outside.Write("secret.png", "not yours");
  fs::create_symlink(outside.path() + "/secret.png", ws.path() + "/link.png");
  fs::create_symlink(ws.path() + "/logo.png", ws.path() + "/inside.png");
  // A plain blocking open of a FIFO for reading waits for a writer, and none ever comes here. A
  // reader that opened it that way before checking its type would hang, hence the timing in the
  // loop.
  ASSERT_EQ(::mkfifo((ws.path() + "/pipe.png").c_str(), 0644), 0);
  fs::create_directories(ws.path() + "/dir.png");

  auto ok = workspace::ReadUserFile(ws.path(), "logo.png", 1 << 20);
  ASSERT_TRUE(ok) << ok.error().message();
  EXPECT_EQ(*ok, "pixels");
  EXPECT_EQ(*workspace::ReadUserFile(ws.path(), "inside.png", 1 << 20), "pixels");  // a link within is followed

  struct Case {
    const char* path;
    const char* want;
  } cases[] = {
      {"link.png", "path escapes workspace"},
      {"../x.png", "path escapes workspace"},
      {"missing.png", "path escapes workspace"},
      {"pipe.png", "not a regular file"},
      {"dir.png", "not a regular file"},
      {"big.bin", "file is larger than 2 MB"},
  };
  for (const auto& c : cases) {
    auto start = std::chrono::steady_clock::now();
    auto r = workspace::ReadUserFile(ws.path(), c.path, 2 << 20);
    ASSERT_FALSE(r) << c.path;
    // Matching a substring lets the message carry more text around the expected reason.
    EXPECT_NE(r.error().message().find(c.want), std::string::npos) << c.path << ": " << r.error().message();
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(2)) << c.path << " must not block";
  }
  // A path for FFmpeg: the same checks, nothing read.
  EXPECT_TRUE(workspace::UserFilePath(ws.path(), "big.bin"));
  EXPECT_FALSE(workspace::UserFilePath(ws.path(), "pipe.png"));
  EXPECT_FALSE(workspace::UserFilePath(ws.path(), "link.png"));
  // The directory check is the mirror image: dir.png, refused as a file above, passes, and the
  // regular logo.png fails.
  EXPECT_TRUE(workspace::UserDirPath(ws.path(), "dir.png"));
  EXPECT_FALSE(workspace::UserDirPath(ws.path(), "logo.png"));
}

}  // namespace
