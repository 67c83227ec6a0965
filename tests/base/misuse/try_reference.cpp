// Must not compile: TRY would hand out a reference into a temporary result.
#include <functional>

#include "base/error.h"

int value = 1;
base::Result<std::reference_wrapper<int>> refer() { return std::ref(value); }
base::Result<int> misuse() {
  int& v = TRY(refer());
  return v;
}
