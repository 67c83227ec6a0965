// Scalar rules shared by the YAML reader and writer (internal to storyboard).
#pragma once

#include <string>

namespace storyboard::yamlin {

// True when the text, written as a plain scalar, reads back as a string (not null, a
// boolean or a number).
bool plainIsString(const std::string& s);

}  // namespace storyboard::yamlin
