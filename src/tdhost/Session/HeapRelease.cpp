/*
 * Sets two glibc malloc limits through mallopt, each yielding to its environment variable, and
 * gives free pages back with malloc_trim.
 */
#include "Session/HeapRelease.h"

#include <malloc.h>

#include <cstdlib>

namespace td::HeapRelease {

void boundArenas() {
  if (std::getenv("MALLOC_ARENA_MAX")) return;
  mallopt(M_ARENA_MAX, kMaxArenas);
}

void mapLargeBlocks() {
  if (std::getenv("MALLOC_MMAP_THRESHOLD_")) return;
  mallopt(M_MMAP_THRESHOLD, int(kMapThresholdBytes));
}

bool trim() { return malloc_trim(0) != 0; }

}  // namespace td::HeapRelease
