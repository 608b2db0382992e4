# Install layout: the client and node in libexec, a launcher in bin, the
# desktop entry and the icons in the hicolor theme sizes.
pkg_check_modules(LIBPNG REQUIRED IMPORTED_TARGET libpng)
add_executable(qm_make_icons tools/make_icons.cpp src/app/icon_art.cpp)
target_include_directories(qm_make_icons PRIVATE ${CMAKE_SOURCE_DIR}/src)
target_link_libraries(qm_make_icons PRIVATE PkgConfig::LIBPNG)
add_custom_command(OUTPUT ${CMAKE_BINARY_DIR}/icons/icon.ico
  COMMAND qm_make_icons ${CMAKE_BINARY_DIR}/icons
  DEPENDS qm_make_icons src/app/icon_art.cpp
  COMMENT "Drawing the icons")
add_custom_target(qm_icons ALL DEPENDS ${CMAKE_BINARY_DIR}/icons/icon.ico)

configure_file(${CMAKE_SOURCE_DIR}/cmake/quillmoth.sh.in ${CMAKE_BINARY_DIR}/launcher/quillmoth @ONLY)
install(PROGRAMS ${CMAKE_BINARY_DIR}/launcher/quillmoth DESTINATION ${CMAKE_INSTALL_BINDIR})
install(FILES ${CMAKE_SOURCE_DIR}/cmake/com.tesk.qelclient.desktop DESTINATION ${CMAKE_INSTALL_DATADIR}/applications)
install(DIRECTORY ${CMAKE_BINARY_DIR}/icons/hicolor DESTINATION ${CMAKE_INSTALL_DATADIR}/icons)
