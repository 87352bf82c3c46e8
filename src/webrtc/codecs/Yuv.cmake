# libyuv ships no pkg-config file: an imported target td_yuv for everyone who converts pixels.
if(NOT TARGET td_yuv)
  find_path(YUV_INCLUDE_DIR libyuv.h REQUIRED)
  find_library(YUV_LIBRARY yuv REQUIRED)
  add_library(td_yuv UNKNOWN IMPORTED GLOBAL)
  set_target_properties(td_yuv PROPERTIES
    IMPORTED_LOCATION ${YUV_LIBRARY}
    INTERFACE_INCLUDE_DIRECTORIES ${YUV_INCLUDE_DIR})
endif()
