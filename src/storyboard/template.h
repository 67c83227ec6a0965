// The starter storyboard and output file naming.
#pragma once

#include <string>
#include <vector>

#include "base/error.h"
#include "storyboard/storyboard.h"

namespace storyboard {

// A starter storyboard with defaults applied: one scene that opens `url`, shows a caption in
// the requested locales, waits and resets the zoom. Empty arguments take the defaults
// (http://127.0.0.1:4173/, "Product demo", midnight-aurora, 16:9, en).
Storyboard Template(const std::string& url, const std::string& name, const std::string& preset,
                    const std::string& aspect, const std::vector<std::string>& locales);

// Sample caption text of the starter for a locale, or empty when there is none.
std::string SampleCaption(const std::string& locale);

// The file name for one locale and format from a pattern with {slug}, {locale} and {ext}
// (empty pattern: "{slug}-{locale}.{ext}"). Only plain basenames of ASCII letters, digits,
// "-", "." and "_" pass: "output filename is not a safe basename".
base::Result<std::string> OutputName(const std::string& pattern, const std::string& slug, const std::string& locale,
                                     const std::string& ext);

// Every occurrence of token replaced by value, left to right, without rescanning inserts.
std::string replaceToken(const std::string& text, const std::string& token, const std::string& value);

}  // namespace storyboard
