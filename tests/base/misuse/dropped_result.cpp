// Must not compile with -Werror: a Result nobody looks at drops its error.
#include "base/error.h"

base::Result<void> mayFail() { return base::Fail("lost"); }
void misuse() { mayFail(); }
