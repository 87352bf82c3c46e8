#include "Session/HeapRelease.h"

#include <malloc.h>

#include <cstdlib>

namespace td::HeapRelease {

void boundArenas() {
  if (std::getenv("MALLOC_ARENA_MAX")) return;
  mallopt(M_ARENA_MAX, kMaxArenas);
}

bool trim() { return malloc_trim(0) != 0; }

}  // namespace td::HeapRelease
