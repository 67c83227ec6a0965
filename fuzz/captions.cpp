// The caption files polish reads: SRT, and a JSON array of cues when the text starts with "[".
#include "fuzz.h"
#include "polish/polish.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view text = fuzz::Text(data, size);
  (void)polish::parseSRT(text);
  (void)polish::parseCues(text);
  return 0;
}
