#include <cstdio>

#include "cli/cli.h"

namespace cli {

// Not built yet: say so instead of pretending.
int cmdDoctor(const std::vector<std::string>&) {
  std::fputs("frim doctor: this command is not available in this build yet\n", stderr);
  return 1;
}
}  // namespace cli
