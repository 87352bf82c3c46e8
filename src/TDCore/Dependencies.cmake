# Video encoding: libx264 for the host's H.264 encoder; the stack's own codecs and the pixel
# conversion helpers come with tdwebrtc_codecs.
pkg_check_modules(X264 REQUIRED IMPORTED_TARGET x264)
target_link_libraries(TDCore PUBLIC tdwebrtc_codecs PRIVATE PkgConfig::X264)
# LowLatency::configure installs its field trials through the WebRTC layer.
if(TARGET tdwebrtc)
  target_link_libraries(TDCore PUBLIC tdwebrtc)
endif()

# Self-update (Updater, AppMover): HTTP client, zip reader, Info.plist reader.
pkg_check_modules(TD_CURL REQUIRED IMPORTED_TARGET libcurl)
pkg_check_modules(TD_ARCHIVE REQUIRED IMPORTED_TARGET libarchive)
pkg_check_modules(TD_PLIST REQUIRED IMPORTED_TARGET libplist-2.0)
target_link_libraries(TDCore PUBLIC PkgConfig::TD_CURL PkgConfig::TD_ARCHIVE PkgConfig::TD_PLIST OpenSSL::Crypto)
# Platform interfaces (platform/*.h) are plain headers that TDCore may include.
target_include_directories(TDCore PUBLIC ${CMAKE_SOURCE_DIR}/platform)

# Where the built-in update feed lives, and the key that every update archive must be signed with.
# Both belong to whoever publishes the builds; the defaults below are placeholders and are named so:
# with the placeholder key no archive ever verifies, so a build made without the real key refuses
# every update ("update rejected: bad signature") instead of trusting anything.
set(TD_UPDATE_HOST "updates.tarn-desktop.example" CACHE STRING
    "Host name of the update server; the built-in feed base is https://HOST/updates/linux/")
set(TD_UPDATE_PUBLIC_KEY "PLACEHOLDER-NOT-A-KEY-set-TD_UPDATE_PUBLIC_KEY" CACHE STRING
    "Ed25519 public key (32 bytes, standard Base64) that update archives are signed with")
set_property(SOURCE ${CMAKE_CURRENT_SOURCE_DIR}/src/Updater.cpp APPEND PROPERTY COMPILE_DEFINITIONS
  "TD_UPDATE_HOST=\"${TD_UPDATE_HOST}\"" "TD_UPDATE_PUBLIC_KEY=\"${TD_UPDATE_PUBLIC_KEY}\"")

# What the user reads about this machine and its remedies comes from the platform layer, one
# implementation per platform; both the host and the agent use it through TDCore.
if(APPLE)
  target_sources(TDCore PRIVATE ${CMAKE_SOURCE_DIR}/platform/macos/PlatformWords.cpp)
else()
  target_sources(TDCore PRIVATE ${CMAKE_SOURCE_DIR}/platform/linux/PlatformWords.cpp)
endif()
