# What `cmake --install build --prefix P` puts where, and the .deb that CPack makes of it
# (scripts/package.sh). The program finds its data file in P/share/corvane-server/ through
# the path of its own executable, so an installed server runs from any server folder.
include(GNUInstallDirs)

set(CORVANE_INSTALL_BINDIR ${CMAKE_INSTALL_FULL_BINDIR})
set(CORVANE_INSTALL_DATADIR ${CMAKE_INSTALL_FULL_DATADIR}/corvane-server)
# Units belong to the system's unit folder, not below share/: /usr/lib/systemd/system for a
# package (prefix /usr), P/lib/systemd/system for a private prefix.
set(CORVANE_UNIT_DESTINATION lib/systemd/system)
set(CORVANE_INSTALL_UNITDIR ${CMAKE_INSTALL_PREFIX}/${CORVANE_UNIT_DESTINATION})

# The programs: the server and every operator tool that exists in this tree.
set(_programs corvane-server)
foreach(tool corvane-admin corvane-dump corvane-client)
  if(TARGET ${tool})
    list(APPEND _programs ${tool})
  endif()
endforeach()
install(TARGETS ${_programs} RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
# (the data file's install rule is beside its build rule, in resources/)

# The systemd unit, with the installed program's path.
configure_file(${CMAKE_SOURCE_DIR}/packaging/corvane-server.service.in
               ${CMAKE_BINARY_DIR}/corvane-server.service @ONLY)
install(FILES ${CMAKE_BINARY_DIR}/corvane-server.service DESTINATION ${CORVANE_UNIT_DESTINATION})

# Man pages (mdoc), with the installed paths filled in. A page in man/ whose name ends in .N
# goes to section N.
file(GLOB _man_pages CONFIGURE_DEPENDS ${CMAKE_SOURCE_DIR}/man/*.[1-9])
foreach(page IN LISTS _man_pages)
  get_filename_component(_name ${page} NAME)
  string(REGEX REPLACE "^.*\\.([1-9])$" "\\1" _section ${_name})
  configure_file(${page} ${CMAKE_BINARY_DIR}/man/${_name} @ONLY)
  install(FILES ${CMAKE_BINARY_DIR}/man/${_name} DESTINATION ${CMAKE_INSTALL_MANDIR}/man${_section})
endforeach()

# The Debian package.
set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME corvane-server)
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_CONTACT "Corvane Server maintainers <maintainers@corvane.invalid>")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "Corvane Server: chat, files and news meeting place")
set(CPACK_PACKAGE_DESCRIPTION
    "The server of the Corvane service. Clients log in or come as guests, chat in public and\n private rooms, exchange files and folders and read and post threaded news.")
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SECTION net)
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
set(CPACK_DEBIAN_PACKAGE_DEPENDS "adduser")
set(CPACK_DEBIAN_PACKAGE_CONTROL_EXTRA
    ${CMAKE_SOURCE_DIR}/packaging/debian/postinst
    ${CMAKE_SOURCE_DIR}/packaging/debian/prerm
    ${CMAKE_SOURCE_DIR}/packaging/debian/postrm)
set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION ON)
include(CPack)
