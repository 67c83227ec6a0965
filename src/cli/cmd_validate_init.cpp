#include <cstdio>

#include "cli/cli.h"

namespace cli {

// Not built yet: say so instead of pretending.
int cmdInit(const std::vector<std::string>&) {
  std::fputs("frim init: this command is not available in this build yet\n", stderr);
  return 1;
}

// Not built yet: say so instead of pretending.
int cmdValidate(const std::vector<std::string>&) {
  std::fputs("frim validate: this command is not available in this build yet\n", stderr);
  return 1;
}
}  // namespace cli
