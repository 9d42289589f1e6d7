#include "base/heap.h"

#include <malloc.h>

namespace corvane {

void keep_heap_top() {
  // mallopt fails only for an unknown parameter or a bad value.
  (void)mallopt(M_MMAP_THRESHOLD, static_cast<int>(kHeapMmapThreshold));
  (void)mallopt(M_TRIM_THRESHOLD, static_cast<int>(kHeapTrimThreshold));
}

void release_free_heap() { (void)malloc_trim(0); }

}  // namespace corvane
