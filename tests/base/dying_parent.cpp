// Starts `sleep 60` from a thread that ends at once, prints the child's pid and then waits to
// be killed. With "die" the child is started to die with this program.
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <memory>
#include <thread>

#include "base/process.h"

int main(int argc, char** argv) {
  bool die = argc > 1 && std::strcmp(argv[1], "die") == 0;
  std::unique_ptr<base::Process> child;
  std::thread([&] {
    base::ProcessOptions o;
    o.path = "/bin/sleep";
    o.args = {"60"};
    o.die_with_parent = die;
    auto p = base::Process::Start(base::Context::Background(), o);
    if (p) child = std::move(*p);
  }).join();  // the thread that started the child is gone from here on
  if (!child) return 1;
  std::printf("%d\n", child->pid());
  std::fflush(stdout);
  for (;;) ::pause();
}
