#pragma once
// The host's heap between viewers. Every viewer session brings threads of its own (ICE, DTLS,
// streaming, the encoder), and glibc gives each new thread an arena of its own, up to eight per
// core. Memory freed when a session ends stays in those arenas: nothing leaks, but the resident
// size grows with every crowd of viewers that came and went. So the arenas are bounded at start-up,
// and the heap is trimmed once the host has been idle for a moment after its last viewer left.
//
// Threading: boundArenas() once at start-up; trim() on the main queue (it walks every arena under
// its lock, so never on the frame path).
#include <cstddef>

namespace td::HeapRelease {

// The arena limit set by boundArenas(). The MALLOC_ARENA_MAX environment variable overrides it.
constexpr int kMaxArenas = 4;

// Caps the number of malloc arenas, unless MALLOC_ARENA_MAX is set.
void boundArenas();

// Returns the free memory of every arena to the system. Returns true if any was released.
bool trim();

}  // namespace td::HeapRelease
