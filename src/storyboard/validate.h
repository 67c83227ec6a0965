// Validation: every problem of a parsed storyboard, not only the first, with the estimated
// length. The validate command, the studio, the tool server and the render engine share it.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "base/json.h"
#include "storyboard/storyboard.h"

namespace storyboard {

struct Report {
  bool Valid = true;                  // valid: exactly when Errors is empty
  std::vector<std::string> Errors;    // errors, in rule order
  std::vector<std::string> Warnings;  // warnings: settings Validate lets through but ignores; callers may add notes
  int64_t EstimatedDurationMs = 0;    // estimated_duration_ms
  int64_t EstimatedFrames = 0;        // estimated_frames
  bool operator==(const Report&) const = default;
};

// Checks a storyboard (defaults already applied). `root` is the resolved workspace or empty;
// without one the workspace checks are skipped and file URLs are refused. A null storyboard
// gives the single error "empty storyboard".
Report Validate(const Storyboard* sb, const std::string& root, bool allowFile);
inline Report Validate(const Storyboard& sb, const std::string& root, bool allowFile) {
  return Validate(&sb, root, allowFile);
}

// The faults of the files one render writes (every locale's MP4, and GIF when asked for):
// names that leave the output directory or are not plain file names, saying which setting
// is at fault; two outputs with one path; with `root`, an output name taken by a directory.
// The render engine checks this too, before filming.
std::vector<std::string> OutputErrors(const Storyboard& sb, const std::string& root);

// The messages for one action; n counts actions from 1 across all scenes.
std::vector<std::string> validateAction(int64_t n, const Storyboard& sb, const std::string& root, bool allowFile,
                                        const Action& a);

// Both lists are always arrays, never null.
base::json::Ordered ToJSON(const Report& r);

}  // namespace storyboard
