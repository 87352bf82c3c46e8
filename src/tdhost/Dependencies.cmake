# Link dependencies of tdhost_lib's sources. Add one block per library.

# Test pattern drawing: cairo for the picture, pango for the text.
pkg_check_modules(PANGOCAIRO REQUIRED IMPORTED_TARGET pangocairo cairo)
target_link_libraries(tdhost_lib PUBLIC PkgConfig::PANGOCAIRO)
