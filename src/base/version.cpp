/*
 * Hands out FRIM_VERSION, so callers depend on one function alone.
 */
#include "base/version.h"

namespace base {

const char* Version() { return FRIM_VERSION; }

}  // namespace base
