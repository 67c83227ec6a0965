// Starts a browser and ends the program without closing it, as a program stopped mid-render
// does; prints "<pid> <profile>" so the test can check that nothing outlived it.
#include <cstdio>

#include "cdp/cdp.h"

int main(int argc, char** argv) {
  if (argc < 2) return 2;
  auto b = cdp::Launch(base::Context::Background(), argv[1], 800, 600, 1, true, "", false, "");
  if (!b) {
    std::fprintf(stderr, "%s\n", b.error().message().c_str());
    return 1;
  }
  std::printf("%d %s\n", (*b)->pid(), (*b)->profileDir().c_str());
  std::fflush(stdout);
  (void)b->release();  // never closed
  return 0;
}
