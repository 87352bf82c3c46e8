#pragma once
// Rewrites H.264 codec descriptions to level 5.2, so that the host offers and accepts pictures up
// to 4K at 60 frames per second whatever level the stack's defaults announce.
#include "webrtc/api/VideoCodec.h"

namespace td::H264Level {

// For an H.264 description (name compared upper-cased) with a six-character "profile-level-id":
// a copy whose level byte is "34" (level_idc 52), the profile bytes kept as written. Any other
// description is returned unchanged.
rtc::VideoCodecInfo raise(const rtc::VideoCodecInfo& info);

}  // namespace td::H264Level
