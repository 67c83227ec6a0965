// The tool server's line handling: the input is the whole standard input of one session
// (any number of lines), served into a memory file. Tools run for real inside a scratch
// workspace, except the two that start a browser or FFmpeg, whose services are stand-ins.
#include <sys/mman.h>
#include <unistd.h>

#include "fuzz.h"
#include "mcp/mcp.h"

namespace {

int MemFile(std::string_view data) {
  int fd = ::memfd_create("mcp-fuzz", MFD_CLOEXEC);
  if (fd < 0) return -1;
  size_t done = 0;
  while (done < data.size()) {
    ssize_t n = ::write(fd, data.data() + done, data.size() - done);
    if (n <= 0) break;
    done += static_cast<size_t>(n);
  }
  ::lseek(fd, 0, SEEK_SET);
  return fd;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  // The doctor probes the machine's FFmpeg whatever the settings say: slow, and not input
  // handling. Its name spelled with escapes still gets through, rarely.
  if (fuzz::Text(data, size).find("octor") != std::string_view::npos) return 0;
  static const mcp::Settings settings = [] {
    mcp::Settings s;
    s.Workspace = fuzz::Workspace();
    // No real browser or FFmpeg: the doctor finds none, and the services say so.
    s.ChromePath = "/nonexistent/chrome";
    s.FFmpegPath = "/nonexistent/ffmpeg";
    s.Render = [](const base::Context&, const engine::Request&) -> base::Result<engine::Result> {
      return base::Fail("no renders while fuzzing");
    };
    s.Polish = [](const base::Context&, const polish::Request&) -> base::Result<polish::Result> {
      return base::Fail("no polish while fuzzing");
    };
    return s;
  }();
  int in = MemFile(fuzz::Text(data, size));
  int out = MemFile("");
  if (in >= 0 && out >= 0) (void)mcp::Serve(base::Context::Background(), in, out, settings);
  if (in >= 0) ::close(in);
  if (out >= 0) ::close(out);
  return 0;
}
