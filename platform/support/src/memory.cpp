#include <malloc.h>

#include <mutex>

#include "ovrasupport/ovrasupport.h"

namespace ovrasupport {

void boundHeapRetention() {
  static std::once_flag once;
  std::call_once(once, [] {
    // A fixed threshold: glibc would otherwise raise it to the size of every big block
    // freed, after which decoded frames stay in the heaps for good.
    mallopt(M_MMAP_THRESHOLD, 512 * 1024);
    mallopt(M_TRIM_THRESHOLD, 4 * 1024 * 1024);
    mallopt(M_ARENA_MAX, 8);
  });
}

void releaseFreeHeap() { malloc_trim(0); }

}  // namespace ovrasupport
