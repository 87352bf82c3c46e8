/*
 * Forwards each frame on the caller's thread, storing nothing here.
 */
#include "webrtc/gst/GstVideoSource.h"

namespace td::rtc {

void GstVideoSource::pushFrame(const VideoFrame& frame) { encoders_->pushFrame(frame); }

}  // namespace td::rtc
