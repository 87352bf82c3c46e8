# tdwebrtc: the WebRTC layer on GStreamer's webrtcbin.
pkg_check_modules(TDWEBRTC_GST REQUIRED IMPORTED_TARGET
  gstreamer-1.0 gstreamer-webrtc-1.0 gstreamer-sdp-1.0 gstreamer-app-1.0 gstreamer-rtp-1.0)
add_library(tdwebrtc STATIC ${TDWEBRTC_SOURCES})
target_link_libraries(tdwebrtc PUBLIC tdwebrtc_api PRIVATE PkgConfig::TDWEBRTC_GST)
