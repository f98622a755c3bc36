#include "tests/support/peak_memory.h"

#include <sys/resource.h>

namespace testsupport {

std::int64_t peak_resident_bytes() {
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  return static_cast<std::int64_t>(usage.ru_maxrss) * 1024;  // ru_maxrss is in KiB
}

}  // namespace testsupport
