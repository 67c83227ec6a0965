/*
 * Loads a storyboard in two steps; a failed read returns before anything is parsed.
 */
#include "cli/cli.h"
#include "storyboard/storyboard.h"
#include "workspace/root.h"

namespace cli {

base::Result<storyboard::Storyboard> readBoard(const BoardLocation& loc) {
  std::string data = TRY(workspace::ReadFile(loc.root, loc.path));
  return storyboard::Parse(data);
}

}  // namespace cli
