# Link dependencies of tdhost_lib's sources. Add one block per library.

# Test pattern drawing: cairo for the picture, pango for the text.
pkg_check_modules(PANGOCAIRO REQUIRED IMPORTED_TARGET pangocairo cairo)
target_link_libraries(tdhost_lib PUBLIC PkgConfig::PANGOCAIRO)

# Screen capture, cursor and input: the platform back ends (tdplatform), libyuv for conversion
# and scaling, cairo for the cursor PNG.
pkg_check_modules(CAIRO REQUIRED IMPORTED_TARGET cairo)
find_library(YUV_LIBRARY yuv REQUIRED)
target_link_libraries(tdhost_lib PUBLIC tdplatform PRIVATE PkgConfig::CAIRO ${YUV_LIBRARY})

# Network front: SHA-1 and Base64 of the WebSocket handshake, TLS for --https; the info API's JSON.
find_package(OpenSSL REQUIRED)
find_package(nlohmann_json REQUIRED)
target_link_libraries(tdhost_lib PUBLIC OpenSSL::SSL OpenSSL::Crypto nlohmann_json::nlohmann_json)
