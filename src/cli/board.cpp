#include "base/fs.h"
#include "cli/cli.h"
#include "storyboard/storyboard.h"

namespace cli {

base::Result<storyboard::Storyboard> readBoard(const std::string& path) {
  std::string data = TRY(base::ReadFile(path));
  return storyboard::Parse(data);
}

}  // namespace cli
