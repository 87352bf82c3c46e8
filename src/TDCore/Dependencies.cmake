# Video encoding: libx264 for the host's H.264 encoder; the stack's own codecs and the pixel
# conversion helpers come with tdwebrtc_codecs.
pkg_check_modules(X264 REQUIRED IMPORTED_TARGET x264)
target_link_libraries(TDCore PUBLIC tdwebrtc_codecs PRIVATE PkgConfig::X264)
# LowLatency::configure installs its field trials through the WebRTC layer.
if(TARGET tdwebrtc)
  target_link_libraries(TDCore PUBLIC tdwebrtc)
endif()
