#pragma once
// An optional trace of each frame's way through the host, for benchmarks. When the environment
// variable TD_FRAME_TRACE names a file, every stage appends one line to it:
//
//   STAGE NS KEY     (NS: CLOCK_MONOTONIC nanoseconds; KEY: the frame's capture time stamp, 0 when
//                     the stage has no frame yet)
//
// Stages: "input" (a key posted to the display server), "damage" (the capturer learnt that the
// screen changed), "grab" (NS: when the grab began; KEY: the picture's time stamp once converted),
// "resend" (the idle re-send of the last picture), "held" (the encoder's frame-rate cap makes the
// picture wait), "slot" (the encoder takes a new picture), "again" (NS: the new time stamp of the
// held picture encoded again, as a key frame or to refine it; KEY: its capture time stamp),
// "encoded" (KEY: the time stamp the encoded frame carries).
//
// Threading: mark() may be called from any thread; lines are written whole under a lock. When the
// variable is absent, mark() costs one load of a flag.
#include <cstdint>

namespace td::rtc::FrameTrace {

bool enabled();
void mark(const char* stage, int64_t ns, int64_t key = 0);

}  // namespace td::rtc::FrameTrace
