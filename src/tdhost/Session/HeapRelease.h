#pragma once
// The host's heap between viewers. Every viewer session brings threads of its own (ICE, DTLS,
// streaming, the encoder), and glibc gives each new thread an arena of its own, up to eight per
// core. Memory freed when a session ends stays in those arenas: nothing leaks, but the resident
// size grows with every crowd of viewers that came and went. So the arenas are bounded at start-up,
// and the heap is trimmed once the host has been idle for a moment after its last viewer left.
// Large blocks (a session's picture pools, 1 MiB clipboard texts) are kept out of the arenas too:
// glibc raises its threshold for mapping a block of its own whenever such a block is freed, after
// which every later one is carved from an arena and its pages stay there, fragmented, when freed
// (a soak of viewers coming and going grew by some 35 MB in three minutes that way). With the
// threshold fixed, such blocks are mapped when taken and returned when freed. The frame path takes
// none per frame: pictures and encoded frames come from pools made once per session.
//
// Threading: boundArenas() and mapLargeBlocks() once at start-up; trim() on the main queue (it
// walks every arena under its lock, so never on the frame path).
#include <cstddef>

namespace td::HeapRelease {

// The arena limit set by boundArenas(). The MALLOC_ARENA_MAX environment variable overrides it.
constexpr int kMaxArenas = 4;

// Caps the number of malloc arenas, unless MALLOC_ARENA_MAX is set.
void boundArenas();

// Blocks of at least this size get a mapping of their own, returned to the system when freed.
constexpr size_t kMapThresholdBytes = 1024 * 1024;

// Fixes glibc's threshold for such blocks at kMapThresholdBytes, unless MALLOC_MMAP_THRESHOLD_ is set.
void mapLargeBlocks();

// Returns the free memory of every arena to the system. Returns true if any was released.
bool trim();

}  // namespace td::HeapRelease
