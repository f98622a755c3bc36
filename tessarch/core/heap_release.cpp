#include "tessarch/core/heap_release.h"

#include <mutex>

#if defined(__GLIBC__)
#include <malloc.h>
#endif

namespace tessarch {

void return_large_blocks_when_freed() {
#if defined(__GLIBC__)
  static std::once_flag once;
  // Fixing either value also ends glibc's adjustment of both.
  std::call_once(once, [] {
    mallopt(M_MMAP_THRESHOLD, 1 << 20);
    mallopt(M_TRIM_THRESHOLD, 2 << 20);
  });
#endif
}

}  // namespace tessarch
