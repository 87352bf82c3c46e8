# tdplatform_desktop (included by CMakeLists.txt): the agent's desktop services (GTK dialogs, Ayatana AppIndicator tray icon,
# XDG autostart, trash, launching bundles).
pkg_check_modules(TD_GTK REQUIRED IMPORTED_TARGET gtk+-3.0)
pkg_check_modules(TD_APPINDICATOR REQUIRED IMPORTED_TARGET ayatana-appindicator3-0.1)
add_library(tdplatform_desktop STATIC
  ${CMAKE_CURRENT_LIST_DIR}/GtkDesktop.cpp
  ${CMAKE_CURRENT_LIST_DIR}/AppIndicatorTray.cpp
  ${CMAKE_CURRENT_LIST_DIR}/XdgAutostart.cpp)
target_include_directories(tdplatform_desktop PUBLIC ${CMAKE_SOURCE_DIR}/platform)
target_link_libraries(tdplatform_desktop PUBLIC TDCore PkgConfig::TD_GTK PkgConfig::TD_APPINDICATOR)
