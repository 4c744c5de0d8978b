# What `cmake --install` puts in place, and the Debian package CPack builds from it (cpack --preset release).

# The installed binary is always stripped (as `cmake --install --strip` would); the debug info stays in the
# build tree.
install(CODE "set(CMAKE_INSTALL_DO_STRIP TRUE)")
install(TARGETS kovo_editor_ui RUNTIME DESTINATION bin)

find_program(KOVO_GZIP gzip REQUIRED)
set(kovo_man_page ${CMAKE_BINARY_DIR}/kovo_editor_ui.1.gz)
add_custom_command(
  OUTPUT ${kovo_man_page}
  COMMAND ${KOVO_GZIP} -9n -c ${CMAKE_SOURCE_DIR}/packaging/kovo_editor_ui.1 > ${kovo_man_page}
  DEPENDS ${CMAKE_SOURCE_DIR}/packaging/kovo_editor_ui.1
  COMMENT "Compressing the manual page")
add_custom_target(kovo_man_page ALL DEPENDS ${kovo_man_page})
install(FILES ${kovo_man_page} DESTINATION share/man/man1)

# The unit names the binary by its installed path, which is known only when installing (--prefix, CPack).
set(kovo_unit ${CMAKE_BINARY_DIR}/kovo-editor-ui.service)
install(CODE "set(KOVO_BINDIR \"\${CMAKE_INSTALL_PREFIX}/bin\")
configure_file(\"${CMAKE_SOURCE_DIR}/packaging/kovo-editor-ui.service.in\" \"${kovo_unit}\" @ONLY)")
install(FILES ${kovo_unit} DESTINATION lib/systemd/user)

set(CPACK_PACKAGE_NAME kovo-editor-ui)
set(CPACK_PACKAGE_VENDOR "Kovo")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "Browser text and Markdown editor and WebDAV server for one directory")
set(CPACK_PACKAGE_DESCRIPTION "A small HTTP server on 127.0.0.1:8080 that gives a browser editor, and any \
WebDAV client, access to one directory. It runs as a systemd user service: kovo-editor-ui.")
set(CPACK_PACKAGE_CONTACT "Kovo developers <kovo@localhost>")
set(CPACK_PACKAGE_DIRECTORY ${CMAKE_BINARY_DIR}/package)
set(CPACK_GENERATOR DEB)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SECTION web)
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
# The model of --voice; without it the program starts and /ws/voice stays unanswered.
set(CPACK_DEBIAN_PACKAGE_RECOMMENDS pocketsphinx-en-us)
include(CPack)
