# What `cmake --install` puts where, and the Debian package `make package` builds from it.
include(GNUInstallDirs)

install(TARGETS frim RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})

# The completion scripts come from the binary itself, so they always match its commands.
set(FRIM_COMPLETION_DIR ${CMAKE_BINARY_DIR}/completion)
add_custom_command(
  OUTPUT ${FRIM_COMPLETION_DIR}/frim ${FRIM_COMPLETION_DIR}/_frim
  COMMAND ${CMAKE_COMMAND} -DFRIM=$<TARGET_FILE:frim> -DDIR=${FRIM_COMPLETION_DIR} -P
          ${PROJECT_SOURCE_DIR}/cmake/completion.cmake
  DEPENDS frim ${PROJECT_SOURCE_DIR}/cmake/completion.cmake
  COMMENT "Writing shell completion scripts")
add_custom_target(frim_completion ALL DEPENDS ${FRIM_COMPLETION_DIR}/frim ${FRIM_COMPLETION_DIR}/_frim)
install(FILES ${FRIM_COMPLETION_DIR}/frim DESTINATION ${CMAKE_INSTALL_DATADIR}/bash-completion/completions)
install(FILES ${FRIM_COMPLETION_DIR}/_frim DESTINATION ${CMAKE_INSTALL_DATADIR}/zsh/vendor-completions)

install(FILES ${PROJECT_SOURCE_DIR}/README.md ${PROJECT_SOURCE_DIR}/packaging/copyright
        DESTINATION ${CMAKE_INSTALL_DOCDIR})

set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME frim)
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_CONTACT "frim developers <frim@invalid>" CACHE STRING "Maintainer field of the package")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "local product-demo director: YAML storyboards to demo videos")
string(JOIN "\n" CPACK_PACKAGE_DESCRIPTION
  "frim performs a YAML storyboard on a real web page in Chromium, composes"
  "every frame on a styled stage (window frame, pointer, click ripples,"
  "highlights, zoom, captions) and encodes an MP4 and a GIF per caption locale"
  "with FFmpeg. It also polishes screen recordings, exports subtitles, and runs"
  "a local studio and an agent tool server.")
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_STRIP_FILES ON)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)  # frim_<version>_<arch>.deb
set(CPACK_DEBIAN_PACKAGE_SECTION video)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
# The shared libraries it links, found by dpkg-shlibdeps; the programs and fonts it runs with.
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
set(CPACK_DEBIAN_PACKAGE_DEPENDS "chromium, ffmpeg, fonts-dejavu-core, fonts-noto-cjk")
set(CPACK_DEBIAN_PACKAGE_SUGGESTS "xdg-utils")  # studio --open
include(CPack)
