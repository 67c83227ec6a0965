#include <cstdio>

#include "cli/cli.h"

namespace cli {

// Not built yet: say so instead of pretending.
int cmdRender(const std::vector<std::string>&) {
  std::fputs("frim render: this command is not available in this build yet\n", stderr);
  return 1;
}
}  // namespace cli
